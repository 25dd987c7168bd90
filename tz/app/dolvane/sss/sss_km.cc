// The key manager: the PRF keyed by the user key, black-key import (with the
// root-key derivation before it) and key destruction.

#include <string.h>

#include "kipc/err.h"
#include "kipc/log.h"
#include "sss_internal.h"
#include "sss_km_user_key.h"
#include "sss_regs.h"

// Drives the KM registers in one pattern: wait for idle, set up, write KM_CMD, poll KM_STATUS,
// then write the seen bits back. The derivation builds one input block and has the AES engine MAC
// it under the user key, once per 16 output bytes, destroying the key after each round. The import
// derives the root key, imports the black key and loads the red key, which stays loaded until
// sss_km_destroy_key. Both paths work on the same key state, so a derivation run after an import
// also drops the imported key.
#define KLOG_TAG "sss_km"

using namespace sss_reg;

namespace {

// Bounds the PRF input block and the output alike; as a multiple of 16 it lets whole chunks be
// read and written without passing the end.
constexpr size_t kPrfBuf = 512;
constexpr uint32_t kDeriveWait = KM_STATUS_DONE | KM_STATUS_DERIVE_ERR;       // 0x601
constexpr uint32_t kImportWait = KM_STATUS_DONE | KM_STATUS_IMPORT_ERR;       // 9
constexpr uint32_t kRedLoadWait = KM_STATUS_DONE | KM_STATUS_LOAD_ERR;        // 3

// Word i of the user key, from constants of the code (the key never stands
// in memory as a whole).
uint32_t user_key_word(uint32_t i) {
  switch (i) {
    case 0: return SSS_KM_USER_KEY_W0;
    case 1: return SSS_KM_USER_KEY_W1;
    case 2: return SSS_KM_USER_KEY_W2;
    case 3: return SSS_KM_USER_KEY_W3;
    case 4: return SSS_KM_USER_KEY_W4;
    case 5: return SSS_KM_USER_KEY_W5;
    case 6: return SSS_KM_USER_KEY_W6;
    default: return SSS_KM_USER_KEY_W7;
  }
}

// KM idle: KM_STATUS bit 4 clear.
int wait_idle() {
  // sss_poll_any waits for a set bit, so waiting for a clear one needs its own loop.
  for (uint32_t left = SSS_KM_POLL_READS; left; left--)
    if (!(sss_read(KM_STATUS) & KM_STATUS_BUSY)) return 0;
  KLOG("timeout when waiting for KM idle\n");
  return ERR_TIMED_OUT;
}

// Any bit of `mask` in KM_STATUS; the value seen in *status.
int wait_status(uint32_t mask, uint32_t *status) {
  // The whole register value comes back, not only the masked bits: callers also test
  // KM_STATUS_KEY_VALID in it.
  if (sss_poll_any(KM_STATUS, mask, SSS_KM_POLL_READS, status)) return 0;
  KLOG("timeout when waiting for KM status 0x%x\n", mask);
  return ERR_TIMED_OUT;
}

// Polls the AES engine with the larger KM read budget, not SSS_AES_POLL_READS.
int wait_aes(uint32_t mask) {
  uint32_t seen;
  if (sss_poll_any(AES_STATUS, mask, SSS_KM_POLL_READS, &seen)) return 0;
  KLOG("timeout when waiting for AES status 0x%x\n", mask);
  return ERR_TIMED_OUT;
}

// Clears before it sets, so a bit in both masks ends up set: clear 0x68 with set 0x40 leaves bit 6
// on, bits 5 and 3 off and the rest unchanged.
void rmw(uint32_t off, uint32_t clear, uint32_t set) {
  sss_write(off, (sss_read(off) & ~clear) | set);
}

// One PRF block: load the user key, MAC the input block, read 16 bytes.
int prf_block(const uint8_t *block, uint32_t block_len, uint8_t out[16]) {
  int rc = wait_idle();
  if (rc) return rc;
  rmw(KM_CTRL, 0, 1);
  rmw(KM_KEY_CFG, 0x68, 0x40);
  // The key goes into words 8 to 15 of KM_KEY_DATA, and again for each block, since every round
  // ends by destroying it.
  for (uint32_t i = 0; i < 8; i++) sss_write(KM_KEY_DATA + 4 * (8 + i), user_key_word(i));
  sss_write(KM_CMD, KM_CMD_LOAD_USER_KEY);
  uint32_t status;
  rc = wait_status(KM_STATUS_DONE, &status);
  if (rc) {
    KLOG("fail to load user key data, status 0x%x\n", 0u);
    (void)sss_km_destroy_key();
    return rc;
  }
  // Written back before the destroy command, whose wait tests the same bit; the validity test
  // below uses the value saved earlier.
  sss_write(KM_STATUS, KM_STATUS_DONE);
  if (!(status & KM_STATUS_KEY_VALID)) {
    KLOG("Fail to load load key\n");
    (void)sss_km_destroy_key();
    return ERR_BAD_STATE;
  }
  sss_write(AES_CTRL, AES_CTRL_KM_MAC);
  // The unpadded length: a 14-byte block is announced as 14 but fed as one full chunk of four
  // words.
  sss_write(AES_TEXT_LEN, block_len);
  for (uint32_t off = 0; off < block_len; off += 16) {
    rc = wait_aes(AES_STATUS_IN_READY);
    if (rc) {
      (void)sss_km_destroy_key();
      return rc;
    }
    // The input block lies in a zeroed 512-byte buffer: the last chunk is
    // zero-padded.
    for (uint32_t w = 0; w < 4; w++) sss_write(AES_DATA_IN + 4 * w, sss_le32(block + off + 4 * w));
  }
  rc = wait_aes(AES_STATUS_OUT_READY);
  if (rc) {
    (void)sss_km_destroy_key();
    return rc;
  }
  for (uint32_t w = 0; w < 4; w++) sss_put_le32(out + 4 * w, sss_read(AES_TAG_OUT + 4 * w));
  sss_write(AES_STATUS, AES_STATUS_OUT_READY);
  (void)sss_km_destroy_key();
  return 0;
}

// Error bits end the wait too, so a status without DONE, such as 0x600, returns ERR_BAD_STATE
// instead of running into the timeout.
int derive_root_key(const uint32_t words[2]) {
  int rc = wait_idle();
  uint32_t status = 0;
  if (!rc) {
    rmw(KM_CTRL, 0, 1);
    rmw(KM_KEY_CFG, 0x60, 0x48);
    sss_write(KM_DERIVE_LEN, KM_DERIVE_LEN_VALUE);
    // All 15 input words are written, the last 13 as zero, so nothing from an earlier use remains
    // in them.
    for (uint32_t i = 0; i < 15; i++) sss_write(KM_DERIVE_IN + 4 * i, i < 2 ? words[i] : 0);
    sss_write(KM_CMD, KM_CMD_DERIVE_ROOT_KEY);
    rc = wait_status(kDeriveWait, &status);
  }
  if (!rc) {
    sss_write(KM_STATUS, status & kDeriveWait);
    if (!(status & KM_STATUS_DONE)) {
      KLOG("Bad KM status 0x%x\n", status);
      rc = ERR_BAD_STATE;
    }
  }
  if (rc) KLOG("fail to derive root key\n");
  return rc;
}

int import_black(const uint8_t key[SSS_BLACK_KEY_LEN]) {
  int rc = wait_idle();
  uint32_t status = 0;
  if (!rc) {
    // Key bytes are packed big-endian, unlike the AES data: 01 02 03 04 is written as 0x01020304.
    for (uint32_t i = 0; i < 12; i++) sss_write(KM_KEY_DATA + 4 * i, sss_be32(key + 4 * i));
    sss_write(KM_CMD, KM_CMD_IMPORT_BLACK_KEY);
    rc = wait_status(kImportWait, &status);
  }
  if (!rc) {
    sss_write(KM_STATUS, status & kImportWait);
    if (status & KM_STATUS_IMPORT_ERR) {
      KLOG("failed to import blackkey, status 0x%x\n", status);
      rc = ERR_BAD_STATE;
    }
  }
  if (rc) {
    KLOG("fail to import black key\n");
    (void)sss_km_destroy_key();
  }
  return rc;
}

// DONE alone is not enough: KEY_VALID must be set in the same status value.
int load_red() {
  int rc = wait_idle();
  uint32_t status = 0;
  if (!rc) {
    sss_write(KM_CMD, KM_CMD_LOAD_RED_KEY);
    rc = wait_status(kRedLoadWait, &status);
  }
  if (!rc) {
    sss_write(KM_STATUS, status & kRedLoadWait);
    if (status & KM_STATUS_LOAD_ERR) {
      rc = ERR_BAD_STATE;
    } else if (!(status & KM_STATUS_KEY_VALID)) {
      KLOG("failed to load red key, status 0x%x\n", status);
      rc = ERR_BAD_STATE;
    }
  }
  if (rc) {
    KLOG("fail to load red key\n");
    (void)sss_km_destroy_key();
  }
  return rc;
}

}  // namespace

