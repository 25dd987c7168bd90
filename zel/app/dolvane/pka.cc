// The public-key accelerator's command protocol and reset, and the RSA-4096
// public operations: RSASSA-PSS verification (SHA-256, SHA-384) and
// RSAES-OAEP encryption (SHA-256, empty label, e = 65537).

#include "pka.h"

#include <string.h>

#include "dlog.h"
#include "sss.h"
#include "sss_regs.h"

// Drives the accelerator through its registers: operands go into numbered memory slots, then each
// command names its slots, is started and is waited for before the next. PSS verification and OAEP
// encryption both build on sss_rsa_public_op and sss_mgf1, the first removing masks after the
// exponentiation, the second applying them before it. Slots and registers are shared by all
// operations, so one must finish before another loads its operands.
#define LOG_TAG "sss-pka"

using namespace sss;

int sss_pka_mod_cache = -1;

namespace {

constexpr uint32_t kRsaSize = 0x70f;
constexpr uint32_t kRsaMode = 0x00082440;
constexpr uint32_t kRsaSlotWords = 144;
constexpr uint32_t kRsaValueWords = 128;
constexpr uint32_t kStartBit = 1u << 0;
constexpr uint32_t kNewModulusBit = 1u << 4;
constexpr uint32_t kResetRelease = 0x00100000;

// SHA-256 of the empty string: the OAEP label hash.
constexpr uint8_t kEmptyLabelHash[32] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};


// Slots are 144 words, or 576 bytes, apart, so slot 1 starts 0x240 past kPkaMemBase.
uint32_t rsa_slot(uint32_t slot) { return kPkaMemBase + 4 * kRsaSlotWords * slot; }

void clear_slot_state(uint32_t slot) {
  // The read-modify-write keeps the other slots' bits: clearing slot 2 in 0xffffffff leaves
  // 0xfffffffb.
  sss_write(PKA_SFR4, sss_read(PKA_SFR4) & ~(1u << slot));
}

// One RSA command: selection, mode, start and wait.
void rsa_command(uint32_t sel, uint32_t word) {
  sss_write(PKA_SFR2, sel);
  sss_write(PKA_SFR3, kRsaMode);
  // Selection and mode must be in place before the start bit is written, and the old interrupt is
  // cleared so that it cannot pass for this command's completion.
  sss_write(SSS_INTR_CLEAR, 1);
  sss_write(PKA_SFR1, word);
  sss_pka_sfr1_wait_for_value(kStartBit, 0);
}

int hash_for(uint32_t hash_bits, uint8_t *out, const void *msg, size_t len) {
  if (hash_bits == 256) return sss_sha256(out, SSS_SHA256_SIZE, msg, len);
  // Any width other than 256 ends up here, so callers check hash_bits first.
  return sss_sha384(out, SSS_SHA384_SIZE, msg, len);
}

}  // namespace

// The release value is written between two writes of 1. Bit 0 has to read 1 after the release and
// 0 after the last write before the reset counts as done.
int sss_pka_reset(void) {
  sss_write(PKA_SFR8, 1);
  sss_write(PKA_SFR8, kResetRelease);
  sss_pka_sfr8_wait_for_value(1, 1);
  sss_write(PKA_SFR8, 1);
  sss_pka_sfr8_wait_for_value(1, 0);
  return 0;
}

int sss_pka_reset_after(int rc) {
  int rrc = sss_pka_reset();
  return rrc ? rrc : rc;
}

void sss_pka_load_operand_4096(uint32_t slot, const uint8_t value[SSS_RSA_MOD_LEN]) {
  uint32_t base = rsa_slot(slot);
  // Word 0 is the least significant, so bytes 508 to 511 of the big-endian value are written
  // first.
  for (uint32_t k = 0; k < kRsaValueWords; k++)
    sss_write(base + 4 * k, sss_be32(value + 4 * (kRsaValueWords - 1 - k)));
  // The 16 words above the value are zeroed so that nothing of an earlier operand stays in the
  // slot.
  for (uint32_t k = kRsaValueWords; k < kRsaSlotWords; k++) sss_write(base + 4 * k, 0);
  clear_slot_state(slot);
}

