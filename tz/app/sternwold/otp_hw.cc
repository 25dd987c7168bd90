// The OTP device layer's hardware instance: word reads and bit programs as
// controller transactions (opening, command, status poll, closing), the
// redundant copy row and the bank markers of some banks, and the one-time
// side write.

#include <stddef.h>

#include "keslin/mmio.h"
#include "otp_dev.h"
#include "otp_err.h"
#include "otp_regs.h"

volatile uint32_t *otp_sfr;
volatile uint8_t *ap_sram;
const struct otp_dev_ops *otp_cur_ops;
uint8_t otp_hw_side_write_latch;

namespace {

// Reads of the status register in one poll.
constexpr uint32_t kStatusPolls = 10001;

// Side bits programmed once per run after the first copy-bank program.
constexpr uint32_t kSideBit0 = 0x1c40;
constexpr uint32_t kSideBit1 = 0x1c41;
constexpr uint32_t kCopyRowOffset = 0x200;
// Bank markers: the word at kMarkerBase + 64 * bank + 32, bits 28 and 29.
constexpr uint32_t kMarkerBase = 0x400;
constexpr uint32_t kMarkerBit0 = 60;
constexpr uint32_t kMarkerBit1 = 61;
constexpr uint32_t kMarkerMask = (1u << 28) | (1u << 29);

bool bank_refused(uint32_t bank) { return bank == 18 || bank == 20; }

// Banks whose words the first read-data port delivers.
bool first_port_bank(uint32_t bank) {
  switch (bank) {
    case 1: case 2: case 7: case 9: case 11: case 12: case 16: case 17: case 21: case 31:
      return true;
    default:
      return false;
  }
}

bool copy_bank(uint32_t bank) {
  switch (bank) {
    case 7: case 9: case 10: case 12: case 19: case 31:
      return true;
    default:
      return false;
  }
}

void status_set(uint32_t bits) {
  otp_sfr_write(OTP_CON_STATUS, otp_sfr_read(OTP_CON_STATUS) | bits);
}

// Waits for any of `mask`; running out of polls is left to the caller.
void poll_any(uint32_t mask) {
  for (uint32_t i = 0; i < kStatusPolls; i++)
    if (otp_sfr_read(OTP_CON_STATUS) & mask) return;
}

void open_controller() {
  otp_sfr_write(OTP_CON_COMMAND, OTP_CMD_IDLE);
  otp_sfr_write(OTP_CON_STATUS, otp_sfr_read(OTP_CON_STATUS));
  otp_sfr_write(OTP_CON_COMMAND, OTP_CMD_OPEN);
  poll_any(OTP_ST_OPEN_DONE | OTP_ST_SECURE_FAIL);
  status_set(OTP_ST_OPEN_DONE);
}

void close_controller(uint32_t done_bit) {
  status_set(done_bit);
  otp_sfr_write(OTP_CON_COMMAND, OTP_CMD_IDLE);
  otp_sfr_write(OTP_CON_STATUS, otp_sfr_read(OTP_CON_STATUS));
  otp_sfr_write(OTP_CON_COMMAND, OTP_CMD_CLOSE);
  poll_any(OTP_ST_CLOSE_DONE | OTP_ST_SECURE_FAIL);
  status_set(OTP_ST_CLOSE_DONE);
}

// Polls after a read or program command; the failure bits are tested in
// this order on every read of the status.
int poll_command(uint32_t done_bit, bool program) {
  for (uint32_t i = 0; i < kStatusPolls; i++) {
    uint32_t st = otp_sfr_read(OTP_CON_STATUS);
    if (st & OTP_ST_SECURE_FAIL) return OTP_ERR_SECURE_FAIL;
    if (program) {
      if (st & OTP_ST_PROGRAM_FAIL) return OTP_ERR_WRITE_FAIL;
      if (st & OTP_ST_LOCK_WRITE_FAIL) return OTP_ERR_LOCK_WRITE_FAIL;
      if (st & OTP_ST_WRITE_LOCKED) return OTP_ERR_WRITE_LOCK;
    }
    if (st & done_bit) return OTP_OK;
  }
  return OTP_ERR_TIMEOUT;
}

int hw_read_bit(uint32_t addr, uint32_t *value) {
  uint32_t word;
  int rc = otp_hw_word_read(addr & ~(OTP_WORD_BITS - 1), &word);
  if (rc) return rc;
  *value = (word >> (addr % OTP_WORD_BITS)) & 1;
  return OTP_OK;
}

int hw_read_words(uint32_t addr, uint32_t *words, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    int rc = otp_hw_word_read(addr + OTP_WORD_BITS * i, words ? &words[i] : nullptr);
    if (rc) return rc;
  }
  return OTP_OK;
}

