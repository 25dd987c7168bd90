/*
 * Wraps the crypto library's P-384 key, signing and point routines in functions that take and
 * return plain byte arrays. Signing and verifying hash the message with SHA-384, then turn the raw
 * key bytes into a temporary ec_key, and it is in that step that a bad scalar or an off-curve
 * point is turned away. Key derivation multiplies the generator by the scalar and writes out the
 * affine coordinates. No key object outlives the call that made it.
 */
#include "p384.h"

#include "crypto/bn.h"
#include "crypto/ec.h"
#include "crypto/ec_key.h"
#include "crypto/ec_key_ext.h"
#include "crypto/ecdsa.h"
#include "crypto/sha512.h"

namespace {

void sha384(uint8_t digest[FLX_SHA384_DIGEST_LEN], const uint8_t* message, size_t len) {
  sha512_state state;
  sha384_init(&state);
  sha512_update(&state, message, len);
  FLX_sha384_final(digest, &state);
}

// A P-384 key holding the private scalar; null when the scalar is not in
// [1, n - 1] or memory runs out.
ec_key* private_key_new(const uint8_t private_key[48]) {
  ec_key* key = ec_key_new();
  bignum* d = BN_bin2bn(private_key, 48, nullptr);
  int ok = key != nullptr && d != nullptr;
  if (ok) {
    // The group goes in before the scalar, because the scalar is checked against the order of that
    // group.
    key->group = ec_group_p384();
    ok = ec_key_set_private_bn(key, d);
  }
  bn_free(d);
  if (!ok) {
    ec_key_release(key);
    return nullptr;
  }
  return key;
}

// A P-384 key holding the public point x || y; null when the point is not on
// the curve or memory runs out.
ec_key* public_key_new(const uint8_t public_key[96]) {
  ec_key* key = ec_key_new();
  bignum* x = BN_bin2bn(public_key, 48, nullptr);
  bignum* y = BN_bin2bn(public_key + 48, 48, nullptr);
  int ok = key != nullptr && x != nullptr && y != nullptr;
  if (ok) {
    key->group = ec_group_p384();
    ok = ec_key_set_public_xy(key, x, y);
  }
  bn_free(x);
  bn_free(y);
  if (!ok) {
    ec_key_release(key);
    return nullptr;
  }
  return key;
}

}  // namespace

int P384Sign(uint8_t signature[96], const uint8_t* message, size_t message_len,
             const uint8_t private_key[48]) {
  uint8_t digest[FLX_SHA384_DIGEST_LEN];
  sha384(digest, message, message_len);
  ec_key* key = private_key_new(private_key);
  size_t sig_len = 0;
  // Success needs the full 96 bytes, 48 for r and 48 for s, since P384Verify passes a fixed
  // signature length of 96.
  const int ok = key != nullptr && ecdsa_sign_digest(digest, sizeof(digest), signature, &sig_len,
                                                     96, key) &&
                 sig_len == 96;
  ec_key_release(key);
  return ok;
}

int P384Verify(const uint8_t* message, size_t message_len, const uint8_t signature[96],
               const uint8_t public_key[96]) {
  uint8_t digest[FLX_SHA384_DIGEST_LEN];
  sha384(digest, message, message_len);
  ec_key* key = public_key_new(public_key);
  // A key that does not load and a signature that does not match both give 0, so the caller cannot
  // tell them apart.
  const int ok = key != nullptr && ecdsa_verify_digest(digest, sizeof(digest), signature, 96, key);
  ec_key_release(key);
  return ok;
}

int P384CheckPublicKey(const uint8_t public_key[96]) {
  ec_key* key = public_key_new(public_key);
  ec_key_release(key);
  return key != nullptr;
}

int P384DerivePublicKey(uint8_t public_key[96], const uint8_t private_key[48]) {
  const ec_group* group = ec_group_p384();
  ec_key* key = private_key_new(private_key);
  ec_point* point = ec_point_new(group);
  // A bignum made from zero bytes holds 0; x and y are made this way only to receive the
  // coordinates.
  bignum* x = BN_bin2bn(nullptr, 0, nullptr);
  bignum* y = BN_bin2bn(nullptr, 0, nullptr);
  // The scalar stands in the generator's place and the other point is null, so this computes d *
  // G. Each coordinate is padded to 48 bytes: one that fits in 47 gets a leading zero, and y still
  // starts at offset 48.
  const int ok = key != nullptr && point != nullptr && x != nullptr && y != nullptr &&
                 ec_point_mul_bn(group, point, &key->private_key->bignum, nullptr, nullptr,
                                 nullptr) &&
                 ec_point_get_affine_xy(group, point, x, y, nullptr) &&
                 bn_to_bytes_padded(public_key, 48, x) && bn_to_bytes_padded(public_key + 48, 48, y);
  bn_free(x);
  bn_free(y);
  ec_point_free(point);
  ec_key_release(key);
  return ok;
}
