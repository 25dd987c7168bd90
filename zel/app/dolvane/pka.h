#pragma once

// Public-key accelerator drivers: the command protocol and reset, RSA-4096
// public operations (RSASSA-PSS verification, RSAES-OAEP encryption), the
// P-256/P-384 curve records and command routines, EC keys, P-256 ECDH and
// ECDSA. Numbers cross these interfaces as big-endian byte strings.

#include <stddef.h>
#include <stdint.h>

// Big-endian words of the byte strings.
static inline uint32_t sss_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline void sss_put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// --- Command protocol and RSA (pka.cc) --------------------------------------
constexpr size_t SSS_RSA_MOD_LEN = 512;

// The modulus slot of the last curve command, -1 after a new modulus.
extern int sss_pka_mod_cache;

int sss_pka_reset(void);
// Resets the accelerator after an operation; a reset error replaces `rc`.
int sss_pka_reset_after(int rc);
void sss_pka_load_operand_4096(uint32_t slot, const uint8_t value[SSS_RSA_MOD_LEN]);
int sss_rsa_public_op(const uint8_t *base, uint32_t e, const uint8_t *modulus, size_t mod_len,
                      uint8_t *out, bool reset_after);
int sss_rsa_pss_verify(uint32_t e, const uint8_t *modulus, size_t mod_len, const uint8_t *sig,
                       size_t sig_len, uint32_t hash_bits, const uint8_t *digest,
                       size_t digest_len);
int sss_rsa_pss_verify_sha256(uint32_t e, const uint8_t *modulus, size_t mod_len,
                              const uint8_t *sig, size_t sig_len, const uint8_t *digest);
int sss_rsa_pss_verify_sha384(uint32_t e, const uint8_t *modulus, size_t mod_len,
                              const uint8_t *sig, size_t sig_len, const uint8_t *digest);
int sss_rsa_oaep_encrypt_sha256(const uint8_t *modulus, size_t mod_len, const uint8_t *msg,
                                size_t msg_len, uint8_t *out, size_t out_len);
int sss_mgf1(uint32_t hash_bits, const uint8_t *seed, size_t seed_len, size_t mask_len,
             uint8_t *out);

// --- Curves (ec.cc) -----------------------------------------------------------
// Constant data of one curve, 640 bytes; numbers left-aligned in their fields
// and zero past the element length L (or 2 L for points).
struct sss_ec_curve {
  uint32_t digest_len;
  uint32_t pub_len;
  uint32_t elem_len;
  uint32_t sig_len;
  uint8_t p[48];
  uint8_t n[48];
  uint8_t n_minus_2[48];
  uint8_t rr_p[48];
  uint8_t rr_n[48];
  uint8_t g[96];
  uint8_t neg_g[96];
  uint8_t gx_r[48];
  uint8_t gy_r[48];
  uint8_t a[48];
  uint8_t b[48];
};
static_assert(sizeof(sss_ec_curve) == 640, "curve records are 640 bytes");

// {modulus slot, R^2 slot, mode parameter}.
struct sss_pka_mod_ctx {
  uint32_t mod_slot;
  uint32_t rr_slot;
  uint32_t param;
};

const sss_ec_curve *sss_ec_curve_get(size_t elem_len);
void sss_pka_set_size(size_t elem_len);
void sss_pka_write_operand(uint32_t slot, const uint8_t *bytes, size_t len);
void sss_pka_read_operand(uint32_t slot, uint8_t *out, size_t len);
void sss_pka_set_modulus(sss_pka_mod_ctx *ctx, uint32_t mod_slot, const uint8_t *modulus,
                         size_t mod_len, uint32_t rr_slot, const uint8_t *rr, size_t rr_len,
                         uint32_t param);
void sss_pka_mont_mul(uint32_t d, uint32_t a, uint32_t b, const sss_pka_mod_ctx *ctx);
void sss_pka_to_mont(uint32_t d, const sss_pka_mod_ctx *ctx);
void sss_pka_from_mont(uint32_t d, const sss_pka_mod_ctx *ctx);
void sss_pka_add(uint32_t d, uint32_t a, uint32_t b, const sss_pka_mod_ctx *ctx);
void sss_pka_normalise(uint32_t d, const sss_pka_mod_ctx *ctx);
void sss_pka_exp(uint32_t d, uint32_t a, uint32_t e, const sss_pka_mod_ctx *ctx);
void sss_pka_exp_secret(uint32_t d, uint32_t a, uint32_t e, const sss_pka_mod_ctx *ctx);
void sss_pka_scalar_mul(uint32_t d, uint32_t k, const sss_pka_mod_ctx *ctx);
void sss_pka_double_scalar_mul(const sss_pka_mod_ctx *ctx);

// Constant-time scalar helpers: they read every byte and leak only lengths.
int16_t sss_ct_compare(const uint8_t *a, const uint8_t *b, size_t len);
void sss_be_increment(uint8_t *buf, size_t len);
int sss_buf_is_nonzero(const uint8_t *buf, size_t len);
bool sss_ec_scalar_in_range(const uint8_t *d, size_t elem_len);
// A random scalar in [1, n - 1]; 0 or ERR_BAD_STATE.
int sss_ec_random_scalar(uint8_t *out, const sss_ec_curve *c);

// --- EC keys and ECDH (ec.cc) -------------------------------------------------
constexpr uint32_t SSS_EC_KEY_GIVEN = 1;
constexpr uint32_t SSS_EC_KEY_HW = 2;

int crypto_p256_gen_pair(uint8_t *priv, size_t priv_len, uint8_t *pub, size_t pub_len);
int crypto_ec_p256_compute_pubkey(uint8_t *pub, size_t pub_len, const uint8_t *priv,
                                  size_t priv_len, uint32_t key_type);
int crypto_ec_p384_compute_pubkey(uint8_t *pub, size_t pub_len, const uint8_t *priv,
                                  size_t priv_len, uint32_t key_type);
int crypto_ecdh_p256_compute_secret(uint8_t *shr, size_t shr_len, const uint8_t *prv,
                                    size_t prv_len, uint32_t key_type, const uint8_t *pub,
                                    size_t pub_len);
int sss_ec_p256_derive_hw_key(uint8_t *priv, size_t priv_len);
int derive_p384_hw_key(uint8_t *priv, size_t priv_len);
int crypto_ec_p384_derive_private_key(uint8_t *priv, size_t priv_len, const uint8_t *seed,
                                      size_t seed_len);

// --- ECDSA (ecdsa.cc) ---------------------------------------------------------
int crypto_ecdsa_p256_sign_sha256(uint8_t *sig, size_t sig_len, const uint8_t *key,
                                  size_t key_len, uint32_t key_type, const uint8_t *digest,
                                  size_t digest_len);
int crypto_ecdsa_p384_sign_sha384(uint8_t *sig, size_t sig_len, const uint8_t *key,
                                  size_t key_len, uint32_t key_type, const uint8_t *digest,
                                  size_t digest_len);
int crypto_ecdsa_sign_helper(uint8_t *sig, size_t sig_len, const uint8_t *priv, size_t priv_len,
                             const uint8_t *digest, size_t digest_len, size_t elem_len);
int crypto_ecdsa_p256_verify_sha256(const uint8_t *pub, size_t pub_len, const uint8_t *sig,
                                    size_t sig_len, const uint8_t *digest, size_t digest_len);
int crypto_ecdsa_p384_verify_sha384(const uint8_t *pub, size_t pub_len, const uint8_t *sig,
                                    size_t sig_len, const uint8_t *digest, size_t digest_len);
