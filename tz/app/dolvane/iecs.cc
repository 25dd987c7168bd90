// IECS encrypt-and-sign and decrypt-and-verify: the cryptogram's checks,
// the ephemeral key, and the key operations on the coprocessor through the
// remote-provisioning relay.

#define KLOG_TAG "iecs"
#define KASSERT_SRC "iecs"

#include <string.h>

#include "crypto/bn.h"
#include "crypto/ec.h"
#include "crypto/ec_key.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "iecs.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "zel_yqp.h"

// The last header word of a relay request says whose private key to use: one sent along in the
// payload, or the device's own.
#define YQP_KEY_SOURCE_GIVEN 1u
#define YQP_KEY_SOURCE_DEVICE 2u

// Writes X || Y with no encoding byte in front. A null private_key selects the device key: the
// header then says so and the key payload has length 0.
int iecs_get_public_key(const uint8_t *private_key, uint8_t out[IECS_PUB_KEY_SIZE]) {
  uint32_t hdr[3] = {YQP_OP_EC_PUBLIC_KEY, IECS_PRIV_KEY_SIZE,
                     private_key ? YQP_KEY_SOURCE_GIVEN : YQP_KEY_SOURCE_DEVICE};
  size_t got = 0;
  int rc = zel_yqp_transact(hdr, sizeof(hdr), private_key, private_key ? IECS_PRIV_KEY_SIZE : 0,
                            nullptr, 0, out, IECS_PUB_KEY_SIZE, &got);
  if (rc < 0) {
    KLOG("Could not get public key for user provided key: %d\n", rc);
    return ERR_IO;
  }
  // A reply of the wrong size is told apart from a relay failure, which gives ERR_IO. After either
  // error the contents of out must not be used.
  if (got != IECS_PUB_KEY_SIZE) {
    KLOG("Got wrong size for pubkey - expected %d got %zu\n", IECS_PUB_KEY_SIZE, got);
    return ERR_GENERIC;
  }
  return 0;
}

// Computes the shared secret of a private key and a peer's X || Y. The null rule for private_key
// is that of iecs_get_public_key. The point is not checked here, so callers run
// iecs_check_on_curve first.
int iecs_ecdh(const uint8_t *private_key, const uint8_t *peer_public_key,
              uint8_t out[IECS_SECRET_SIZE]) {
  uint32_t hdr[4] = {YQP_OP_ECDH, IECS_PRIV_KEY_SIZE, IECS_PUB_KEY_SIZE,
                     private_key ? YQP_KEY_SOURCE_GIVEN : YQP_KEY_SOURCE_DEVICE};
  size_t got = 0;
  // Preset so that a null peer key or output skips the relay and takes the failure branch below;
  // the caller then sees ERR_IO, not this value.
  int rc = ERR_INVALID_ARGS;
  if (peer_public_key && out)
    rc = zel_yqp_transact(hdr, sizeof(hdr), peer_public_key, IECS_PUB_KEY_SIZE, private_key,
                          private_key ? IECS_PRIV_KEY_SIZE : 0, out, IECS_SECRET_SIZE, &got);
  if (rc < 0) {
    KLOG("Failed to perform key exchange: %d\n", rc);
    return ERR_IO;
  }
  if (got != IECS_SECRET_SIZE) {
    KLOG("Wrong key exchange size, expected %d got %zu\n", IECS_SECRET_SIZE, got);
    // A partial secret may already be in out, so it is erased before the error is returned.
    dolvane_wipe(out, IECS_SECRET_SIZE);
    return ERR_GENERIC;
  }
  return 0;
}

// A fresh P-256 key pair: X || Y to pub, the big-endian scalar to priv.
static int iecs_gen_ecdh(uint8_t pub[IECS_PUB_KEY_SIZE], uint8_t priv[IECS_PRIV_KEY_SIZE]) {
  ec_key *key = ec_key_new();
  if (!key) {
    KLOG("Flintcore error in EC key definition: 0x%x\n", error_queue_get());
    return ERR_GENERIC;
  }
  // The curve has to be set before ec_key_generate, which draws the scalar for the key's group.
  key->group = ec_group_p256();
  int rc = 0;
  // Declared before the first goto, as C++ does not allow a jump over an initialisation, and null
  // so that the cleanup can tell what was allocated.
  uint8_t *octets = nullptr;
  size_t len = 0;
  BN_CTX *ctx = nullptr;
  if (!ec_key_generate(key)) {
    KLOG("Flintcore error in EC key generation: 0x%x\n", error_queue_get());
    rc = ERR_GENERIC;
    goto out;
  }
  ctx = bn_ctx_new();
  if (!ctx) {
    KLOG("Failed to allocate BN_CTX\n");
    rc = ERR_NO_MEMORY;
    goto out;
  }
  // The uncompressed form is one encoding byte and then X || Y, 1 + 64 bytes for P-256. Only the
  // 64 bytes go to pub, since the callers write the encoding byte themselves.
  len = ec_key_public_to_octets(key, EC_FORM_UNCOMPRESSED, &octets, ctx);
  if (!octets || len != 1 + IECS_PUB_KEY_SIZE) {
    KLOG("Failed to allocate flintcore_pubkey\n");
    rc = ERR_NO_MEMORY;
    goto out;
  }
  KASSERT(octets[0] == PUBKEY_UNCOMPRESSED);
  memcpy(pub, octets + 1, IECS_PUB_KEY_SIZE);
  // A scalar with leading zero bytes counts as shorter, hence the <=. A longer one would not fit
  // priv.
  KASSERT(BN_num_bytes(&key->private_key->bignum) <= IECS_PRIV_KEY_SIZE);
  bn_words_to_big_endian(priv, IECS_PRIV_KEY_SIZE, key->private_key->scalar.words,
                         key->private_key->bignum.width);
// Success and failure both leave through here. Clearing the error queue keeps this call's entries
// from being reported by a later one.
out:
  if (octets) crypto_free(octets);
  BN_CTX_free(ctx);
  ec_key_release(key);
  error_queue_clear();
  return rc;
}

