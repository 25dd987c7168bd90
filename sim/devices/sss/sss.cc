// SSS crypto engine window: the feeder (DMA channels and interrupt
// registers) and the assembly of the engines into one register table.

#include "sss.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace socsim::sss {
namespace {

// Collects the feeder's own registers and those of the engines into one table, and moves data
// between guest memory and the engines. Writing a length register starts a transfer, so route,
// address and configuration have to be in place before it. Hash transfers read memory at once but
// deliver the bytes from a timer, whereas the AES feeder reads, computes and writes within the
// register write. Both report through DMA_INTR_PENDING, and update() derives the interrupt lines
// from the pending and enable bits. Memory faults go through bus_error(), while malformed requests
// are reported as guest errors without a completion bit.
constexpr uint32_t SSS_INTR_ENABLE = 0x004, SSS_INTR_DISABLE = 0x008, SSS_INTR_CLEAR = 0x00c;
constexpr uint32_t DMA_ROUTE = 0x014;
constexpr uint32_t DMA_HASH_ADDR_HI = 0x040, DMA_HASH_ADDR_LO = 0x044, DMA_HASH_LEN = 0x048,
                   DMA_HASH_CTRL = 0x04c;
constexpr uint32_t DDMA_TABLE_ADDR_HI = 0x050, DDMA_TABLE_ADDR_LO = 0x054,
                   DDMA_TABLE_LEN = 0x058, DDMA_CTRL = 0x05c;
constexpr uint32_t DMA_INTR_ENABLE = 0x184, DMA_INTR_DISABLE = 0x188, DMA_INTR_PENDING = 0x18c;
constexpr uint32_t kHashDone = 0x400;
// Set when a feeder transfer touched physical memory that is not there.
constexpr uint32_t kDmaBusError = 0x800;
// Half-open range: 0x6fff is the last offset handed to the sub-block.
constexpr uint32_t kPkaBegin = 0x4000, kPkaEnd = 0x7000;
// The main processor's AES feeder.
constexpr uint32_t FEEDER_DESC_ADDR_HI = 0x030, FEEDER_DESC_ADDR_LO = 0x034,
                   FEEDER_DESC_LEN = 0x038, FEEDER_DESC_CFG = 0x03c;
constexpr uint32_t kFeederDone = 0x01000041;  // bits 0, 6 and 24
constexpr uint32_t kFeederRecord = 32, kFeederMaxRecords = 128;
// Required both in FEEDER_DESC_CFG and in the first word of each descriptor in use.
constexpr uint32_t kDescFlags = 0x40;
// Registers the main processor's driver polls: read in place.
constexpr const char* kMainPolled[] = {"DMA_INTR_PENDING", "AES_STATUS", "KM_STATUS"};

// A function-local static is built on first use, so a factory can be registered during static
// initialisation, whatever the order of the source files.
std::vector<SssSubBlockFactory>& pka_factories() {
  static std::vector<SssSubBlockFactory> f;
  return f;
}

// Base 0 accepts "0x400" as well as "1024". An unset switch gives an empty mask, which changes
// nothing.
uint32_t fault_mask(const Platform& p, const std::string& name) {
  std::string v = p.fault(name);
  return v.empty() ? 0 : (uint32_t)strtoull(v.c_str(), nullptr, 0);
}

}  // namespace

// The constant result lets a caller register from the initialiser of a namespace-scope variable.
bool register_sss_pka(SssSubBlockFactory factory) {
  pka_factories().push_back(std::move(factory));
  return true;
}

// With the switch at "2", the first two events fail and later ones pass; a negative number fails
// them all. The count restarts when an event finds a different text than the last one did, so
// setting "2" again without such a change grants no further failures.
bool FaultCounter::fire(const Platform& p) {
  std::string v = p.fault(name_);
  if (v != seen_) {
    seen_ = v;
    used_ = 0;
  }
  if (v.empty()) return false;
  int64_t n = strtoll(v.c_str(), nullptr, 0);
  if (n < 0) return true;
  if (used_ >= n) return false;
  ++used_;
  return true;
}