// Returns 512, the output length, on success rather than 0, so callers test for a negative result.
// The base is loaded as given; keeping it below the modulus is the caller's part.
int sss_rsa_public_op(const uint8_t *base, uint32_t e, const uint8_t *modulus, size_t mod_len,
                      uint8_t *out, bool reset_after) {
  if (mod_len != SSS_RSA_MOD_LEN) return ERR_INVALID_ARGS;

  sss_write(PKA_SFR0, kRsaSize);
  sss_pka_load_operand_4096(0, modulus);
  sss_write(rsa_slot(1), e);
  // Zeroing the other 143 words keeps leftovers of an earlier operand out of the exponent.
  for (uint32_t k = 1; k < kRsaSlotWords; k++) sss_write(rsa_slot(1) + 4 * k, 0);
  clear_slot_state(1);
  sss_pka_load_operand_4096(2, base);

  // Selection bytes, from high to low, are two operands, the modulus slot and the destination:
  // 0x04010005 raises slot 4 to the exponent in slot 1, modulo slot 0, into slot 5. The first
  // command alone carries the new-modulus bit, as slot 0 stays the modulus throughout. Each later
  // command reads what an earlier one left, so the order is fixed.
  static const struct {
    uint32_t sel, word;
  } kSequence[] = {
      {0x00000003, 0x3600 | kNewModulusBit | kStartBit},  // slot 3 = R^2 mod n
      {0x02030004, 0x3001},                               // slot 4 = base R
      {0x04010005, 0x3401},                               // slot 5 = base^e R
      {0x05000006, 0x3101},                               // slot 6 = base^e
      {0x06000007, 0x3201},                               // slot 7 = slot 6 mod n
  };
  for (const auto &c : kSequence) rsa_command(c.sel, c.word);

  alignas(4) uint8_t work[SSS_RSA_MOD_LEN];
  for (uint32_t k = 0; k < kRsaValueWords; k++)
    sss_put_be32(work + 4 * k, sss_read(rsa_slot(7) + 4 * (kRsaValueWords - 1 - k)));
  memcpy(out, work, sizeof(work));
  int rc = (int)SSS_RSA_MOD_LEN;
  if (reset_after) rc = sss_pka_reset_after(rc);
  secure_wipe(work, sizeof(work));
  return rc;
}

// Whole hash blocks are written, so out needs room for mask_len rounded up to a multiple of the
// hash length: a 479-byte mask with SHA-256 takes 15 blocks, 480 bytes.
int sss_mgf1(uint32_t hash_bits, const uint8_t *seed, size_t seed_len, size_t mask_len,
             uint8_t *out) {
  // The longest seed used here is OAEP's masked data block, 512 - 32 - 1 bytes.
  constexpr size_t kMaxSeed = 479;
  if (hash_bits != 256 && hash_bits != 384) return ERR_INVALID_ARGS;
  if (mask_len < 1 || seed_len > kMaxSeed) return ERR_INVALID_ARGS;
  size_t hlen = hash_bits == 256 ? SSS_SHA256_SIZE : SSS_SHA384_SIZE;
  alignas(4) uint8_t work[kMaxSeed + 4] = {};
  memcpy(work, seed, seed_len);
  int rc = 0;
  for (uint32_t c = 0; (size_t)c * hlen < mask_len; c++) {
    sss_put_be32(work + seed_len, c);
    int hrc = hash_for(hash_bits, out + (size_t)c * hlen, work, seed_len + 4);
    if (hrc < 0) {
      rc = hrc;
      break;
    }
  }
  secure_wipe(work, sizeof(work));
  return rc;
}

int sss_rsa_pss_verify(uint32_t e, const uint8_t *modulus, size_t mod_len, const uint8_t *sig,
                       size_t sig_len, uint32_t hash_bits, const uint8_t *digest,
                       size_t digest_len) {
  size_t hlen = hash_bits == 256 ? 32 : hash_bits == 384 ? 48 : 0;
  if (mod_len != SSS_RSA_MOD_LEN || sig_len != SSS_RSA_MOD_LEN || !hlen || digest_len != hlen)
    return ERR_INVALID_ARGS;
  const size_t slen = hlen;

  // The signature representative must be below the modulus.
  if (sss_ct_compare(sig, modulus, SSS_RSA_MOD_LEN) >= 0) return ERR_NOT_VALID;

  alignas(4) uint8_t m[SSS_RSA_MOD_LEN];
  int rc = sss_rsa_public_op(sig, e, modulus, mod_len, m, false);
  if (rc < 0) return rc;

  size_t lead = 0;
  while (lead < SSS_RSA_MOD_LEN * 8 && !(modulus[lead / 8] & (0x80 >> (lead % 8)))) lead++;
  size_t mod_bits = SSS_RSA_MOD_LEN * 8 - lead;
  // At most seven leading zero bits pass. With 4096 bits, em_len is 512 and one top bit must be
  // zero; with 4089, em_len is 511, top_mask is 0 and m[0] must be zero instead.
  if (mod_bits < 4089) return ERR_NOT_VALID;
  size_t em_bits = mod_bits - 1;
  size_t em_len = (em_bits + 7) / 8;
  const uint8_t *em = m + (SSS_RSA_MOD_LEN - em_len);
  if (em_len == SSS_RSA_MOD_LEN - 1 && m[0] != 0) return ERR_NOT_VALID;

  size_t zero_bits = 8 * em_len - em_bits;
  uint8_t top_mask = (uint8_t)(0xff << (8 - zero_bits));
  if (em_len < hlen + slen + 2 || em[em_len - 1] != 0xbc || (em[0] & top_mask))
    return ERR_NOT_VALID;

  size_t db_len = em_len - hlen - 1;
  const uint8_t *h = em + db_len;
  alignas(4) uint8_t db[SSS_RSA_MOD_LEN];
  rc = sss_mgf1(hash_bits, h, hlen, db_len, db);
  if (rc < 0) return rc;
  for (size_t i = 0; i < db_len; i++) db[i] ^= em[i];
  // The mask also flipped top bits that em holds as zero, so they are cleared before the padding
  // check.
  db[0] &= (uint8_t)~top_mask;

  // With SHA-256 and em_len 512, db has 479 bytes: 446 zeros, 0x01 at index 446, then the 32-byte
  // salt.
  size_t ps_len = em_len - hlen - slen - 2;
  uint8_t bad = 0;
  for (size_t i = 0; i < ps_len; i++) bad |= db[i];
  bad |= (uint8_t)(db[ps_len] ^ 0x01);
  if (bad) return ERR_NOT_VALID;

  // Eight zero bytes, the digest and the recovered salt are hashed; the signature holds only if
  // this reproduces h.
  alignas(4) uint8_t mprime[8 + 48 + 48] = {};
  memcpy(mprime + 8, digest, hlen);
  memcpy(mprime + 8 + hlen, db + db_len - slen, slen);
  alignas(4) uint8_t hprime[48];
  rc = hash_for(hash_bits, hprime, mprime, 8 + hlen + slen);
  if (rc < 0) return rc;
  uint8_t diff = 0;
  for (size_t i = 0; i < hlen; i++) diff |= (uint8_t)(hprime[i] ^ h[i]);
  return diff ? ERR_NOT_VALID : 0;
}

