// The SSS AES engine with the key manager's AES path: AES-256-CMAC and
// AES-256-GCM with raw or key-manager keys, and clearing the engine's key.

#include <string.h>

#include "dlog.h"
#include "sss.h"
#include "sss_regs.h"

using namespace sss;

namespace {

// Raw keys must be exactly this long. CMAC and raw-key GCM both check it before copying eight
// words into AES_KEY.
constexpr size_t kAesKeyLen = 32;
constexpr size_t kBlackKeyLen = 48;
// Key-manager derivation data runs from 5 bytes to KM_DERIV_DATA_SIZE. That upper bound in
// key_len_ok keeps the copy in km_load_aes_key inside its block.
constexpr size_t kKmDataMin = 5;
// Shortest GCM tag a decryption verifies against (96 bits).
constexpr size_t kGcmMinVerifyTag = 12;

// Registers take whole 32-bit words at consecutive 4-byte offsets. Each word goes through memcpy,
// so src may have any alignment.
void write_words(uint32_t reg, const void *src, size_t words) {
  const uint8_t *p = (const uint8_t *)src;
  for (size_t i = 0; i < words; i++) {
    uint32_t w;
    memcpy(&w, p + 4 * i, 4);
    sss_write(reg + 4 * (uint32_t)i, w);
  }
}

// Waits until the engine accepts input, then feeds 16 bytes. It reads all 16 whatever the message
// length, so callers pad a short tail themselves.
void write_block(const void *block) {
  sss_aes_status_wait_for_value(AES_ST_IN_READY, AES_ST_IN_READY);
  write_words(AES_DATA_IN, block, 4);
}

// Copies the first n bytes (0..16) of AES_DATA_OUT, reading only the words
// it needs; stores byte by byte so `out` needs no alignment.
void sss_aes_read_block(uint8_t *out, size_t n) {
  // Both loops stop at n: for n = 13 four words are read and the last gives one byte. For n = 0 no
  // register is read.
  for (size_t i = 0; i * 4 < n; i++) {
    uint32_t w = sss_read(AES_DATA_OUT + 4 * (uint32_t)i);
    for (size_t b = 0; b < 4 && i * 4 + b < n; b++) out[i * 4 + b] = (uint8_t)(w >> (8 * b));
    secure_wipe(&w, sizeof(w));
  }
}

// Feeds a CMAC message or GCM additional data; an empty input is one zero
// block.
void sss_aes_write_data(const void *data, size_t len) {
  const uint8_t *p = (const uint8_t *)data;
  // With 16-byte blocks, 20 bytes give one full block and rest = 4, sent as 4 bytes and 12 zeros.
  // The true length reaches the engine through its length registers, which the callers set first.
  size_t full = len / SSS_AES_BLOCK;
  for (size_t i = 0; i < full; i++) write_block(p + i * SSS_AES_BLOCK);
  size_t rest = len % SSS_AES_BLOCK;
  if (rest || len == 0) {
    uint8_t buf[SSS_AES_BLOCK] = {};
    // Skipped for an empty input, where p may be null.
    if (rest) memcpy(buf, p + full * SSS_AES_BLOCK, rest);
    write_block(buf);
    secure_wipe(buf, sizeof(buf));
  }
}

// Acknowledges both bits once the final block has been read, so that the next run's wait for DONE
// does not end on this run's.
void finish_output() {
  sss_write(AES_STATUS, AES_ST_OUT_READY);
  sss_write(AES_STATUS, AES_ST_DONE);
}

// Has the key manager derive a key from the data and then load it into the engine: two commands,
// each issued only when the key manager is idle. The derived key never passes through this code.
void km_load_aes_key(const void *data, size_t len) {
  sss_write(KM_UNNAMED_2800, 1);
  sss_write(KM_DEST_CFG, KM_DEST_CFG_VALUE);
  sss_write(KM_UNNAMED_2008, 1);
  alignas(4) uint8_t block[KM_DERIV_DATA_SIZE] = {};
  memcpy(block, data, len);
  sss_km_status_wait_for_value(KM_ST_BUSY, 0);
  write_words(KM_DERIV_DATA, block, KM_DERIV_DATA_SIZE / 4);
  secure_wipe(block, sizeof(block));
  sss_write(KM_DERIV_LEN, (uint32_t)len);
  sss_write(KM_CMD, KM_CMD_AES_DERIVE);
  sss_km_status_wait_for_any_bit(KM_ST_DONE);
  sss_write(KM_STATUS, KM_ST_DONE);

  sss_km_status_wait_for_value(KM_ST_BUSY, 0);
  sss_write(KM_CMD, KM_CMD_AES_LOAD);
  // The load may finish with either done bit or both, so the status is read once and only the bits
  // found set are acknowledged.
  sss_km_status_wait_for_any_bit(KM_ST_DONE | KM_ST_DONE2);
  uint32_t st = sss_read(KM_STATUS);
  if (st & KM_ST_DONE) sss_write(KM_STATUS, KM_ST_DONE);
  if (st & KM_ST_DONE2) sss_write(KM_STATUS, KM_ST_DONE2);
}

void zero_raw_key() {
  for (uint32_t i = 0; i < 8; i++) sss_write(AES_KEY + 4 * i, 0);
}

// The order is mode, key, random words, length, message, then the MAC cut to mac_len bytes. The
// lengths were checked by sss_aes_cmac.
int sss_aes_cmac_run(uint8_t *mac, size_t mac_len, const void *key, size_t key_len,
                     const void *msg, size_t msg_len) {
  sss_aes_status_wait_for_value(AES_ST_BUSY, 0);
  sss_write(AES_CTRL, AES_CTRL_CMAC);
  write_words(AES_KEY, key, key_len / 4);

  alignas(4) uint8_t rnd[SSS_AES_BLOCK];
  int rc = sss_prng_get_bytes(rnd, sizeof(rnd));
  if (rc < 0) return rc;
  write_words(AES_RANDOM, rnd, 4);
  secure_wipe(rnd, sizeof(rnd));
  sss_write(AES_TEXT_LEN_LO, (uint32_t)msg_len);
  sss_write(AES_TEXT_LEN_HI, 0);

  sss_aes_write_data(msg, msg_len);

  sss_aes_status_wait_for_value(AES_ST_DONE, AES_ST_DONE);
  sss_aes_read_block(mac, mac_len);
  finish_output();
  for (uint32_t i = 0; i < 4; i++) sss_write(AES_RANDOM + 4 * i, 0);
  return 0;
}

// An unlisted type has no valid length. A 48-byte black key passes, so that gcm_check can answer
// it with ERR_NOT_IMPLEMENTED instead of ERR_INVALID_ARGS.
bool key_len_ok(uint32_t key_type, size_t key_len) {
  switch (key_type) {
    case SSS_KEY_TYPE_RAW:
      return key_len == kAesKeyLen;
    case SSS_KEY_TYPE_KM:
      return key_len >= kKmDataMin && key_len <= KM_DERIV_DATA_SIZE;
    case SSS_KEY_TYPE_BLACK:
      return key_len == kBlackKeyLen;
    default:
      return false;
  }
}

// Checks the arguments of a GCM run; 0 when the engine may be driven.
int gcm_check(bool decrypt, const void *tag, size_t tag_len, const void *dst, size_t dst_size,
              const void *key, size_t key_len, uint32_t key_type, uint32_t mode, const void *iv,
              size_t iv_len, const void *aad, size_t aad_len, const void *src, size_t src_len) {
  // A pointer may be null only where its length is 0; key and IV are required. The src_len limit
  // bounds what the run writes to dst.
  if (mode != SSS_AES_MODE_GCM || !key || !key_len_ok(key_type, key_len) ||
      src_len > dst_size || iv_len != SSS_AES_GCM_IV_LEN || !iv || (src_len && (!src || !dst)) ||
      (aad_len && !aad) || (tag_len && !tag))
    return ERR_INVALID_ARGS;
  // Encryption may ask for a tag of 0 to 16 bytes; decryption must bring 12 to 16, so one without
  // a tag is refused.
  if (decrypt ? (tag_len < kGcmMinVerifyTag || tag_len > SSS_AES_BLOCK)
              : tag_len > SSS_AES_BLOCK)
    return ERR_INVALID_ARGS;
  // A wrapped (black) key cannot be brought into the engine by this driver.
  if (key_type == SSS_KEY_TYPE_BLACK) return ERR_NOT_IMPLEMENTED;
  return 0;
}

// Returns src_len on success. tag_io receives the tag when encrypting and holds the expected one
// when decrypting.
int sss_aes_gcm_run(bool decrypt, uint8_t *tag_io, size_t tag_len, uint8_t *dst,
                    const void *key, size_t key_len, uint32_t key_type, const void *iv,
                    const void *aad, size_t aad_len, const void *src, size_t src_len) {
  // A busy engine is an error at once, before a register or key is touched.
  if (sss_read(AES_STATUS) & AES_ST_BUSY) return ERR_GENERIC;

  sss_write(AES_CTRL, decrypt ? AES_CTRL_GCM_DEC : AES_CTRL_GCM_ENC);
  sss_write(AES_AAD_LEN_LO, (uint32_t)aad_len);
  sss_write(AES_AAD_LEN_HI, 0);
  sss_write(AES_TEXT_LEN_LO, (uint32_t)src_len);
  sss_write(AES_TEXT_LEN_HI, 0);
  if (key_type == SSS_KEY_TYPE_RAW)
    write_words(AES_KEY, key, kAesKeyLen / 4);
  else
    km_load_aes_key(key, key_len);
  write_words(AES_IV_GCM, iv, SSS_AES_GCM_IV_LEN / 4);

  if (aad_len == 0 && src_len == 0) {
    static const uint8_t zero[SSS_AES_BLOCK] = {};
    write_block(zero);
  } else {
    if (aad_len) sss_aes_write_data(aad, aad_len);
    const uint8_t *in = (const uint8_t *)src;
    // Each output block is read and acknowledged before the next goes in. 77 bytes take five
    // passes, the last with n = 13. The input is copied before dst is written, so both may be the
    // same memory.
    for (size_t off = 0; off < src_len; off += SSS_AES_BLOCK) {
      size_t n = src_len - off < SSS_AES_BLOCK ? src_len - off : SSS_AES_BLOCK;
      uint8_t buf[SSS_AES_BLOCK] = {};
      memcpy(buf, in + off, n);
      write_block(buf);
      secure_wipe(buf, sizeof(buf));
      sss_aes_status_wait_for_value(AES_ST_OUT_READY, AES_ST_OUT_READY);
      sss_aes_read_block(dst + off, n);
      sss_write(AES_STATUS, AES_ST_OUT_READY);
    }
  }

  sss_aes_status_wait_for_value(AES_ST_DONE, AES_ST_DONE);
  uint8_t tag[SSS_AES_BLOCK];
  sss_aes_read_block(tag, sizeof(tag));
  finish_output();

  int rc = (int)src_len;
  if (!decrypt) {
    if (tag_len) memcpy(tag_io, tag, tag_len);
  } else {
    uint8_t diff = 0;
    // All tag_len bytes are compared, so the loop takes no shorter path at an early mismatch.
    for (size_t i = 0; i < tag_len; i++) diff |= (uint8_t)(tag[i] ^ tag_io[i]);
    // The plaintext is already in dst at this point and must be wiped before the error is
    // returned.
    if (diff) {
      secure_wipe(dst, src_len);
      rc = ERR_GENERIC;
    }
  }
  secure_wipe(tag, sizeof(tag));
  if (key_type == SSS_KEY_TYPE_KM)
    sss_write(KM_CMD, KM_CMD_AES_RELEASE);
  else
    zero_raw_key();
  return rc;
}

}  // namespace

