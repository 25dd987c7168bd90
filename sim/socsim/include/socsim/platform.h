#pragma once

// What the simulated SoC offers to device models and simulator-served
// services: the virtual clock and timers, physical memory, interrupt lines,
// fault switches, profile values, the state directory, shared memory objects
// and kernel channels.
//
// Every callback into a model or a service runs under the kernel lock, and
// every call below is made under it; models and services need no locking of
// their own.
//
// Models and services find each other by name here (device(), service());
// there are no globals between them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace socsim {

// The two processors, each with its own port and interrupt namespace.
enum class Cpu : uint32_t { kMain = 0, kZel = 1 };

const char* cpu_name(Cpu cpu);                    // "main" or "zel"
bool parse_cpu(std::string_view text, Cpu* out);  // accepts "main", "zel"

// A 16-byte app identity. All zero stands for the normal world.
using Uuid = std::array<uint8_t, 16>;
bool parse_uuid(std::string_view text, Uuid* out);  // 32 hex digits, '-' ignored
std::string uuid_string(const Uuid& uuid);          // 8-4-4-4-12 form
inline bool is_normal_world(const Uuid& uuid) {
  for (uint8_t b : uuid)
    if (b) return false;
  return true;
}

// Writes the pieces "OFF:HEX[,OFF:HEX...]" of a patch switch into buf (of
// `size` bytes); a piece that does not parse or fit is skipped.
void apply_patch(const std::string& pieces, uint8_t* buf, size_t size);

// Who makes an access that a model sees: an app (or an attached test
// client) with its name, CPU and identity, a device mastering a DMA
// transfer, or the simulator itself (control requests, its own services).
struct Initiator {
  enum class Kind : uint8_t { kSimulator, kApp, kDevice };
  Kind kind = Kind::kSimulator;
  std::string name;  // app or client name, or the mastering device's name
  Cpu cpu = Cpu::kMain;
  Uuid uuid{};  // the app's identity; zero for devices and the simulator

  bool is_app() const { return kind == Kind::kApp; }
  bool is_device() const { return kind == Kind::kDevice; }
  static Initiator simulator() { return {}; }
  static Initiator device(std::string name, Cpu cpu) {
    return {Kind::kDevice, std::move(name), cpu, {}};
  }
  static Initiator app(std::string name, Cpu cpu, const Uuid& uuid) {
    return {Kind::kApp, std::move(name), cpu, uuid};
  }
};
// "app zel-dolvane@zel", "device sss@zel" or "simulator", for logs.
std::string initiator_string(const Initiator& who);

// One physical-memory access as the protection guards see it.
struct PhysAccess {
  const Initiator& who;
  uint64_t paddr;
  size_t len;
  bool write;
};

class Device;
class Service;

// Shared memory (a memory handle of the kernel). The bytes are mapped in the
// simulator and, once an app maps the handle, in that app too.
class MemObject {
 public:
  virtual ~MemObject() = default;
  virtual uint8_t* data() = 0;
  virtual size_t size() const = 0;
  virtual bool writable() const = 0;  // may an app that receives it write?
};

// One message: bytes and attached memory handles.
struct Message {
  std::vector<uint8_t> data;
  std::vector<std::shared_ptr<MemObject>> handles;
};

// The simulator's end of a kernel channel (a service's channel, or a channel
// the simulator opened to an app's port).
class Channel {
 public:
  virtual ~Channel() = default;
  // Identity and CPU of the app at the other end.
  virtual const Uuid& peer() const = 0;
  virtual Cpu cpu() const = 0;
  // Queues one message to the app; returns the byte count or a negative
  // result code (ERR_CHANNEL_CLOSED, ERR_TOO_BIG, ERR_NOT_ENOUGH_BUFFER).
  virtual long send(std::span<const uint8_t> bytes,
                    std::vector<std::shared_ptr<MemObject>> handles = {}) = 0;
  // The port this channel was opened on (a service may serve several).
  virtual const std::string& port() const = 0;
  // Closes this end; the app sees IPC_HANDLE_POLL_HUP.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Free for the owner (service state per channel).
  std::shared_ptr<void> user;
};

// Callbacks of a channel the simulator opened to an app's port.
struct ChannelCallbacks {
  std::function<void(Message& msg)> on_message;
  std::function<void()> on_hangup;
  // The app's queue was full on a send and it has released a message since.
  std::function<void()> on_send_unblocked;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- Virtual clock -------------------------------------------------------
  virtual int64_t now_ns() const = 0;
  using TimerId = uint64_t;
  // Runs `fn` (under the kernel lock) once the virtual clock reaches `at_ns`.
  virtual TimerId schedule_at(int64_t at_ns, std::function<void()> fn) = 0;
  TimerId schedule_in(int64_t delay_ns, std::function<void()> fn) {
    return schedule_at(now_ns() + delay_ns, std::move(fn));
  }
  virtual void cancel(TimerId id) = 0;