// Works on pairs of digits and drops an odd last one: "abc" gives the single byte 0xab. A pair
// that is not hex becomes 0.
std::vector<uint8_t> from_hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back((uint8_t)strtoul(s.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The casts come before the shifts so that a top byte of 0x80 or more does not shift into the sign
// bit of an int.
uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// The Device base is built first, so an engine's constructor may already use the instance's name,
// as RngEngine does for its fault switches. The engines must exist before the body asks them for
// their registers.
SssDevice::SssDevice(Platform& p, const DeviceConfig& c)
    : Device(p, c),
      hash_(std::make_unique<HashEngine>(*this)),
      aes_(std::make_unique<AesEngine>(*this)),
      rng_(std::make_unique<RngEngine>(*this)),
      km_(std::make_unique<KeyManager>(*this)) {
  auto plain = [](uint32_t off, const char* name, uint32_t count = 1) {
    return Reg{off, name, 0, 0, 0, count};
  };
  // Enable registers add the written ones to the old value; disable and clear registers remove
  // them and are set back to 0. With 0x401 enabled, writing 0x400 to the disable register leaves
  // 0x1.
  std::vector<Reg> regs = {
      {SSS_INTR_ENABLE, "SSS_INTR_ENABLE", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t old) { set(SSS_INTR_ENABLE, old | v); }},
      {SSS_INTR_DISABLE, "SSS_INTR_DISABLE", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) {
         set(SSS_INTR_ENABLE, get(SSS_INTR_ENABLE) & ~v);
         set(SSS_INTR_DISABLE, 0);
       }},
      {SSS_INTR_CLEAR, "SSS_INTR_CLEAR", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) {
         // The pending bits of this group live in a member, not in the register table, so
         // on_reset() has to clear them itself.
         sss_pending_ &= ~v;
         set(SSS_INTR_CLEAR, 0);
       }},
      plain(DMA_ROUTE, "DMA_ROUTE"),
      plain(FEEDER_DESC_ADDR_HI, "FEEDER_DESC_ADDR_HI"),
      plain(FEEDER_DESC_ADDR_LO, "FEEDER_DESC_ADDR_LO"),
      {FEEDER_DESC_LEN, "FEEDER_DESC_LEN", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) {
         // On the coprocessor's instance the length is merely stored and no run starts.
         if (main_cpu()) start_feeder(v);
       }},
      plain(FEEDER_DESC_CFG, "FEEDER_DESC_CFG"),
      plain(DMA_HASH_ADDR_HI, "DMA_HASH_ADDR_HI"),
      plain(DMA_HASH_ADDR_LO, "DMA_HASH_ADDR_LO"),
      {DMA_HASH_LEN, "DMA_HASH_LEN", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) { start_hash_dma(v); }},
      plain(DMA_HASH_CTRL, "DMA_HASH_CTRL"),
      plain(DDMA_TABLE_ADDR_HI, "DDMA_TABLE_ADDR_HI"),
      plain(DDMA_TABLE_ADDR_LO, "DDMA_TABLE_ADDR_LO"),
      {DDMA_TABLE_LEN, "DDMA_TABLE_LEN", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) { start_ddma(v); }},
      plain(DDMA_CTRL, "DDMA_CTRL"),
      {DMA_INTR_ENABLE, "DMA_INTR_ENABLE", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t old) { set(DMA_INTR_ENABLE, old | v); }},
      {DMA_INTR_DISABLE, "DMA_INTR_DISABLE", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) {
         set(DMA_INTR_ENABLE, get(DMA_INTR_ENABLE) & ~v);
         set(DMA_INTR_DISABLE, 0);
       }},
      {DMA_INTR_PENDING, "DMA_INTR_PENDING", 0, 0, 0xffffffffu, 1,
       faulty("DMA_INTR_PENDING", [](uint32_t s) { return s; })},
  };
  for (auto& r : hash_->regs()) regs.push_back(std::move(r));
  for (auto& r : aes_->regs()) regs.push_back(std::move(r));
  for (auto& r : rng_->regs()) regs.push_back(std::move(r));
  for (auto& r : km_->regs()) regs.push_back(std::move(r));
  // The flag has to be set before the table is moved into define_registers(). It is matched by
  // name because the polled registers come from several engines.
  if (main_cpu())
    for (auto& r : regs)
      for (const char* n : kMainPolled)
        if (strcmp(r.name, n) == 0) r.flags |= kRegPolled;
  define_registers(std::move(regs));
  // Each factory replaces the previous sub-block, so the last one registered wins. With none
  // registered pka_ stays null, which is why its users test it.
  for (auto& f : pka_factories()) pka_ = f(*this);
  for (const char* irq : {"km_irq", "dma_irq", "sss_irq"}) p.declare_irq(cpu(), irq);
}

