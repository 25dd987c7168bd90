// The OTP manager's fuse rules. Fuses are named by bit address; the device
// operations come from otp_cur_ops, controller words straight from otp_sfr.

#include "otp_mgr.h"

#include <string.h>

#include "wipe.h"

// Reads, checks and programs one-time fuses by two routes: device operations on otp_cur_ops take
// bit addresses, while otp_sfr words show the controller's mirrors of fuse rows. The
// anti-rollback, black-key and devinfo writers test the current state before they program, because
// a set fuse bit cannot be cleared again. Anti-rollback and provisioning writes end with
// otp_mgr_reload so that later mirror reads see the new bits. The caller must have selected
// otp_cur_ops and mapped otp_sfr and ap_sram before using these functions.
#define KLOG_TAG "otp_mgr"
#include "kipc/log.h"
#include "otp_dev.h"
#include "otp_err.h"
#include "otp_regs.h"
#include "sternwold_config.h"

namespace {

// Counts register reads, not time, so the real limit depends on how long each read takes.
constexpr uint32_t kReloadPolls = 10000;

// Anti-rollback counters: thermometer rows whose last byte holds versions 1
// to 8, the byte before 9 to 16, and so on.
struct ar_counter_desc {
  uint32_t bits;        // N
  uint32_t row;         // first bit address
  uint32_t shadow;      // controller word mirroring the row
  uint32_t sram_offset; // new version left by the bootloader
};
// Indexed directly by otp_ar_counter, so the order must follow that enum. The 224 bits span 28
// bytes in 7 shadow words; the 32 bits span 4 bytes in one.
constexpr ar_counter_desc kCounters[] = {
    {224, 0x2420, OTP_SFR_NS_AP_SHADOW, 0x418},
    {32, 0x3080, OTP_SFR_S_AP_SHADOW, 0x378},
};
constexpr uint32_t kRollbackHoldByte = 0xa91;

// Bit and copy lie 0x200 apart; otp_mgr_read_asb_status relies on this order to pair entries 0 and
// 1, then 2 and 3.
constexpr uint32_t kAsbBits[] = {0xc40, 0xe40, 0xc41, 0xe41};

constexpr uint32_t kBlackKeyRow = 0x2d00;
constexpr uint32_t kBlackKeyBlockRow = 0xc80;
constexpr uint32_t kBlackKeyBlockCopyRow = 0xe80;
// Also sizes the buffers of write_bytes and row_blank, so neither may be given a larger count.
constexpr uint32_t kBlackKeyWords = 8;
constexpr uint32_t kBlackKeyBlockWords = 4;

constexpr uint32_t kRomPatchAreaWords = 32;
struct rom_patch_bit {
  uint32_t addr;
  uint32_t mask;
};
// These are bits 7, 16, 17 and 2 of row 0x7c00, which otp_mgr_write_fuse_cm_provision_done
// programs as well.
constexpr rom_patch_bit kRomPatchBits[] = {
    {0x7c07, 0x10}, {0x7c10, 0x20}, {0x7c11, 0x40}, {0x7c02, 0x80}};

// The condition table leaves these six unchecked before provisioning and expects 1 in each
// afterwards.
constexpr uint32_t kProvisionDoneBits[] = {0x1ccc, 0x1c34, 0x1c35, 0x1c02, 0xc48, 0xe48};
constexpr uint32_t kProvisionDoneRow = 0x7c00;
// Every bit of the row but those of the anti-rollback and revocation banks.
constexpr uint32_t kProvisionDoneRowMask = ~((1u << 9) | (1u << 12));

constexpr uint32_t kDevinfoRow = 0xd80;
constexpr uint32_t kDevinfoCopyRow = 0xf80;
constexpr uint32_t kDevinfoBound = 0xc50;
constexpr uint32_t kDevinfoBoundCopy = 0xe50;

constexpr uint32_t kCheckedBlockWords = 8;

// The offset must be a multiple of 4; volatile forces a fresh read on each call.
uint32_t sram_word(uint32_t offset) {
  return *reinterpret_cast<volatile const uint32_t *>(ap_sram + offset);
}

void log_committed(enum otp_ar_counter counter, uint32_t version) {
  if (counter == OTP_AR_NS_AP)
    KLOG("NS_AP committed version: %d\n", (int)version);
  else
    KLOG("S_AP committed version: %d\n", (int)version);
}

// Programs `count` words from `bytes` (little-endian words) at `row`.
int write_bytes(uint32_t row, const uint8_t *bytes, uint32_t count) {
  uint32_t words[kBlackKeyWords];
  memcpy(words, bytes, count * 4);
  int rc = otp_cur_ops->otp_write_words(row, words, count);
  // The words can be key material, so the stack copy is wiped whether or not the write succeeded.
  sternwold_wipe(words, sizeof(words));
  return rc;
}

// Reads `count` words at `row` and tells whether any bit is set.
int row_blank(uint32_t row, uint32_t count, bool *blank) {
  uint32_t words[kBlackKeyWords];
  int rc = otp_cur_ops->otp_read_words(row, words, count);
  uint32_t any = 0;
  for (uint32_t i = 0; i < count; i++) any |= words[i];
  sternwold_wipe(words, sizeof(words));
  *blank = any == 0;
  // *blank has a meaning only when this is 0, so callers test rc first.
  return rc;
}

}  // namespace

