// The SoC's OTP fuse controller: 0x8000 fuse bits that only ever go from 0 to
// 1, reached through a command interface (opening, word read, bit program,
// closing, with write-1-to-clear status) and through controller words that
// are live views of fuse rows.
//
// The fuses come from the profile's image ("fuse_words": {"0xADDR": word},
// "fuse_bits": [addresses]) ORed with what the state directory kept; every
// programmed bit is written through to the state directory at once.
//
// Each processor has its own command interface (command, address, status,
// read data, reload) over the one fuse array: the initiator's CPU picks it.
// The main processor reaches the controller words at their offsets; pages of
// the block are mapped as windows of their own (offset windows).
//
// The coprocessor maps the block twice: window 201 (read-write) with the
// command interface and its own fuse shadow at 0x1100-0x163f (key-hash
// rows, firmware control word, anti-rollback counters, pre-shared key
// copies, secure-JTAG key hash), and window 200 (read-only) with the
// identification words (product id and revision from the profile values
// NAME.product_id and NAME.revision; the chip id and CM status words are the
// same fuse views the main processor reads). Only the coprocessor sees its
// shadow and identification words; a main-processor access there is a guest
// error.
//
// Controls, for tests (NAME is the instance name, e.g. "otp"):
//   fault NAME.program_fail  5..8: programs report that status bit and blow nothing
//   fault NAME.secure_fail   non-zero: word reads report the secure failure (bit 7)
//   fault NAME.done_stuck    mask of done bits (0-3) that never set
//   fault NAME.reload_stuck  non-zero: the reload request never clears
//   fault NAME.dead_fuse     a bit address that reports programmed but never blows
//   value NAME.busy_reads    status reads before a command's done bit shows (default 1)
//   value NAME.reload_reads  reads of the reload word before the request clears (default 2)
//   value NAME.access_log    a token; while set every bus access is logged, and
//                            a new token starts a new log
// state(): decoded summary lines, then the access log as
//   "<R|W> <cpu> 0x<offset>=0x<value>" (values that would show a secret row
//   of the fuses are printed as "secret").

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "socsim/device.h"

