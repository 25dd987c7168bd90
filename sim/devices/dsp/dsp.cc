// The DSP as its firmware manager sees it: one block in four offset
// windows: 0x000000 the registers (REGS, 4 MiB), 0x400000 the stream-security
// table (128 KiB; enables at +0x4 and +0x10004), 0x420000 the UASC P0 region
// window, 0x421000 the UASC P1 region window.
//
// REGS: 0x284000 the MCU's boot address; 0x285000 enables its address
// window {start 0x285004, end 0x285008 (exclusive), physical target
// 0x28500c}; 0x285010 and 0x284204 its bus attributes; 0x284020-0x284028
// interrupt controls; 0x0c3004 = 1 releases the MCU; 0x044688 (read-only)
// the MCU's power-state machine: 0 off, 1 booting, 3 running.
//
// The MCU runs only while the DSP's power domain is on (the power-management
// controller named by "apm"). Released, it fetches NAME.fetch_len bytes
// (default 4096) from its boot address through its window and shows their
// SHA-256 as the code it runs; its power state reaches 3 NAME.psm_delay_ns
// (default 20000) of virtual time after the release, unless the switch
// NAME.psm_never holds it at 1. Power off stops it (state 0).
//
// UASC region windows (P0, P1): 0x10 and 0x14 the owner words (a claim is
// 0x55555555 and 0x5555; they read back what the block holds, and the switch
// NAME.pN_claim_refused keeps them unowned), 0x1c bit 1 the region enable
// (NAME.pN_enable_refused keeps it clear), 0x100/0x104 the start,
// 0x108/0x10c the inclusive end, 0x110 and 0x11c the access words (15 open,
// 1 locked).

#include <cstdio>
#include <cstring>
#include <map>

#include "../apm/apm.h"
#include "../kru/code_digest.h"

namespace socsim {
namespace {

constexpr uint32_t kBootAddr = 0x284000, kRemapEnable = 0x285000, kRemapStart = 0x285004,
                   kRemapEnd = 0x285008, kRemapTarget = 0x28500c, kRemapAttr = 0x285010,
                   kBootAttr = 0x284204, kIrqCtrl = 0x284020, kMcuRun = 0x0c3004,
                   kMcuPsm = 0x044688;
constexpr uint32_t kSsmt = 0x400000, kP0 = 0x420000, kP1 = 0x421000, kEnd = 0x422000;
constexpr uint32_t kOwner0 = 0x10, kOwner1 = 0x14, kCtrl = 0x1c, kStartLo = 0x100,
                   kEndLo = 0x108, kAccess0 = 0x110, kAccess1 = 0x11c;

class Dsp : public Device {
 public:
  Dsp(Platform& p, const DeviceConfig& c) : Device(p, c) {}

  bool read_other(uint32_t off, uint32_t* v) override {
    if (off >= kEnd) return false;
    *v = off == kMcuPsm ? psm() : word(off);
    return true;
  }
  bool write_other(uint32_t off, uint32_t v) override {
    if (off >= kEnd || off == kMcuPsm) return false;
    if (off >= kP0) {
      const uint32_t win = off & ~0xfffu, r = off - win;
      const std::string sw = name() + (win == kP0 ? ".p0" : ".p1");
      if ((r == kOwner0 || r == kOwner1) && platform().fault_on(sw + "_claim_refused")) return true;
      if (r == kCtrl && platform().fault_on(sw + "_enable_refused")) v &= ~2u;
    }
    mem_[off] = v;
    if (off == kMcuRun && v == 1) release();
    return true;
  }
  void on_reset() override {
    mem_.clear();
    released_ = false;
    code_ = "none";
    boots_ = 0;
  }
  std::string state() const override {
    char b[400];
    const uint32_t p = psm();
    snprintf(b, sizeof b,
             "power=%s\nmcu=%s\npsm=%u (%s)\nboots=%u\nboot_addr=0x%08x\n"
             "window=%s 0x%08x-0x%08x -> 0x%08x\nattr=0x%x,0x%x\nirq_ctrl=0x%08x\n"
             "ssmt=%u,%u\ncode_sha256=%s\n",
             powered() ? "on" : "off", running() ? "running" : "stopped", p,
             p == 0 ? "off" : p == 1 ? "booting" : p == 3 ? "running" : "other", boots_,
             word(kBootAddr), word(kRemapEnable) ? "enabled" : "disabled", word(kRemapStart),
             word(kRemapEnd), word(kRemapTarget), word(kRemapAttr), word(kBootAttr),
             word(kIrqCtrl), word(kSsmt + 4), word(kSsmt + 0x10004), code_.c_str());
    return b + region("p0", kP0) + region("p1", kP1);
  }

 private:
  uint32_t word(uint32_t off) const {
    auto it = mem_.find(off);
    return it == mem_.end() ? 0 : it->second;
  }
  const apm::Apm* apm() const {
    return const_cast<Dsp*>(this)->platform().device_as<apm::Apm>(config().param("apm", "apm"));
  }
  bool powered() const { return apm() && apm()->dsp_opp() != 0; }
  // Released and powered without a break since.
  bool running() const {
    return released_ && powered() && apm()->dsp_changed_ns() <= released_ns_;
  }
  uint32_t psm() const {
    if (!running()) return 0;
    auto& p = const_cast<Dsp*>(this)->platform();
    if (p.fault_on(name() + ".psm_never")) return 1;
    return p.now_ns() - released_ns_ >= p.value_int(name() + ".psm_delay_ns", 20000) ? 3 : 1;
  }
  void release() {
    if (!powered()) {
      guest_error("MCU released without power", kMcuRun);
      return;
    }
    released_ = true;
    released_ns_ = platform().now_ns();
    boots_++;
    const uint32_t boot = word(kBootAddr), start = word(kRemapStart), end = word(kRemapEnd);
    if (!word(kRemapEnable) || boot < start || boot >= end) {
      guest_error("MCU boot address outside its window", kBootAddr);
      code_ = "fetch-failed";
      return;
    }
    const size_t len = (size_t)platform().value_int(name() + ".fetch_len", 4096);
    std::vector<uint8_t> code(len);
    if (!dma_read((uint64_t)word(kRemapTarget) + (boot - start), code.data(), len)) {
      guest_error("MCU firmware fetch failed", kBootAddr);
      code_ = "fetch-failed";
      return;
    }
    code_ = code_digest(code);
  }
  std::string region(const char* n, uint32_t base) const {
    auto access = [](uint32_t v) { return v == 15 ? "open" : v == 1 ? "locked" : "other"; };
    const bool owned = word(base + kOwner0) == 0x55555555 && word(base + kOwner1) == 0x5555;
    char b[200];
    snprintf(b, sizeof b, "%s owner=%s enabled=%u range=0x%08x-0x%08x access=%s,%s\n", n,
             owned ? "claimed" : "none", word(base + kCtrl) >> 1 & 1, word(base + kStartLo),
             word(base + kEndLo), access(word(base + kAccess0)), access(word(base + kAccess1)));
    return b;
  }
  std::map<uint32_t, uint32_t> mem_;
  bool released_ = false;
  int64_t released_ns_ = 0;
  uint32_t boots_ = 0;
  std::string code_ = "none";
};

SOCSIM_DEVICE_MODEL("dsp", Dsp);

}  // namespace
}  // namespace socsim
