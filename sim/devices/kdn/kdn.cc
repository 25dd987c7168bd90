// The KDN block: sixteen inline-encryption key slots staged at 0x8000 +
// 0x100 * i (two reversed 32-byte key halves and a configuration word, the
// key words write-only) and the control registers that commit them:
//
//   0x0 command: 0x10000 applies the configuration word; a 16-bit slot mask
//       commits the staged keys and words of those slots. Writing 0 ends
//       the command.
//   0x4 configuration word; bit 0 of the applied word locks the slots (a
//       commit then commits nothing and is a guest error).
//   0x8 status: the command value once the command is done, 0 after 0 is
//       written, so a stale value never ends the next wait early.
//
// Everything written is kept in the write log. state() adds the applied
// configuration, the slots whose staged registers are not all zero, and
// each committed slot's configuration and key fingerprint (never the key).
//
// Fault switches: "kdn.status_stuck" (non-zero: no command ever completes),
// "kdn.status_reads" (N: a command completes on the (N+1)-th status read).

#include <array>
#include <optional>

#include "fingerprint.h"
#include "reglog.h"

namespace socsim::kdn {

namespace {

constexpr uint32_t kCmd = 0x0, kCfg = 0x4, kStatus = 0x8;
constexpr uint32_t kApplyCfg = 0x10000;
constexpr uint32_t kCfgLocked = 0x1;
constexpr uint32_t kSlots = 16, kSlotBase = 0x8000, kSlotStride = 0x100, kSlotCfg = 0x40;

}  // namespace

class KdnDevice : public RegLogDevice {
 public:
  KdnDevice(Platform& p, const DeviceConfig& c) : RegLogDevice(p, c) {
    define_registers({
        {kCmd, "KDN_CMD", 0, 0, 0, 1, nullptr,
         [this](uint32_t off, uint32_t v, uint32_t) {
           record(off, v);
           command(v);
         }},
        {kCfg, "KDN_CFG", 0, 0, 0, 1, nullptr,
         [this](uint32_t off, uint32_t v, uint32_t) { record(off, v); }},
        {kStatus, "KDN_STATUS", 0, 0xffffffffu, 0, 1,
         [this](uint32_t, uint32_t) { return read_status(); }},
    });
    platform().declare_irq(cpu(), "kdn_irq");
  }

  void on_reset() override {
    RegLogDevice::on_reset();
    applied_ = 0;
    status_ = 0;
    pending_ = 0;
    reads_left_ = 0;
    committed_ = {};
  }

  std::string state() const override {
    char b[96];
    snprintf(b, sizeof b, "applied_config=0x%08x\n", applied_);
    std::string s = b;
    uint32_t staged = 0;
    for (uint32_t i = 0; i < kSlots; i++)
      if (!is_zero(staged_key(i)) || word(slot_base(i) + kSlotCfg)) staged |= 1u << i;
    snprintf(b, sizeof b, "staged=0x%04x\n", staged);
    s += b;
    for (uint32_t i = 0; i < kSlots; i++) {
      if (!committed_[i]) continue;
      snprintf(b, sizeof b, "slot %u cfg=0x%08x key=%s\n", i, committed_[i]->cfg,
               fingerprint(committed_[i]->key).c_str());
      s += b;
    }
    return s + RegLogDevice::state();
  }

 protected:
  bool write_only(uint32_t offset) const override {
    return offset >= kSlotBase && offset < kSlotBase + kSlots * kSlotStride &&
           (offset & 0xff) < kSlotCfg;
  }

 private:
  struct Slot {
    uint32_t cfg;
    std::array<uint8_t, 64> key;
  };

  static uint32_t slot_base(uint32_t i) { return kSlotBase + kSlotStride * i; }
  static bool is_zero(const std::array<uint8_t, 64>& k) {
    for (uint8_t b : k)
      if (b) return false;
    return true;
  }

  // The key as the driver holds it: each reversed half read back in order.
  std::array<uint8_t, 64> staged_key(uint32_t i) const {
    std::array<uint8_t, 64> key{};
    for (uint32_t half = 0; half < 2; half++)
      for (uint32_t m = 0; m < 8; m++) {
        uint32_t w = word(slot_base(i) + 32 * half + 4 * m);
        uint8_t* b = key.data() + 32 * half + 4 * (7 - m);
        for (int j = 0; j < 4; j++) b[j] = static_cast<uint8_t>(w >> (24 - 8 * j));
      }
    return key;
  }

  void command(uint32_t v) {
    if (v == 0) {
      status_ = 0;
      pending_ = 0;
      return;
    }
    if (v == kApplyCfg) {
      applied_ = get(kCfg);
    } else if (v <= 0xffff) {
      if (applied_ & kCfgLocked) {
        guest_error("slot commit while the configuration is locked", kCmd);
      } else {
        for (uint32_t i = 0; i < kSlots; i++)
          if (v & (1u << i)) committed_[i] = Slot{word(slot_base(i) + kSlotCfg), staged_key(i)};
      }
    } else {
      guest_error("unknown command", kCmd);
    }
    status_ = 0;
    pending_ = v;
    reads_left_ = platform().fault_int("kdn.status_reads");
  }

  uint32_t read_status() {
    if (pending_ && !platform().fault_on("kdn.status_stuck")) {
      if (reads_left_ > 0) {
        --reads_left_;
      } else {
        status_ = pending_;
        pending_ = 0;
      }
    }
    return status_;
  }

  uint32_t applied_ = 0;
  uint32_t status_ = 0;   // what the status register shows
  uint32_t pending_ = 0;  // a command not yet shown as done
  int64_t reads_left_ = 0;
  std::array<std::optional<Slot>, kSlots> committed_{};
};

SOCSIM_DEVICE_MODEL("kdn", KdnDevice);

}  // namespace socsim::kdn
