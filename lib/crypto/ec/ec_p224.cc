// NIST P-224 (p = 2^224 - 2^96 + 1, a = -3) with field elements of four
// 56-bit limbs in 64-bit words and 128-bit products. Field elements at the
// method interface are plain (not Montgomery) values below p.
//
// Limb representations (limb i has weight 2^(56 i)):
// - canonical: value below p, every limb below 2^56; the only form that
//   leaves this file;
// - reduced (output of p224_fe_reduce): limbs 0..2 below 2^56, value below
//   2^225, so limb 3 is below 2^57;
// - unreduced: sums, offset differences and small multiples of reduced
//   elements, limbs below 2^60, used only as inputs of the next
//   multiplication, squaring or subtraction.

#include <cstring>

#include "crypto/ec.h"
#include "crypto/err.h"
#include "ec/ec_internal.h"
#include "ec_tables.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

typedef uint64_t p224_fe[4];
typedef unsigned __int128 p224_wide[7];
typedef unsigned __int128 u128;

constexpr uint64_t kMask56 = (((uint64_t)1) << 56) - 1;

struct p224_point {
  p224_fe X, Y, Z;
};

// ---- Conversions ----

void p224_from_words(p224_fe out, const BN_ULONG *w) {
  out[0] = w[0] & kMask56;
  out[1] = ((w[0] >> 56) | (w[1] << 8)) & kMask56;
  out[2] = ((w[1] >> 48) | (w[2] << 16)) & kMask56;
  out[3] = ((w[2] >> 40) | (w[3] << 24)) & kMask56;
}

// |in| canonical.
void p224_to_words(BN_ULONG *w, const p224_fe in) {
  w[0] = in[0] | (in[1] << 56);
  w[1] = (in[1] >> 8) | (in[2] << 48);
  w[2] = (in[2] >> 16) | (in[3] << 40);
  w[3] = in[3] >> 24;
  for (size_t i = 4; i < EC_MAX_WORDS; i++) w[i] = 0;
}

// ---- Limb arithmetic ----

void p224_fe_assign(p224_fe out, const p224_fe in) { std::memcpy(out, in, sizeof(p224_fe)); }

// out = a + b; limbs add without carries.
void p224_fe_add(p224_fe out, const p224_fe a, const p224_fe b) {
  for (int i = 0; i < 4; i++) out[i] = a[i] + b[i];
}

void p224_fe_scalar(p224_fe out, const p224_fe a, uint64_t k) {
  for (int i = 0; i < 4; i++) out[i] = a[i] * k;
}

void p224_wide_scalar(p224_wide out, uint64_t k) {
  for (int i = 0; i < 7; i++) out[i] *= k;
}

// out = a - b + 4p, for b limbs below 2^57 (reduced); out limbs below a's
// bound + 2^58.
void p224_fe_sub(p224_fe out, const p224_fe a, const p224_fe b) {
  static const uint64_t two58p2 = (((uint64_t)1) << 58) + (((uint64_t)1) << 2);
  static const uint64_t two58m2 = (((uint64_t)1) << 58) - (((uint64_t)1) << 2);
  static const uint64_t two58m42m2 =
      (((uint64_t)1) << 58) - (((uint64_t)1) << 42) - (((uint64_t)1) << 2);
  out[0] = a[0] + two58p2 - b[0];
  out[1] = a[1] + two58m42m2 - b[1];
  out[2] = a[2] + two58m2 - b[2];
  out[3] = a[3] + two58m2 - b[3];
}

// out -= in (a multiple of p added first), for |in| limbs below 2^63.
void p224_fe_sub_wide(p224_wide out, const p224_fe in) {
  static const u128 two64p8 = (((u128)1) << 64) + (((u128)1) << 8);
  static const u128 two64m8 = (((u128)1) << 64) - (((u128)1) << 8);
  static const u128 two64m48m8 = (((u128)1) << 64) - (((u128)1) << 48) - (((u128)1) << 8);
  out[0] += two64p8 - in[0];
  out[1] += two64m48m8 - in[1];
  out[2] += two64m8 - in[2];
  out[3] += two64m8 - in[3];
}