// The bank markers of a copy bank: the first program marks the bank, and a
// blank marker word gets its second marker bit too.
int mark_bank(uint32_t bank) {
  const uint32_t b = kMarkerBase + 64 * bank;
  uint32_t word;
  int rc = otp_hw_word_read(b + 32, &word);
  if (rc) return rc;
  if (word & kMarkerMask) return OTP_OK;
  rc = otp_hw_bit_program(b + kMarkerBit0);
  if (rc == OTP_OK && word == 0) rc = otp_hw_bit_program(b + kMarkerBit1);
  return rc;
}

int side_write() {
  if (otp_hw_side_write_latch) return OTP_OK;
  if (otp_sfr_read(OTP_SFR_SIDE_WRITE_DONE) & 3u) {
    otp_hw_side_write_latch = 1;
    return OTP_OK;
  }
  int rc = otp_hw_bit_program(kSideBit0);
  if (rc) return rc;
  otp_hw_side_write_latch = 1;
  return otp_hw_bit_program(kSideBit1);
}

int hw_write_bit(uint32_t addr) {
  int rc = otp_hw_bit_program(addr);
  if (rc) return rc;
  const uint32_t bank = OTP_GET_BANK_NUM(addr);
  if (!copy_bank(bank)) return OTP_OK;
  rc = otp_hw_bit_program(addr + kCopyRowOffset);
  if (rc) return rc;
  // Parts configured without bank markers skip them and the side write.
  if (otp_sfr_read(OTP_CON_CONFIG) & OTP_CONFIG_SKIP_MARKER_MASK) return OTP_OK;
  rc = mark_bank(bank);
  if (rc) return rc;
  return side_write();
}

int hw_write_words(uint32_t addr, const uint32_t *words, uint32_t count) {
  if (addr % OTP_WORD_BITS) return OTP_ERR_INVALID_ADDRESS;
  for (uint32_t i = 0; i < OTP_WORD_BITS * count; i++) {
    if (!((words[i / OTP_WORD_BITS] >> (i % OTP_WORD_BITS)) & 1)) continue;
    int rc = hw_write_bit(addr + i);
    if (rc) return rc;
  }
  return OTP_OK;
}

}  // namespace

uint32_t otp_sfr_read(uint32_t offset) { return mmio_read32(otp_sfr + offset / 4); }

void otp_sfr_write(uint32_t offset, uint32_t value) { mmio_write32(otp_sfr + offset / 4, value); }

int otp_hw_word_read(uint32_t addr, uint32_t *word) {
  if (!word) return OTP_ERR_NULL_POINTER;
  if (addr % OTP_WORD_BITS) return OTP_ERR_INVALID_ADDRESS;
  if (addr >= OTP_ADDRESS_MAX || bank_refused(OTP_GET_BANK_NUM(addr))) return OTP_ERR_INVALID_ACCESS;
  open_controller();
  otp_sfr_write(OTP_CON_ADDRESS, addr);
  otp_sfr_write(OTP_CON_COMMAND, OTP_CMD_READ);
  int rc = poll_command(OTP_ST_READ_DONE, false);
  if (rc == OTP_OK)
    *word = otp_sfr_read(first_port_bank(OTP_GET_BANK_NUM(addr)) ? OTP_CON_RDATA0 : OTP_CON_RDATA1);
  close_controller(OTP_ST_READ_DONE);
  return rc;
}

int otp_hw_bit_program(uint32_t addr) {
  if (addr >= OTP_ADDRESS_MAX || bank_refused(OTP_GET_BANK_NUM(addr))) return OTP_ERR_INVALID_ACCESS;
  open_controller();
  otp_sfr_write(OTP_CON_ADDRESS, addr | OTP_ADDRESS_PROGRAM);
  otp_sfr_write(OTP_CON_COMMAND, OTP_CMD_PROGRAM);
  int rc = poll_command(OTP_ST_PROGRAM_DONE, true);
  close_controller(OTP_ST_PROGRAM_DONE);
  return rc;
}

const struct otp_dev_ops otp_hw_ops = {hw_read_bit, hw_read_words, hw_write_bit, hw_write_words};
