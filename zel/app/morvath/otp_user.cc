// The OTP fuse controller driver and the fuse map.

#define KLOG_TAG "otp-user"
#define KASSERT_SRC "otp-user"

#include "otp_user.h"

#include <string.h>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "morvath_config.h"
#include "otp_con_regs.h"

using namespace otp;

// Both bases stay null until otp_map has mapped the two windows, so that call must succeed before
// the register helpers below are used.
static volatile uint32_t *otp_rw_base;
static volatile uint32_t *otp_ro_base;

static uint32_t rd(uint32_t off) { return mmio_read32(otp_rw_base + off / 4); }
static void wr(uint32_t off, uint32_t v) { mmio_write32(otp_rw_base + off / 4, v); }
static uint32_t rd_ro(uint32_t off) { return mmio_read32(otp_ro_base + off / 4); }

static bool is_u32_aligned(const void *p) { return ((uintptr_t)p & 3) == 0; }

int otp_map(uint32_t rw_id, uint32_t rw_size, uint32_t ro_id, uint32_t ro_size) {
  void *rw = nullptr, *ro = nullptr;
  long rc = keslin_mmap(&rw, rw_size,
                        KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                            KESLIN_MMAP_FLAG_PROT_WRITE,
                        (handle_t)rw_id);
  // The bases are stored once both windows are mapped, so a failure leaves them as they were.
  if (rc >= 0)
    rc = keslin_mmap(&ro, ro_size, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ,
                     (handle_t)ro_id);
  if (rc < 0) {
    KLOG("otp mmap failed\n");
    return -1;
  }
  otp_rw_base = (volatile uint32_t *)rw;
  otp_ro_base = (volatile uint32_t *)ro;
  return 0;
}

int otp_init(uint32_t rw_id, uint32_t rw_size, uint32_t ro_id, uint32_t ro_size) {
  // The result of the fusing below is dropped: a failed row is logged there and start-up still
  // reports 0.
  if (otp_map(rw_id, rw_size, ro_id, ro_size)) return -1;
  (void)otp_fuse_pk_hashes();
  return 0;
}

// --- Controller --------------------------------------------------------------

// Polls the status register until one of `bits` is set; returns the status,
// or 0 once the polls are used up.
static uint32_t poll_status(uint32_t bits) {
  for (uint32_t i = 0; i < OTP_POLL_MAX; i++) {
    uint32_t st = rd(OTP_STATUS);
    if (st & bits) return st;
  }
  return 0;
}

int otp_enable(void) {
  // Old status bits are cleared first, since a stale done bit would end the poll before this
  // enable has finished.
  wr(OTP_STATUS, OTP_ST_CLEAR_ALL);
  wr(OTP_CMD, OTP_CMD_ENABLE);
  if (!poll_status(OTP_ST_ENABLE_DONE)) {
    KLOG("otp enable ERR_TIMED_OUT\n");
    return ERR_TIMED_OUT;
  }
  wr(OTP_STATUS, OTP_ST_ENABLE_DONE);
  return 0;
}

int otp_disable(void) {
  wr(OTP_CMD, OTP_CMD_DISABLE);
  if (!poll_status(OTP_ST_DISABLE_DONE)) {
    KLOG("otp disable ERR_TIMED_OUT\n");
    return ERR_TIMED_OUT;
  }
  wr(OTP_STATUS, OTP_ST_DISABLE_DONE);
  return 0;
}

// Ends a bracket: disables, and keeps the first error.
static int end_bracket(int rc) {
  // Runs even when the enable failed. Its own error counts only if the work went well, so a locked
  // fuse followed by a disable timeout reports the fuse error.
  int drc = otp_disable();
  return rc ? rc : drc;
}