// The condition table: width, bit address, code, expected value while the
// device is not provisioned, expected value once it is.
#define X(v) {(v), 1, {0, 0, 0}}
#define NOT_CHECKED {0, 0, {0, 0, 0}}
// Row order matters: the check reports the first mismatch and looks no further. In row 0x7c00 the
// provisioned value 0xffffedff equals kProvisionDoneRowMask, so the two must change together.
const struct otp_cond_row otp_cond_table[OTP_COND_ROWS] = {
    {1, 0x1c03, 0x30242, X(1), X(1)},
    {1, 0x1c04, 0x30243, X(0), X(0)},
    {1, 0x1c05, 0x30244, X(1), X(1)},
    {1, 0x1c06, 0x30245, X(1), X(1)},
    {1, 0x1c0b, 0x30246, X(1), X(1)},
    {1, 0x1c2e, 0x30249, X(1), X(1)},
    {1, 0x1c2f, 0x30247, X(1), X(1)},
    {1, 0x1c30, 0x30248, X(1), X(1)},
    {1, 0x1c31, 0x3024a, X(1), X(1)},
    {1, 0x3000, 0x3024b, X(1), X(1)},
    {1, 0x3001, 0x3024c, X(1), X(1)},
    {1, 0x3010, 0x3024d, X(1), X(1)},
    {32, 0x7cc0, 0x3024f, X(0x0), X(0x0)},
    {32, 0x7ce0, 0x30251, X(0x0), X(0x0)},
    {32, 0x7d00, 0x30252, X(0x0), X(0x0)},
    {32, 0x7d20, 0x30250, X(0xffffffff), X(0xffffffff)},
    {32, 0x7c00, 0x3024e, X(0x7f7ce531), X(0xffffedff)},
    {1, 0x0c40, 0x30263, X(1), X(1)},
    {1, 0x0e40, 0x30264, X(1), X(1)},
    {1, 0x0c41, 0x30265, X(1), X(1)},
    {1, 0x0e41, 0x30266, X(1), X(1)},
    {1, 0x0c45, 0x30267, X(1), X(1)},
    {1, 0x0e45, 0x30268, X(1), X(1)},
    {1, 0x0c46, 0x30269, X(1), X(1)},
    {1, 0x0e46, 0x3026a, X(1), X(1)},
    {1, 0x0c47, 0x3026b, NOT_CHECKED, X(1)},
    {1, 0x0e47, 0x3026c, NOT_CHECKED, X(1)},
    {1, 0x0c48, 0x3026d, NOT_CHECKED, X(1)},
    {1, 0x0e48, 0x3026e, NOT_CHECKED, X(1)},
    {1, 0x0c49, 0x3026f, X(1), X(1)},
    {1, 0x0e49, 0x30270, X(1), X(1)},
    {1, 0x0c50, 0x30271, NOT_CHECKED, X(1)},
    {1, 0x0e50, 0x30272, NOT_CHECKED, X(1)},
    {1, 0x1c02, 0x30273, NOT_CHECKED, X(1)},
    {1, 0x1c34, 0x30274, NOT_CHECKED, X(1)},
    {1, 0x1c35, 0x30275, NOT_CHECKED, X(1)},
    {1, 0x1c40, 0x30276, X(1), X(1)},
    {1, 0x1c41, 0x30277, X(1), X(1)},
    {1, 0x1c6e, 0x30278, X(1), X(1)},
    {1, 0x1e6e, 0x30279, X(1), X(1)},
    {1, 0x1ccc, 0x3027a, NOT_CHECKED, X(1)},
    {1, 0x2400, 0x3027b, X(0), X(0)},
    {1, 0x2600, 0x3027c, X(0), X(0)},
    {1, 0x2420, 0x3027d, X(0), X(0)},
    {32, 0x3020, 0x3027e, X(0x92), X(0x92)},
    {1, 0x3080, 0x3027f, X(0), X(0)},
    {1, 0x30a0, 0x30280, X(0), X(0)},
};
#undef X
#undef NOT_CHECKED
static_assert(sizeof(struct otp_cond_row) == 32, "condition row layout");

