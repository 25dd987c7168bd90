// A protection controller (UPC): per index n a state word at 0x200 + 16n,
// whose bits a write to SET (0x204 + 16n) sets and a write to CLEAR
// (0x208 + 16n) clears; 32 indexes.

#include <cstdio>

#include "socsim/device.h"

namespace socsim {
namespace {

constexpr uint32_t kIndexes = 32;

class Upc : public Device {
 public:
  Upc(Platform& p, const DeviceConfig& c) : Device(p, c) {
    std::vector<Reg> regs;
    for (uint32_t n = 0; n < kIndexes; n++) {
      uint32_t st = 0x200 + 16 * n;
      regs.push_back({st, "STATE", 0, 0xffffffff});
      regs.push_back({st + 4, "SET", 0, 0, 0, 1, [](uint32_t, uint32_t) { return 0u; },
                      [this, st](uint32_t, uint32_t v, uint32_t) { set_bits(st, v); }});
      regs.push_back({st + 8, "CLEAR", 0, 0, 0, 1, [](uint32_t, uint32_t) { return 0u; },
                      [this, st](uint32_t, uint32_t v, uint32_t) { clear_bits(st, v); }});
    }
    define_registers(std::move(regs));
  }
  std::string state() const override {
    std::string s;
    char b[48];
    for (uint32_t n = 0; n < kIndexes; n++)
      if (uint32_t v = get(0x200 + 16 * n)) {
        snprintf(b, sizeof b, "index %u=0x%08x\n", n, v);
        s += b;
      }
    return s.empty() ? "all clear\n" : s;
  }
};

SOCSIM_DEVICE_MODEL("upc", Upc);

}  // namespace
}  // namespace socsim