// out -= in (a multiple of p added first), for |in| limbs below 2^119.
void p224_wide_sub(p224_wide out, const p224_wide in) {
  static const u128 two120 = ((u128)1) << 120;
  static const u128 two120m64 = (((u128)1) << 120) - (((u128)1) << 64);
  static const u128 two120m104m64 =
      (((u128)1) << 120) - (((u128)1) << 104) - (((u128)1) << 64);
  out[0] += two120 - in[0];
  out[1] += two120m64 - in[1];
  out[2] += two120m64 - in[2];
  out[3] += two120 - in[3];
  out[4] += two120m104m64 - in[4];
  out[5] += two120m64 - in[5];
  out[6] += two120m64 - in[6];
}

// out = a * b, for limbs below 2^60: each accumulated limb stays below
// 4 * 2^120.
__attribute__((always_inline)) inline void p224_fe_mul(p224_wide out, const p224_fe a, const p224_fe b) {
  for (int i = 0; i < 7; i++) out[i] = 0;
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 4; j++) out[i + j] += (u128)a[i] * b[j];
  }
}

__attribute__((always_inline)) inline void p224_fe_sqr(p224_wide out, const p224_fe a) {
  uint64_t a2[4];
  for (int i = 0; i < 4; i++) a2[i] = a[i] * 2;
  out[0] = (u128)a[0] * a[0];
  out[1] = (u128)a[0] * a2[1];
  out[2] = (u128)a[0] * a2[2] + (u128)a[1] * a[1];
  out[3] = (u128)a[0] * a2[3] + (u128)a[1] * a2[2];
  out[4] = (u128)a[1] * a2[3] + (u128)a[2] * a[2];
  out[5] = (u128)a[2] * a2[3];
  out[6] = (u128)a[3] * a[3];
}

// Wide limbs below 2^126 in; a reduced element out. Uses
// 2^224 = 2^96 - 1 (mod p): limb k + 4 folds into limbs k, k + 1, k + 2.
__attribute__((always_inline)) inline void p224_fe_reduce(p224_fe out, const p224_wide in) {
  static const u128 two127p15 = (((u128)1) << 127) + (((u128)1) << 15);
  static const u128 two127m71 = (((u128)1) << 127) - (((u128)1) << 71);
  static const u128 two127m71m55 =
      (((u128)1) << 127) - (((u128)1) << 71) - (((u128)1) << 55);
  u128 t[7];
  for (int i = 0; i < 7; i++) t[i] = in[i];
  // A multiple of p, so that the subtractions below cannot go negative.
  t[0] += two127p15;
  t[1] += two127m71m55;
  t[2] += two127m71;

  t[2] -= t[6];
  t[3] += (t[6] & 0xffff) << 40;
  t[4] += t[6] >> 16;

  t[1] -= t[5];
  t[2] += (t[5] & 0xffff) << 40;
  t[3] += t[5] >> 16;

  t[0] -= t[4];
  t[1] += (t[4] & 0xffff) << 40;
  t[2] += t[4] >> 16;

  // Limbs 0 and 1 are below 2^128, limbs 2 and 3 below 2^127 here.
  t[3] += t[2] >> 56;
  t[2] &= kMask56;
  t[4] = t[3] >> 56;
  t[3] &= kMask56;

  t[0] -= t[4];
  t[1] += (t[4] & 0xffff) << 40;
  t[2] += t[4] >> 16;

  t[1] += t[0] >> 56;
  out[0] = (uint64_t)(t[0] & kMask56);
  t[2] += t[1] >> 56;
  out[1] = (uint64_t)(t[1] & kMask56);
  t[3] += t[2] >> 56;
  out[2] = (uint64_t)(t[2] & kMask56);
  out[3] = (uint64_t)t[3];
}

void p224_fe_mul_reduce(p224_fe out, const p224_fe a, const p224_fe b) {
  p224_wide t;
  p224_fe_mul(t, a, b);
  p224_fe_reduce(out, t);
}

