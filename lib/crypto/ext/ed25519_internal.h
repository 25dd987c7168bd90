// Field, group and scalar arithmetic behind Ed25519, exposed for the tests.
#pragma once

#include <cstdint>

// Element of GF(2^255 - 19) in radix 2^51, least significant limb first, not
// necessarily reduced. Tight: every limb <= 0x8cccccccccccc. Loose: every
// limb <= 0x1a666666666664.
struct fe {
  uint64_t v[5];
};

// Extended (X : Y : Z : T), x = X/Z, y = Y/Z, xy = T/Z.
struct ge_extended {
  fe X, Y, Z, T;
};
// Projective (X : Y : Z).
struct ge_projective {
  fe X, Y, Z;
};
// Completed ((X : Z), (Y : T)).
struct ge_completed {
  fe X, Y, Z, T;
};
// Precomputed affine (y + x, y - x, 2dxy).
struct ge_precomp {
  fe ypx, ymx, xy2d;
};

void fe_frombytes_strict(fe* out, const uint8_t in[32]);
void fe_tobytes(uint8_t out[32], const fe* in);
void fe_add(fe* out, const fe* a, const fe* b);
void fe_sub(fe* out, const fe* a, const fe* b);
void fe_neg(fe* out, const fe* a);
void fe_carry(fe* out, const fe* a);
void fe_mul_impl(fe* out, const fe* a, const fe* b);
void fe_sq_tl(fe* out, const fe* a);
void fe_sq_tt(fe* out, const fe* a);
void fe_inverse(fe* out, const fe* a);

void ed25519_point_madd(ge_completed* out, const ge_extended* p, const ge_precomp* q);
void ed25519_point_dbl(ge_completed* out, const ge_projective* p);
void ed25519_completed_to_extended(ge_extended* out, const ge_completed* p);
void ed25519_completed_to_projective(ge_projective* out, const ge_completed* p);
void ed25519_table_select(ge_precomp* out, int row, int8_t b);
void ed25519_scalarmult_base(ge_extended* out, const uint8_t a[32]);
void ed25519_point_encode(uint8_t out[32], const ge_extended* p);

// s[0..31] = s mod L for a 64-byte little-endian s.
void ed25519_scalar_reduce(uint8_t s[64]);
// s = (a * b + c) mod L, all 32-byte little-endian.
void ed25519_scalar_muladd(uint8_t s[32], const uint8_t a[32], const uint8_t b[32],
                           const uint8_t c[32]);
