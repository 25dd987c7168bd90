// The register engine of device models, the model and service registries, and
// the small helpers of platform.h.

#include "socsim/device.h"

#include <stdio.h>

#include "socsim/service.h"

namespace socsim {
namespace {

std::map<std::string, DeviceFactory>& device_registry() {
  static std::map<std::string, DeviceFactory> r;
  return r;
}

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

const char* cpu_name(Cpu cpu) { return cpu == Cpu::kZel ? "zel" : "main"; }

bool parse_cpu(std::string_view text, Cpu* out) {
  if (text == "main") *out = Cpu::kMain;
  else if (text == "zel") *out = Cpu::kZel;
  else return false;
  return true;
}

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

int64_t Platform::fault_int(const std::string& name, int64_t def) const {
  return to_int(fault(name), def);
}

int64_t Platform::value_int(const std::string& key, int64_t def) const {
  return to_int(value(key), def);
}

std::string DeviceConfig::param(const std::string& key, const std::string& def) const {
  auto it = params.find(key);
  return it == params.end() ? def : it->second;
}

int64_t DeviceConfig::param_int(const std::string& key, int64_t def) const {
  return to_int(param(key), def);
}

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

Device::Device(Platform& platform, const DeviceConfig& config)
    : platform_(platform), config_(config) {}

Device::~Device() = default;

void Device::define_registers(std::vector<Reg> regs) {
  regs_ = std::move(regs);
  slots_.clear();
  for (const Reg& r : regs_)
    for (uint32_t i = 0; i < r.count; ++i) slots_[r.offset + 4 * i] = {&r, r.reset};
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
  platform_.log("socsim: guest error: " + config_.name + ": " + what + " at " + buf);
}

uint32_t Device::bus_read32(uint32_t offset) {
  if (offset % 4 || offset >= config_.size) {
    guest_error("misaligned or out-of-range read", offset);
    return 0;
  }
  if (Slot* s = find(offset)) return s->reg->on_read ? s->reg->on_read(offset, s->value) : s->value;
  uint32_t v = 0;
  if (read_other(offset, &v)) return v;
  guest_error("read of an unknown register", offset);
  return 0;
}

void Device::bus_write32(uint32_t offset, uint32_t value) {
  if (offset % 4 || offset >= config_.size) {
    guest_error("misaligned or out-of-range write", offset);
    return;
  }
  if (Slot* s = find(offset)) {
    const Reg& r = *s->reg;
    if (r.ro_mask == 0xFFFFFFFFu && !r.on_write) {
      guest_error(std::string("write to read-only register ") + r.name, offset);
      return;
    }
    uint32_t old = s->value;
    uint32_t keep = r.ro_mask | r.w1c_mask;
    s->value = (old & keep) | (value & ~keep);
    s->value &= ~(value & r.w1c_mask & ~r.ro_mask);
    if (r.on_write) r.on_write(offset, value, old);
  } else if (!write_other(offset, value)) {
    guest_error("write to an unknown register", offset);
    return;
  }
  update();
}

void Device::reset() {
  for (auto& [off, s] : slots_) s.value = s.reg->reset;
  on_reset();
  update();
}

bool Device::read_other(uint32_t, uint32_t*) { return false; }
bool Device::write_other(uint32_t, uint32_t) { return false; }

uint32_t Device::get(uint32_t offset) const {
  const Slot* s = find(offset);
  return s ? s->value : 0;
}

void Device::set(uint32_t offset, uint32_t value) {
  if (Slot* s = find(offset)) s->value = value;
}

std::string Device::state() const {
  std::string out;
  for (const auto& [off, s] : slots_) {
    char buf[96];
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