// Addresses count fuse bits, so the eight words lie 32 apart and cover 256 addresses, or 32 bytes.
// The controller must already be enabled. On an error, words read earlier stay in the array.
static int read_words(uint32_t address, uint32_t words[8]) {
  for (uint32_t i = 0; i < 8; i++) {
    uint32_t a = address + 32 * i;
    KASSERT(a < OTP_ADDRESS_MAX);
    // A bank spans 1024 addresses: 0x3400 >> 10 is 13, which is refused before the controller sees
    // the address.
    uint32_t bank = OTP_GET_BANK_NUM(a);
    if (bank == 13 || bank == 19 || bank == 20 || bank == 21) {
      KLOG("bank_num(%d) is OTP_REGION_HWONLY\n", (int)bank);
      return ERR_INVALID_ARGS;
    }
    KASSERT((address % 32) == 0);
    wr(OTP_ADDR, a);
    wr(OTP_CMD, OTP_CMD_READ);
    uint32_t st = 0;
    uint32_t n = 0;
    for (; n < OTP_POLL_MAX; n++) {
      st = rd(OTP_STATUS);
      // n reaches OTP_POLL_MAX only if no poll broke out, so a hit on the last poll is not taken
      // for a timeout.
      if (st & (OTP_ST_SECURE_FAIL | OTP_ST_READ_DONE)) break;
    }
    if (st & OTP_ST_SECURE_FAIL) {
      KLOG("otp_read_32() SECURE_FAIL\n");
      return ERR_GENERIC;
    }
    if (n == OTP_POLL_MAX) {
      KLOG("otp_read_32() ERR_TIMED_OUT\n");
      return ERR_TIMED_OUT;
    }
    // Acknowledged here because the next word's poll would otherwise end on this word's done bit.
    wr(OTP_STATUS, OTP_ST_READ_DONE);
    words[i] = rd(OTP_RDATA);
  }
  return 0;
}

int otp_read_32(uint32_t address, uint32_t words[8]) {
  int rc = otp_enable();
  if (rc == 0) rc = read_words(address, words);
  return end_bracket(rc);
}

// Burns one fuse, which cannot be cleared again. The caller must have enabled the controller, per
// bit as in set_bit_bracketed or once around several bits.
int otp_con_set_bit(uint32_t address) {
  KASSERT(address < OTP_ADDRESS_MAX);
  wr(OTP_ADDR, address | OTP_ADDR_PROGRAM);
  wr(OTP_CMD, OTP_CMD_PROGRAM);
  // OTP_ST_PROGRAM_END serves as a mask: the poll ends on one of its bits, and the masked status
  // is then written back and sorted into the failures below. Zero here means the polls ran out.
  uint32_t st = poll_status(OTP_ST_PROGRAM_END) & OTP_ST_PROGRAM_END;
  if (!st) {
    KLOG("otp program ERR_TIMED_OUT\n");
    return ERR_TIMED_OUT;
  }
  wr(OTP_STATUS, st);
  if (st & OTP_ST_LOCKED) {
    KLOG("Region locked\n");
    return ERR_GENERIC;
  }
  if (st & OTP_ST_SECURE_FAIL) {
    KLOG("Secure region accessed\n");
    return ERR_GENERIC;
  }
  if (st & OTP_ST_PROGRAM_FAILED) {
    KLOG("Programing failed\n");
    return ERR_GENERIC;
  }
  return 0;
}

// Programs one bit inside its own enable/disable bracket.
static int set_bit_bracketed(uint32_t address) {
  int rc = otp_enable();
  if (rc == 0) rc = otp_con_set_bit(address);
  return end_bracket(rc);
}