// Pending timers hold a pointer to this device and must not outlive it.
SssDevice::~SssDevice() {
  for (auto id : timers_) platform().cancel(id);
}

// The switch names are built once, but their values are looked up at each read, so a test can
// change them on the fly. Stuck-at-1 is applied last and wins over stuck-at-0: a derived 0x401
// with stuck0 = 0x400 and stuck1 = 0x2 reads as 0x3.
std::function<uint32_t(uint32_t, uint32_t)> SssDevice::faulty(
    const char* name, std::function<uint32_t(uint32_t)> derive) {
  std::string s0 = fault_name(std::string("stuck0.") + name),
              s1 = fault_name(std::string("stuck1.") + name);
  return [this, s0, s1, derive](uint32_t, uint32_t stored) {
    uint32_t v = derive(stored);
    v &= ~fault_mask(platform(), s0);
    v |= fault_mask(platform(), s1);
    return v;
  };
}

// Applies the same masks as the register's read hook, so the interrupt line agrees with what the
// driver reads. The stored value is left as it is.
uint32_t SssDevice::effective_pending() {
  uint32_t v = get(DMA_INTR_PENDING);
  v &= ~fault_mask(platform(), fault_name("stuck0.DMA_INTR_PENDING"));
  v |= fault_mask(platform(), fault_name("stuck1.DMA_INTR_PENDING"));
  return v;
}

// Recomputes both lines from scratch, so it can be called at any time and has to follow a change
// of pending bits made outside a register write.
void SssDevice::update() {
  uint32_t pending = effective_pending();
  platform().set_irq(cpu(), "dma_irq", (pending & get(DMA_INTR_ENABLE)) != 0);
  platform().set_irq(cpu(), "sss_irq", (sss_pending_ & get(SSS_INTR_ENABLE)) != 0);
}

void SssDevice::on_reset() {
  // Timers go first: a transfer started before the reset must not deliver data or set its done bit
  // afterwards.
  for (auto id : timers_) platform().cancel(id);
  timers_.clear();
  sss_pending_ = 0;
  hash_->reset();
  aes_->reset();
  rng_->reset();
  km_->reset();
  if (pka_) pka_->reset();
}

bool SssDevice::read_other(uint32_t offset, uint32_t* value) {
  // The sub-block gets the offset within the whole window, not relative to 0x4000. False means
  // that nothing here answers the offset.
  if (pka_ && offset >= kPkaBegin && offset < kPkaEnd) return pka_->read(offset, value);
  return false;
}

bool SssDevice::write_other(uint32_t offset, uint32_t value) {
  if (pka_ && offset >= kPkaBegin && offset < kPkaEnd) return pka_->write(offset, value);
  return false;
}

std::string SssDevice::state() const {
  std::string s = Device::state();
  char b[64];
  snprintf(b, sizeof b, "sss_pending=0x%08x\n", sss_pending_);
  s += b;
  s += hash_->state() + aes_->state() + rng_->state() + km_->state();
  if (pka_) s += pka_->state();
  return s;
}

bool SssDevice::control(const std::string& cmd, const std::string& arg, std::string* out) {
  if (cmd != "wrap") return Device::control(cmd, arg, out);
  std::vector<uint8_t> black;
  // On failure `out` carries the error text from wrap() in place of the hex result.
  if (!km_->wrap(from_hex(arg), &black, out)) return false;
  *out = to_hex(black.data(), black.size());
  return true;
}

void SssDevice::pka_done() {
  // The bit stays set until the guest writes it to SSS_INTR_CLEAR, even while the interrupt is
  // disabled.
  sss_pending_ |= 1;
  update();
}

