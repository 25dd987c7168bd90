#pragma once

// Device models: one class per hardware block, registered by name.
//
// A model declares its registers in one table (offset, name, reset value,
// read-only and write-1-to-clear masks, optional hooks); the engine in this
// base class does the dispatch, masking and reset. Every bus violation (an
// unknown offset, a write to a read-only register, a misaligned or
// out-of-range access) goes down one logged "guest error" path: reads return
// 0, writes are dropped, the simulator goes on. After every bus write the
// engine calls update(), the one place where a model derives its status bits
// and interrupt lines; models call it themselves after their own events.
//
// Example (sim/devices/foo/foo.cc):
//
//   class Foo : public socsim::Device {
//    public:
//     Foo(socsim::Platform& p, const socsim::DeviceConfig& c) : Device(p, c) {
//       define_registers({
//           {0x00, "CTRL", 0, 0, 0, 1, nullptr,
//            [this](uint32_t, uint32_t v, uint32_t) { if (v & 1) start(); }},
//           {0x04, "STATUS", 0, 0xFFFFFFFE, 0x1},
//       });
//     }
//     void update() override { platform().set_irq(cpu(), "foo_irq", get(0x04) & 1); }
//   };
//   SOCSIM_DEVICE_MODEL("foo", Foo);
//
// The profile then names an instance ({"name": "foo0", "model": "foo",
// "cpu": "zel", "size": 4096}) and maps it into an app's window table.
//
// Every bus access carries its initiator (initiator() inside the hooks), so
// one block can serve both CPUs and decide per side. Registers flagged
// kRegPersist keep their value in the state directory (written at each
// change) and across reboots; kRegFuse registers also only ever gain bits,
// whatever writes them (the bus, set(), a reset).
//
// Registers flagged kRegPolled are published: apps read them in place, with
// no round trip to the simulator (status and data words a driver polls).
// The published value is the register's read value, refreshed at the end of
// every event (a bus access, a timer, a control request), so only registers
// whose reads have no side effect and depend on nothing but the model's
// state (and fault switches) may be polled. The shim keeps the order: a read
// after this app's own write goes to the simulator once, so it sees the
// write's effect. In-place reads reach no hook and carry no initiator.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "socsim/platform.h"

namespace socsim {

// One instance of a model, as the profile describes it.
struct DeviceConfig {
  std::string name;   // instance name, e.g. "sss"
  std::string model;  // registered model name
  Cpu cpu = Cpu::kZel;
  uint32_t size = 0x1000;  // window size in bytes
  std::map<std::string, std::string> params;  // the entry's other keys

  std::string param(const std::string& key, const std::string& def = "") const;
  int64_t param_int(const std::string& key, int64_t def = 0) const;
};

// Reg::flags
enum : uint32_t {
  kRegPersist = 1u << 0,             // kept in the state directory and across reboots
  kRegFuse = 1u << 1 | kRegPersist,  // persistent, and bits once set never clear
  kRegPolled = 1u << 2,              // readable in place by apps
};

// One register (or `count` registers at a 4-byte stride).
struct Reg {
  uint32_t offset;
  const char* name;
  uint32_t reset = 0;
  uint32_t ro_mask = 0;   // bits a write leaves unchanged
  uint32_t w1c_mask = 0;  // bits a write of 1 clears (a write of 0 keeps)
  uint32_t count = 1;
  // Value seen by a read; `stored` is the register's current value.
  std::function<uint32_t(uint32_t offset, uint32_t stored)> on_read;
  // Called after a write was stored, with the value written and the old one.
  std::function<void(uint32_t offset, uint32_t value, uint32_t old)> on_write;
  uint32_t flags = 0;  // kRegPersist, kRegFuse
};

class Device {
 public:
  Device(Platform& platform, const DeviceConfig& config);
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // --- Bus side (the engine) -----------------------------------------------
  uint32_t bus_read32(uint32_t offset, const Initiator& who);
  void bus_write32(uint32_t offset, uint32_t value, const Initiator& who);
  uint32_t bus_read32(uint32_t offset) { return bus_read32(offset, Initiator::simulator()); }
  void bus_write32(uint32_t offset, uint32_t value) {
    bus_write32(offset, value, Initiator::simulator());
  }
  // Puts every register back to its reset value (persistent ones keep
  // theirs; the first reset loads them from the state directory), then
  // calls on_reset().
  void reset();