void p224_fe_sqr_reduce(p224_fe out, const p224_fe a) {
  p224_wide t;
  p224_fe_sqr(t, a);
  p224_fe_reduce(out, t);
}

// -in, reduced.
void p224_fe_neg(p224_fe out, const p224_fe in) {
  p224_wide t = {};
  p224_fe_sub_wide(t, in);
  p224_fe_reduce(out, t);
}

// Borrow into limb 0 when it went negative (it is at least -1), then carry
// limb 1 into 2 and 2 into 3.
void p224_fe_normalise(p224_fe a) {
  uint64_t neg = 0u - (a[0] >> 63);
  a[0] += neg & (((uint64_t)1) << 56);
  a[1] -= neg & 1;
  a[2] += a[1] >> 56;
  a[1] &= kMask56;
  a[3] += a[2] >> 56;
  a[2] &= kMask56;
}

// Reduced in, canonical out; constant time.
void p224_fe_canonical(p224_fe out, const p224_fe in) {
  p224_fe a;
  p224_fe_assign(a, in);
  // At least 2^224: subtract p once.
  uint64_t top = 0u - ((a[3] >> 56) & 1);
  a[3] &= kMask56;
  a[1] += top & (((uint64_t)1) << 40);
  a[0] -= top & 1;
  p224_fe_normalise(a);
  // In [p, 2^224): limbs 3 and 2 all ones, the top 16 bits of limb 1 all
  // ones and the low 96 bits not zero.
  uint64_t ge = constant_time_eq_w(a[3], kMask56) & constant_time_eq_w(a[2], kMask56) &
                constant_time_eq_w(a[1] >> 40, 0xffff) &
                ~constant_time_is_zero_w((a[1] & ((((uint64_t)1) << 40) - 1)) | a[0]);
  a[3] &= ~ge;
  a[2] &= ~ge;
  a[1] &= ~ge | ((((uint64_t)1) << 40) - 1);
  a[0] -= ge & 1;
  p224_fe_normalise(a);
  p224_fe_assign(out, a);
}

// All ones when the reduced element is 0 mod p (limbs of 0, p or 2p).
uint64_t p224_fe_is_zero(const p224_fe a) {
  const uint64_t *kP = ec_tables::k_p224_p_limbs, *k2P = ec_tables::k_p224_2p_limbs;
  uint64_t zero = a[0] | a[1] | a[2] | a[3];
  uint64_t is_p = (a[0] ^ kP[0]) | (a[1] ^ kP[1]) | (a[2] ^ kP[2]) | (a[3] ^ kP[3]);
  uint64_t is_2p = (a[0] ^ k2P[0]) | (a[1] ^ k2P[1]) | (a[2] ^ k2P[2]) | (a[3] ^ k2P[3]);
  return constant_time_is_zero_w(zero) | constant_time_is_zero_w(is_p) |
         constant_time_is_zero_w(is_2p);
}

void p224_fe_sqr_n(p224_fe out, const p224_fe in, int n) {
  p224_fe_assign(out, in);
  for (int i = 0; i < n; i++) p224_fe_sqr_reduce(out, out);
}

// x^(p-2), p - 2 = (2^127 - 1) 2^97 + (2^96 - 1).
void p224_fe_inv(p224_fe out, const p224_fe x) {
  p224_fe a3, a6, a12, a24, a48, a96, t;
  p224_fe_sqr_reduce(t, x);
  p224_fe_mul_reduce(t, t, x);  // 2^2 - 1
  p224_fe_sqr_reduce(t, t);
  p224_fe_mul_reduce(a3, t, x);  // 2^3 - 1
  p224_fe_sqr_n(t, a3, 3);
  p224_fe_mul_reduce(a6, t, a3);  // 2^6 - 1
  p224_fe_sqr_n(t, a6, 6);
  p224_fe_mul_reduce(a12, t, a6);
  p224_fe_sqr_n(t, a12, 12);
  p224_fe_mul_reduce(a24, t, a12);
  p224_fe_sqr_n(t, a24, 24);
  p224_fe_mul_reduce(a48, t, a24);
  p224_fe_sqr_n(t, a48, 48);
  p224_fe_mul_reduce(a96, t, a48);
  p224_fe_sqr_n(t, a96, 24);
  p224_fe_mul_reduce(t, t, a24);  // 2^120 - 1
  p224_fe_sqr_n(t, t, 6);
  p224_fe_mul_reduce(t, t, a6);  // 2^126 - 1
  p224_fe_sqr_reduce(t, t);
  p224_fe_mul_reduce(t, t, x);  // 2^127 - 1
  p224_fe_sqr_n(t, t, 97);
  p224_fe_mul_reduce(out, t, a96);
}