// Works bit by bit without a table. Empty input gives 0, and the nine ASCII bytes "123456789" give
// 0xCBF43926.
uint32_t otp_mgr_crc32(const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; i++) {
    crc ^= p[i];
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc ^ 0xFFFFFFFFu;
}

uint32_t otp_mgr_provisioning_status(void) {
  return otp_sfr_read(OTP_SFR_CM_STATUS0) | otp_sfr_read(OTP_SFR_CM_STATUS1);
}

// Sets the request bit while keeping the register's other bits, then polls until the controller
// clears it.
int otp_mgr_reload(void) {
  otp_sfr_write(OTP_CON_RELOAD, otp_sfr_read(OTP_CON_RELOAD) | OTP_RELOAD_REQUEST);
  for (uint32_t i = 0; i < kReloadPolls; i++)
    if (!(otp_sfr_read(OTP_CON_RELOAD) & OTP_RELOAD_REQUEST)) return OTP_OK;
  return OTP_ERR_TIMEOUT;
}

// Finds the highest set bit by counting the zeros above it. If only the last of 28 bytes is set,
// to 0x04, there are 27 * 8 + 5 = 221 leading zeros and the version is 224 - 221 = 3. A blank row
// gives 0. Bits below the highest are not examined, so gaps in the row do no harm.
uint32_t otp_mgr_ar_committed(enum otp_ar_counter counter) {
  const ar_counter_desc &d = kCounters[counter];
  uint32_t leading = 0;
  for (uint32_t j = 0; j < d.bits / 8; j++) {
    uint8_t byte = (uint8_t)(otp_sfr_read(d.shadow + (j / 4) * 4) >> (8 * (j % 4)));
    if (!byte) {
      leading += 8;
      continue;
    }
    for (int b = 7; b >= 0 && !((byte >> b) & 1); b--) leading++;
    break;
  }
  return d.bits - leading;
}

// Programs the single bit that stands for the bootloader's version. The device-state gate comes
// first, so a device outside it gets OTP_OK even for a version beyond the counter's width.
int otp_mgr_write_antirbk(enum otp_ar_counter counter) {
  const ar_counter_desc &d = kCounters[counter];
  const uint32_t committed = otp_mgr_ar_committed(counter);
  const uint32_t version = sram_word(d.sram_offset);
  // Counters move only on a secure-boot device that is provisioned.
  if (!(otp_sfr_read(OTP_SFR_SECURE_BOOT) & OTP_SECURE_BOOT_BIT) ||
      !(otp_mgr_provisioning_status() & OTP_CM_STATUS_PROVISIONED))
    return OTP_OK;
  if (version > d.bits) return OTP_ERR_INVALID_AR_VERSION;
  if (version == committed || ap_sram[kRollbackHoldByte]) return OTP_OK;
  // Version 0 has no bit of its own, and version - 1 would wrap around below.
  if (version == 0) {
    log_committed(counter, 0);
    return OTP_OK;
  }
  // Version 10 of the 224-bit counter gives k = 9, hence byte 28 - 1 - 1 = 26 and bit 1, at
  // address 0x2420 + 208 + 1 = 0x24f1.
  const uint32_t k = version - 1;
  int rc = otp_cur_ops->otp_write_bit(d.row + 8 * (d.bits / 8 - 1 - k / 8) + k % 8);
  if (rc) return rc;
  // Without the reload, otp_mgr_ar_committed would go on reading the old shadow.
  rc = otp_mgr_reload();
  if (rc) return rc;
  log_committed(counter, version);
  return OTP_OK;
}

// Compares against the controller's words, not the fuse device. All eight are gathered before
// deciding, since the blank test needs the whole row.
int otp_mgr_check_sw_custom_config1(const uint8_t config[32]) {
  uint32_t any = 0, diff = 0;
  for (uint32_t i = 0; i < 8; i++) {
    uint32_t w = otp_sfr_read(OTP_SFR_SW_CUSTOM_CONFIG + 4 * i);
    uint32_t given;
    memcpy(&given, config + 4 * i, 4);
    any |= w;
    diff |= w ^ given;
  }
  // Tested before the comparison, so an all-zero config against a blank row reports
  // OTP_ERR_KEY_NOT_FUSED, not a match.
  if (!any) return OTP_ERR_KEY_NOT_FUSED;
  return diff ? OTP_ERR_KEY_CMP_FAIL : OTP_OK;
}

