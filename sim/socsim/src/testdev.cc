// "testdev": a trivial block for the simulator's own tests. A copy engine
// that moves LEN bytes of physical memory from SRC to DST when CTRL.START is
// written and reports DONE after DELAY_NS of virtual time, with an interrupt
// "test_irq" while DONE and CTRL.IRQ_EN are both set. Fault switch
// "<name>.stuck" keeps DONE from ever setting.

#include <vector>

#include "socsim/device.h"

namespace socsim {
namespace {

enum : uint32_t {
  kId = 0x00,
  kScratch = 0x04,
  kStatus = 0x08,
  kCtrl = 0x0C,
  kSrc = 0x10,
  kDst = 0x14,
  kLen = 0x18,
  kDelay = 0x1C,
  kErrors = 0x20,
};
enum : uint32_t { kDone = 1u << 0, kBusy = 1u << 1, kBusError = 1u << 2 };
enum : uint32_t { kStart = 1u << 0, kIrqEn = 1u << 1 };

class TestDev : public Device {
 public:
  TestDev(Platform& p, const DeviceConfig& c) : Device(p, c) {
    define_registers({
        {kId, "ID", 0x7E570001u, 0xFFFFFFFFu},
        {kScratch, "SCRATCH"},
        {kStatus, "STATUS", 0, ~kDone, kDone},
        {kCtrl, "CTRL", 0, 0, 0, 1, nullptr,
         [this](uint32_t, uint32_t v, uint32_t) {
           if (v & kStart) start();
         }},
        {kSrc, "SRC"},
        {kDst, "DST"},
        {kLen, "LEN"},
        {kDelay, "DELAY_NS"},
        {kErrors, "ERRORS", 0, 0xFFFFFFFFu},
    });
  }

  void update() override {
    platform().set_irq(cpu(), "test_irq", (get(kStatus) & kDone) && (get(kCtrl) & kIrqEn));
  }

 private:
  void start() {
    clear_bits(kCtrl, kStart);
    if (get(kStatus) & kBusy) return;
    set_bits(kStatus, kBusy);
    std::vector<uint8_t> buf(get(kLen));
    bool ok = platform().phys_read(get(kSrc), buf.data(), buf.size()) &&
              platform().phys_write(get(kDst), buf.data(), buf.size());
    if (!ok) set(kErrors, get(kErrors) + 1);
    platform().schedule_in(get(kDelay), [this, ok] {
      if (platform().fault_on(name() + ".stuck")) return;
      clear_bits(kStatus, kBusy);
      set_bits(kStatus, ok ? uint32_t{kDone} : uint32_t{kDone | kBusError});
      update();
    });
  }
};

}  // namespace

SOCSIM_DEVICE_MODEL("testdev", TestDev);

}  // namespace socsim
