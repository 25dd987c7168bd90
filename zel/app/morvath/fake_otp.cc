/*
 * Plays the fuse controller's side of the register bus. A write to OTP_CMD acts at once on the
 * fuse array and raises status bits, which stay up until the driver writes them back as ones.
 * Reads return status, the last word fetched, or a shadow word built from the fuses at that
 * moment, so a newly programmed fuse shows without a reload. install hooks the model to the bus by
 * reference, so the Otp must outlive those hooks.
 */
#include "fake_otp.h"

using namespace otp;

namespace fakeotp {

namespace {
// Shadow ranges of window 201 and the fuses they show.
struct Field {
  uint32_t shadow, fuse, words;
};
const Field kFields[] = {
    {SHADOW_ROOT_PK_HASH, FUSE_ROOT_PK_HASH, 8},
    {SHADOW_ROOT_PK_HASH + 32, FUSE_ROOT_PK_HASH + 0x100, 8},
    {SHADOW_ROOT_PK_HASH + 64, FUSE_ROOT_PK_HASH + 0x200, 8},
    {SHADOW_ROOT_PK_HASH + 96, FUSE_ROOT_PK_HASH + 0x300, 8},
    {SHADOW_FW_CTRL, FUSE_FW_CTRL, 1},
    {SHADOW_AR_ZEL1, FUSE_AR_ZEL1, 4},
    {SHADOW_AR_CNT3, FUSE_AR_CNT3, 4},
    {SHADOW_AR_ZELF1, FUSE_AR_ZELF1, 2},
    {SHADOW_AR_ZELF2, FUSE_AR_ZELF2, 2},
    {SHADOW_CUSTOM_PK_HASH, FUSE_CUSTOM_PK_HASH, 8},
    {SHADOW_CUSTOM_PK_HASH + 32, FUSE_CUSTOM_PK_HASH + 0x100, 8},
    {SHADOW_PSK1, FUSE_PSK1, 8},
    {SHADOW_PSK2, FUSE_PSK2, 8},
    {SHADOW_SJTAG_KEY_HASH, 0x3000, 16},
};
}  // namespace

uint32_t Otp::shadow(uint32_t off) const {
  if (off == SHADOW_SECURITY) return security;
  // Shadow offsets count bytes and fuse addresses count bits, hence the factor 8.
  // SHADOW_ROOT_PK_HASH + 36 falls 4 bytes into the second row and gives the 32 fuses from
  // FUSE_ROOT_PK_HASH + 0x120.
  for (const Field& f : kFields)
    if (off >= f.shadow && off < f.shadow + 4 * f.words) return word_at(f.fuse + 8 * (off - f.shadow));
  return 0;
}

uint32_t Otp::read(uint32_t window, uint32_t off) {
  if (window == kRoIoId) {
    switch (off) {
      case RO_PRODUCT_ID: return product;
      case RO_CHIP_ID0: return chip0;
      case RO_CHIP_ID1: return chip1;
      case RO_REVISION: return revision;
      case RO_CM_STATUS1: return cm1;
      case RO_CM_STATUS2: return cm2;
      default: return 0;
    }
  }
  if (off == OTP_STATUS) return status;
  if (off == OTP_RDATA) return rdata;
  if (off >= 0x1000 && off < 0x2000) return shadow(off);
  return 0;
}

void Otp::write(uint32_t window, uint32_t off, uint32_t v) {
  if (window != kRwIoId) return;
  switch (off) {
    case OTP_STATUS: status &= ~v; return;
    case OTP_ADDR: addr = v; return;
    case OTP_CMD: break;
    default: return;
  }
  commands.push_back(v);
  switch (v) {
    case OTP_CMD_ENABLE:
      enabled = true;
      if (!stuck_enable) status |= OTP_ST_ENABLE_DONE;
      break;
    case OTP_CMD_DISABLE:
      enabled = false;
      if (!stuck_disable) status |= OTP_ST_DISABLE_DONE;
      break;
    case OTP_CMD_READ:
      if (read_secure_fail) {
        // The failure bit comes without READ_DONE, and rdata keeps its earlier word.
        status |= OTP_ST_SECURE_FAIL;
      } else if (!stuck_read && enabled) {
        rdata = word_at(addr & 0x7FFF);
        status |= OTP_ST_READ_DONE;
      }
      break;
    case OTP_CMD_PROGRAM: {
      uint32_t a = addr & ~OTP_ADDR_PROGRAM;
      programmed.push_back(a);
      if (stuck_program || !enabled) break;
      // A fuse is set only when the command ends with exactly the done bit. With another
      // program_end the status reports those bits and the fuse array stays as it was.
      if (program_end == OTP_ST_PROGRAM_DONE) fuses.set(a);
      status |= program_end;
      break;
    }
  }
}

void install(Otp& otp) {
  fakebus::state().read = [&otp](uint32_t w, uint32_t o) { return otp.read(w, o); };
  fakebus::state().on_write = [&otp](uint32_t w, uint32_t o, uint32_t v) { otp.write(w, o, v); };
}

}  // namespace fakeotp