  // --- Physical memory (DMA) ----------------------------------------------
  // An access as `who` (a device mastering DMA uses Device::dma_read and
  // dma_write, which pass the device). False when any byte of the range is
  // not backed or a guard refused it (a bus error for the model; a refusal
  // is also a guest error). A range backed by a device (its profile entry
  // has a "paddr") reaches that device's phys_access with `who`. A fuse
  // memory only gains bits, whatever writes it.
  virtual bool phys_read(const Initiator& who, uint64_t paddr, void* buf, size_t len) = 0;
  virtual bool phys_write(const Initiator& who, uint64_t paddr, const void* buf,
                          size_t len) = 0;
  // The same as the simulator itself.
  bool phys_read(uint64_t paddr, void* buf, size_t len) {
    return phys_read(Initiator::simulator(), paddr, buf, len);
  }
  bool phys_write(uint64_t paddr, const void* buf, size_t len) {
    return phys_write(Initiator::simulator(), paddr, buf, len);
  }
  // Guards see every physical access before it happens; any one returning
  // false refuses it (a protection unit's model installs one). `why` is put
  // in the guest error.
  using PhysGuard = std::function<bool(const PhysAccess& access, std::string* why)>;
  using GuardId = uint64_t;
  virtual GuardId add_phys_guard(PhysGuard guard) = 0;
  virtual void remove_phys_guard(GuardId id) = 0;

  // --- Guest errors ---------------------------------------------------------
  // A bus or protocol violation seen by `source` (a device, a service, a
  // guard): logged, counted in the control socket's "stats" and kept in its
  // recent_guest_errors list.
  virtual void guest_error(const std::string& source, const std::string& what) = 0;
  // Whether every byte of [paddr, paddr + len) is backed; a model checks a
  // transfer with it before it allocates or copies anything.
  virtual bool phys_backed(uint64_t paddr, uint64_t len) = 0;

  // --- Interrupts -----------------------------------------------------------
  // Declaring makes the name exist (apps can open it); raising or pulsing
  // declares it too. A raised line fires once the app's handle is unmasked; a
  // pulse fires once (it is latched while the handle is masked).
  virtual void declare_irq(Cpu cpu, const std::string& name) = 0;
  virtual void set_irq(Cpu cpu, const std::string& name, bool level) = 0;
  virtual void pulse_irq(Cpu cpu, const std::string& name) = 0;

  // --- Fault switches and profile values -----------------------------------
  // A fault switch's value, "" when it is not set (e.g. "sss.hash_stuck").
  virtual std::string fault(const std::string& name) const = 0;
  int64_t fault_int(const std::string& name, int64_t def = 0) const;
  bool fault_on(const std::string& name) const { return fault_int(name) != 0; }
  // A profile value (the profile's "values" object, changeable at run time
  // through the control socket), `def` when missing.
  virtual std::string value(const std::string& key,
                            const std::string& def = "") const = 0;
  int64_t value_int(const std::string& key, int64_t def = 0) const;
  // Directory that survives restarts of apps and of the simulator.
  virtual std::filesystem::path state_dir() const = 0;
  // Persistent state of a model or service under `key` (a file name in the
  // state directory): saved at once and atomically, so it survives the
  // simulator being killed right after. load_state is false when nothing
  // was saved yet.
  virtual bool load_state(const std::string& key, std::vector<uint8_t>* out) = 0;
  virtual bool save_state(const std::string& key, std::span<const uint8_t> bytes) = 0;
  // Boots since the simulator started (1 for the first boot; reboot adds 1).
  virtual uint64_t boot_count() const = 0;
  // A line in the simulator's own log.
  virtual void log(const std::string& line) = 0;

  // --- Memory --------------------------------------------------------------
  // A new shared memory object of `size` bytes (zeroed); null on failure.
  virtual std::shared_ptr<MemObject> create_memory(size_t size,
                                                   bool writable = true) = 0;
  // The bytes of a memory window of the profile; empty when there is none.
  // Changes made here are written through (persistent memories) and undone
  // where they clear bits of a fuse memory at the end of the current event;
  // memory_write applies both at once.
  virtual std::span<uint8_t> memory(const std::string& name) = 0;
  // Declares a profile memory fuse-like (as the profile's "fuse" does): from
  // now on it only gains bits, whatever writes it, and apps only map it
  // read-only. A model that owns such a memory calls this in its
  // constructor. False when there is no such memory or an app maps it
  // writable.
  virtual bool declare_fuse_memory(const std::string& name) = 0;
  // Writes into a profile memory (ORed into a fuse memory); false when the
  // range is outside it.
  virtual bool memory_write(const std::string& name, size_t offset,
                            std::span<const uint8_t> bytes) = 0;

  // --- Finding each other ---------------------------------------------------
  // A device by its instance name, a service by its registered name or one
  // of its port names; null when there is none.
  virtual Device* device(const std::string& name) = 0;
  virtual Service* service(const std::string& name) = 0;
  template <class T>
  T* device_as(const std::string& name) {
    return dynamic_cast<T*>(device(name));
  }
  template <class T>
  T* service_as(const std::string& name) {
    return dynamic_cast<T*>(service(name));
  }

  // --- Channels to app ports -----------------------------------------------
  // Connects to `port` in `cpu`'s namespace as the identity `uuid` (admission
  // flags apply). Returns the channel, or null with the result code in *err
  // (ERR_NOT_FOUND, ERR_ACCESS_DENIED, ...).
  virtual std::shared_ptr<Channel> connect(Cpu cpu, const std::string& port,
                                           const Uuid& uuid,
                                           ChannelCallbacks callbacks,
                                           long* err) = 0;
};

}  // namespace socsim