namespace socsim {
namespace {

constexpr uint32_t kFuseBits = 0x8000;
constexpr uint32_t kFuseBytes = kFuseBits / 8;

// Register offsets.
constexpr uint32_t kConfig = 0x100;
constexpr uint32_t kRdata0 = 0x108;
constexpr uint32_t kRdata1 = 0x10c;
constexpr uint32_t kCommand = 0x110;
constexpr uint32_t kReload = 0x114;
constexpr uint32_t kAddress = 0x118;
constexpr uint32_t kStatus = 0x11c;

constexpr uint32_t kCmdOpen = 1, kCmdRead = 2, kCmdProgram = 4, kCmdClose = 8;
constexpr uint32_t kStOpenDone = 1u << 0, kStReadDone = 1u << 1, kStProgramDone = 1u << 2,
                   kStCloseDone = 1u << 3, kStSecureFail = 1u << 7;
constexpr uint32_t kAddressProgram = 1u << 31;
constexpr uint32_t kReloadRequest = 1u << 13;

// Controller words that mirror fuse rows: word i of an entry is the fuse
// word at row + 32 i (bit j = fuse row + 32 i + j). Rows tied to a meaning
// elsewhere are used as they are; words with no fixed fuse home live in bank
// 8 (0x2000-0x23ff) and bank 14 (0x3800-0x3bff), which no other rule names.
struct Shadow {
  uint32_t offset;
  uint32_t count;
  uint32_t row;
  const char* name;
};
constexpr Shadow kShadows[] = {
    {0x0004, 2, 0x0000, "CHIP_ID"},           // chip id, fuse words 0 and 32
    {0x0100, 1, 0x2020, "CONFIG"},            // bits 1-2: no bank markers
    {0x1000, 1, 0x2000, "SECURITY"},          // bit 16 secure boot
    {0x2000, 8, 0x2100, "SW_CUSTOM_CONFIG"},  // 32 bytes
    {0x4000, 8, 0x2200, "CHECKED_BLOCK"},     // 32 bytes
    {0x7000, 1, 0x3080, "S_AP"},              // secure anti-rollback row
    {0x8000, 7, 0x2420, "NS_AP"},             // non-secure anti-rollback row
    {0xb008, 1, 0x2040, "SIDE_WRITE"},        // bits 0-1: side write done
    {0xb028, 1, 0x2060, "ROM_PATCH_MARKER0"},
    {0xb02c, 1, 0x2080, "ROM_PATCH_MARKER1"},
    {0xe080, 32, 0x3800, "ROM_PATCH"},        // 1024 bits
    {0xf004, 1, 0x20a0, "CM_VERSION0"},
    {0xf008, 1, 0x0c40, "CM_STATUS0"},        // CM status bits = fuses 0xc40..
    {0xf044, 1, 0x20c0, "CM_VERSION1"},
    {0xf048, 1, 0x0e40, "CM_STATUS1"},        // and their copy 0xe40..
};

// The coprocessor's shadow of fuse rows in window 201; the same word rule.
// The secure-JTAG key hash has no fixed fuse home and lives in bank 15.
constexpr Shadow kZelShadows[] = {
    {0x1100, 8, 0x0c00, "ROOT_PK_HASH0"},   {0x1120, 8, 0x0d00, "ROOT_PK_HASH1"},
    {0x1140, 8, 0x0e00, "ROOT_PK_HASH2"},   {0x1160, 8, 0x0f00, "ROOT_PK_HASH3"},
    {0x1200, 1, 0x1480, "FW_CTRL"},         {0x1204, 4, 0x1400, "AR_ZEL1"},
    {0x1220, 4, 0x14e0, "AR_CNT3"},         {0x1250, 2, 0x1660, "AR_ZELF1"},
    {0x1258, 2, 0x16a0, "AR_ZELF2"},        {0x1300, 8, 0x1800, "CUSTOM_PK_HASH0"},
    {0x1320, 8, 0x1900, "CUSTOM_PK_HASH1"}, {0x1400, 8, 0x2c00, "ZEL_QIV_PSK1"},
    {0x1420, 8, 0x2d00, "ZEL_QIV_PSK2"},    {0x1600, 16, 0x3c00, "SJTAG_KEY_HASH"},
};
constexpr uint32_t kProductId = 0x0000, kRevision = 0x0010;

// Fuse rows that hold key material (the two 32-byte key rows).
constexpr uint32_t kSecretFirst = 0x2c00, kSecretEnd = 0x2e00;
bool secret_row(uint32_t bit) { return bit >= kSecretFirst && bit < kSecretEnd; }

// Banks whose words the first read-data port also delivers.
bool first_port_bank(uint32_t bank) {
  switch (bank) {
    case 1: case 2: case 7: case 9: case 11: case 12: case 16: case 17: case 21: case 31:
      return true;
    default:
      return false;
  }
}

int64_t parse_number(const nlohmann::json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_string()) return std::stoll(j.get<std::string>(), nullptr, 0);
  throw std::runtime_error("not a number");
}

class OtpController : public Device {
 public:
  OtpController(Platform& p, const DeviceConfig& c) : Device(p, c) {
    std::vector<Reg> regs = {
        {kRdata0, "RDATA0", 0, 0xFFFFFFFFu, 0, 1, reader([this] { return side().rdata0; }, true)},
        {kRdata1, "RDATA1", 0, 0xFFFFFFFFu, 0, 1, reader([this] { return side().rdata1; }, true)},
        {kCommand, "COMMAND", 0, 0, 0, 1, reader([this] { return side().command; }),
         writer([this](uint32_t v) { command(v); })},
        {kReload, "RELOAD", 0, 0, 0, 1, reader([this] { return read_reload(); }),
         writer([this](uint32_t v) { write_reload(v); })},
        {kAddress, "ADDRESS", 0, 0, 0, 1, reader([this] { return side().address; }),
         writer([this](uint32_t v) { side().address = v; })},
        {kStatus, "STATUS", 0, 0, 0, 1, reader([this] { return read_status(); }),
         writer([this](uint32_t v) { side().status &= ~v; })},
    };
    for (const Shadow& sh : kShadows)
      regs.push_back({sh.offset, sh.name, 0, 0xFFFFFFFFu, 0, sh.count,
                      [this, sh](uint32_t off, uint32_t) {
                        const uint32_t row = sh.row + 8 * (off - sh.offset);
                        const uint32_t v = word(row);
                        record(false, off, v, secret_row(row));
                        return v;
                      }});
    for (const Shadow& sh : kZelShadows)
      regs.push_back({sh.offset, sh.name, 0, 0xFFFFFFFFu, 0, sh.count,
                      [this, sh](uint32_t off, uint32_t) -> uint32_t {
                        if (!zel_only(off)) return 0;
                        const uint32_t row = sh.row + 8 * (off - sh.offset);
                        const uint32_t v = word(row);
                        record(false, off, v, secret_row(row));
                        return v;
                      }});
    regs.push_back({kProductId, "PRODUCT_ID", 0, 0xFFFFFFFFu, 0, 1, [this](uint32_t off, uint32_t) {
                      return zel_only(off) ? (uint32_t)platform().value_int(key("product_id"), 0x7315000)
                                           : 0u;
                    }});
    regs.push_back({kRevision, "REVISION", 0, 0xFFFFFFFFu, 0, 1, [this](uint32_t off, uint32_t) {
                      return zel_only(off)
                                 ? (uint32_t)(platform().value_int(key("revision"), 0) & 0xF) << 20
                                 : 0u;
                    }});
    define_registers(std::move(regs));
    load_image();
  }

