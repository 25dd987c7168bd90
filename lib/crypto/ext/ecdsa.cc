// ECDSA signing and verification on the built-in curves.
//
// Signing is constant time in the private scalar and the nonce: only the
// accept/reject outcome of each nonce draw and the finished r and s are
// treated as public. Verification handles public data only and may take
// variable time.
#include "crypto/ecdsa.h"

#include <cstring>

#include "crypto/drbg.h"
#include "crypto/ec_key.h"
#include "crypto/ec_key_ext.h"
#include "crypto/err.h"
#include "crypto/sha512.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

size_t order_width(const ec_group* group) {
  return static_cast<size_t>(EC_GROUP_get0_order(group)->width);
}

BN_ULONG scalar_is_zero_mask(const ec_scalar* a, size_t w) {
  BN_ULONG acc = 0;
  for (size_t i = 0; i < w; i++) acc |= a->words[i];
  return constant_time_is_zero_w(acc);
}

// k uniformly in [1, n - 1] by candidate testing: fill the significant words
// of n from the DRBG, mask the top word to the bit length of n and accept a
// candidate that is non-zero and below n.
int ecdsa_random_nonce(const ec_group* group, ec_scalar* k, const uint8_t additional[32]) {
  const bignum* n = EC_GROUP_get0_order(group);
  const size_t w = order_width(group);
  size_t m = w;
  while (m > 0 && n->words[m - 1] == 0) m--;
  if (m == 0 || (m == 1 && n->words[0] <= 1)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_EMPTY_RANGE);
    return 0;
  }
  const BN_ULONG top = n->words[m - 1];
  const BN_ULONG mask = ~BN_ULONG{0} >> __builtin_clzll(top);
  std::memset(k, 0, sizeof(*k));
  for (int draw = 0; draw < 99; draw++) {
    drbg_random_bytes(reinterpret_cast<uint8_t*>(k->words), 8 * m, additional);
    k->words[m - 1] &= mask;
    const BN_ULONG in_range = ~scalar_is_zero_mask(k, w) &
                              constant_time_eq_int(bn_cmp_words_ct(k->words, w, n->words, w), -1);
    if (constant_time_declassify_w(in_range)) return 1;
  }
  FLX_PUT_ERROR(FLX_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
  return 0;
}

}  // namespace

int ec_mul_public_checked(const ec_group* group, ec_jacobian* r, const ec_scalar* g_scalar,
                          const ec_jacobian* p, const ec_scalar* p_scalar) {
  if (g_scalar == nullptr || p == nullptr || p_scalar == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_MISSING_INPUT);
    return 0;
  }
  if (group->method->mul_public != nullptr) {
    group->method->mul_public(group, r, g_scalar, p, p_scalar);
    return 1;
  }
  return group->method->mul_public_batch(group, r, g_scalar, p, p_scalar, 1);
}

