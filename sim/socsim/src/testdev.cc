// "testdev": a trivial block for the simulator's own tests. A copy engine
// that moves LEN bytes of physical memory from SRC to DST (as its own DMA
// master) when CTRL.START is written and reports DONE after DELAY_NS of
// virtual time, with an interrupt "test_irq" while DONE and CTRL.IRQ_EN are
// both set. Fault switch "<name>.stuck" keeps DONE from ever setting. FUSE
// only gains bits and NV keeps its value (both in the state directory and
// across reboots); its state shows the initiator of the last bus write. ID
// and STATUS are published (read in place). Parameter "fuse_memory" names a
// profile memory the block declares fuse-like.
//
// "testmpu": a protection unit for the same tests: while CTRL is 1, device
// accesses to physical [BASE, BASE + SIZE) are refused.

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
  kFuse = 0x24,
  kNv = 0x28,
};
enum : uint32_t { kDone = 1u << 0, kBusy = 1u << 1, kBusError = 1u << 2 };
enum : uint32_t { kStart = 1u << 0, kIrqEn = 1u << 1 };

class TestDev : public Device {
 public:
  TestDev(Platform& p, const DeviceConfig& c) : Device(p, c) {
    define_registers({
        {kId, "ID", 0x7E570001u, 0xFFFFFFFFu, 0, 1, nullptr, nullptr, kRegPolled},
        {kScratch, "SCRATCH"},
        {kStatus, "STATUS", 0, ~kDone, kDone, 1, nullptr, nullptr, kRegPolled},
        {kCtrl, "CTRL", 0, 0, 0, 1, nullptr,
         [this](uint32_t, uint32_t v, uint32_t) {
           if (v & kStart) start();
         }},
        {kSrc, "SRC"},
        {kDst, "DST"},
        {kLen, "LEN"},
        {kDelay, "DELAY_NS"},
        {kErrors, "ERRORS", 0, 0xFFFFFFFFu},
        {.offset = kFuse, .name = "FUSE", .flags = kRegFuse},
        {.offset = kNv, .name = "NV", .flags = kRegPersist},
    });
    if (std::string m = c.param("fuse_memory"); !m.empty() && !p.declare_fuse_memory(m))
      p.log("testdev: cannot declare " + m + " fuse-like");
  }

  std::string state() const override {
    return Device::state() + "last_write=" + last_ + "\n";
  }

  void update() override {
    const Initiator& who = initiator();
    if (who.kind != Initiator::Kind::kSimulator) last_ = initiator_string(who) + " " + uuid_string(who.uuid);
    platform().set_irq(cpu(), "test_irq", (get(kStatus) & kDone) && (get(kCtrl) & kIrqEn));
  }

 private:
  void start() {
    clear_bits(kCtrl, kStart);
    if (get(kStatus) & kBusy) return;
    set_bits(kStatus, kBusy);
    std::vector<uint8_t> buf(get(kLen));
    bool ok = dma_read(get(kSrc), buf.data(), buf.size()) &&
              dma_write(get(kDst), buf.data(), buf.size());
    if (!ok) set(kErrors, get(kErrors) + 1);
    platform().schedule_in(get(kDelay), [this, ok] {
      if (platform().fault_on(name() + ".stuck")) return;
      clear_bits(kStatus, kBusy);
      set_bits(kStatus, ok ? uint32_t{kDone} : uint32_t{kDone | kBusError});
      update();
    });
  }

  std::string last_ = "none";
};

class TestMpu : public Device {
 public:
  TestMpu(Platform& p, const DeviceConfig& c) : Device(p, c) {
    define_registers({{0x0, "CTRL"}, {0x4, "BASE"}, {0x8, "SIZE"}});
    guard_ = p.add_phys_guard([this](const PhysAccess& a, std::string* why) {
      if (!(get(0x0) & 1) || !a.who.is_device()) return true;
      uint64_t base = get(0x4), end = base + get(0x8);
      if (a.paddr + a.len <= base || a.paddr >= end) return true;
      *why = name() + " protects it";
      return false;
    });
  }
  ~TestMpu() override { platform().remove_phys_guard(guard_); }

 private:
  Platform::GuardId guard_;
};

}  // namespace

SOCSIM_DEVICE_MODEL("testdev", TestDev);
SOCSIM_DEVICE_MODEL("testmpu", TestMpu);

}  // namespace socsim