  // A reboot (or reset) leaves both command interfaces idle; the fuses stay.
  void on_reset() override { sides_ = {}; }

  std::string state() const override {
    std::string s;
    char b[96];
    unsigned set = 0;
    for (uint8_t byte : fuses_) set += static_cast<unsigned>(__builtin_popcount(byte));
    snprintf(b, sizeof b, "fuses_set=%u\n", set);
    s += b;
    for (const Shadow& sh : kShadows) {
      if (sh.count > 2) continue;
      for (uint32_t i = 0; i < sh.count; i++) {
        snprintf(b, sizeof b, "%s%s=0x%08x\n", sh.name, sh.count > 1 ? std::to_string(i).c_str() : "",
                 word(sh.row + 32 * i));
        s += b;
      }
    }
    bool key = false;
    for (uint32_t a = 0x2d00; a < 0x2e00; a += 32) key |= word(a) != 0;
    s += std::string("black_key=") + (key ? "present" : "absent") + "\n";
    for (int i = 0; i < 2; i++) {
      const Side& sd = sides_[i];
      snprintf(b, sizeof b, "%s: command=%u status=0x%03x open=%d\n", cpu_name(static_cast<Cpu>(i)),
               sd.command, sd.status, sd.open ? 1 : 0);
      s += b;
    }
    refresh_log();
    snprintf(b, sizeof b, "access_log=%zu\n", log_.size());
    s += b;
    for (const Access& a : log_) {
      if (a.secret)
        snprintf(b, sizeof b, "%c %s 0x%04x=secret%s\n", a.write ? 'W' : 'R', cpu_name(a.cpu), a.offset,
                 a.offset != kAddress ? "" : (a.value & kAddressProgram) ? "-program" : "-read");
      else
        snprintf(b, sizeof b, "%c %s 0x%04x=0x%08x\n", a.write ? 'W' : 'R', cpu_name(a.cpu), a.offset,
                 a.value);
      s += b;
    }
    return s;
  }

