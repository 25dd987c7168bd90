// The kru machine-learning accelerator as its firmware manager sees it: the
// core's halt and run words, two address windows, two stream-security
// tables and an internal protection controller (block A at 0x310000, B at
// 0x330000, the per-index SET/CLEAR model of a UPC).
//
// The core runs only while its power domain is on (the power-management
// controller named by the "apm" parameter), address window 0 is enabled and
// the halt word is 0. When it starts to run it fetches its firmware through
// window 0: NAME.fetch_len bytes (default 4096) from the window's target
// address, and shows their SHA-256 as the code it runs.

#include <cstdio>
#include <map>

#include "../apm/apm.h"
#include "code_digest.h"

namespace socsim {
namespace {

constexpr uint32_t kHalt = 0x190018, kRun = 0x190020, kWinEnable = 0x190070,
                   kWinTarget = 0x1900a0, kUpcA = 0x310000, kUpcB = 0x330000,
                   kSsmt0 = 0x3e0000, kSsmt1 = 0x3f0000;

class Kru : public Device {
 public:
  Kru(Platform& p, const DeviceConfig& c) : Device(p, c) {
    define_registers({{kHalt, "HALT", 1}, {kRun, "RUN", 1}});
  }
  bool read_other(uint32_t off, uint32_t* v) override {
    auto it = mem_.find(off);
    *v = it == mem_.end() ? 0 : it->second;
    return true;
  }
  bool write_other(uint32_t off, uint32_t v) override {
    for (uint32_t block : {kUpcA, kUpcB}) {
      if (off >= block + 0x200 && off < block + 0x400 && (off - block) % 16 != 0) {
        uint32_t st = off - (off - block) % 16;
        if ((off - block) % 16 == 4) mem_[st] |= v;
        if ((off - block) % 16 == 8) mem_[st] &= ~v;
        return true;
      }
    }
    mem_[off] = v;
    return true;
  }
  void update() override {
    auto* apm = platform().device_as<apm::Apm>(config().param("apm", "apm"));
    bool powered = apm && apm->kru_opp() != 0;
    bool run = powered && reg(kWinEnable) == 1 && get(kHalt) == 0;
    if (!powered) fetched_ = false;
    if (run && !running_ && !fetched_) fetch();
    running_ = run;
  }
  void on_reset() override {
    mem_.clear();
    running_ = fetched_ = false;
    digest_.clear();
  }
  std::string state() const override {
    auto* apm = const_cast<Kru*>(this)->platform().device_as<apm::Apm>(config().param("apm", "apm"));
    char b[200];
    snprintf(b, sizeof b, "power=%s\ncore=%s\nwindow0=0x%08x (%s)\nssmt=%u,%u\ncode_sha256=%s\n",
             apm && apm->kru_opp() ? "on" : "off", running_ ? "running" : "halted",
             reg(kWinTarget), reg(kWinEnable) ? "enabled" : "disabled", reg(kSsmt0 + 4),
             reg(kSsmt1 + 4), digest_.empty() ? "none" : digest_.c_str());
    std::string s = b;
    for (uint32_t block : {kUpcA, kUpcB})
      for (uint32_t n = 0; n < 8; n++)
        if (uint32_t v = reg(block + 0x200 + 16 * n)) {
          snprintf(b, sizeof b, "upc %c index %u=0x%08x\n", block == kUpcA ? 'A' : 'B', n, v);
          s += b;
        }
    return s;
  }

 private:
  uint32_t reg(uint32_t off) const {
    auto it = mem_.find(off);
    return it == mem_.end() ? 0 : it->second;
  }
  void fetch() {
    fetched_ = true;
    size_t len = (size_t)platform().value_int(name() + ".fetch_len", 4096);
    std::vector<uint8_t> code(len);
    if (!dma_read(reg(kWinTarget), code.data(), len)) {
      guest_error("firmware fetch through window 0 failed", kWinTarget);
      digest_ = "fetch-failed";
      return;
    }
    digest_ = code_digest(code);
  }
  std::map<uint32_t, uint32_t> mem_;
  bool running_ = false, fetched_ = false;
  std::string digest_;
};

SOCSIM_DEVICE_MODEL("kru", Kru);

}  // namespace
}  // namespace socsim
