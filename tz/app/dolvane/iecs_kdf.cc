// The IECS key schedule and the AEAD step: everything of a cryptogram that
// follows from Z1, Z2 and the public keys, without the coprocessor.

#define KLOG_TAG "iecs"
// Both directions run the same path: iecs_derive_keys turns the header, Z1, Z2 and the receiver's
// key into AES and nonce keys, and iecs_aead_run does the GCM step. Sealing derives its nonce from
// the cleartext, while opening reads it from the cryptogram, so only sealing asks for the nonce
// key. The header fields before the nonce must be final before either body function runs, because
// they feed the salt, the key info and the additional data. The functions keep no state between
// calls and wipe derived keys before returning.
#define KASSERT_SRC "iecs"

#include <string.h>

#include "crypto/bn.h"
#include "crypto/cipher.h"
#include "crypto/ec.h"
#include "crypto/err.h"
#include "crypto/hmac.h"
#include "crypto/sha256.h"
#include "iecs.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/log.h"

// Copies in_size bytes to out at *offset; stops the app on an overrun.
static void checked_memcpy(uint8_t *out, size_t out_size, size_t *offset, const void *in,
                           size_t in_size) {
  // The offset advances only after a copy, so a chain of calls packs fields without gaps.
  KASSERT(*offset + in_size <= out_size);
  memcpy(out + *offset, in, in_size);
  *offset += in_size;
}

// The info block is 7 + 130 + 1 = 138 bytes. The label's NUL counts among its 7 bytes and must
// stay, or both sides would derive different keys.
void build_label(uint8_t out[IECS_KDF_INFO_SIZE], const char *label,
                 const uint8_t pubkeys[IECS_PUBKEYS_SIZE]) {
  const size_t buf_len = IECS_KDF_INFO_SIZE;
  const uint8_t tail = 0xff;
  size_t offset = 0;
  checked_memcpy(out, buf_len, &offset, label, IECS_LABEL_SIZE);
  checked_memcpy(out, buf_len, &offset, pubkeys, IECS_PUBKEYS_SIZE);
  checked_memcpy(out, buf_len, &offset, &tail, 1);
  // Catches a size constant changed without the others: the block must be filled exactly, not
  // merely fit.
  KASSERT(offset == buf_len);
}

// The 64-byte key has no format byte, so 0x04 is put in front to form the 65-byte uncompressed
// encoding that the point parser expects.
int iecs_check_on_curve(const uint8_t public_key[IECS_PUB_KEY_SIZE]) {
  const ec_group *group = ec_group_p256();
  uint8_t octets[1 + IECS_PUB_KEY_SIZE];
  octets[0] = PUBKEY_UNCOMPRESSED;
  memcpy(octets + 1, public_key, IECS_PUB_KEY_SIZE);
  ec_point *point = ec_point_new(group);
  BN_CTX *ctx = bn_ctx_new();
  int rc = 0;
  if (!point || !ctx) {
    rc = ERR_NO_MEMORY;
  } else if (!ec_point_from_octets(group, point, octets, sizeof(octets), ctx)) {
    KLOG("Public key not on curve\n");
    rc = ERR_INVALID_ARGS;
  }
  // A rejected point leaves entries in the library's error queue; they are dropped so that a later
  // failure does not log this one.
  error_queue_clear();
  BN_CTX_free(ctx);
  ec_point_free(point);
  return rc;
}

int iecs_hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                     uint8_t out[32]) {
  hmac_ctx ctx;
  // Zeroed first because the wipe at the end runs on every path, including after a failed init.
  memset(&ctx, 0, sizeof(ctx));
  uint32_t out_len = 0;
  int rc = 0;
  if (!HMAC_Init_ex(&ctx, key, key_len, sha256_digest_method())) {
    rc = ERR_GENERIC;
  } else {
    hmac_update(&ctx, data, data_len);
    if (!hmac_finish(&ctx, out, &out_len)) rc = ERR_GENERIC;
  }
  if (rc) {
    KLOG("Flintcore error in HMAC: 0x%x\n", error_queue_get());
  } else if (out_len != 32) {
    KLOG("HMAC produced incorrect size. Expected %d got %u.\n", 32, out_len);
    rc = ERR_GENERIC;
  }
  hmac_ctx_wipe(&ctx);
  return rc;
}