// ---- Points ----

// out = 2 in; out may be in. Z = 0 doubles to Z = 0.
void p224_jacobian_double(p224_point *out, const p224_point *in) {
  p224_fe delta, gamma, beta, alpha, ftmp, ftmp2;
  p224_wide tmp, tmp2;

  p224_fe_sqr_reduce(delta, in->Z);
  p224_fe_sqr_reduce(gamma, in->Y);
  p224_fe_mul_reduce(beta, in->X, gamma);

  // alpha = 3 (X - delta) (X + delta)
  p224_fe_add(ftmp, in->X, delta);
  p224_fe_sub(ftmp2, in->X, delta);
  p224_fe_scalar(ftmp, ftmp, 3);
  p224_fe_mul_reduce(alpha, ftmp, ftmp2);

  // Z3 = (Y + Z)^2 - gamma - delta, read before X, Y, Z are overwritten.
  p224_fe_add(ftmp, in->Y, in->Z);
  p224_fe_sqr(tmp2, ftmp);
  p224_fe_add(ftmp, gamma, delta);
  p224_fe_sub_wide(tmp2, ftmp);

  // X3 = alpha^2 - 8 beta
  p224_fe_sqr(tmp, alpha);
  p224_fe_scalar(ftmp, beta, 8);
  p224_fe_sub_wide(tmp, ftmp);
  p224_fe_reduce(out->X, tmp);

  p224_fe_reduce(out->Z, tmp2);

  // Y3 = alpha (4 beta - X3) - 8 gamma^2
  p224_fe_scalar(beta, beta, 4);
  p224_fe_sub(ftmp, beta, out->X);
  p224_fe_mul(tmp, alpha, ftmp);
  p224_fe_sqr(tmp2, gamma);
  p224_wide_scalar(tmp2, 8);
  p224_wide_sub(tmp, tmp2);
  p224_fe_reduce(out->Y, tmp);
}

