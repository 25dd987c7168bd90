// The register engine of device models, the model and service registries, and
// the small helpers of platform.h.

#include "socsim/device.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "socsim/service.h"

namespace socsim {
namespace {

// The static inside the function is built on first use, so a registration made during static
// initialisation finds the map ready.
std::map<std::string, DeviceFactory>& device_registry() {
  static std::map<std::string, DeviceFactory> r;
  return r;
}

// The whole string must be one number, in base 0: "0x10" gives 16 and "010" gives 8. Empty text,
// trailing characters as in "12ms" and values out of range give def.
int64_t to_int(const std::string& s, int64_t def) {
  if (s.empty()) return def;
  try {
    size_t pos = 0;
    long long v = std::stoll(s, &pos, 0);
    return pos == s.size() ? v : def;
  } catch (...) {
    return def;
  }
}

}  // namespace

std::vector<std::pair<std::string, ServiceFactory>>& service_registry() {
  static std::vector<std::pair<std::string, ServiceFactory>> r;
  return r;
}

std::string initiator_string(const Initiator& who) {
  switch (who.kind) {
    case Initiator::Kind::kApp: return "app " + who.name + "@" + cpu_name(who.cpu);
    case Initiator::Kind::kDevice: return "device " + who.name + "@" + cpu_name(who.cpu);
    case Initiator::Kind::kSimulator: break;
  }
  return "simulator";
}

static std::string param_of(const std::map<std::string, std::string>& params, const std::string& key,
                     const std::string& def) {
  auto it = params.find(key);
  return it == params.end() ? def : it->second;
}

static int64_t param_int_of(const std::map<std::string, std::string>& params, const std::string& key,
                     int64_t def) {
  return to_int(param_of(params, key, ""), def);
}

const char* cpu_name(Cpu cpu) { return cpu == Cpu::kZel ? "zel" : "main"; }

bool parse_cpu(std::string_view text, Cpu* out) {
  if (text == "main") *out = Cpu::kMain;
  else if (text == "zel") *out = Cpu::kZel;
  else return false;
  return true;
}

// Dashes are skipped wherever they stand, and exactly 32 hex digits must remain. A digit at an
// even position fills the high half of a byte and the next one the low half, so "a5" gives 10 << 4
// | 5 = 0xa5. *out is written only on success.
bool parse_uuid(std::string_view text, Uuid* out) {
  Uuid u{};
  size_t n = 0;
  for (char c : text) {
    if (c == '-') continue;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0 || n >= 32) return false;
    u[n / 2] = static_cast<uint8_t>(u[n / 2] | (n % 2 ? v : v << 4));
    ++n;
  }
  if (n != 32) return false;
  *out = u;
  return true;
}

std::string uuid_string(const Uuid& u) {
  char buf[40];
  snprintf(buf, sizeof buf,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
           u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
           u[15]);
  return buf;
}

// Applies a comma-separated list of OFFSET:HEX pieces: "4:0aff,0x10:01" sets bytes 4 and 5 to 0x0a
// and 0xff and byte 16 to 1. A piece without a colon, with an odd number of digits or reaching
// past size is skipped whole, and the others still apply.
void apply_patch(const std::string& pieces, uint8_t* buf, size_t size) {
  size_t at = 0;
  while (at < pieces.size()) {
    size_t end = pieces.find(',', at);
    if (end == std::string::npos) end = pieces.size();
    const std::string piece = pieces.substr(at, end - at);
    at = end + 1;
    const size_t colon = piece.find(':');
    if (colon == std::string::npos) continue;
    char* stop = nullptr;
    const unsigned long off = std::strtoul(piece.c_str(), &stop, 0);
    if (stop != piece.c_str() + colon) continue;
    const std::string hex = piece.substr(colon + 1);
    // Once off > size is ruled out, size - off cannot wrap, whereas off plus the length could for
    // a huge offset.
    if (hex.size() % 2 || off > size || hex.size() / 2 > size - off) continue;
    for (size_t i = 0; i < hex.size(); i += 2)
      buf[off + i / 2] = (uint8_t)std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16);
  }
}

int64_t Platform::fault_int(const std::string& name, int64_t def) const {
  return to_int(fault(name), def);
}

int64_t Platform::value_int(const std::string& key, int64_t def) const {
  return to_int(value(key), def);
}

std::string DeviceConfig::param(const std::string& key, const std::string& def) const {
  return param_of(params, key, def);
}

int64_t DeviceConfig::param_int(const std::string& key, int64_t def) const {
  return param_int_of(params, key, def);
}

std::string Service::param(const std::string& key, const std::string& def) const {
  return param_of(params_, key, def);
}

int64_t Service::param_int(const std::string& key, int64_t def) const {
  return param_int_of(params_, key, def);
}

// A second registration under the same name replaces the first, unlike in register_service(),
// which keeps both entries in order.
bool register_device_model(const char* model, DeviceFactory factory) {
  device_registry()[model] = std::move(factory);
  return true;
}