void SssDevice::dma_finish_later(uint32_t bytes, std::function<void()> fn) {
  // By default a 4096-byte transfer takes 50000 + 4096 = 54096 ns.
  int64_t delay = platform().fault_int(fault_name("dma.delay_ns"), 50000 + (int64_t)bytes);
  // The callback needs its own timer id, which is known only once schedule_in() returns, so the
  // two share a cell that is filled in afterwards.
  auto id = std::make_shared<Platform::TimerId>(0);
  *id = platform().schedule_in(delay, [this, fn, id] {
    std::erase(timers_, *id);
    fn();
    // Has to come after fn(), which sets the pending bits the interrupt line is computed from.
    update();
  });
  timers_.push_back(*id);
}

void SssDevice::bus_error(const std::string& what, uint32_t offset) {
  error(what, offset);
  // Ends a waiting hash operation, so no digest appears for data that never arrived. The fault is
  // signalled at once, without the transfer delay.
  hash_->dma_failed();
  set_bits(DMA_INTR_PENDING, kDmaBusError);
  update();
}

void SssDevice::start_hash_dma(uint32_t len) {
  // The route must equal 0x0c exactly; the AES feeder, in contrast, refuses a route with either of
  // these bits set.
  if (get(DMA_ROUTE) != 0x0c) return error("hash DMA without the hash route", DMA_HASH_LEN);
  if (!hash_->dma_expected(len)) return error("hash DMA length does not match", DMA_HASH_LEN);
  uint64_t addr = (uint64_t)get(DMA_HASH_ADDR_HI) << 32 | get(DMA_HASH_ADDR_LO);
  // Checked before the buffer is allocated, since the length comes from the guest. A length of
  // zero touches no memory but still completes with the done bit.
  if (len && !platform().phys_backed(addr, len))
    return bus_error("hash DMA read fault", DMA_HASH_LEN);
  std::vector<uint8_t> data(len);
  if (len && !dma_read(addr, data.data(), len))
    return bus_error("hash DMA read fault", DMA_HASH_LEN);
  // The bytes were copied at the start, so guest writes to the buffer during the delay do not
  // change the digest.
  dma_finish_later(len, [this, data] {
    hash_->dma_data(data);
    set_bits(DMA_INTR_PENDING, kHashDone);
  });
}

void SssDevice::start_ddma(uint32_t table_len) {
  if (get(DMA_ROUTE) != 0x0c) return error("descriptor DMA without the hash route", DDMA_TABLE_LEN);
  // One to eight descriptors of 16 bytes, so 16 to 128 bytes.
  if (table_len == 0 || table_len % 16 || table_len > 8 * 16)
    return error("bad descriptor table length", DDMA_TABLE_LEN);
  uint64_t taddr = (uint64_t)get(DDMA_TABLE_ADDR_HI) << 32 | get(DDMA_TABLE_ADDR_LO);
  std::vector<uint8_t> table(table_len);
  if (!dma_read(taddr, table.data(), table_len))
    return bus_error("descriptor table read fault", DDMA_TABLE_LEN);
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < table_len; i += 16) {
    // Words 1 and 2 hold the high and low address and word 3 the length; word 0 is not examined.
    uint64_t a = (uint64_t)le32(&table[i + 4]) << 32 | le32(&table[i + 8]);
    uint32_t n = le32(&table[i + 12]);
    if (a % 16) return error("descriptor address not 16-byte aligned", DDMA_TABLE_LEN);
    if (n && !platform().phys_backed(a, n))
      return bus_error("descriptor DMA read fault", DDMA_TABLE_LEN);
    size_t at = data.size();
    data.resize(at + n);
    if (n && !dma_read(a, data.data() + at, n))
      return bus_error("descriptor DMA read fault", DDMA_TABLE_LEN);
  }
  // The total is known only once all pieces are gathered, so the length check comes after the
  // reads here.
  if (!hash_->dma_expected((uint32_t)data.size()))
    return error("descriptor DMA length does not match", DDMA_TABLE_LEN);
  dma_finish_later((uint32_t)data.size(), [this, data] {
    hash_->dma_data(data);
    set_bits(DMA_INTR_PENDING, kHashDone);
  });
}