// out = a + b. With |mixed| set, b's Z is 1 or 0 (a comb table entry). out
// may be a or b. The equal-points branch is reached by secret inputs only in
// degenerate cases.
void p224_jacobian_add(p224_point *out, const p224_point *a, const p224_point *b, int mixed) {
  p224_fe z1z1, u1, s1, h, r, z3, hh, hhh, u1hh, ftmp;
  p224_wide tmp, tmp2;
  p224_point res;

  p224_fe_sqr_reduce(z1z1, a->Z);
  if (!mixed) {
    p224_fe z2z2;
    p224_fe_sqr_reduce(z2z2, b->Z);
    p224_fe_mul_reduce(u1, a->X, z2z2);
    p224_fe_mul_reduce(ftmp, b->Z, z2z2);
    p224_fe_mul_reduce(s1, a->Y, ftmp);
    p224_fe_mul_reduce(z3, a->Z, b->Z);
  } else {
    p224_fe_assign(u1, a->X);
    p224_fe_assign(s1, a->Y);
    p224_fe_assign(z3, a->Z);
  }
  // H = U2 - U1, R = S2 - S1
  p224_fe_mul(tmp, b->X, z1z1);
  p224_fe_sub_wide(tmp, u1);
  p224_fe_reduce(h, tmp);
  p224_fe_mul_reduce(ftmp, a->Z, z1z1);
  p224_fe_mul(tmp, b->Y, ftmp);
  p224_fe_sub_wide(tmp, s1);
  p224_fe_reduce(r, tmp);

  uint64_t x_equal = p224_fe_is_zero(h);
  uint64_t y_equal = p224_fe_is_zero(r);
  uint64_t z1_zero = p224_fe_is_zero(a->Z);
  uint64_t z2_zero = p224_fe_is_zero(b->Z);
  if (constant_time_declassify_w(x_equal & y_equal & ~z1_zero & ~z2_zero)) {
    p224_jacobian_double(out, a);
    return;
  }

  p224_fe_mul_reduce(res.Z, h, z3);
  p224_fe_sqr_reduce(hh, h);
  p224_fe_mul_reduce(hhh, hh, h);
  p224_fe_mul_reduce(u1hh, u1, hh);

  // X3 = R^2 - H^3 - 2 U1 H^2
  p224_fe_sqr(tmp, r);
  p224_fe_scalar(ftmp, u1hh, 2);
  p224_fe_add(ftmp, ftmp, hhh);
  p224_fe_sub_wide(tmp, ftmp);
  p224_fe_reduce(res.X, tmp);

  // Y3 = R (U1 H^2 - X3) - S1 H^3
  p224_fe_sub(ftmp, u1hh, res.X);
  p224_fe_mul(tmp, r, ftmp);
  p224_fe_mul(tmp2, s1, hhh);
  p224_wide_sub(tmp, tmp2);
  p224_fe_reduce(res.Y, tmp);

  // a when b is infinity, else b when a is infinity, else the sum.
  constant_time_select_words(z1_zero, &res.X[0], &b->X[0], &res.X[0], 12);
  constant_time_select_words(z2_zero, &out->X[0], &a->X[0], &res.X[0], 12);
}

static_assert(sizeof(p224_point) == 12 * sizeof(uint64_t), "p224_point is 12 words");

// Table of multiples: entry j = j P, entry 0 infinity.
void p224_precompute_multiples(p224_point table[17], const p224_point *p) {
  std::memset(&table[0], 0, sizeof(table[0]));
  table[1] = *p;
  for (int j = 2; j <= 16; j++) {
    if (j & 1) {
      p224_jacobian_add(&table[j], &table[j - 1], &table[1], 0);
    } else {
      p224_jacobian_double(&table[j], &table[j / 2]);
    }
  }
}

void p224_from_jacobian(p224_point *out, const ec_jacobian *in) {
  p224_from_words(out->X, in->X.words);
  p224_from_words(out->Y, in->Y.words);
  p224_from_words(out->Z, in->Z.words);
}

void p224_to_jacobian(ec_jacobian *out, const p224_point *in) {
  p224_fe t;
  p224_fe_canonical(t, in->X);
  p224_to_words(out->X.words, t);
  p224_fe_canonical(t, in->Y);
  p224_to_words(out->Y.words, t);
  p224_fe_canonical(t, in->Z);
  p224_to_words(out->Z.words, t);
}

uint64_t p224_scalar_bit(const ec_scalar *s, int i) {
  if (i < 0 || i >= 224) return 0;
  return (s->words[i / 64] >> (i % 64)) & 1;
}

// Signed digit of the 6-bit window at bit i (bits i - 1 .. i + 4).
void p224_recode_window(const ec_scalar *s, int i, uint64_t *sign, uint64_t *digit) {
  uint64_t v = 0;
  for (int b = 0; b < 6; b++) v |= p224_scalar_bit(s, i - 1 + b) << b;
  *sign = 0u - (v >> 5);
  uint64_t d = constant_time_select_w(*sign, 63 - v, v);
  *digit = (d >> 1) + (d & 1);
}

// Comb index from four bits 56 apart starting at bit i.
uint64_t p224_comb_index(const ec_scalar *s, int i) {
  return p224_scalar_bit(s, i) | p224_scalar_bit(s, i + 56) << 1 |
         p224_scalar_bit(s, i + 112) << 2 | p224_scalar_bit(s, i + 168) << 3;
}

