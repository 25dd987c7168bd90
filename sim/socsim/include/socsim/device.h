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
};

class Device {
 public:
  Device(Platform& platform, const DeviceConfig& config);
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // --- Bus side (the engine) -----------------------------------------------
  uint32_t bus_read32(uint32_t offset);
  void bus_write32(uint32_t offset, uint32_t value);
  // Puts every register back to its reset value, then calls on_reset().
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

 private:
  struct Slot {
    const Reg* reg;
    uint32_t value;
  };
  Slot* find(uint32_t offset);
  const Slot* find(uint32_t offset) const;

  Platform& platform_;
  DeviceConfig config_;
  std::vector<Reg> regs_;
  std::map<uint32_t, Slot> slots_;
  uint64_t guest_errors_ = 0;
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