// Programs a blank row and checks it by reading it back. A row with even one set bit is refused,
// also when it already equals the data.
int otp_write_and_read_array(uint32_t address, const uint8_t data[32]) {
  KASSERT(data);
  // The 256 addresses must stay in one bank: 0x300 + 256 is 1024 and passes, while 0x320 ends at
  // 1056 and asserts.
  KASSERT(address + 256 <= (OTP_GET_BANK_NUM(address) + 1) * OTP_BANK_SIZE);
  uint32_t words[8];
  int rc = otp_read_32(address, words);
  if (rc) {
    KLOG("otp_read_byte_array() fail, ret = %d\n", rc);
    return rc;
  }
  uint32_t any = 0;
  for (uint32_t w : words) any |= w;
  if (any) {
    KLOG("OTP HW register is not all zero! \n");
    return ERR_BAD_STATE;
  }
  // One bracket spans the row. Set bits alone are burnt, lowest first: data[1] = 0x04 burns
  // address + 8 + 2. The first error stops both loops, and bits burnt by then remain.
  rc = otp_enable();
  for (uint32_t i = 0; rc == 0 && i < 32; i++)
    for (uint32_t j = 0; rc == 0 && j < 8; j++)
      if (data[i] & (1u << j)) rc = otp_con_set_bit(address + 8 * i + j);
  rc = end_bracket(rc);
  if (rc) {
    KLOG("otp_bank_write_byte_array() fail, ret = %d\n", rc);
    return rc;
  }
  rc = otp_read_32(address, words);
  if (rc) {
    KLOG("otp_read_byte_array() fail, ret = %d\n", rc);
    return rc;
  }
  uint8_t back[32];
  // On a little-endian core this copy restores the programming order: bit 10 of words[0] is bit 2
  // of back[1].
  memcpy(back, words, sizeof(back));
  if (memcmp(back, data, sizeof(back)) != 0) {
    KLOG("otp data mismatch, address = 0x%x\n", address);
    return ERR_CHECKSUM_FAIL;
  }
  return 0;
}

// --- Fuse map ----------------------------------------------------------------

static void read_shadow(uint32_t off, uint32_t *words, uint32_t count) {
  // Shadow rows are plain registers in the read-write window, read without an enable and disable
  // around them.
  for (uint32_t i = 0; i < count; i++) words[i] = rd(off + 4 * i);
}

static bool shadow_blank(uint32_t off) {
  uint32_t w[8];
  read_shadow(off, w, 8);
  uint32_t any = 0;
  for (uint32_t v : w) any |= v;
  return any == 0;
}

// A row whose shadow has content is skipped without being compared. The first failure ends the
// run, so an error in a root row leaves the custom rows untouched.
int otp_fuse_pk_hashes(void) {
  for (uint32_t i = 0; i < OTP_ROOT_PK_HASH_CNT; i++) {
    if (!shadow_blank(SHADOW_ROOT_PK_HASH + 32 * i)) continue;
    KLOG("Fusing ZEL PKHASH%d\n\r", (int)i);
    // Shadow offsets count bytes and fuse addresses count bits: row 2 is at shadow + 64 but at
    // fuse + 0x200.
    int rc = otp_write_and_read_array(FUSE_ROOT_PK_HASH + 0x100 * i, morvath_root_pk_hashes[i]);
    if (rc) {
      KLOG("Error: failed to fuse ZEL PKHASH%d! ret=0x%x\n\r", (int)i, (unsigned)rc);
      return rc;
    }
  }
  for (uint32_t i = 0; i < OTP_CUSTOM_PK_HASH_CNT; i++) {
    if (!shadow_blank(SHADOW_CUSTOM_PK_HASH + 32 * i)) continue;
    KLOG("Fusing APM PKHASH%d\n\r", (int)i);
    int rc = otp_write_and_read_array(FUSE_CUSTOM_PK_HASH + 0x100 * i, morvath_apm_pk_hashes[i]);
    if (rc) {
      KLOG("Error: failed to fuse APM PKHASH%d! ret=0x%x\n\r", (int)i, (unsigned)rc);
      return rc;
    }
  }
  return 0;
}

uint32_t otp_get_product_id(void) {
  uint32_t id = rd_ro(RO_PRODUCT_ID);
  switch (id) {
    case 0x7315000:
    case 0x7315001:
    case 0x7335000:
    case 0x7335001: return id;
    // The low four bits of this id are zero and take bits 20 to 23 of the revision register:
    // 0x00300000 there gives 0x7325003.
    case 0x7325000: return id | ((rd_ro(RO_REVISION) >> 20) & 0xF);
    default: return 0;
  }
}

void otp_get_chip_id(uint8_t *buffer, size_t buffer_size) {
  KASSERT(buffer);
  KASSERT(buffer_size > 8);
  uint32_t id[2] = {rd_ro(RO_CHIP_ID0), rd_ro(RO_CHIP_ID1)};
  memcpy(buffer, id, sizeof(id));
}

