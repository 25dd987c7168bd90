// The power-management unit's scan-to-dump block as the secure-JTAG service
// sees it: word 0xB70 keeps the dump path open while non-zero (reset value
// 1); writing 0 locks it.

#include "socsim/device.h"

namespace socsim {
namespace {

constexpr uint32_t kS2dCtrl = 0xb70;

class PmuS2d : public Device {
 public:
  PmuS2d(Platform& p, const DeviceConfig& c) : Device(p, c) {
    define_registers({{kS2dCtrl, "S2D_CTRL", 1}});
  }
  std::string state() const override {
    return std::string("s2d=") + (get(kS2dCtrl) ? "open" : "locked") + "\n";
  }
};

SOCSIM_DEVICE_MODEL("pmu_s2d", PmuS2d);

}  // namespace
}  // namespace socsim
