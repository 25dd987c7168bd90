// RSA public-key operations: OAEP-SHA-256 encryption and PKCS #1 v1.5
// SHA-256 verification in software around the accelerator's modular
// exponentiation.

#include <string.h>

#include "crypto/drbg.h"
#include "crypto/sha256.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "sss_internal.h"
#include "sss_regs.h"

using namespace sss_reg;

namespace {

constexpr size_t kMaxK = SSS_RSA_MAX_K;
constexpr size_t kHashLen = 32;

// SHA-256 of the empty string: the hash of OAEP's empty label.
constexpr uint8_t kEmptyLabelHash[kHashLen] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// DER DigestInfo prefix of SHA-256.
constexpr uint8_t kSha256DigestInfo[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};

struct PkaStep {
  uint32_t operands;
  uint32_t command;
};
// R^2 mod n; base to Montgomery form; exponentiation; back from Montgomery
// form; the normalising addition of n.
constexpr PkaStep kModExp[] = {{0x3, 0x3611},
                               {0x02030004, 0x3011},
                               {0x04010005, 0x3411},
                               {0x05000006, 0x3111},
                               {0x06000007, 0x3211}};

bool size_config(size_t k, uint32_t *cfg) {
  switch (k) {
    case 128: *cfg = 0x307; return true;
    case 256: *cfg = 0x30f; return true;
    case 384: *cfg = 0x50f; return true;
    case 512: *cfg = 0x70f; return true;
    default: return false;
  }
}

// Slot `slot` from a k-byte big-endian string (limb j from bytes
// k-4-4j .. k-1-4j), zero-filled to the end of the slot.
void load_slot(uint32_t slot, const uint8_t *bytes, size_t k) {
  uint32_t base = PKA_RAM + slot * PKA_SLOT_BYTES;
  for (uint32_t j = 0; j < PKA_SLOT_WORDS; j++)
    sss_write(base + 4 * j, j < k / 4 ? sss_be32(bytes + k - 4 - 4 * j) : 0);
}

}  // namespace

#define KLOG_TAG "pke"

uint8_t sss_oaep_em[SSS_RSA_MAX_K];

int pke_mod_exp(uint32_t e, const uint8_t *n, size_t k, const uint8_t *in, size_t in_len,
                uint8_t *out, size_t out_len) {
  if (e == 0 || in_len != k || out_len != k) return ERR_INVALID_ARGS;
  uint32_t cfg;
  if (!size_config(k, &cfg)) {
    KLOG("Modulus size (%zu) not supported\n", k);
    return ERR_INVALID_ARGS;
  }
  sss_write(PKA_SFR0, cfg);
  load_slot(0, n, k);
  sss_write(PKA_SFR4, sss_read(PKA_SFR4) & ~1u);
  uint32_t slot1 = PKA_RAM + PKA_SLOT_BYTES;
  sss_write(slot1, e);
  for (uint32_t j = 1; j < PKA_SLOT_WORDS; j++) sss_write(slot1 + 4 * j, 0);
  load_slot(2, in, k);
  sss_write(PKA_SFR4, sss_read(PKA_SFR4) & ~4u);
  for (const PkaStep &s : kModExp) {
    sss_write(PKA_SFR2, s.operands);
    sss_write(PKA_SFR3, PKA_SFR3_RSA);
    sss_write(PKA_SFR1, s.command);
    // The accelerator is trusted to finish: no bound.
    while (sss_read(PKA_SFR1) & 1) {
    }
  }
  uint32_t result = PKA_RAM + 7 * PKA_SLOT_BYTES;
  for (uint32_t j = 0; j < k / 4; j++) sss_put_be32(out + k - 4 - 4 * j, sss_read(result + 4 * j));
  return 0;
}

#undef KLOG_TAG
#define KLOG_TAG "sss"

void mgf1_sha256(uint8_t *target, size_t target_len, const uint8_t *seed, size_t seed_len) {
  uint8_t digest[kHashLen];
  for (uint32_t c = 0; target_len; c++) {
    uint8_t counter[4];
    sss_put_be32(counter, c);
    sha256_state st;
    sha256_init(&st);
    sha256_update(&st, seed, seed_len);
    sha256_update(&st, counter, sizeof counter);
    sha256_final_impl(digest, kHashLen, &st);
    size_t n = target_len < kHashLen ? target_len : kHashLen;
    for (size_t i = 0; i < n; i++) target[i] ^= digest[i];
    target += n;
    target_len -= n;
  }
  sss_wipe(digest, sizeof digest);
}

int rsa_oaep_sha256_encrypt(uint32_t e, const uint8_t *n, size_t k, const uint8_t *msg,
                            size_t msg_len, uint8_t *ct, size_t ct_len) {
  // msg_len + 66 > k is msg_len > k - 66 without the wrap for small k; the
  // encoded message must fit its buffer.
  if (msg_len + 2 * kHashLen + 2 > k || k > kMaxK) return ERR_INVALID_ARGS;
  uint8_t *em = sss_oaep_em;
  memset(em, 0, kMaxK);
  static const uint8_t kNoAdditional[32] = {};
  drbg_random_bytes(em + 1, kHashLen, kNoAdditional);
  memcpy(em + 1 + kHashLen, kEmptyLabelHash, kHashLen);
  em[k - msg_len - 1] = 0x01;
  if (msg_len) memcpy(em + k - msg_len, msg, msg_len);
  uint8_t *seed = em + 1, *db = em + 1 + kHashLen;
  const size_t db_len = k - 1 - kHashLen;
  mgf1_sha256(db, db_len, seed, kHashLen);
  mgf1_sha256(seed, kHashLen, db, db_len);
  int rc = pke_mod_exp(e, n, k, em, k, ct, k);
  (void)ct_len;
  sss_wipe(em, kMaxK);
  return rc;
}

int crypto_rsaes_oaep_enc_sha256(uint32_t e, const uint8_t *n, size_t k, const uint8_t *msg,
                                 size_t msg_len, uint8_t *ct, size_t ct_len) {
  if (!SSS_CHECK_INIT(__func__)) return ERR_NOT_READY;
  return rsa_oaep_sha256_encrypt(e, n, k, msg, msg_len, ct, ct_len);
}

int crypto_rsassa_pkcs1_v1_5_verify_sha256(uint32_t e, const uint8_t *n, size_t k,
                                           const uint8_t *sig, size_t sig_len,
                                           const uint8_t *hash, size_t hash_len) {
  if (!SSS_CHECK_INIT(__func__)) return ERR_NOT_READY;
  if (sig_len != k || hash_len != kHashLen) return ERR_INVALID_ARGS;
  static uint8_t decoded[kMaxK], expected[kMaxK];
  int rc = pke_mod_exp(e, n, k, sig, k, decoded, k);
  if (rc) return rc;
  // A signature representative must lie below n (RFC 8017, 5.2.2): s and
  // s + n give the same exponentiation. Both are public.
  if (memcmp(sig, n, k) >= 0) return ERR_NOT_VALID;
  // 00 01 ff..ff 00 DigestInfo hash.
  memset(expected, 0xff, k);
  expected[0] = 0x00;
  expected[1] = 0x01;
  size_t at = k - kHashLen - sizeof kSha256DigestInfo - 1;
  expected[at++] = 0x00;
  memcpy(expected + at, kSha256DigestInfo, sizeof kSha256DigestInfo);
  memcpy(expected + at + sizeof kSha256DigestInfo, hash, kHashLen);
  rc = sss_ct_diff(decoded, expected, k) ? ERR_NOT_VALID : 0;
  sss_wipe(decoded, sizeof decoded);
  return rc;
}
