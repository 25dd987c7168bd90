// The rux always-on compute block as its firmware manager sees it: three
// pages, mapped as offset windows: 0x0000 the SRAM the A32 core boots from,
// 0x1000 the power and reset control (PCU; word 0 bit 0 takes the core out
// of reset), 0x2000 the stream-security table.
//
// The core leaves reset when PCU bit 0 goes from 0 to 1 and runs the
// bootloader at the start of SRAM. The bootloader this model knows is three
// words: the magic "RXBL" (0x4c425852), the firmware's physical address and
// its length in bytes; the core then fetches the firmware from there (as
// the block, through the physical address space) and runs it. The state
// shows the SHA-256 of the SRAM's first 256 bytes and of the firmware it
// runs ("no bootloader" when the SRAM holds none, "fetch-failed" when the
// firmware is not there). Clearing bit 0 puts the core back in reset.

#include <cstdio>
#include <cstring>
#include <map>

#include "../kru/code_digest.h"
#include "socsim/device.h"

namespace socsim {
namespace {

constexpr uint32_t kSram = 0x0000, kPcu = 0x1000, kSsmt = 0x2000, kPage = 0x1000;
constexpr uint32_t kMagic = 0x4c425852, kMaxCode = 16u << 20;

class Rux : public Device {
 public:
  Rux(Platform& p, const DeviceConfig& c) : Device(p, c) {
    define_registers({{kPcu, "PCU", 0, 0, 0, 1, nullptr,
                       [this](uint32_t, uint32_t v, uint32_t old) {
                         if ((v & 1) && !(old & 1)) boot();
                       }}});
  }
  bool read_other(uint32_t off, uint32_t* v) override {
    if (off >= kPcu && off < kSsmt) return false;
    *v = word(off);
    return true;
  }
  bool write_other(uint32_t off, uint32_t v) override {
    if (off >= kPcu && off < kSsmt) return false;
    mem_[off] = v;
    return true;
  }
  void on_reset() override {
    mem_.clear();
    sram_digest_ = code_ = "none";
    boots_ = 0;
  }
  std::string state() const override {
    char b[400];
    snprintf(b, sizeof b,
             "core=%s\nboots=%u\nbootloader=%s\nsram_sha256=%s\ncode_sha256=%s\n"
             "ssmt enable=0x%08x,0x%08x a=0x%08x,0x%08x b=0x%08x,0x%08x\n",
             get(kPcu) & 1 ? "running" : "in reset", boots_, bootloader_.c_str(),
             sram_digest_.c_str(), code_.c_str(), word(kSsmt + 0x10), word(kSsmt + 0x20),
             word(kSsmt + 0x30), word(kSsmt + 0x40), word(kSsmt + 0x50), word(kSsmt + 0x60));
    return b;
  }

 private:
  uint32_t word(uint32_t off) const {
    auto it = mem_.find(off);
    return it == mem_.end() ? 0 : it->second;
  }
  void boot() {
    boots_++;
    std::vector<uint8_t> sram(256);
    for (uint32_t i = 0; i < sram.size(); i += 4) {
      uint32_t w = word(kSram + i);
      memcpy(sram.data() + i, &w, 4);
    }
    sram_digest_ = code_digest(sram);
    const uint32_t entry = word(kSram + 4), len = word(kSram + 8);
    if (word(kSram) != kMagic || len == 0 || len > kMaxCode) {
      bootloader_ = "none";
      code_ = "no bootloader";
      return;
    }
    char b[64];
    snprintf(b, sizeof b, "entry 0x%08x len 0x%x", entry, len);
    bootloader_ = b;
    std::vector<uint8_t> code(len);
    if (!dma_read(entry, code.data(), len)) {
      guest_error("firmware fetch by the bootloader failed", kSram);
      code_ = "fetch-failed";
      return;
    }
    code_ = code_digest(code);
  }
  std::map<uint32_t, uint32_t> mem_;
  uint32_t boots_ = 0;
  std::string bootloader_ = "none", sram_digest_ = "none", code_ = "none";
};

static_assert(kSsmt + kPage == 0x3000, "three pages");

SOCSIM_DEVICE_MODEL("rux", Rux);

}  // namespace
}  // namespace socsim