  // --- Model side ---------------------------------------------------------
  // Derived state: status bits and interrupt lines, after every bus write.
  virtual void update() {}
  // Extra reset work (internal state beyond the register table).
  virtual void on_reset() {}
  // Offsets outside the register table (FIFOs, RAM inside the block). Return
  // false to take the guest-error path.
  virtual bool read_other(uint32_t offset, uint32_t* value);
  virtual bool write_other(uint32_t offset, uint32_t value);
  // Text shown by the control socket's "device" operation; by default every
  // register as NAME[+i]=0xVALUE, one per line.
  virtual std::string state() const;
  // A command of the model's own (the control socket's "device_control",
  // socctl and the test library use it): true with its answer in *out, or
  // false with the error in *out. By default the model has none.
  virtual bool control(const std::string& cmd, const std::string& arg, std::string* out);
  // A reboot of the SoC (every app stopped, persistent state kept): by
  // default reset(). Renew per-boot secrets here.
  virtual void on_reboot() { reset(); }
  // A physical-memory access into this block (its profile entry has a
  // "paddr"), after the guards allowed it. By default aligned 32-bit words go
  // through the register engine with `who` as initiator; anything else is a
  // guest error. Return false for a bus error.
  virtual bool phys_access(const Initiator& who, uint64_t offset, void* buf, size_t len,
                           bool write);
  // The initiator of the bus access in progress (the simulator outside one).
  const Initiator& initiator() const { return *initiator_; }
  // The published registers (null when none is polled): the read value of
  // offset o as a 32-bit word at byte o, then one bit per word (bit o/4)
  // telling which are published. Shared read-only with the apps.
  const std::shared_ptr<MemObject>& published() const { return published_; }
  // Puts the current read value of every polled register into published().
  void refresh_published();
  // This block as the master of a DMA transfer.
  Initiator as_initiator() const { return Initiator::device(config_.name, config_.cpu); }

  const std::string& name() const { return config_.name; }
  Cpu cpu() const { return config_.cpu; }
  uint32_t size() const { return config_.size; }
  const DeviceConfig& config() const { return config_; }
  Platform& platform() { return platform_; }
  uint64_t guest_errors() const { return guest_errors_; }

 protected:
  void define_registers(std::vector<Reg> regs);
  // Stored register value, read or set without hooks or masks.
  uint32_t get(uint32_t offset) const;
  void set(uint32_t offset, uint32_t value);
  void set_bits(uint32_t offset, uint32_t bits) { set(offset, get(offset) | bits); }
  void clear_bits(uint32_t offset, uint32_t bits) { set(offset, get(offset) & ~bits); }
  // The one guest-error path (also for models' own protocol violations).
  void guest_error(const std::string& what, uint32_t offset);
  // Physical memory as this block (the guards see the device as master).
  bool dma_read(uint64_t paddr, void* buf, size_t len) {
    return platform_.phys_read(as_initiator(), paddr, buf, len);
  }
  bool dma_write(uint64_t paddr, const void* buf, size_t len) {
    return platform_.phys_write(as_initiator(), paddr, buf, len);
  }

 private:
  struct Slot {
    const Reg* reg;
    uint32_t value;
  };
  Slot* find(uint32_t offset);
  const Slot* find(uint32_t offset) const;
  // Stores `value` (ORed in for fuse registers); saves persistent ones.
  void store(Slot& s, uint32_t value);
  void save_persistent();

  Platform& platform_;
  DeviceConfig config_;
  std::vector<Reg> regs_;
  std::map<uint32_t, Slot> slots_;
  uint64_t guest_errors_ = 0;
  bool has_persistent_ = false;
  std::shared_ptr<MemObject> published_;
  std::vector<uint32_t> polled_;  // offsets of the published registers
  bool persistent_loaded_ = false;
  const Initiator* initiator_;
};

using DeviceFactory =
    std::function<std::unique_ptr<Device>(Platform&, const DeviceConfig&)>;
// Registers a model under `model`; returns true (for static registration).
bool register_device_model(const char* model, DeviceFactory factory);
// The factory of a model, or null.
const DeviceFactory* find_device_model(const std::string& model);

}  // namespace socsim

#define SOCSIM_DEVICE_MODEL(model_name, Class)                             \
  [[maybe_unused]] static const bool socsim_device_registered_##Class =   \
      ::socsim::register_device_model(                                     \
          model_name,                                                      \
          [](::socsim::Platform& p, const ::socsim::DeviceConfig& c)       \
              -> std::unique_ptr<::socsim::Device> {                       \
            return std::make_unique<Class>(p, c);                          \
          })