// Fills the cryptogram in place: header fields, ephemeral key, sender key, then the body sealed
// under two shared secrets. A null receiver_public_key or sender_private_key stands for the
// device's own key. On failure the buffer may already be partly written.
int iecs_encrypt_and_sign(const uint8_t *receiver_public_key,
                          const uint8_t *sender_private_key, uint64_t counter,
                          const uint8_t *cleartext, size_t cleartext_len, uint8_t *cryptogram,
                          size_t *cryptogram_len, size_t cryptogram_size) {
  KASSERT(cleartext);
  uint8_t *cryptogram_buf = cryptogram;
  KASSERT(cryptogram_buf);
  KASSERT(cryptogram_len);
  // Only the header up to the end of the nonce is checked here, enough for the field writes that
  // follow. Room for the whole message is checked after them.
  if (cryptogram_size <= IECS_CG_NONCE + IECS_NONCE_SIZE - 1) {
    KLOG("Cryptogram too short to contain complete header\n");
    return ERR_INVALID_ARGS;
  }
  iecs_put_le64(cryptogram + IECS_CG_COUNTER, counter);
  iecs_put_le32(cryptogram + IECS_CG_LEN, (uint32_t)cleartext_len);
  cryptogram[IECS_CG_RESERVED] = cryptogram[IECS_CG_RESERVED + 1] = 0;
  // Each key field is an encoding byte and 64 bytes of point, so the sender key starts at 0 and
  // the ephemeral key at 65.
  cryptogram[0] = cryptogram[65] = PUBKEY_UNCOMPRESSED;
  *cryptogram_len = cleartext_len + IECS_OVERHEAD;
  // *cryptogram_len is set before this check, so a caller whose buffer is too small can read the
  // size needed. The second test is there because the length word holds 32 bits.
  if ((uint64_t)cleartext_len + IECS_OVERHEAD > cryptogram_size ||
      cleartext_len > UINT32_MAX) {
    KLOG("Cryptogram too short to contain message\n");
    return ERR_INVALID_ARGS;
  }

  uint8_t eph_priv[IECS_PRIV_KEY_SIZE];
  uint8_t receiver[IECS_PUB_KEY_SIZE];
  uint8_t z1[IECS_SECRET_SIZE] = {0}, z2[IECS_SECRET_SIZE] = {0};
  // A new ephemeral key for each message makes z1 differ even between the same two parties.
  int rc = iecs_gen_ecdh(cryptogram + IECS_CG_EPHEMERAL, eph_priv);
  if (rc) goto out;
  rc = iecs_get_public_key(sender_private_key, cryptogram + IECS_CG_SENDER);
  if (rc) goto out;
  if (receiver_public_key) {
    memcpy(receiver, receiver_public_key, IECS_PUB_KEY_SIZE);
  } else {
    rc = iecs_get_public_key(nullptr, receiver);
    if (rc) goto out;
  }
  // Both agreements below use this point, one of them with the sender's long-term key, so it has
  // to be checked before either. The device's own key goes through the same check.
  rc = iecs_check_on_curve(receiver);
  if (rc) goto out;
  // z1 joins the ephemeral key with the receiver's, z2 the sender's key with the receiver's. The
  // receiver reaches the same values from its private key and the two public keys in the header;
  // z2 is what ties the message to the sender.
  rc = iecs_ecdh(eph_priv, receiver, z1);
  if (!rc) rc = iecs_ecdh(sender_private_key, receiver, z2);
  if (!rc) rc = iecs_seal_body(cryptogram, cryptogram_size, cleartext, cleartext_len, z1, z2,
                               receiver);
out:
  // Runs on each path from key generation on, so neither the ephemeral scalar nor the secrets stay
  // on the stack, whichever step failed.
  dolvane_wipe(eph_priv, sizeof(eph_priv));
  dolvane_wipe(z1, sizeof(z1));
  dolvane_wipe(z2, sizeof(z2));
  return rc;
}