int iecs_hkdf_expand(const uint8_t prk[32], const uint8_t info[IECS_KDF_INFO_SIZE],
                     uint8_t out[32]) {
  // HMAC pads a short key with zeros: the 64-byte key gives the 32-byte PRK's
  // result.
  uint8_t key[64];
  memcpy(key, prk, 32);
  memset(key + 32, 0, 32);
  int rc = 0;
  // 32 output bytes are one SHA-256 block, so the expansion is a single HMAC round over info and
  // the counter byte 0x01.
  if (!HKDF_expand(out, 32, sha256_digest_method(), key, sizeof(key), info, IECS_KDF_INFO_SIZE)) {
    KLOG("Flintcore error in HKDF_expand: 0x%x\n", error_queue_get());
    rc = ERR_GENERIC;
  }
  dolvane_wipe(key, sizeof(key));
  return rc;
}

int iecs_derive_keys(const uint8_t *header, const uint8_t z1[IECS_SECRET_SIZE],
                     const uint8_t z2[IECS_SECRET_SIZE],
                     const uint8_t receiver_public_key[IECS_PUB_KEY_SIZE], uint8_t k_enc[32],
                     uint8_t *k_iv) {
  uint8_t salt[IECS_KDF_SALT_SIZE] = {0};
  // Copies 144 - 130 = 14 bytes: counter, L and the reserved word. The nonce has to stay out,
  // since when sealing it is computed from a key that depends on this salt.
  memcpy(salt, header + IECS_CG_COUNTER, IECS_CG_NONCE - IECS_CG_COUNTER);
  uint8_t z[2 * IECS_SECRET_SIZE];
  memcpy(z, z1, IECS_SECRET_SIZE);
  // Z1 comes before Z2 on both sides; swapping them gives another PRK and nothing would
  // authenticate.
  memcpy(z + IECS_SECRET_SIZE, z2, IECS_SECRET_SIZE);
  uint8_t prk[32];
  int rc = iecs_hmac_sha256(salt, sizeof(salt), z, sizeof(z), prk);
  dolvane_wipe(z, sizeof(z));
  if (rc) {
    dolvane_wipe(prk, sizeof(prk));
    return ERR_GENERIC;
  }
  // Layout: 0x04 at 0, sender at 1..64, 0x04 at 65, receiver at 66..129. The order follows the
  // roles, not which side is deriving, so both ends build the same block.
  uint8_t pubkeys[IECS_PUBKEYS_SIZE];
  pubkeys[0] = PUBKEY_UNCOMPRESSED;
  memcpy(pubkeys + 1, header + IECS_CG_SENDER, IECS_PUB_KEY_SIZE);
  pubkeys[65] = PUBKEY_UNCOMPRESSED;
  memcpy(pubkeys + 66, receiver_public_key, IECS_PUB_KEY_SIZE);
  uint8_t info[IECS_KDF_INFO_SIZE];
  build_label(info, IECS_LABEL_CRYPT, pubkeys);
  rc = iecs_hkdf_expand(prk, info, k_enc);
  // The second expansion differs only in its label, which keeps the nonce key independent of the
  // AES key under one PRK. Opening passes null and skips it.
  if (!rc && k_iv) {
    build_label(info, IECS_LABEL_IVGEN, pubkeys);
    rc = iecs_hkdf_expand(prk, info, k_iv);
  }
  dolvane_wipe(prk, sizeof(prk));
  if (rc) {
    // If the second expansion fails, the first key is already written; both are wiped so that a
    // failed call leaves no usable key.
    dolvane_wipe(k_enc, 32);
    if (k_iv) dolvane_wipe(k_iv, 32);
    return ERR_GENERIC;
  }
  return 0;
}

