#pragma once

// The power-management controller (see apm.cc). Blocks look it up by name
// and obey its power domains.

#include "../mbox/mbox.h"

namespace socsim::apm {

constexpr uint32_t kCmdKruOpp = 0x08000009, kCmdDspOpp = 0x08000013;
constexpr uint32_t kKruOpp = 0x0, kDspOpp = 0x4, kServed = 0x8;

class Apm : public Device, public mbox::MailboxPeer {
 public:
  Apm(Platform& p, const DeviceConfig& c);
  void on_request(mbox::Mailbox& mbox, const mbox::Words& words) override;
  uint32_t kru_opp() const { return get(kKruOpp); }
  uint32_t dsp_opp() const { return get(kDspOpp); }
  // Virtual time of the last change of the DSP's operating point.
  int64_t dsp_changed_ns() const { return dsp_changed_ns_; }
  std::string state() const override;

 private:
  int64_t dsp_changed_ns_ = 0;
};

}  // namespace socsim::apm