const DeviceFactory* find_device_model(const std::string& model) {
  auto it = device_registry().find(model);
  return it == device_registry().end() ? nullptr : &it->second;
}

bool register_service(const char* name, ServiceFactory factory) {
  service_registry().emplace_back(name, std::move(factory));
  return true;
}

// --- Register engine ------------------------------------------------------------------

namespace {
const Initiator kSimulator{};

// Points a device's current initiator at `who` for one bus access.
class InitiatorScope {
 public:
  // The former initiator is put back at the end, so an access nested in another one leaves the
  // outer one's initiator in place. Only the address of who is kept, so it must outlive the scope.
  InitiatorScope(const Initiator*& slot, const Initiator& who) : slot_(slot), saved_(slot) {
    slot_ = &who;
  }
  ~InitiatorScope() { slot_ = saved_; }

 private:
  const Initiator*& slot_;
  const Initiator* saved_;
};
}  // namespace

Device::Device(Platform& platform, const DeviceConfig& config)
    : platform_(platform), config_(config), initiator_(&kSimulator) {}

Device::~Device() = default;

// Builds one 32-bit slot per register word: offset 0x10 with count 3 gives slots 0x10, 0x14 and
// 0x18. The slots point into regs_, so regs_ must not change without a rebuild. If any register is
// polled, a shared memory for in-place reads is set up as well.
void Device::define_registers(std::vector<Reg> regs) {
  regs_ = std::move(regs);
  slots_.clear();
  has_persistent_ = false;
  bool polled = false;
  for (const Reg& r : regs_) {
    has_persistent_ |= (r.flags & kRegPersist) != 0;
    polled |= (r.flags & kRegPolled) != 0;
    for (uint32_t i = 0; i < r.count; ++i) slots_[r.offset + 4 * i] = {&r, r.reset};
  }
  polled_.clear();
  published_.reset();
  if (!polled) return;
  // The memory holds one word for each word of the device, then one bit per word that marks the
  // polled ones. A size of 0x100 needs 64 words, so 256 bytes and 8 bytes of bits.
  uint32_t words = (config_.size + 3) / 4;
  published_ = platform_.create_memory(4 * words + (words + 7) / 8, false);
  if (!published_) return;
  uint8_t* bits = published_->data() + 4 * words;
  for (auto& [off, s] : slots_) {
    if (!(s.reg->flags & kRegPolled) || off >= config_.size) continue;
    polled_.push_back(off);
    // Offset 0x24 is word 9, which is bit 1 of byte 1.
    bits[off / 32] = static_cast<uint8_t>(bits[off / 32] | 1u << (off / 4 % 8));
  }
}

// Copies each polled register into the shared memory, through on_read if it has one. Such a hook
// therefore also runs when no app has read the register. The lookup cannot fail, since polled_ was
// filled from slots_.
void Device::refresh_published() {
  if (!published_) return;
  auto* words = reinterpret_cast<uint32_t*>(published_->data());
  for (uint32_t off : polled_) {
    const Slot& s = *find(off);
    uint32_t v = s.reg->on_read ? s.reg->on_read(off, s.value) : s.value;
    __atomic_store_n(&words[off / 4], v, __ATOMIC_RELEASE);
  }
}

// Persistent registers: (offset, value) pairs of 32-bit words in
// "dev-<name>.regs".
void Device::save_persistent() {
  // All persistent registers are written each time, low byte first on any host: offset 8 with
  // value 1 gives 08 00 00 00 01 00 00 00.
  std::vector<uint8_t> out;
  for (const auto& [off, s] : slots_) {
    if (!(s.reg->flags & kRegPersist)) continue;
    for (uint32_t w : {off, s.value})
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  platform_.save_state("dev-" + config_.name + ".regs", out);
}

// Bus writes and set() both end here. A fuse register can only gain bits: 0b0101 written with
// 0b0010 becomes 0b0111. An unchanged value returns early and so saves nothing.
void Device::store(Slot& s, uint32_t value) {
  if ((s.reg->flags & kRegFuse) == kRegFuse) value |= s.value;
  if (value == s.value) return;
  s.value = value;
  if (s.reg->flags & kRegPersist) save_persistent();
}

Device::Slot* Device::find(uint32_t offset) {
  auto it = slots_.find(offset);
  return it == slots_.end() ? nullptr : &it->second;
}

const Device::Slot* Device::find(uint32_t offset) const {
  auto it = slots_.find(offset);
  return it == slots_.end() ? nullptr : &it->second;
}

void Device::guest_error(const std::string& what, uint32_t offset) {
  ++guest_errors_;
  char buf[32];
  snprintf(buf, sizeof buf, "0x%x", offset);
  std::string by = initiator_->kind == Initiator::Kind::kSimulator
                       ? std::string()
                       : " (by " + initiator_string(*initiator_) + ")";
  platform_.guest_error(config_.name, what + " at " + buf + by);
}

// Splits the access into single words, each with the side effects of its own bus access. False
// means only a misaligned offset or length; a word that hits no register reports a guest error,
// and the result is still true.
bool Device::phys_access(const Initiator& who, uint64_t offset, void* buf, size_t len,
                         bool write) {
  if (offset % 4 || len % 4) {
    InitiatorScope scope(initiator_, who);
    guest_error("physical access not in 32-bit words", static_cast<uint32_t>(offset));
    return false;
  }
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; i += 4) {
    uint32_t off = static_cast<uint32_t>(offset + i), v;
    if (write) {
      memcpy(&v, p + i, 4);
      bus_write32(off, v, who);
    } else {
      v = bus_read32(off, who);
      memcpy(p + i, &v, 4);
    }
  }
  return true;
}

