// One entry of a memory-protection controller (UASC) as the secure-JTAG
// service programs it: ownership, the covered range, enable and two
// access-rights words.
//
// 0x014 bits 14-15 owner (01 the coprocessor; a claim sticks unless the
// switch NAME.claim_refused is on), 0x01C bit 24 entry enable, 0x3E0/0x3E4
// start low/high, 0x3E8/0x3EC end low/high, 0x3F0 and 0x3FC access rights
// (0 locked, 12 unlocked). The owner field reads back what the block holds.

#include <cstdio>

#include "socsim/device.h"

namespace socsim {
namespace {

constexpr uint32_t kOwner = 0x014, kEnable = 0x01c, kStartLo = 0x3e0, kStartHi = 0x3e4,
                   kEndLo = 0x3e8, kEndHi = 0x3ec, kAccess0 = 0x3f0, kAccess1 = 0x3fc;
constexpr uint32_t kOwnerMask = 3u << 14;

class Uasc : public Device {
 public:
  Uasc(Platform& p, const DeviceConfig& c) : Device(p, c) {
    define_registers({
        {kOwner, "OWNER", 0, 0, 0, 1, nullptr,
         [this](uint32_t, uint32_t v, uint32_t old) {
           if (platform().fault_on(name() + ".claim_refused"))
             set(kOwner, (v & ~kOwnerMask) | (old & kOwnerMask));
         }},
        {kEnable, "ENABLE"},
        {kStartLo, "START_LO"}, {kStartHi, "START_HI"},
        {kEndLo, "END_LO"}, {kEndHi, "END_HI"},
        {kAccess0, "ACCESS0"}, {kAccess1, "ACCESS1"},
    });
  }

  std::string state() const override {
    auto access = [](uint32_t v) { return v == 0 ? "locked" : v == 12 ? "unlocked" : "other"; };
    uint32_t owner = get(kOwner) >> 14 & 3;
    char b[320];
    snprintf(b, sizeof b,
             "owner=%u (%s)\nenabled=%u\nrange=0x%08x%08x-0x%08x%08x\naccess0=%u (%s)\n"
             "access1=%u (%s)\n",
             owner, owner == 1 ? "coprocessor" : owner == 0 ? "none" : "other",
             get(kEnable) >> 24 & 1, get(kStartHi), get(kStartLo), get(kEndHi), get(kEndLo),
             get(kAccess0), access(get(kAccess0)), get(kAccess1), access(get(kAccess1)));
    return b;
  }
};

SOCSIM_DEVICE_MODEL("uasc", Uasc);

}  // namespace
}  // namespace socsim