// Each status byte is 1 if either the bit or its copy is set. The output stays untouched unless
// all four reads succeed.
int otp_mgr_read_asb_status(uint8_t status[2]) {
  uint32_t v[4];
  for (uint32_t i = 0; i < 4; i++) {
    int rc = otp_cur_ops->otp_read_bit(kAsbBits[i], &v[i]);
    if (rc) return rc;
  }
  status[0] = (v[0] | v[1]) ? 1 : 0;
  status[1] = (v[2] | v[3]) ? 1 : 0;
  return OTP_OK;
}

// The key row and both block rows must be blank before anything is fused: a
// key programmed over set bits would be fused ORed, and wrong.
int otp_mgr_write_fuse_black_key(const struct otp_black_key_req *req) {
  uint8_t msg[sizeof(req->key) + sizeof(req->block)];
  memcpy(msg, req->key, sizeof(req->key));
  memcpy(msg + sizeof(req->key), req->block, sizeof(req->block));
  // The checksum covers the 32 key bytes followed by the 16 block bytes, and is verified before
  // the device is touched.
  const uint32_t crc = otp_mgr_crc32(msg, sizeof(msg));
  sternwold_wipe(msg, sizeof(msg));
  if (crc != req->crc) {
    KLOG("write_fuse_black_key OTP_ERR_INVALID_CHECKSUM 0x%08x\n", crc);
    return OTP_ERR_INVALID_CHECKSUM;
  }
  const struct {
    uint32_t row, words;
  } rows[] = {{kBlackKeyRow, kBlackKeyWords},
              {kBlackKeyBlockRow, kBlackKeyBlockWords},
              {kBlackKeyBlockCopyRow, kBlackKeyBlockWords}};
  for (const auto &r : rows) {
    bool blank;
    int rc = row_blank(r.row, r.words, &blank);
    if (rc) return rc;
    if (!blank) return OTP_ERR_KEY_EXISTED;
  }
  // Nothing undoes a partial write: if a later step fails once key bits are set, a repeated call
  // stops at OTP_ERR_KEY_EXISTED.
  int rc = write_bytes(kBlackKeyRow, req->key, kBlackKeyWords);
  if (rc) return rc;
  rc = write_bytes(kBlackKeyBlockRow, req->block, kBlackKeyBlockWords);
  if (rc) return rc;
  return write_bytes(kBlackKeyBlockCopyRow, req->block, kBlackKeyBlockWords);
}

// Collects deviations, so 0 means that every item is as expected. With matching markers, a zero
// area and only bit 0x7c10 unset, the mask is 0x20. A device error leaves *mask unwritten.
int otp_mgr_check_rom_patch(uint32_t *mask) {
  uint32_t m = 0;
  if (otp_sfr_read(OTP_SFR_ROM_PATCH_MARKER0) != OTP_ROM_PATCH_MARKER0) m |= 0x01;
  if (otp_sfr_read(OTP_SFR_ROM_PATCH_MARKER1) != OTP_ROM_PATCH_MARKER1) m |= 0x02;
  uint32_t area = 0;
  for (uint32_t i = 0; i < kRomPatchAreaWords; i++) area |= otp_sfr_read(OTP_SFR_ROM_PATCH_AREA + 4 * i);
  if (area) m |= 0x08;
  for (const rom_patch_bit &b : kRomPatchBits) {
    uint32_t v;
    int rc = otp_cur_ops->otp_read_bit(b.addr, &v);
    if (rc) return rc;
    if (!v) m |= b.mask;
  }
  *mask = m;
  return OTP_OK;
}

// Programs bit by bit and stops at the first error; bits already set stay set and the reload is
// skipped.
int otp_mgr_write_fuse_cm_provision_done(void) {
  for (uint32_t a : kProvisionDoneBits) {
    int rc = otp_cur_ops->otp_write_bit(a);
    if (rc) return rc;
  }
  // Bits 9 and 12 are skipped: the counter at 0x2420 lies in bank 9 and the one at 0x3080 in bank
  // 12, and both must still move after provisioning.
  for (uint32_t n = 0; n < 32; n++) {
    if (!((kProvisionDoneRowMask >> n) & 1)) continue;
    int rc = otp_cur_ops->otp_write_bit(kProvisionDoneRow + n);
    if (rc) return rc;
  }
  return otp_mgr_reload();
}