int sss_rsa_pss_verify_sha256(uint32_t e, const uint8_t *modulus, size_t mod_len,
                              const uint8_t *sig, size_t sig_len, const uint8_t *digest) {
  return sss_rsa_pss_verify(e, modulus, mod_len, sig, sig_len, 256, digest, 32);
}

int sss_rsa_pss_verify_sha384(uint32_t e, const uint8_t *modulus, size_t mod_len,
                              const uint8_t *sig, size_t sig_len, const uint8_t *digest) {
  return sss_rsa_pss_verify(e, modulus, mod_len, sig, sig_len, 384, digest, 48);
}

int sss_rsa_oaep_encrypt_sha256(const uint8_t *modulus, size_t mod_len, const uint8_t *msg,
                                size_t msg_len, uint8_t *out, size_t out_len) {
  constexpr size_t k = SSS_RSA_MOD_LEN, hlen = 32, db_len = k - hlen - 1;
  if (out_len != k || mod_len != k || msg_len > k - 2 * hlen - 2) return ERR_INVALID_ARGS;
  // A modulus below 2^4095 may be smaller than the encoded message, and an
  // even one is no RSA modulus: the ciphertext could not be decrypted.
  if (!(modulus[0] & 0x80) || !(modulus[k - 1] & 1)) return ERR_INVALID_ARGS;

  alignas(4) uint8_t em[k] = {};
  alignas(4) uint8_t seed[hlen];
  alignas(4) uint8_t db_mask[480];
  alignas(4) uint8_t seed_mask[hlen];
  // em is a zero byte, the 32-byte masked seed and the 479-byte data block. The leading zero keeps
  // it below a modulus whose top bit is set.
  uint8_t *db = em + 1 + hlen;
  memcpy(db, kEmptyLabelHash, hlen);
  if (msg_len) memcpy(em + k - msg_len, msg, msg_len);
  // For the longest message, 446 bytes, this separator sits at index 65, straight after the label
  // hash.
  em[k - msg_len - 1] = 0x01;

  int rc = rng(seed, hlen);
  if (rc == (int)hlen) {
    rc = sss_mgf1(256, seed, hlen, db_len, db_mask);
    if (rc == 0) {
      // The data block is masked first because the seed mask is computed from the masked block.
      for (size_t i = 0; i < db_len; i++) db[i] ^= db_mask[i];
      rc = sss_mgf1(256, db, db_len, hlen, seed_mask);
    }
    if (rc == 0)
      for (size_t i = 0; i < hlen; i++) em[1 + i] = (uint8_t)(seed[i] ^ seed_mask[i]);
  } else if (rc >= 0) {
    // A short count from rng is not an error code, so it is turned into one; negative results pass
    // through.
    rc = ERR_BAD_STATE;
  }
  secure_wipe(seed, sizeof(seed));
  secure_wipe(db_mask, sizeof(db_mask));
  secure_wipe(seed_mask, sizeof(seed_mask));
  // On success rc goes from 0 to 512 here. em holds the encoded message and is wiped on failure
  // too.
  if (rc == 0) rc = sss_rsa_public_op(em, 65537, modulus, mod_len, out, true);
  secure_wipe(em, sizeof(em));
  return rc;
}