// One run of the main processor's feeder: the table's input chain is read,
// put through the AES engine, and the result written along the output chain.
// The run completes at once (bits 0, 6 and 24 of DMA_INTR_PENDING).
void SssDevice::start_feeder(uint32_t table_len) {
  if (get(DMA_ROUTE) & 0x0c) return error("AES feeder run on the hash route", FEEDER_DESC_LEN);
  if (get(FEEDER_DESC_CFG) != kDescFlags) return error("FEEDER_DESC_CFG not 0x40", FEEDER_DESC_LEN);
  // One to 128 records, so at most 4096 bytes of table.
  if (table_len == 0 || table_len % kFeederRecord || table_len > kFeederMaxRecords * kFeederRecord)
    return error("bad descriptor table length", FEEDER_DESC_LEN);
  if (platform().fault_on(fault_name("feeder.error")))
    return bus_error("feeder error (fault switch)", FEEDER_DESC_LEN);
  uint64_t taddr = (uint64_t)get(FEEDER_DESC_ADDR_HI) << 32 | get(FEEDER_DESC_ADDR_LO);
  std::vector<uint8_t> table(table_len);
  if (!platform().phys_backed(taddr, table_len) || !dma_read(taddr, table.data(), table_len))
    return bus_error("descriptor table read fault", FEEDER_DESC_LEN);
  struct Range {
    uint64_t addr;
    uint32_t len;
  };
  std::vector<Range> chain[2];
  for (int half = 0; half < 2; half++) {
    bool ended = false;
    for (uint32_t r = 0; r < table_len; r += kFeederRecord) {
      // Bytes 0 to 15 of a record belong to the input chain and 16 to 31 to the output chain. The
      // output half of the third record, for example, starts at 64 + 16 = 80.
      const uint8_t* d = &table[r + 16 * half];
      bool zero = true;
      for (int i = 0; i < 16; i++) zero = zero && d[i] == 0;
      if (zero) {
        ended = true;
        // The scan goes on after the terminator so that a used descriptor behind it is caught. A
        // chain that fills the whole table needs no terminator.
        continue;
      }
      if (ended) return error("descriptor after the end of its chain", FEEDER_DESC_LEN);
      if (le32(d) != kDescFlags) return error("descriptor flags not 0x40", FEEDER_DESC_LEN);
      chain[half].push_back({(uint64_t)le32(d + 4) << 32 | le32(d + 8), le32(d + 12)});
    }
  }
  std::vector<uint8_t> in, out;
  for (const Range& r : chain[0]) {
    if (r.len && !platform().phys_backed(r.addr, r.len))
      return bus_error("feeder read fault", FEEDER_DESC_LEN);
    size_t at = in.size();
    in.resize(at + r.len);
    if (r.len && !dma_read(r.addr, in.data() + at, r.len))
      return bus_error("feeder read fault", FEEDER_DESC_LEN);
  }
  // The engine has already reported the guest error, so the run ends here without a completion
  // bit.
  if (!aes_->feeder_run(in, &out)) return;
  // Summed in 64 bits, as up to 128 lengths of 32 bits could wrap. Checking the room first means a
  // chain that is too short receives no partial output.
  uint64_t room = 0;
  for (const Range& r : chain[1]) room += r.len;
  if (room < out.size()) return error("output chain shorter than the output", FEEDER_DESC_LEN);
  size_t at = 0;
  for (const Range& r : chain[1]) {
    if (at == out.size()) break;
    // The last range may be filled only in part: 40 bytes over two ranges of 32 are written as 32
    // and 8. Ranges beyond the end of the output stay untouched.
    uint32_t n = (uint32_t)std::min<size_t>(r.len, out.size() - at);
    if (!platform().phys_backed(r.addr, n) || !dma_write(r.addr, out.data() + at, n))
      return bus_error("feeder write fault", FEEDER_DESC_LEN);
    at += n;
  }
  // Reached only when the whole output is in memory, so a driver that sees these bits can read the
  // result.
  set_bits(DMA_INTR_PENDING, kFeederDone);
  update();
}

// Ties the class to the model name "sss" that a profile's device entry gives.
SOCSIM_DEVICE_MODEL("sss", SssDevice);

}  // namespace socsim::sss
