// ECDSA (FIPS 186-4, SEC 1) over the built-in prime curves: signing of a
// caller's digest with a DRBG nonce, verification, and the fixed-width
// signature form r || s (2 x bytes(n) bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bn.h"
#include "crypto/ec.h"

struct ec_key;

// Library 26 reasons.
#define ECDSA_R_BAD_SIGNATURE 100
#define ECDSA_R_MISSING_PARAMETERS 101
#define ECDSA_R_NOT_IMPLEMENTED 103
#define ECDSA_R_TOO_MANY_ITERATIONS 106
#define ECDSA_R_EC_LIB 15

// Largest fixed-width signature (P-521).
#define ECDSA_MAX_FIXED_LEN (2 * EC_MAX_BYTES)

// r and s as library-allocated bignums.
struct ecdsa_signature {
  bignum* r;
  bignum* s;
};

// Signs the digest with the key's private scalar; writes r || s and its
// length. 1 on success, 0 with errors queued.
int ecdsa_sign_digest(const uint8_t* digest, size_t digest_len, uint8_t* sig,
                      size_t* sig_len_out, size_t max_sig_len, const ec_key* key);

// Checks a fixed-width signature against the digest and the key's public
// point. 1 when it verifies.
int ecdsa_verify_digest(const uint8_t* digest, size_t digest_len, const uint8_t* sig,
                        size_t sig_len, const ec_key* key);

// e: the leftmost bits(n) bits of the digest, reduced once modulo n.
void ecdsa_digest_to_scalar(const ec_group* group, ec_scalar* out, const uint8_t* digest,
                            size_t digest_len);

// bytes(n), the byte length of the group order.
size_t ec_order_len(const ec_group* group);

// The scalar as bytes(n) big-endian bytes.
void ec_scalar_encode(const ec_group* group, uint8_t* out, size_t* out_len,
                      const ec_scalar* scalar);
// bytes(n) big-endian bytes below n (zero allowed); (15, 133) otherwise.
int ec_scalar_decode(const ec_group* group, ec_scalar* out, const uint8_t* in, size_t len);

// r = g_scalar G + p_scalar p for public inputs (variable time).
int ec_mul_public_checked(const ec_group* group, ec_jacobian* r, const ec_scalar* g_scalar,
                          const ec_jacobian* p, const ec_scalar* p_scalar);

ecdsa_signature* ecdsa_signature_new(void);
void ecdsa_signature_free(ecdsa_signature* sig);
ecdsa_signature* ecdsa_signature_from_fixed_bytes(const ec_key* key, const uint8_t* in,
                                                  size_t len);
// out holds at most ECDSA_MAX_FIXED_LEN bytes.
int ecdsa_signature_to_fixed_bytes(const ec_key* key, uint8_t* out, size_t* out_len,
                                   const ecdsa_signature* sig);
int ecdsa_verify_signature(const uint8_t* digest, size_t digest_len, const ecdsa_signature* sig,
                           const ec_key* key);