const p224_point *p224_base_entry(int table, uint64_t index) {
  static_assert(sizeof(ec_tables::k_p224_base_table) == 2 * 16 * sizeof(p224_point));
  return reinterpret_cast<const p224_point *>(ec_tables::k_p224_base_table) + table * 16 +
         index;
}

// Entry |index| of a comb table, reading all 16 entries; only limb 0 of Z
// is selected (the others are zero).
void p224_select_base(p224_point *out, int table, uint64_t index) {
  std::memset(out, 0, sizeof(*out));
  const uint64_t *t = reinterpret_cast<const uint64_t *>(p224_base_entry(table, 0));
  for (uint64_t e = 0; e < 16; e++) {
    uint64_t m = value_barrier_w(constant_time_eq_w(e, index));
    const uint64_t *entry = t + e * 12;
    for (int j = 0; j < 9; j++) (&out->X[0])[j] |= entry[j] & m;
  }
}

// ---- Method slots ----

int p224_method_get_affine(const ec_group *group, const ec_jacobian *p, ec_felem *x,
                           ec_felem *y) {
  (void)group;
  if (!constant_time_declassify_w(~constant_time_is_zero_w(p->Z.words[0] | p->Z.words[1] |
                                                           p->Z.words[2] | p->Z.words[3]))) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  p224_point pt;
  p224_from_jacobian(&pt, p);
  p224_fe zinv, zinv2, t;
  p224_fe_inv(zinv, pt.Z);
  p224_fe_sqr_reduce(zinv2, zinv);
  if (x != nullptr) {
    p224_fe_mul_reduce(t, pt.X, zinv2);
    p224_fe_canonical(t, t);
    p224_to_words(x->words, t);
  }
  if (y != nullptr) {
    p224_fe_mul_reduce(zinv2, zinv2, zinv);
    p224_fe_mul_reduce(t, pt.Y, zinv2);
    p224_fe_canonical(t, t);
    p224_to_words(y->words, t);
  }
  return 1;
}

void p224_method_add(const ec_group *group, ec_jacobian *r, const ec_jacobian *a,
                     const ec_jacobian *b) {
  (void)group;
  p224_point pa, pb;
  p224_from_jacobian(&pa, a);
  p224_from_jacobian(&pb, b);
  p224_jacobian_add(&pa, &pa, &pb, 0);
  p224_to_jacobian(r, &pa);
}

void p224_method_dbl(const ec_group *group, ec_jacobian *r, const ec_jacobian *a) {
  (void)group;
  p224_point pa;
  p224_from_jacobian(&pa, a);
  p224_jacobian_double(&pa, &pa);
  p224_to_jacobian(r, &pa);
}

void p224_method_mul(const ec_group *group, ec_jacobian *r, const ec_jacobian *p,
                     const ec_scalar *scalar) {
  (void)group;
  p224_point table[17], acc, sel, pt;
  p224_fe neg_y;
  p224_from_jacobian(&pt, p);
  p224_precompute_multiples(table, &pt);
  for (int i = 220; i >= 0; i--) {
    if (i != 220) p224_jacobian_double(&acc, &acc);
    if (i % 5 != 0) continue;
    uint64_t sign, digit;
    p224_recode_window(scalar, i, &sign, &digit);
    constant_time_table_select_words(&sel.X[0], &table[0].X[0], 12, 17, digit);
    p224_fe_neg(neg_y, sel.Y);
    constant_time_select_words(sign, sel.Y, neg_y, sel.Y, 4);
    if (i == 220) {
      acc = sel;
    } else {
      p224_jacobian_add(&acc, &acc, &sel, 0);
    }
  }
  p224_to_jacobian(r, &acc);
  constant_time_wipe(table, sizeof(table));
  constant_time_wipe(&sel, sizeof(sel));
  constant_time_wipe(neg_y, sizeof(neg_y));
}