 private:
  struct Side {
    uint32_t command = 0, address = 0, status = 0, rdata0 = 0, rdata1 = 0;
    uint32_t reload = 0;
    int64_t reload_reads_left = 0;
    uint32_t pending = 0;  // status bits of the running command, not yet shown
    int64_t busy_reads_left = 0;
    bool open = false;
    bool read_secret = false;  // the read data comes from a key row
  };
  struct Access {
    bool write;
    Cpu cpu;
    uint32_t offset;
    uint32_t value;
    bool secret;  // printed as "secret-program" or "secret-read" (address) or "secret" (data)
  };

  // Register hooks that also keep the access log. Reads of the read data
  // (`data`) and the address register, and address writes, are secret when
  // they name a key row.
  std::function<uint32_t(uint32_t, uint32_t)> reader(std::function<uint32_t()> f, bool data = false) {
    return [this, f, data](uint32_t off, uint32_t) {
      const uint32_t v = f();
      const bool secret = data ? side().read_secret
                               : off == kAddress && secret_row(v & ~kAddressProgram);
      record(false, off, v, secret);
      return v;
    };
  }
  std::function<void(uint32_t, uint32_t, uint32_t)> writer(std::function<void(uint32_t)> f) {
    return [this, f](uint32_t off, uint32_t v, uint32_t) {
      record(true, off, v, off == kAddress && secret_row(v & ~kAddressProgram));
      f(v);
    };
  }

  // The coprocessor's own words: a main-processor access is a guest error.
  bool zel_only(uint32_t off) {
    if (initiator().cpu == Cpu::kZel) return true;
    guest_error("coprocessor register read by the main processor", off);
    return false;
  }

  // The command interface of the processor that drives the access.
  Side& side() { return sides_[static_cast<size_t>(initiator().cpu)]; }

  std::string key(const char* what) const { return name() + "." + what; }

  uint32_t word(uint32_t bit) const {
    uint32_t w = 0;
    for (uint32_t i = 0; i < 4; i++) w |= static_cast<uint32_t>(fuses_[bit / 8 + i]) << (8 * i);
    return w;
  }
  bool bit(uint32_t a) const { return (fuses_[a / 8] >> (a % 8)) & 1; }

  std::string state_key() const { return "otp-" + name() + ".fuses"; }

  // Blows one fuse and writes the array through to the state directory.
  void blow(uint32_t a) {
    uint8_t& byte = fuses_[a / 8];
    if ((byte >> (a % 8)) & 1) return;
    byte = static_cast<uint8_t>(byte | (1u << (a % 8)));
    if (!platform().save_state(state_key(), fuses_))
      platform().log("socsim: " + name() + ": cannot write the fuse state through");
  }

  void load_image() {
    try {
      if (auto w = config().params.find("fuse_words"); w != config().params.end()) {
        const nlohmann::json words = nlohmann::json::parse(w->second);
        for (auto& [addr, v] : words.items()) {
          uint32_t a = static_cast<uint32_t>(std::stoll(addr, nullptr, 0));
          uint32_t val = static_cast<uint32_t>(parse_number(v));
          if (a % 32 || a >= kFuseBits) throw std::runtime_error("bad word address " + addr);
          for (uint32_t j = 0; j < 32; j++)
            if ((val >> j) & 1) fuses_[(a + j) / 8] |= static_cast<uint8_t>(1u << ((a + j) % 8));
        }
      }
      if (auto b = config().params.find("fuse_bits"); b != config().params.end()) {
        const nlohmann::json bits = nlohmann::json::parse(b->second);
        for (auto& v : bits) {
          uint32_t a = static_cast<uint32_t>(parse_number(v));
          if (a >= kFuseBits) throw std::runtime_error("bad bit address");
          fuses_[a / 8] |= static_cast<uint8_t>(1u << (a % 8));
        }
      }
    } catch (const std::exception& e) {
      platform().log("socsim: " + name() + ": bad fuse image: " + e.what());
    }
    // What earlier runs programmed is added to the image: fuses only gain bits.
    std::vector<uint8_t> kept;
    if (platform().load_state(state_key(), &kept))
      for (size_t i = 0; i < kept.size() && i < fuses_.size(); i++) fuses_[i] |= kept[i];
    platform().save_state(state_key(), fuses_);
  }