// Returns 1 for a match and 0 for a difference, unlike the neighbours that return 0 for success.
// Differences are gathered over all eight words instead of stopping at the first.
int otp_pk_hash_compare(uint32_t idx, const uint8_t *hash, size_t hash_size) {
  KASSERT(idx < OTP_ROOT_PK_HASH_CNT);
  KASSERT(hash_size == OTP_ROOT_PK_HASH_SIZE);
  KASSERT(is_u32_aligned(hash));
  uint32_t diff = 0;
  for (uint32_t i = 0; i < 8; i++) {
    uint32_t w;
    memcpy(&w, hash + 4 * i, 4);
    diff |= w ^ rd(SHADOW_ROOT_PK_HASH + 32 * idx + 4 * i);
  }
  return diff == 0;
}

// Success returns the length 32, not 0, and derive_request asserts on that. A larger buffer is
// accepted and its tail left alone.
int otp_get_custom_pk_hash(uint8_t *hash, size_t hash_size, uint32_t idx) {
  KASSERT(idx < OTP_CUSTOM_PK_HASH_CNT);
  KASSERT(hash_size >= OTP_CUSTOM_PK_HASH_SIZE);
  KASSERT(is_u32_aligned(hash));
  uint32_t w[8];
  read_shadow(SHADOW_CUSTOM_PK_HASH + 32 * idx, w, 8);
  memcpy(hash, w, sizeof(w));
  return OTP_CUSTOM_PK_HASH_SIZE;
}

int otp_get_root_pk_hash(uint8_t *hash, size_t hash_size, uint32_t idx) {
  KASSERT(idx < OTP_ROOT_PK_HASH_CNT);
  KASSERT(hash_size >= OTP_ROOT_PK_HASH_SIZE);
  uint32_t w[8];
  read_shadow(SHADOW_ROOT_PK_HASH + 32 * idx, w, 8);
  memcpy(hash, w, sizeof(w));
  return OTP_ROOT_PK_HASH_SIZE;
}

int otp_get_sjtag_pub_key_hash(uint8_t *buf, size_t size) {
  KASSERT(is_u32_aligned(buf));
  KASSERT(size >= OTP_SJTAG_KEY_HASH_WCNT * sizeof(uint32_t));
  uint32_t w[OTP_SJTAG_KEY_HASH_WCNT];
  read_shadow(SHADOW_SJTAG_KEY_HASH, w, OTP_SJTAG_KEY_HASH_WCNT);
  memcpy(buf, w, sizeof(w));
  return (int)sizeof(w);
}

// The key is fused twice and the copies are ORed, so a bit that reads 0 in one row is still
// recovered from the other. Two blank rows give 32 zero bytes and a return of 0, which
// provision_zel_qiv_psk takes as no key yet.
int otp_read_zel_qiv_pre_shared_key(uint8_t *key, size_t key_len) {
  KASSERT(key);
  KASSERT(key_len == ZEL_QIV_PSK_SIZE);
  uint32_t a[8], b[8];
  read_shadow(SHADOW_PSK1, a, 8);
  read_shadow(SHADOW_PSK2, b, 8);
  for (uint32_t i = 0; i < 8; i++) a[i] |= b[i];
  memcpy(key, a, sizeof(a));
  memset(a, 0, sizeof(a));
  memset(b, 0, sizeof(b));
  // The empty asm claims to use both arrays; without it the compiler may drop the clearing of
  // locals that are about to die.
  __asm__ __volatile__("" : : "r"(a), "r"(b) : "memory");
  return 0;
}

int otp_provision_zel_qiv_pre_shared_key(const uint8_t *key, size_t key_len) {
  KASSERT(key);
  KASSERT(key_len == ZEL_QIV_PSK_SIZE);
  int rc = otp_write_and_read_array(FUSE_PSK1, key);
  // The second copy is burnt after the first has been verified. Both must hold the same key, since
  // the reader ORs them.
  if (rc == 0) rc = otp_write_and_read_array(FUSE_PSK2, key);
  if (rc) KLOG("otp_write_and_read_array fail, ret = %d\n", rc);
  return rc;
}