void p224_method_mul_base(const ec_group *group, ec_jacobian *r, const ec_scalar *scalar) {
  (void)group;
  p224_point acc, sel;
  for (int i = 27; i >= 0; i--) {
    if (i != 27) p224_jacobian_double(&acc, &acc);
    p224_select_base(&sel, 1, p224_comb_index(scalar, i + 28));
    if (i == 27) {
      acc = sel;
    } else {
      p224_jacobian_add(&acc, &acc, &sel, 1);
    }
    p224_select_base(&sel, 0, p224_comb_index(scalar, i));
    p224_jacobian_add(&acc, &acc, &sel, 1);
  }
  p224_to_jacobian(r, &acc);
  constant_time_wipe(&sel, sizeof(sel));
}

void ec_GFp_nistp224_point_mul_public(const ec_group *group, ec_jacobian *r,
                                      const ec_scalar *g_scalar, const ec_jacobian *p,
                                      const ec_scalar *p_scalar) {
  (void)group;
  p224_point table[17], acc, tmp, pt;
  p224_from_jacobian(&pt, p);
  p224_precompute_multiples(table, &pt);
  int skip = 1;
  for (int i = 220; i >= 0; i--) {
    if (!skip) p224_jacobian_double(&acc, &acc);
    if (i <= 27) {
      FLX_ASSERT(!skip);
      p224_jacobian_add(&acc, &acc, p224_base_entry(1, p224_comb_index(g_scalar, i + 28)), 1);
      p224_jacobian_add(&acc, &acc, p224_base_entry(0, p224_comb_index(g_scalar, i)), 1);
    }
    if (i % 5 == 0) {
      uint64_t sign, digit;
      p224_recode_window(p_scalar, i, &sign, &digit);
      tmp = table[digit];
      if (sign) p224_fe_neg(tmp.Y, tmp.Y);
      if (skip) {
        acc = tmp;
        skip = 0;
      } else {
        p224_jacobian_add(&acc, &acc, &tmp, 0);
      }
    }
  }
  p224_to_jacobian(r, &acc);
}

void p224_method_felem_mul(const ec_group *group, ec_felem *r, const ec_felem *a,
                           const ec_felem *b) {
  (void)group;
  p224_fe fa, fb;
  p224_from_words(fa, a->words);
  p224_from_words(fb, b->words);
  p224_fe_mul_reduce(fa, fa, fb);
  p224_fe_canonical(fa, fa);
  p224_to_words(r->words, fa);
}

void p224_method_felem_sqr(const ec_group *group, ec_felem *r, const ec_felem *a) {
  (void)group;
  p224_fe fa;
  p224_from_words(fa, a->words);
  p224_fe_sqr_reduce(fa, fa);
  p224_fe_canonical(fa, fa);
  p224_to_words(r->words, fa);
}

ec_method g_p224_method;
int g_p224_method_once;

}  // namespace

const ec_method *ec_p224_method(void) {
  if (!g_p224_method_once) {
    g_p224_method_once = 1;
    ec_method *m = &g_p224_method;
    m->get_affine = p224_method_get_affine;
    m->to_affine_batch = nullptr;
    m->add = p224_method_add;
    m->dbl = p224_method_dbl;
    m->mul = p224_method_mul;
    m->mul_base = p224_method_mul_base;
    m->mul_batch = nullptr;
    m->mul_public = ec_GFp_nistp224_point_mul_public;
    m->mul_public_batch = nullptr;
    m->init_precomp = nullptr;
    m->mul_precomp = nullptr;
    m->felem_mul = p224_method_felem_mul;
    m->felem_sqr = p224_method_felem_sqr;
    m->felem_to_bytes = ec_felem_to_bytes_plain;
    m->felem_from_bytes = ec_felem_from_bytes_plain;
    m->felem_reduce = nullptr;
    m->felem_exp = nullptr;
    m->scalar_inv_montgomery = ec_scalar_inv_montgomery;
    m->scalar_to_montgomery_inv_vartime = ec_scalar_to_montgomery_inv_vartime;
    m->cmp_x_coordinate = ec_cmp_x_coordinate;
  }
  return &g_p224_method;
}