  // A new token starts a new log.
  void refresh_log() const {
    const std::string token = const_cast<OtpController*>(this)->platform().value(key("access_log"));
    if (token != log_token_) {
      log_token_ = token;
      log_.clear();
    }
  }

  void record(bool write, uint32_t offset, uint32_t value, bool secret) {
    refresh_log();
    if (log_token_.empty() || log_.size() >= kMaxLog) return;
    // Key-row addresses keep only the program flag.
    if (secret && offset == kAddress) value &= kAddressProgram;
    log_.push_back({write, initiator().cpu, offset, value, secret});
  }

  // Finishes a command: its status bits show after the configured reads.
  void finish(uint32_t bits) {
    Side& s = side();
    const uint32_t stuck = static_cast<uint32_t>(platform().fault_int(key("done_stuck"))) & 0xF;
    s.pending = bits & ~stuck;
    s.busy_reads_left = platform().value_int(key("busy_reads"), 1);
    if (s.busy_reads_left <= 0) {
      s.status |= s.pending;
      s.pending = 0;
    }
  }

  void command(uint32_t v) {
    Side& s = side();
    s.command = v;
    switch (v) {
      case 0:
        return;
      case kCmdOpen:
        s.open = true;
        finish(kStOpenDone);
        return;
      case kCmdClose:
        s.open = false;
        finish(kStCloseDone);
        return;
      case kCmdRead: {
        const uint32_t a = s.address;
        if (!s.open || a % 32 || a >= kFuseBits) {
          guest_error(!s.open ? "read command while closed" : "read of a bad fuse address", kCommand);
          return;
        }
        if (platform().fault_on(key("secure_fail"))) {
          finish(kStSecureFail);
          return;
        }
        s.rdata1 = word(a);
        s.rdata0 = first_port_bank(a >> 10) ? s.rdata1 : 0;
        s.read_secret = secret_row(a);
        finish(kStReadDone);
        return;
      }
      case kCmdProgram: {
        const uint32_t a = s.address & ~kAddressProgram;
        if (!s.open || !(s.address & kAddressProgram) || a >= kFuseBits) {
          guest_error(!s.open ? "program command while closed" : "program of a bad fuse address",
                      kCommand);
          return;
        }
        const int64_t fail = platform().fault_int(key("program_fail"));
        if (fail >= 5 && fail <= 8) {
          finish(1u << fail);
          return;
        }
        const std::string dead = platform().fault(key("dead_fuse"));
        if (dead.empty() || std::stoll(dead, nullptr, 0) != a) blow(a);
        finish(kStProgramDone);
        return;
      }
      default:
        guest_error("unknown command", kCommand);
    }
  }

  uint32_t read_status() {
    Side& s = side();
    if (s.pending && --s.busy_reads_left <= 0) {
      s.status |= s.pending;
      s.pending = 0;
    }
    return s.status;
  }

  void write_reload(uint32_t v) {
    Side& s = side();
    const bool start = (v & kReloadRequest) && !(s.reload & kReloadRequest);
    s.reload = v;
    if (start) s.reload_reads_left = platform().value_int(key("reload_reads"), 2);
  }

  // The shadows are live, so a reload only has to run its course.
  uint32_t read_reload() {
    Side& s = side();
    if ((s.reload & kReloadRequest) && !platform().fault_on(key("reload_stuck")) &&
        --s.reload_reads_left < 0)
      s.reload &= ~kReloadRequest;
    return s.reload;
  }

  static constexpr size_t kMaxLog = 1 << 20;
  std::array<uint8_t, kFuseBytes> fuses_{};
  std::array<Side, 2> sides_{};
  mutable std::string log_token_;
  mutable std::vector<Access> log_;
};

}  // namespace

SOCSIM_DEVICE_MODEL("otp", OtpController);

}  // namespace socsim