static uint32_t cm_status(void) { return rd_ro(RO_CM_STATUS1) | rd_ro(RO_CM_STATUS2); }

int otp_cm_status_bit0(void) { return (cm_status() >> 0) & 1; }
int otp_cm_status_bit1(void) { return (cm_status() >> 1) & 1; }
int otp_cm_status_bit8(void) { return (cm_status() >> 8) & 1; }
int otp_cm_status_bits_5_6_9(void) {
  // The mask is 0x260 and its three bits must be set together: a status of 0x60 gives 0.
  const uint32_t m = (1u << 5) | (1u << 6) | (1u << 9);
  return (cm_status() & m) == m;
}

// Refused only while bit 27 of the security word and status bit 8 are both set; either one alone
// still allows provisioning.
int otp_psk_provision_allowed(void) {
  bool sec27 = (rd(SHADOW_SECURITY) >> 27) & 1;
  return !(sec27 && otp_cm_status_bit8());
}

// --- Anti-rollback counters --------------------------------------------------

// A thermometer field: `steps` fuses from `fuse` (step 1 in the last byte),
// shadowed from `shadow`.
struct counter {
  uint32_t shadow;
  uint32_t fuse;
  // Must be a multiple of 32 and at most 128, because counter_value reads whole words into a
  // 16-byte buffer.
  uint32_t steps;
};
static const counter kZel1 = {SHADOW_AR_ZEL1, FUSE_AR_ZEL1, OTP_AR_ZEL1_MAX};
static const counter kCnt3 = {SHADOW_AR_CNT3, FUSE_AR_CNT3, OTP_AR_CNT3_MAX};
static const counter kZelf1 = {SHADOW_AR_ZELF1, FUSE_AR_ZELF1, OTP_AR_ZELF_MAX};
static const counter kZelf2 = {SHADOW_AR_ZELF2, FUSE_AR_ZELF2, OTP_AR_ZELF_MAX};

// The field byte that holds step v (1-based) and the step's bit in it.
static uint32_t step_byte(const counter &c, uint32_t v) { return c.steps / 8 - 1 - (v - 1) / 8; }

// Scans down and returns the highest set step, or 0 if none is set. Gaps below it do not matter,
// which lets the setters burn a single fuse to go from 3 to 7. With 128 steps, step 10 is bit 1 of
// byte 14.
static uint32_t counter_value(const counter &c) {
  uint32_t w[4];
  read_shadow(c.shadow, w, c.steps / 32);
  uint8_t bytes[16];
  memcpy(bytes, w, c.steps / 8);
  for (uint32_t v = c.steps; v >= 1; v--)
    if (bytes[step_byte(c, v)] & (1u << ((v - 1) % 8))) return v;
  return 0;
}

// Steps rise within a byte while the bytes run downwards: step 10 lies at step 1 + 1 - 8. v must
// be at least 1; the setters ensure this by passing a value above the current one.
static uint32_t step_fuse(const counter &c, uint32_t v) {
  return otp::step1_of(c.fuse, c.steps) + (v - 1) % 8 - 8 * ((v - 1) / 8);
}

void otp_get_ar_counters(uint32_t *zel1, uint32_t *zelf) {
  *zel1 = counter_value(kZel1);
  // This counter is kept in two fields and the larger one counts, so a value holds once either
  // copy is burnt.
  uint32_t a = counter_value(kZelf1), b = counter_value(kZelf2);
  *zelf = a > b ? a : b;
}

uint32_t otp_get_ar_counter3(void) { return counter_value(kCnt3); }

// The current value itself is accepted: with current 5 and max 64, 4 and 65 are refused while 5
// and 64 pass.
int otp_ar_check(uint32_t v, uint32_t c, uint32_t max) {
  if (v < c) {
    KLOG("Obsolete version: 0x%x (new) vs. 0x%x (current)\n", v, c);
    return ERR_INVALID_ARGS;
  }
  if (v > max) {
    KLOG("Invalid version: 0x%x (new) vs. 0x%x (max)\n", v, max);
    return ERR_INVALID_ARGS;
  }
  return 0;
}