uint32_t Device::bus_read32(uint32_t offset, const Initiator& who) {
  InitiatorScope scope(initiator_, who);
  if (offset % 4 || offset >= config_.size) {
    guest_error("misaligned or out-of-range read", offset);
    return 0;
  }
  // Defined registers come first, then read_other(); what neither knows is a guest error and reads
  // as 0.
  if (Slot* s = find(offset)) return s->reg->on_read ? s->reg->on_read(offset, s->value) : s->value;
  uint32_t v = 0;
  if (read_other(offset, &v)) return v;
  guest_error("read of an unknown register", offset);
  return 0;
}

void Device::bus_write32(uint32_t offset, uint32_t value, const Initiator& who) {
  InitiatorScope scope(initiator_, who);
  if (offset % 4 || offset >= config_.size) {
    guest_error("misaligned or out-of-range write", offset);
    return;
  }
  if (Slot* s = find(offset)) {
    const Reg& r = *s->reg;
    // A fully read-only register with an on_write hook passes: its stored value stays, but the
    // hook sees the write.
    if (r.ro_mask == 0xFFFFFFFFu && !r.on_write) {
      guest_error(std::string("write to read-only register ") + r.name, offset);
      return;
    }
    uint32_t old = s->value;
    // Read-only and write-1-to-clear bits keep their old value at first, then written ones clear
    // the latter. With w1c_mask 0xF0, old 0xF0 and value 0x13, next is 0xF3 and 0xE3 is stored.
    uint32_t keep = r.ro_mask | r.w1c_mask;
    uint32_t next = (old & keep) | (value & ~keep);
    store(*s, next & ~(value & r.w1c_mask & ~r.ro_mask));
    // The hook runs after the store and gets the raw written value, so it can still tell which
    // clear bits were written as 1.
    if (r.on_write) r.on_write(offset, value, old);
  } else if (!write_other(offset, value)) {
    guest_error("write to an unknown register", offset);
    return;
  }
  update();
}

// Saved values are loaded on the first reset only; later resets leave persistent registers alone
// and return the others to their reset values. on_reset() and update() come last, so they see all
// registers settled.
void Device::reset() {
  if (has_persistent_ && !persistent_loaded_) {
    persistent_loaded_ = true;
    std::vector<uint8_t> saved;
    if (platform_.load_state("dev-" + config_.name + ".regs", &saved)) {
      auto word = [&](size_t at) {
        return static_cast<uint32_t>(saved[at]) | static_cast<uint32_t>(saved[at + 1]) << 8 |
               static_cast<uint32_t>(saved[at + 2]) << 16 | static_cast<uint32_t>(saved[at + 3]) << 24;
      };
      // A tail shorter than 8 bytes is ignored, as is an offset that names no persistent register.
      for (size_t at = 0; at + 8 <= saved.size(); at += 8)
        if (Slot* s = find(word(at)); s && (s->reg->flags & kRegPersist)) s->value = word(at + 4);
    } else {
      for (auto& [off, s] : slots_)
        if (s.reg->flags & kRegPersist) s.value = s.reg->reset;
    }
  }
  for (auto& [off, s] : slots_)
    if (!(s.reg->flags & kRegPersist)) s.value = s.reg->reset;
  on_reset();
  update();
}

bool Device::read_other(uint32_t, uint32_t*) { return false; }

bool Device::control(const std::string& cmd, const std::string&, std::string* out) {
  *out = "device " + name() + " has no command " + cmd;
  return false;
}
bool Device::write_other(uint32_t, uint32_t) { return false; }

uint32_t Device::get(uint32_t offset) const {
  const Slot* s = find(offset);
  return s ? s->value : 0;
}

// Goes through store(), so fuse and persistence rules hold, but ro_mask, on_write and update()
// play no part.
void Device::set(uint32_t offset, uint32_t value) {
  if (Slot* s = find(offset)) store(*s, value);
}

std::string Device::state() const {
  std::string out;
  for (const auto& [off, s] : slots_) {
    char buf[96];
    // In an array that starts at 0x10, the slot at 0x18 has index 2.
    uint32_t idx = (off - s.reg->offset) / 4;
    if (s.reg->count > 1)
      snprintf(buf, sizeof buf, "%s[%u]=0x%08x\n", s.reg->name, idx, s.value);
    else
      snprintf(buf, sizeof buf, "%s=0x%08x\n", s.reg->name, s.value);
    out += buf;
  }
  return out;
}

}  // namespace socsim