// A raw key is cleared by a handshake with the AES engine, a key-manager key by a destroy command.
// Other types are not supported.
int sss_aes_clear_engine_key(uint32_t key_type) {
  if (key_type == SSS_KEY_TYPE_RAW) {
    sss_aes_status_wait_for_value(AES_ST_KEY_CLEAR_READY, AES_ST_KEY_CLEAR_READY);
    sss_write(AES_KEY_CLEAR, 1);
    sss_aes_status_wait_for_value(AES_ST_KEY_CLEARED, AES_ST_KEY_CLEARED);
    sss_write(AES_STATUS, AES_ST_KEY_CLEARED);
    return 0;
  }
  if (key_type == SSS_KEY_TYPE_KM) {
    sss_km_status_wait_for_value(KM_ST_BUSY, 0);
    sss_write(KM_CMD, KM_CMD_AES_DESTROY);
    sss_km_status_wait_for_any_bit(KM_ST_DONE);
    sss_write(KM_STATUS, KM_ST_DONE);
    return 0;
  }
  return ERR_NOT_IMPLEMENTED;
}

int sss_aes_cmac(uint8_t *mac, size_t mac_len, const void *key, size_t key_len,
                 const void *msg, size_t msg_len, bool clear_key) {
  if (!mac || mac_len < 1 || mac_len > SSS_AES_BLOCK || key_len != kAesKeyLen || !key ||
      (!msg && msg_len))
    return ERR_INVALID_ARGS;
  int rc = sss_aes_cmac_run(mac, mac_len, key, key_len, msg, msg_len);
  // Clearing happens even after a failed run, and a failure to clear replaces the run's result.
  if (clear_key) {
    int crc = sss_aes_clear_engine_key(SSS_KEY_TYPE_RAW);
    if (crc) rc = crc;
  }
  return rc;
}

