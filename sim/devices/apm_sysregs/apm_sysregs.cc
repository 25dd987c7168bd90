// The power-management controller's system registers as the secure-JTAG
// service sees them: eight debug-lock words at 0x4B0-0x4CC (all ones lock
// the controller's debug paths, 0 opens them). Reset value: the profile
// parameter "debug_lock" (default 0).

#include <cstdio>

#include "socsim/device.h"

namespace socsim {
namespace {

constexpr uint32_t kDbgLock = 0x4b0, kWords = 8;

class ApmSysregs : public Device {
 public:
  ApmSysregs(Platform& p, const DeviceConfig& c) : Device(p, c) {
    define_registers({{kDbgLock, "DBG_LOCK", (uint32_t)c.param_int("debug_lock", 0), 0, 0, kWords}});
  }
  std::string state() const override {
    uint32_t ones = 0, zeros = 0;
    for (uint32_t i = 0; i < kWords; i++) {
      ones += get(kDbgLock + 4 * i) == 0xffffffff;
      zeros += get(kDbgLock + 4 * i) == 0;
    }
    std::string s = std::string("debug=") +
                    (ones == kWords ? "locked" : zeros == kWords ? "unlocked" : "mixed") + "\n";
    char b[48];
    for (uint32_t i = 0; i < kWords; i++) {
      snprintf(b, sizeof b, "dbg_lock[%u]=0x%08x\n", i, get(kDbgLock + 4 * i));
      s += b;
    }
    return s;
  }
};

SOCSIM_DEVICE_MODEL("apm_sysregs", ApmSysregs);

}  // namespace
}  // namespace socsim