// For an open, in holds ciphertext and tag together and in_len counts both; for a seal, max_out
// needs room for in_len + 16. The distinct error codes let callers tell a setup failure from a
// failed authentication.
int iecs_aead_run(const char *tag, const uint8_t key[32], int seal, uint8_t *out, size_t max_out,
                  size_t *out_len, const uint8_t nonce[IECS_NONCE_SIZE], const uint8_t *in,
                  size_t in_len, const uint8_t *ad, size_t ad_len) {
  aead_ctx aead;
  memset(&aead, 0, sizeof(aead));
  if (!aead_setup(&aead, aes_256_gcm_aead_method(), key, 32, 0)) {
    KLOG_TAGGED(tag, "Unable to initialize AEAD context: 0x%x\n", error_queue_get());
    error_queue_clear();
    return ERR_NOT_CONFIGURED;
  }
  int rc = 0;
  if (seal &&
      !aead_seal(&aead, out, out_len, max_out, nonce, IECS_NONCE_SIZE, in, in_len, ad, ad_len)) {
    KLOG_TAGGED(tag, "Flintcore error in AEAD encryption: 0x%x\n", error_queue_get());
    rc = ERR_GENERIC;
  } else if (!seal && !EVP_AEAD_CTX_open(&aead, out, out_len, max_out, nonce, IECS_NONCE_SIZE, in,
                                         in_len, ad, ad_len)) {
    KLOG_TAGGED(tag, "Flintcore error in AEAD decryption: 0x%x\n", error_queue_get());
    rc = ERR_CHECKSUM_FAIL;
  }
  error_queue_clear();
  aead_release(&aead);
  return rc;
}

int iecs_seal_body(uint8_t *cryptogram, size_t cryptogram_size, const uint8_t *cleartext,
                   size_t cleartext_len, const uint8_t z1[IECS_SECRET_SIZE],
                   const uint8_t z2[IECS_SECRET_SIZE],
                   const uint8_t receiver_public_key[IECS_PUB_KEY_SIZE]) {
  uint8_t k_enc[32], k_iv[32], mac[32];
  // Reads the sender key, counter, L and reserved word from the cryptogram, so the caller must
  // have written them.
  int rc = iecs_derive_keys(cryptogram, z1, z2, receiver_public_key, k_enc, k_iv);
  if (rc) return rc;
  // The nonce depends on the whole cleartext: under one key, equal messages repeat the nonce and
  // different ones get different nonces except for a chance 96-bit collision. GCM needs this, as
  // reusing a nonce for another message breaks it.
  rc = iecs_hmac_sha256(k_iv, sizeof(k_iv), cleartext, cleartext_len, mac);
  dolvane_wipe(k_iv, sizeof(k_iv));
  if (rc) {
    dolvane_wipe(k_enc, sizeof(k_enc));
    return ERR_GENERIC;
  }
  memcpy(cryptogram + IECS_CG_NONCE, mac, IECS_NONCE_SIZE);
  size_t out_len = 0;
  // With L = 100 the output starts at 156 and takes 100 + 16 bytes, ending at 272 = 172 + L. The
  // nonce lies outside the additional data but is still authenticated as GCM's own input.
  rc = iecs_aead_run(KLOG_TAG, k_enc, 1, cryptogram + IECS_CG_TEXT, cryptogram_size - IECS_CG_TEXT,
                     &out_len, cryptogram + IECS_CG_NONCE, cleartext, cleartext_len, cryptogram,
                     IECS_AAD_SIZE);
  if (rc) rc = ERR_GENERIC;
  dolvane_wipe(k_enc, sizeof(k_enc));
  return rc;
}

int iecs_open_body(const uint8_t *cryptogram, size_t text_len, uint8_t *cleartext,
                   size_t cleartext_size, const uint8_t z1[IECS_SECRET_SIZE],
                   const uint8_t z2[IECS_SECRET_SIZE],
                   const uint8_t receiver_public_key[IECS_PUB_KEY_SIZE]) {
  uint8_t k_enc[32];
  int rc = iecs_derive_keys(cryptogram, z1, z2, receiver_public_key, k_enc, nullptr);
  if (rc) return rc;
  size_t out_len = 0;
  rc = iecs_aead_run(KLOG_TAG, k_enc, 0, cleartext, cleartext_size, &out_len,
                     cryptogram + IECS_CG_NONCE, cryptogram + IECS_CG_TEXT,
                     text_len + IECS_TAG_SIZE, cryptogram, IECS_AAD_SIZE);
  // The whole buffer is cleared, not just L bytes, so unauthenticated cleartext cannot reach the
  // caller. This code is also passed on unchanged, because the service reports it with its own
  // status.
  if (rc == ERR_CHECKSUM_FAIL)
    dolvane_wipe(cleartext, cleartext_size);
  else if (rc)
    rc = ERR_GENERIC;
  dolvane_wipe(k_enc, sizeof(k_enc));
  return rc;
}