int otp_set_ar_counters(uint32_t zel1, uint32_t zelf) {
  uint32_t cur_zel1, cur_zelf;
  otp_get_ar_counters(&cur_zel1, &cur_zelf);
  // Both values are checked before a fuse is burnt, so a refused zelf cannot leave zel1 already
  // raised.
  int rc = otp_ar_check(zel1, cur_zel1, OTP_AR_ZEL1_MAX);
  if (rc == 0) rc = otp_ar_check(zelf, cur_zelf, OTP_AR_ZELF_MAX);
  if (rc) return rc;
  if (zel1 != cur_zel1) {
    rc = set_bit_bracketed(step_fuse(kZel1, zel1));
    if (rc) return rc;
  }
  if (zelf != cur_zelf) {
    rc = set_bit_bracketed(step_fuse(kZelf1, zelf));
    if (rc == 0) rc = set_bit_bracketed(step_fuse(kZelf2, zelf));
  }
  return rc;
}

int otp_set_ar_counter3(uint32_t v) {
  uint32_t cur = counter_value(kCnt3);
  int rc = otp_ar_check(v, cur, OTP_AR_CNT3_MAX);
  if (rc || v == cur) return rc;
  return set_bit_bracketed(step_fuse(kCnt3, v));
}

// Asks the "dev/otp" service over IPC and returns the second reply word, or a negative error from
// connecting, sending, waiting or receiving. The wait has no time limit.
int otp_dev_get_rollback(void) {
  handle_t h = INVALID_IPC_HANDLE;
  int rc = kipc_connect(&h, "dev/otp");
  if (rc < 0) {
    KLOG("Failed (%d) to connect to otp service\n", rc);
    return rc;
  }
  const uint32_t req = 1;
  rc = kipc_send1(h, &req, sizeof(req));
  if (rc < 0) {
    KLOG("Failed (%d) send request\n", rc);
  } else {
    struct uevent ev = UEVENT_INITIAL_VALUE(ev);
    int32_t rsp[2] = {0, 0};
    rc = (int)keslin_wait(h, &ev, INFINITE_TIME);
    if (rc >= 0) rc = kipc_recv1(h, sizeof(rsp), rsp, sizeof(rsp));
    if (rc < 0)
      KLOG("Failed (%d) read reply\n", rc);
    else
      rc = rsp[1];
  }
  keslin_close(h);
  return rc;
}

// --- Firmware control word ---------------------------------------------------

uint32_t otp_get_fw_ctrl_word(void) { return rd(SHADOW_FW_CTRL); }

int otp_set_fw_ctrl_bit(void) {
  // Bit n of the shadow word belongs to fuse FUSE_FW_CTRL + n. A bit that is already set is not
  // burnt again.
  if (otp_get_fw_ctrl_word() & (1u << 2)) return 0;
  return set_bit_bracketed(FUSE_FW_CTRL + 2);
}

int otp_revoke_fw_pk_hashes(void) {
  uint32_t w = otp_get_fw_ctrl_word();
  // Bits 16 and 24 are handled as a pair: both set means the work is done, exactly one is an
  // error, and both clear goes on to burn them in one bracket.
  bool r0 = (w >> 16) & 1, r1 = (w >> 24) & 1;
  if (r0 && r1) return 0;
  if (r0 || r1) {
    KLOG("zel fw revoke bits are not all zero!\n");
    return ERR_BAD_STATE;
  }
  int rc = otp_enable();
  if (rc == 0) {
    rc = otp_con_set_bit(FUSE_FW_CTRL + 16);
    if (rc) {
      KLOG("Revoke zel fw pkhash 0 failed (%d)\n", rc);
    } else {
      rc = otp_con_set_bit(FUSE_FW_CTRL + 24);
      if (rc) KLOG("Revoke zel fw pkhash 1 failed (%d)\n", rc);
    }
  }
  return end_bracket(rc);
}