int sss_aes_gcm_encrypt(uint8_t *tag, size_t tag_len, uint8_t *dst, size_t dst_size,
                        const void *key, size_t key_len, uint32_t key_type, uint32_t mode,
                        const void *iv, size_t iv_len, const void *aad, size_t aad_len,
                        const void *src, size_t src_len, bool clear_key) {
  int rc = gcm_check(false, tag, tag_len, dst, dst_size, key, key_len, key_type, mode, iv, iv_len,
                     aad, aad_len, src, src_len);
  // Refused arguments return here with the engine untouched, so clear_key has no effect.
  if (rc) return rc;
  rc = sss_aes_gcm_run(false, tag, tag_len, dst, key, key_len, key_type, iv, aad, aad_len, src,
                       src_len);
  if (clear_key) {
    int crc = sss_aes_clear_engine_key(key_type);
    if (crc) rc = crc;
  }
  return rc;
}

int sss_aes_gcm_decrypt(uint8_t *dst, size_t dst_size, const void *key, size_t key_len,
                        uint32_t key_type, uint32_t mode, const void *iv, size_t iv_len,
                        const void *aad, size_t aad_len, const uint8_t *tag, size_t tag_len,
                        const void *src, size_t src_len, bool clear_key) {
  int rc = gcm_check(true, tag, tag_len, dst, dst_size, key, key_len, key_type, mode, iv, iv_len,
                     aad, aad_len, src, src_len);
  if (rc) return rc;
  // The run uses one writable tag buffer for both directions, so the caller's const tag is copied.
  // gcm_check has limited tag_len to 16.
  uint8_t expected[SSS_AES_BLOCK];
  memcpy(expected, tag, tag_len);
  rc = sss_aes_gcm_run(true, expected, tag_len, dst, key, key_len, key_type, iv, aad, aad_len,
                       src, src_len);
  secure_wipe(expected, sizeof(expected));
  if (clear_key) {
    int crc = sss_aes_clear_engine_key(key_type);
    if (crc) rc = crc;
  }
  return rc;
}

// Leaves out unwritten, so a caller must look at the result before using it.
int lookup_opaque_key(const uint8_t key_id[16], uint32_t key_handle, uint8_t out[32]) {
  (void)key_id;
  (void)key_handle;
  (void)out;
  return 5;  // this system holds no opaque keys
}

int hwkey_service_init(void) { return 0; }
