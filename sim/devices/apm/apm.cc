// The power-management controller as the peer of its mailbox: it keeps the
// operating points of the kru and DSP power domains, which those blocks
// obey, and answers each four-word request with its status in the low 16
// bits of word 2.
//
// Requests: word 0 0x08000009 sets kru's point (0 off, 3 on), 0x08000013 the
// DSP's (0 off, 178000 on); word 1 the point. Anything else is answered with
// status 1 and left alone.
//
// Switches: "apm.refuse" (a non-zero status to answer, the point unchanged),
// "apm.late_ns" (answer that much virtual time later), "apm.never" (ring in,
// never answer).
//
// Registers (read-only): 0x0 kru point, 0x4 DSP point, 0x8 requests served.

#include "apm.h"

#include <cstdio>

namespace socsim::apm {

Apm::Apm(Platform& p, const DeviceConfig& c) : Device(p, c) {
  define_registers({
      {kKruOpp, "KRU_OPP", 0, 0xffffffff},
      {kDspOpp, "DSP_OPP", 0, 0xffffffff},
      {kServed, "SERVED", 0, 0xffffffff},
  });
}

void Apm::on_request(mbox::Mailbox& mbox, const mbox::Words& w) {
  if (platform().fault_on("apm.never")) return;
  uint32_t status = 0;
  uint32_t reg = w[0] == kCmdKruOpp ? kKruOpp : w[0] == kCmdDspOpp ? kDspOpp : 0xffffffff;
  if (reg == 0xffffffff) {
    status = 1;
  } else if (int64_t refuse = platform().fault_int("apm.refuse")) {
    status = (uint32_t)refuse & 0xffff;
  }
  auto answer = [this, &mbox, w, reg, status] {
    if (status == 0) {
      if (reg == kDspOpp && get(reg) != w[1]) dsp_changed_ns_ = platform().now_ns();
      set(reg, w[1]);
    }
    set(kServed, get(kServed) + 1);
    uint32_t rsp[4] = {w[0], w[1], status, 0};
    mbox.reply(rsp, 4);
  };
  int64_t late = platform().fault_int("apm.late_ns");
  if (late > 0)
    platform().schedule_in(late, answer);
  else
    answer();
}

std::string Apm::state() const {
  char b[120];
  snprintf(b, sizeof b, "kru_opp=%u (%s)\ndsp_opp=%u (%s)\nserved=%u\n", kru_opp(),
           kru_opp() ? "on" : "off", dsp_opp(), dsp_opp() ? "on" : "off", get(kServed));
  return b;
}

SOCSIM_DEVICE_MODEL("apm", Apm);

}  // namespace socsim::apm