// Success means KEY_VALID has gone clear after the command. Error paths in this file drop the
// result, so their caller gets the first error.
int sss_km_destroy_key(void) {
  if (!SSS_CHECK_INIT(__func__)) return ERR_NOT_READY;
  int rc = wait_idle();
  if (rc) return rc;
  sss_write(KM_CMD, KM_CMD_DESTROY_KEY);
  uint32_t status;
  rc = wait_status(KM_STATUS_DONE, &status);
  if (rc) return rc;
  if (status & KM_STATUS_KEY_VALID) {
    KLOG("Fail to destroy aes key\n");
    sss_write(KM_STATUS, KM_STATUS_DONE);
    return ERR_BAD_STATE;
  }
  sss_write(KM_STATUS, KM_STATUS_DONE);
  return 0;
}

// Fills out only when every block succeeded; on failure it is left untouched. Data and label may
// be empty, and their pointers are then not read.
int crypto_derive_rek_key(uint8_t *out, size_t out_len, const uint8_t *data, size_t data_len,
                          const uint8_t *label, size_t label_len, uint32_t prf_type) {
  if (!SSS_CHECK_INIT(__func__)) return ERR_NOT_READY;
  if (prf_type != 0) {
    KLOG("Unsupported prf type: %d\n", (int)prf_type);
    return ERR_INVALID_ARGS;
  }
  if (out_len < 1 || out_len > kPrfBuf) {
    KLOG("bad output length %d\n", (int)out_len);
    return ERR_INVALID_ARGS;
  }
  uint8_t block[kPrfBuf], output[kPrfBuf];
  memset(block, 0, sizeof block);
  memset(output, 0, sizeof output);
  int rc = 0;
  // Each length is checked alone first, so the sum cannot wrap. The 6 is the counter, the zero
  // byte and the four length bytes.
  if (data_len > kPrfBuf || label_len > kPrfBuf || data_len + label_len + 6 > kPrfBuf) {
    rc = ERR_INVALID_ARGS;
  } else {
    // {counter, data, 0, label, output length in bits (little-endian)}.
    size_t at = 1;
    if (data_len) memcpy(block + at, data, data_len);
    // The extra 1 steps over a byte left zero by the memset. With 5 data and 3 label bytes, the
    // label starts at 7, the length at 10, and block_len is 14.
    at += data_len + 1;
    if (label_len) memcpy(block + at, label, label_len);
    at += label_len;
    sss_put_le32(block + at, (uint32_t)(out_len * 8));
    const uint32_t block_len = (uint32_t)(at + 4);
    block[0] = 1;
    // An out_len of 20 takes two rounds, counters 1 and 2, and the last 12 bytes are not copied
    // out. The maximum of 512 takes 32 rounds, so the one-byte counter cannot wrap.
    for (size_t done = 0; done < out_len && !rc; done += 16) {
      rc = prf_block(block, block_len, output + done);
      block[0]++;
    }
    if (rc) {
      KLOG("fail to run prf\n");
    } else {
      memcpy(out, output, out_len);
    }
  }
  sss_wipe(block, sizeof block);
  sss_wipe(output, sizeof output);
  return rc;
}

int sss_km_import_black_key(const uint8_t *black_key, size_t black_key_len, size_t key_len) {
  if (!black_key) return ERR_INVALID_ARGS;
  // A longer black key buffer is accepted, but import_black reads just its first 48 bytes; key_len
  // must match exactly.
  if (black_key_len < SSS_BLACK_KEY_LEN || key_len != SSS_KM_KEY_LEN) {
    KLOG("bad black key length\n");
    return ERR_INVALID_ARGS;
  }
  // Has to come before the reads below, as sss_rk_io_base is 0 until mapped.
  if (!SSS_CHECK_INIT(__func__)) return ERR_NOT_READY;
  uint32_t words[2];
  words[0] = mmio_read32((volatile uint32_t *)(sss_rk_io_base + 4));
  words[1] = mmio_read32((volatile uint32_t *)(sss_rk_io_base + 8));
  // The order matters, and each step runs only if the one before returned 0.
  int rc = derive_root_key(words);
  if (!rc) rc = import_black(black_key);
  if (!rc) rc = load_red();
  sss_wipe(words, sizeof words);
  return rc;
}
