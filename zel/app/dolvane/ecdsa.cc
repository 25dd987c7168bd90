// ECDSA on the public-key accelerator: P-256 with SHA-256 and P-384 with
// SHA-384. The signing nonce is k = k1 k2 mod n and never exists outside the
// accelerator; R = [k2]([k1]G) and the inversion runs on k b for a fresh
// random b.

#include <string.h>

#include "dlog.h"
#include "pka.h"
#include "sss.h"

// Signs and verifies P-256 and P-384 digests by loading numbered operand slots and running
// Montgomery arithmetic over them. The sign entries go through ecdsa_sign, which prepares the key,
// then crypto_ecdsa_sign_helper, which checks lengths and draws nonce shares, then the core, which
// is retried when r is zero. The verify entries go straight to ecdsa_verify. Slots are reused
// within one operation, so the order of writes and multiplications is part of the algorithm. The
// moduli p and n share the slots, so each value must be converted with the context it belongs to.
#define LOG_TAG "crypto-ecdsa"

namespace {

constexpr uint32_t kModeParam = 13;

#define ECDSA_ASSERT(cond, func) DASSERT_TEXT(cond, #cond, "crypto-ecdsa", func)

// Signing with the nonce split into k1 and k2. Leaks only lengths; sets
// *r_zero when r came out zero (the caller draws new nonces).
int ecdsa_sign_fixed_k_split(uint8_t *signature, const uint8_t *private_key,
                             const uint8_t *digest, const uint8_t *k1, const uint8_t *k2,
                             const sss_ec_curve *c, bool *r_zero) {
  // No lengths reach the core: it reads L bytes from each input and writes 2L to signature.
  // crypto_ecdsa_sign_helper has checked those sizes before the call.
  ECDSA_ASSERT(signature && is_ptr_u32_aligned(signature), "ecdsa_sign_fixed_k_split");
  ECDSA_ASSERT(private_key && is_ptr_u32_aligned(private_key), "ecdsa_sign_fixed_k_split");
  ECDSA_ASSERT(digest && is_ptr_u32_aligned(digest), "ecdsa_sign_fixed_k_split");
  ECDSA_ASSERT(k1 && is_ptr_u32_aligned(k1), "ecdsa_sign_fixed_k_split");
  ECDSA_ASSERT(k2 && is_ptr_u32_aligned(k2), "ecdsa_sign_fixed_k_split");
  const size_t L = c->elem_len;
  alignas(4) uint8_t b[48];
  alignas(4) uint8_t xr[48];
  *r_zero = false;

  sss_pka_mod_ctx pctx, nctx;
  sss_pka_set_size(L);
  sss_pka_set_modulus(&pctx, 0, c->p, L, 1, c->rr_p, L, kModeParam);
  // rng returns the count of bytes produced, so anything but L is a failure; b is wiped in case it
  // was partly filled.
  if (rng(b, L) != (int)L) {
    secure_wipe(b, sizeof(b));
    return ERR_BAD_STATE;
  }
  // Slot 3 holds b until the last multiplication, so nothing in between may reuse it.
  sss_pka_write_operand(3, b, L);
  sss_pka_set_modulus(&nctx, 4, c->n, L, 5, c->rr_n, L, kModeParam);

  // [k1]G, then R = [k2]([k1]G); x_R modulo p.
  sss_pka_write_operand(6, k1, L);
  // gx_r and gy_r are already in Montgomery form modulo p, hence no sss_pka_to_mont, unlike the
  // public key in ecdsa_verify.
  sss_pka_write_operand(7, c->gx_r, L);
  sss_pka_write_operand(8, c->gy_r, L);
  sss_pka_scalar_mul(9, 6, &pctx);
  sss_pka_normalise(9, &pctx);
  sss_pka_normalise(10, &pctx);
  // k2 replaces the generator's y in slot 8, directly ahead of the point in 9 and 10. This repeats
  // the layout of the first multiplication: scalar in 6, point in 7 and 8.
  sss_pka_write_operand(8, k2, L);
  sss_pka_scalar_mul(11, 8, &pctx);
  sss_pka_normalise(11, &pctx);
  sss_pka_from_mont(11, &pctx);
  sss_pka_normalise(11, &pctx);

  // x_R R mod n; r = 0 needs new nonces.
  sss_pka_to_mont(11, &nctx);
  sss_pka_normalise(11, &nctx);
  // R is invertible modulo n, so the Montgomery form is zero exactly when r is. The byte test
  // needs the normalised value, as a residue left as n would not look like zero. The signature
  // buffer is still untouched here.
  sss_pka_read_operand(11, xr, L);
  if (!sss_buf_is_nonzero(xr, L)) {
    secure_wipe(b, sizeof(b));
    *r_zero = true;
    return 0;
  }

  // k = k1 k2, then k b, then (k b)^-1.
  sss_pka_to_mont(6, &nctx);
  sss_pka_normalise(6, &nctx);
  sss_pka_to_mont(8, &nctx);
  sss_pka_normalise(8, &nctx);
  // Example modulo 13: k1 = 3 and k2 = 5 give k = 2. With b = 4, k b = 8 and its inverse is 5.
  // Multiplying by b later gives 4 * 5 = 20 = 7, which is the inverse of k.
  sss_pka_mont_mul(6, 6, 8, &nctx);
  sss_pka_normalise(6, &nctx);
  sss_pka_to_mont(3, &nctx);
  sss_pka_normalise(3, &nctx);
  sss_pka_mont_mul(6, 6, 3, &nctx);
  sss_pka_normalise(6, &nctx);
  // n is prime, so raising to n - 2 inverts (Fermat). The result lands in slot 8 over k2, which
  // has already been used.
  sss_pka_write_operand(7, c->n_minus_2, L);
  sss_pka_exp_secret(8, 6, 7, &nctx);
  sss_pka_normalise(8, &nctx);

  // r d (k b)^-1.
  sss_pka_write_operand(6, private_key, L);
  sss_pka_mont_mul(10, 11, 8, &nctx);
  sss_pka_normalise(10, &nctx);
  // The private key stays in plain form, so this product takes a second factor R. The next
  // Montgomery multiplication removes one R and leaves r d (k b)^-1 in ordinary Montgomery form.
  sss_pka_to_mont(10, &nctx);
  sss_pka_normalise(10, &nctx);
  sss_pka_mont_mul(6, 10, 6, &nctx);
  sss_pka_normalise(6, &nctx);

  // s = b (e + r d) (k b)^-1.
  sss_pka_write_operand(7, digest, L);
  sss_pka_to_mont(7, &nctx);
  sss_pka_normalise(7, &nctx);
  sss_pka_mont_mul(7, 7, 8, &nctx);
  sss_pka_normalise(7, &nctx);
  // Both terms carry the factor (k b)^-1, so e + r d never appears without it. Continuing the
  // example with r = 3, d = 6, e = 4: 12 + 7 = 6 modulo 13, and times b = 4 that is s = 11, the
  // same as 7 * (4 + 18).
  sss_pka_add(6, 6, 7, &nctx);
  sss_pka_normalise(6, &nctx);
  sss_pka_mont_mul(7, 3, 6, &nctx);
  sss_pka_normalise(7, &nctx);

  // Slot 11 has kept r in Montgomery form since the zero test; r goes to the first L bytes and s
  // to the next L.
  sss_pka_from_mont(11, &nctx);
  sss_pka_normalise(11, &nctx);
  sss_pka_read_operand(11, signature, L);
  sss_pka_from_mont(7, &nctx);
  sss_pka_normalise(7, &nctx);
  sss_pka_read_operand(7, signature + L, L);
  secure_wipe(b, sizeof(b));
  secure_wipe(xr, sizeof(xr));
  return 0;
}

int ecdsa_verify(const uint8_t *public_key, size_t public_key_len, const uint8_t *signature,
                 size_t signature_len, const uint8_t *digest, size_t digest_len, size_t L) {
  const sss_ec_curve *c = sss_ec_curve_get(L);
  if (!c) return ERR_INVALID_ARGS;
  ECDSA_ASSERT(public_key && is_buf_u32_aligned(public_key, public_key_len), "ecdsa_verify");
  if (public_key_len != 2 * L) return ERR_INVALID_ARGS;
  ECDSA_ASSERT(signature && is_buf_u32_aligned(signature, signature_len), "ecdsa_verify");
  if (signature_len != 2 * L) return ERR_INVALID_ARGS;
  ECDSA_ASSERT(digest && is_buf_u32_aligned(digest, digest_len), "ecdsa_verify");
  if (digest_len != c->digest_len) return ERR_INVALID_ARGS;

  const uint8_t *r = signature, *s = signature + L;
  // r and s must lie in 1 to n - 1; a zero s would have no inverse. An all-zero key, G and its
  // negative are refused before the accelerator is used.
  if (!sss_buf_is_nonzero(public_key, 2 * L) || sss_ct_compare(public_key, c->g, 2 * L) == 0 ||
      sss_ct_compare(public_key, c->neg_g, 2 * L) == 0 || !sss_buf_is_nonzero(r, L) ||
      !sss_buf_is_nonzero(s, L) || sss_ct_compare(r, c->n, L) >= 0 ||
      sss_ct_compare(s, c->n, L) >= 0)
    return ERR_NOT_VALID;

  sss_pka_mod_ctx pctx, nctx;
  sss_pka_set_size(L);
  sss_pka_set_modulus(&pctx, 0, c->p, L, 1, c->rr_p, L, kModeParam);
  sss_pka_set_modulus(&nctx, 2, c->n, L, 3, c->rr_n, L, kModeParam);

  // w = s^-1 in Montgomery form.
  sss_pka_write_operand(4, s, L);
  sss_pka_to_mont(4, &nctx);
  sss_pka_normalise(4, &nctx);
  sss_pka_write_operand(5, c->n_minus_2, L);
  // w goes to slot 8 and must be used for both u1 and u2 before the public key is written over it.
  sss_pka_exp(8, 4, 5, &nctx);

  // u1 = e w, u2 = r w.
  sss_pka_write_operand(4, digest, L);
  sss_pka_to_mont(4, &nctx);
  sss_pka_mont_mul(4, 4, 8, &nctx);
  // u1 and u2 leave Montgomery form because the point multiplication takes plain integers as
  // scalars, as with k1 and k2 in signing.
  sss_pka_from_mont(4, &nctx);
  sss_pka_normalise(4, &nctx);
  sss_pka_write_operand(5, c->gx_r, L);
  sss_pka_write_operand(6, c->gy_r, L);
  sss_pka_write_operand(7, r, L);
  sss_pka_to_mont(7, &nctx);
  sss_pka_mont_mul(7, 7, 8, &nctx);
  sss_pka_from_mont(7, &nctx);
  sss_pka_normalise(7, &nctx);

  // x of [u1]G + [u2]Q, modulo n.
  sss_pka_write_operand(8, public_key, L);
  sss_pka_to_mont(8, &pctx);
  sss_pka_normalise(8, &pctx);
  sss_pka_write_operand(9, public_key + L, L);
  sss_pka_to_mont(9, &pctx);
  // Only the context is passed, so the operands are found by position: u1 in 4, G in 5 and 6, u2
  // in 7, Q in 8 and 9, with x returned in 10.
  sss_pka_double_scalar_mul(&pctx);
  sss_pka_normalise(10, &pctx);
  sss_pka_from_mont(10, &pctx);
  sss_pka_normalise(10, &pctx);
  // x is reduced modulo p and can still be n or more; the round trip through the n context reduces
  // it. An x of n + 5 becomes 5, which is what r would hold.
  sss_pka_to_mont(10, &nctx);
  sss_pka_normalise(10, &nctx);
  sss_pka_from_mont(10, &nctx);
  sss_pka_normalise(10, &nctx);

  alignas(4) uint8_t x[48];
  sss_pka_read_operand(10, x, L);
  return sss_ct_compare(x, r, L) == 0 ? 0 : ERR_NOT_VALID;
}

// Both signing entries: the key (given or hardware-bound) in a work buffer,
// the core, the wipe and the reset.
int ecdsa_sign(uint8_t *sig, size_t sig_len, const uint8_t *key, size_t key_len,
               uint32_t key_type, const uint8_t *digest, size_t digest_len, size_t L) {
  alignas(4) uint8_t work[48];
  int rc;
  if (key_type == SSS_EC_KEY_GIVEN && key_len == L) {
    DASSERT_TEXT(key, "private_key_material", "crypto-ecdsa", "ecdsa_sign");
    // The copy gives the helper an aligned key even if the caller's buffer is not aligned.
    memcpy(work, key, L);
    rc = 0;
  } else if (key_type == SSS_EC_KEY_HW && !key && key_len == 0) {
    rc = L == 32 ? sss_ec_p256_derive_hw_key(work, 32) : derive_p384_hw_key(work, 48);
  } else {
    // Nothing has been written to work yet, so this exit needs no wipe.
    return ERR_INVALID_ARGS;
  }
  // A failed key derivation skips signing but still passes through the wipe and the reset.
  if (rc == 0) rc = crypto_ecdsa_sign_helper(sig, sig_len, work, L, digest, digest_len, L);
  secure_wipe(work, sizeof(work));
  return sss_pka_reset_after(rc);
}

}  // namespace