// Header checks come first and need no key operation; then the sender is compared, both points are
// checked, and only then is the receiver's private key used. A null receiver_private_key means the
// device key.
int iecs_decrypt_and_verify(const uint8_t *receiver_private_key,
                            const uint8_t *expected_sender_public_key, uint64_t min_counter,
                            const uint8_t *cryptogram, size_t cryptogram_len,
                            uint8_t *cleartext, size_t *cleartext_len, size_t cleartext_size) {
  const uint8_t *cryptogram_buf = cryptogram;
  KASSERT(cryptogram_buf);
  KASSERT(cleartext);
  KASSERT(cleartext_len);
  if (cryptogram_len <= IECS_CG_NONCE + IECS_NONCE_SIZE - 1) {
    KLOG("Cryptogram too short to contain complete header\n");
    return ERR_INVALID_ARGS;
  }
  // In 64 bits: a length word near 2^32 must not wrap to a small total.
  uint64_t text_len = iecs_le32(cryptogram + IECS_CG_LEN);
  // The match must be exact, so trailing bytes are refused as well as a truncated body.
  if (text_len + IECS_OVERHEAD != cryptogram_len) {
    KLOG("Cryptogram length does not match expected value: %zu != %zu\n", cryptogram_len,
         (size_t)(text_len + IECS_OVERHEAD));
    return ERR_INVALID_ARGS;
  }
  if (text_len > cleartext_size) {
    KLOG("Cleartext buffer too small to contain message\n");
    return ERR_INVALID_ARGS;
  }
  // A counter equal to the minimum passes: with min_counter 5, 5 is accepted and 4 refused. A
  // caller that wants no repeats has to pass the last counter seen plus one.
  if (iecs_le64(cryptogram + IECS_CG_COUNTER) < min_counter) {
    KLOG("Invalid counter, could be re-using old value\n");
    return ERR_INVALID_ARGS;
  }
  if (cryptogram[0] != PUBKEY_UNCOMPRESSED) {
    KLOG("Invalid signing pubkey encoding: %u\n", cryptogram[0]);
    return ERR_INVALID_ARGS;
  }
  if (cryptogram[65] != PUBKEY_UNCOMPRESSED) {
    KLOG("Invalid ephemeral pubkey encoding: %d\n", cryptogram[65]);
    return ERR_INVALID_ARGS;
  }

  const uint8_t *sender = cryptogram + IECS_CG_SENDER;
  const uint8_t *ephemeral = cryptogram + IECS_CG_EPHEMERAL;
  uint8_t expected[IECS_PUB_KEY_SIZE], receiver[IECS_PUB_KEY_SIZE];
  uint8_t z1[IECS_SECRET_SIZE] = {0}, z2[IECS_SECRET_SIZE] = {0};
  int rc = 0;
  // A null expected key means the device's own public key, not that any sender will do.
  if (expected_sender_public_key) {
    memcpy(expected, expected_sender_public_key, IECS_PUB_KEY_SIZE);
  } else {
    rc = iecs_get_public_key(nullptr, expected);
    // Returning directly is fine here and at the curve check, as z1 and z2 still hold only zeros.
    if (rc) return rc;
  }
  // The key carried in the cryptogram is used only once it equals the expected one. Both are
  // public, so memcmp's data-dependent timing reveals no secret.
  if (memcmp(expected, sender, IECS_PUB_KEY_SIZE) != 0) {
    KLOG("Verification key does not match the public key provided in the cryptogram\n");
    return ERR_INVALID_ARGS;
  }
  // Both public keys reach a key agreement with the receiver's key: neither
  // may be off the curve (an ephemeral key of the caller's choice would
  // otherwise probe the device key).
  rc = iecs_check_on_curve(sender);
  if (!rc) rc = iecs_check_on_curve(ephemeral);
  if (rc) return rc;
  rc = iecs_ecdh(receiver_private_key, ephemeral, z1);
  if (!rc) rc = iecs_ecdh(receiver_private_key, sender, z2);
  // The sealing side passed the receiver's public key to iecs_seal_body, so opening needs the same
  // value; it is derived from the private key.
  if (!rc) rc = iecs_get_public_key(receiver_private_key, receiver);
  if (!rc) rc = iecs_open_body(cryptogram, text_len, cleartext, cleartext_size, z1, z2, receiver);
  // Set only after the body has opened, so on failure the caller's length keeps its old value.
  if (!rc) *cleartext_len = text_len;
  dolvane_wipe(z1, sizeof(z1));
  dolvane_wipe(z2, sizeof(z2));
  return rc;
}