// The return value tells only whether the check could run; a failed condition still returns
// OTP_OK, with a non-zero out->code.
int otp_mgr_read_check_soc_fuse_condition(struct otp_fuse_condition *out) {
  const bool provisioned = otp_mgr_provisioning_status() & OTP_CM_STATUS_PROVISIONED;
  uint32_t block[kCheckedBlockWords];
  for (uint32_t i = 0; i < kCheckedBlockWords; i++) block[i] = otp_sfr_read(OTP_SFR_CHECKED_BLOCK + 4 * i);
  // The block checksum precedes the table, so its mismatch hides any row's code.
  if (otp_mgr_crc32(block, sizeof(block)) != STERNWOLD_CHECKED_BLOCK_CRC) {
    out->code = OTP_COND_BLOCK_CRC_MISMATCH;
    out->value = 0;
    return OTP_OK;
  }
  for (const otp_cond_row &row : otp_cond_table) {
    uint32_t word;
    // Reads are by whole word, so the address is rounded down: 0x1c2e is fetched from 0x1c20 and
    // tested as bit 14.
    int rc = otp_cur_ops->otp_read_words(row.addr & ~(OTP_WORD_BITS - 1), &word, 1);
    if (rc) return rc;
    const otp_cond_expect &e = provisioned ? row.provisioned : row.unprovisioned;
    const uint32_t actual = row.width == 32 ? word : (word >> (row.addr % OTP_WORD_BITS)) & 1;
    if (e.checked && actual != e.value) {
      out->code = row.code;
      // The full word is reported even for a one-bit row, so the reader must pick out the bit.
      out->value = word;
      return OTP_OK;
    }
  }
  out->code = 0;
  out->value = 0;
  return OTP_OK;
}

// ORs the two copies, so a bit that reads 0 in one is recovered from the other.
int otp_mgr_read_fuse_devinfo(uint64_t *value) {
  uint32_t bound, bound_copy;
  int rc = otp_cur_ops->otp_read_bit(kDevinfoBound, &bound);
  if (rc) return rc;
  rc = otp_cur_ops->otp_read_bit(kDevinfoBoundCopy, &bound_copy);
  if (rc) return rc;
  // Both marks are required: the writer sets them after both copies, so together they show that
  // the data was fully written.
  if (!bound || !bound_copy) return OTP_ERR_NOT_BINDED;
  uint32_t a[2], b[2];
  rc = otp_cur_ops->otp_read_words(kDevinfoRow, a, 2);
  if (rc) return rc;
  rc = otp_cur_ops->otp_read_words(kDevinfoCopyRow, b, 2);
  if (rc) return rc;
  *value = (uint64_t)(a[0] | b[0]) | (uint64_t)(a[1] | b[1]) << 32;
  return OTP_OK;
}

int otp_mgr_write_fuse_devinfo(uint64_t value) {
  uint32_t bound, bound_copy;
  int rc = otp_cur_ops->otp_read_bit(kDevinfoBound, &bound);
  if (rc) return rc;
  rc = otp_cur_ops->otp_read_bit(kDevinfoBoundCopy, &bound_copy);
  if (rc) return rc;
  if (bound || bound_copy) return OTP_OK;  // already bound: nothing to write
  bool blank;
  // Both copies must be blank before either is programmed, as old bits would merge into the new
  // value.
  rc = row_blank(kDevinfoRow, 2, &blank);
  if (rc) return rc;
  if (!blank) {
    KLOG("%s Error in the fuse state: SOC_DEVINFO_1 - OTP_ERR_E_OTP_DEVINFO_NOT_ZERO\n", __func__);
    return OTP_DEVINFO_NOT_ZERO;
  }
  rc = row_blank(kDevinfoCopyRow, 2, &blank);
  if (rc) return rc;
  if (!blank) {
    KLOG("%s Error in the fuse state: SOC_DEVINFO_2 - OTP_ERR_E_OTP_DEVINFO_NOT_ZERO\n", __func__);
    return OTP_DEVINFO_NOT_ZERO;
  }
  // The low half goes first: 0x1122334455667788 becomes 0x55667788, 0x11223344, the order the
  // reader reassembles.
  const uint32_t words[2] = {(uint32_t)value, (uint32_t)(value >> 32)};
  rc = otp_cur_ops->otp_write_words(kDevinfoRow, words, 2);
  if (rc) return rc;
  rc = otp_cur_ops->otp_write_words(kDevinfoCopyRow, words, 2);
  if (rc) return rc;
  // The marks come last, so a write that fails earlier never looks bound.
  rc = otp_cur_ops->otp_write_bit(kDevinfoBound);
  if (rc) return rc;
  return otp_cur_ops->otp_write_bit(kDevinfoBoundCopy);
}