int crypto_ecdsa_sign_helper(uint8_t *sig, size_t sig_len, const uint8_t *priv, size_t priv_len,
                             const uint8_t *digest, size_t digest_len, size_t elem_len) {
  const sss_ec_curve *c = sss_ec_curve_get(elem_len);
  if (!c) return ERR_INVALID_ARGS;
  const char *fn = "crypto_ecdsa_sign_helper";
  DASSERT_TEXT(sig && is_buf_u32_aligned(sig, sig_len),
               "signature && is_buf_u32_aligned(signature, signature_len)", "crypto-ecdsa", fn);
  // A larger buffer is accepted and only its first 2 * elem_len bytes are written. ecdsa_verify
  // wants exactly that length, so a P-256 caller with a 96-byte buffer must pass 64 when
  // verifying.
  if (sig_len < 2 * elem_len) return ERR_INVALID_ARGS;
  DASSERT_TEXT(priv && is_buf_u32_aligned(priv, priv_len),
               "private_key && is_buf_u32_aligned(private_key, private_key_len)", "crypto-ecdsa",
               fn);
  if (priv_len != elem_len) return ERR_INVALID_ARGS;
  DASSERT_TEXT(digest && is_buf_u32_aligned(digest, digest_len),
               "digest && is_buf_u32_aligned(digest, digest_len)", "crypto-ecdsa", fn);
  if (digest_len != c->digest_len) return ERR_INVALID_ARGS;

  alignas(4) uint8_t k1[48], k2[48];
  int rc;
  // Both shares are redrawn on each pass. The loop ends on an error or a nonzero r, and both exits
  // reach the wipes below.
  for (;;) {
    rc = sss_ec_random_scalar(k1, c);
    if (rc == 0) rc = sss_ec_random_scalar(k2, c);
    if (rc) break;
    bool r_zero = false;
    rc = ecdsa_sign_fixed_k_split(sig, priv, digest, k1, k2, c, &r_zero);
    if (rc || !r_zero) break;
  }
  secure_wipe(k1, sizeof(k1));
  secure_wipe(k2, sizeof(k2));
  return rc;
}

