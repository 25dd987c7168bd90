#pragma once

// Field, order and point kernels of the P-256 method. Field elements are
// 4 words, least significant first, in Montgomery form x 2^256 mod p and
// fully reduced; every kernel is constant time except the inversion (and the
// doubling shortcut of p256_point_add for equal inputs).

#include <cstdint>

#define P256_LIMBS 4

typedef uint64_t p256_felem[P256_LIMBS];

// Jacobian (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
struct p256_point {
  p256_felem X, Y, Z;
};

// Affine (X, Y); all zero stands for the point at infinity.
struct p256_point_affine {
  p256_felem X, Y;
};

extern const p256_felem kP256One;  // R mod p, the Montgomery form of 1

void p256_mont_mul(p256_felem res, const p256_felem a, const p256_felem b);
void p256_mont_sqr(p256_felem res, const p256_felem a);
void p256_mod_neg(p256_felem res, const p256_felem a);
void p256_mod_half(p256_felem res, const p256_felem a);
void p256_mod_double(p256_felem res, const p256_felem a);
void p256_mod_triple(p256_felem res, const p256_felem a);
void p256_mod_sub(p256_felem res, const p256_felem a, const p256_felem b);

void p256_point_double(p256_point *r, const p256_point *a);
void p256_point_add(p256_point *r, const p256_point *a, const p256_point *b);
// a and b must not be the same finite point.
void p256_point_add_affine(p256_point *r, const p256_point *a, const p256_point_affine *b);

// Montgomery arithmetic modulo the group order n.
void p256_order_mul_mont(uint64_t res[4], const uint64_t a[4], const uint64_t b[4]);
void p256_order_sqr_mont(uint64_t res[4], const uint64_t a[4], uint64_t rep);

// Entry index - 1 of the table, all zero for index 0 or out of range; reads
// every entry.
void p256_select_w5(p256_point *out, const p256_point table[16], uint32_t index);
void p256_select_w7(p256_point_affine *out, const p256_point_affine table[64], uint32_t index);

// out = a^-1 mod m (m odd, a < m) and 1 when gcd(a, m) = 1; 0 and out
// untouched otherwise. Variable time: public values only.
int p256_mod_inverse_vartime(uint64_t out[4], const uint64_t a[4], const uint64_t m[4]);