int ecdsa_sign_digest(const uint8_t* digest, size_t digest_len, uint8_t* sig,
                      size_t* sig_len_out, size_t max_sig_len, const ec_key* key) {
  if (key == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, FLX_R_MISSING_INPUT);
    return 0;
  }
  if (key->method != nullptr && key->method->sign != nullptr) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, ECDSA_R_NOT_IMPLEMENTED);
    return 0;
  }
  const ec_group* group = key->group;
  if (group == nullptr || key->private_key == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, FLX_R_MISSING_INPUT);
    return 0;
  }
  const ec_scalar* d = &key->private_key->scalar;
  const bn_mont_ctx* mont = &group->order;
  const bignum* n = EC_GROUP_get0_order(group);
  const size_t w = order_width(group);
  const size_t order_len = ec_order_len(group);

  // Additional input of every DRBG call: SHA-512 of the private scalar's
  // words as they lie in memory, then the digest. Guards against a weak or
  // repeated DRBG output.
  uint8_t hardening[64];
  sha512_state st;
  sha512_init(&st);
  sha512_update(&st, d->words, 8 * w);
  sha512_update(&st, digest, digest_len);
  sha512_final_impl(hardening, sizeof(hardening), &st);

  ec_scalar e, k, k_mont, k_inv, r, s, tmp;
  ec_jacobian R;
  ecdsa_digest_to_scalar(group, &e, digest, digest_len);
  int ok = 0;
  int attempt = 0;
  for (; attempt < 33; attempt++) {
    if (!ecdsa_random_nonce(group, &k, hardening)) goto out;
    if (ec_group_order_bits(group) < 160) {
      FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_GROUP_ORDER);
      goto out;
    }
    if (max_sig_len < 2 * order_len) {
      FLX_PUT_ERROR(FLX_LIB_EC, EC_R_BUFFER_TOO_SMALL);
      goto out;
    }
    if (!ec_mul_base_checked(group, &R, &k)) goto out;
    if (!ec_x_coordinate_mod_order(group, &r, &R)) goto out;
    // r is public once computed.
    if (constant_time_declassify_w(scalar_is_zero_mask(&r, w))) continue;

    // s = k^-1 (e + r d) mod n in Montgomery arithmetic.
    std::memset(&s, 0, sizeof(s));
    std::memset(&tmp, 0, sizeof(tmp));
    bn_mont_mul_small(tmp.words, r.words, mont->RR.words, w, mont);  // r R
    bn_mont_mul_small(s.words, tmp.words, d->words, w, mont);        // r d
    {
      const BN_ULONG carry = bn_add_words_asm(tmp.words, s.words, e.words, w);
      bn_reduce_once(s.words, tmp.words, carry, n->words, w);  // r d + e
    }
    std::memset(&k_mont, 0, sizeof(k_mont));
    bn_mont_mul_small(k_mont.words, k.words, mont->RR.words, w, mont);  // k R
    group->method->scalar_inv_montgomery(group, &k_inv, &k_mont);        // k^-1 R
    bn_mont_mul_small(tmp.words, s.words, k_inv.words, w, mont);
    std::memcpy(s.words, tmp.words, sizeof(BN_ULONG) * w);
    if (constant_time_declassify_w(scalar_is_zero_mask(&s, w))) continue;

    size_t len_r = 0, len_s = 0;
    ec_scalar_encode(group, sig, &len_r, &r);
    ec_scalar_encode(group, sig + order_len, &len_s, &s);
    FLX_ASSERT(len_r == order_len && len_s == order_len);
    *sig_len_out = 2 * order_len;
    ok = 1;
    break;
  }
  if (attempt == 33) FLX_PUT_ERROR(FLX_LIB_ECDSA, ECDSA_R_TOO_MANY_ITERATIONS);

out:
  constant_time_wipe(hardening, sizeof(hardening));
  constant_time_wipe(&st, sizeof(st));
  constant_time_wipe(&k, sizeof(k));
  constant_time_wipe(&k_mont, sizeof(k_mont));
  constant_time_wipe(&k_inv, sizeof(k_inv));
  constant_time_wipe(&tmp, sizeof(tmp));
  constant_time_wipe(&s, sizeof(s));
  constant_time_wipe(&e, sizeof(e));
  constant_time_wipe(&R, sizeof(R));
  return ok;
}

int ecdsa_verify_digest(const uint8_t* digest, size_t digest_len, const uint8_t* sig,
                        size_t sig_len, const ec_key* key) {
  const ec_group* group = key != nullptr ? key->group : nullptr;
  const ec_point* pub = key != nullptr ? key->public_key : nullptr;
  if (sig == nullptr || group == nullptr || pub == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, ECDSA_R_MISSING_PARAMETERS);
    return 0;
  }
  const size_t order_len = ec_order_len(group);
  const size_t w = order_width(group);
  ec_scalar r, s;
  if (sig_len != 2 * order_len || !ec_scalar_decode(group, &r, sig, order_len) ||
      !ec_scalar_decode(group, &s, sig + order_len, order_len) ||
      scalar_is_zero_mask(&r, w) || scalar_is_zero_mask(&s, w)) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, ECDSA_R_BAD_SIGNATURE);
    return 0;
  }
  ec_scalar s_inv;
  if (!group->method->scalar_to_montgomery_inv_vartime(group, &s_inv, &s)) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, FLX_R_INTERNAL);
    return 0;
  }
  ec_scalar e, u1, u2;
  ecdsa_digest_to_scalar(group, &e, digest, digest_len);
  std::memset(&u1, 0, sizeof(u1));
  std::memset(&u2, 0, sizeof(u2));
  bn_mont_mul_small(u1.words, e.words, s_inv.words, w, &group->order);
  bn_mont_mul_small(u2.words, r.words, s_inv.words, w, &group->order);
  ec_jacobian R;
  if (!ec_mul_public_checked(group, &R, &u1, &pub->coords, &u2)) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, ECDSA_R_EC_LIB);
    return 0;
  }
  // u1 G + u2 Q at infinity has no x coordinate: never a valid signature.
  if (ec_felem_non_zero_mask(group, &R.Z) == 0 ||
      !group->method->cmp_x_coordinate(group, &R, &r)) {
    FLX_PUT_ERROR(FLX_LIB_ECDSA, ECDSA_R_BAD_SIGNATURE);
    return 0;
  }
  return 1;
}