// Takes a 32-byte key with SSS_EC_KEY_GIVEN, or a null key of length 0 with SSS_EC_KEY_HW; other
// combinations return ERR_INVALID_ARGS.
int crypto_ecdsa_p256_sign_sha256(uint8_t *sig, size_t sig_len, const uint8_t *key,
                                  size_t key_len, uint32_t key_type, const uint8_t *digest,
                                  size_t digest_len) {
  return ecdsa_sign(sig, sig_len, key, key_len, key_type, digest, digest_len, 32);
}

int crypto_ecdsa_p384_sign_sha384(uint8_t *sig, size_t sig_len, const uint8_t *key,
                                  size_t key_len, uint32_t key_type, const uint8_t *digest,
                                  size_t digest_len) {
  return ecdsa_sign(sig, sig_len, key, key_len, key_type, digest, digest_len, 48);
}

// pub is x then y, 64 bytes in all. Wrong lengths give ERR_INVALID_ARGS; values out of range or a
// mismatch give ERR_NOT_VALID.
int crypto_ecdsa_p256_verify_sha256(const uint8_t *pub, size_t pub_len, const uint8_t *sig,
                                    size_t sig_len, const uint8_t *digest, size_t digest_len) {
  return ecdsa_verify(pub, pub_len, sig, sig_len, digest, digest_len, 32);
}

int crypto_ecdsa_p384_verify_sha384(const uint8_t *pub, size_t pub_len, const uint8_t *sig,
                                    size_t sig_len, const uint8_t *digest, size_t digest_len) {
  return ecdsa_verify(pub, pub_len, sig, sig_len, digest, digest_len, 48);
}
