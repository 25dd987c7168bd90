// Ed25519 signing: GF(2^255 - 19) in radix 2^51, the twisted Edwards group
// with a fixed-base comb over the generated table, and arithmetic modulo L.
//
// Everything here that touches the seed, the secret scalar or the nonce is
// constant time: no branch or memory index depends on them. The only branches
// are the bound assertions, which hold for every input.
#include "crypto/ed25519.h"

#include <cstring>

#include "crypto/sha512.h"
#include "ed25519_internal.h"
#include "ed25519_table.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;
constexpr uint64_t kTightBound = 0x8cccccccccccc;
constexpr uint64_t kLooseBound = 0x1a666666666664;

// Checks every limb against bound without a data-dependent branch; only the
// (always true) verdict is branched on.
void assert_bound(const fe* a, uint64_t bound) {
  uint64_t over = 0;
  for (int i = 0; i < 5; i++) over |= (bound - a->v[i]) >> 63;  // limbs < 2^63
  FLX_ASSERT_TEXT(constant_time_declassify_w(over) == 0, "fe limb within bound");
}

inline void assert_tight(const fe* a) { assert_bound(a, kTightBound); }
inline void assert_loose(const fe* a) { assert_bound(a, kLooseBound); }

uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // the supported targets are little-endian
}

// out = mask ? a : b, limb by limb.
void fe_select(fe* out, crypto_word_t mask, const fe* a, const fe* b) {
  constant_time_select_words(mask, out->v, a->v, b->v, 5);
}

// Loose product or square into a tight result; r0..r4 are 128-bit column
// sums below 2^113.
void fe_carry_wide(fe* out, unsigned __int128 r0, unsigned __int128 r1, unsigned __int128 r2,
                   unsigned __int128 r3, unsigned __int128 r4) {
  r1 += static_cast<uint64_t>(r0 >> 51);
  r2 += static_cast<uint64_t>(r1 >> 51);
  r3 += static_cast<uint64_t>(r2 >> 51);
  r4 += static_cast<uint64_t>(r3 >> 51);
  uint64_t c = static_cast<uint64_t>(r4 >> 51);  // < 2^62 / 19
  uint64_t o0 = (static_cast<uint64_t>(r0) & kMask51) + c * 19;
  uint64_t o1 = (static_cast<uint64_t>(r1) & kMask51) + (o0 >> 51);
  out->v[0] = o0 & kMask51;
  out->v[1] = o1;  // <= 2^51 + 2^11: tight
  out->v[2] = static_cast<uint64_t>(r2) & kMask51;
  out->v[3] = static_cast<uint64_t>(r3) & kMask51;
  out->v[4] = static_cast<uint64_t>(r4) & kMask51;
}

void fe_sq_impl(fe* out, const fe* a) {
  typedef unsigned __int128 u128;
  const uint64_t a0 = a->v[0], a1 = a->v[1], a2 = a->v[2], a3 = a->v[3], a4 = a->v[4];
  // Loose limbs are below 2^52.8, so 38 * limb stays below 2^58.1.
  const uint64_t a0_2 = 2 * a0, a1_2 = 2 * a1;
  const uint64_t a1_38 = 38 * a1, a2_38 = 38 * a2, a3_38 = 38 * a3;
  const uint64_t a3_19 = 19 * a3, a4_19 = 19 * a4;
  u128 r0 = (u128)a0 * a0 + (u128)a1_38 * a4 + (u128)a2_38 * a3;
  u128 r1 = (u128)a0_2 * a1 + (u128)a2_38 * a4 + (u128)a3_19 * a3;
  u128 r2 = (u128)a0_2 * a2 + (u128)a1 * a1 + (u128)a3_38 * a4;
  u128 r3 = (u128)a0_2 * a3 + (u128)a1_2 * a2 + (u128)a4_19 * a4;
  u128 r4 = (u128)a0_2 * a4 + (u128)a1_2 * a3 + (u128)a2 * a2;
  fe_carry_wide(out, r0, r1, r2, r3, r4);
}

}  // namespace

void fe_frombytes_strict(fe* out, const uint8_t in[32]) {
  FLX_ASSERT_TEXT((in[31] >> 7) == 0, "fe encoding has bit 255 clear");
  const uint64_t w0 = load_le64(in), w1 = load_le64(in + 8), w2 = load_le64(in + 16),
                 w3 = load_le64(in + 24);
  out->v[0] = w0 & kMask51;
  out->v[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
  out->v[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
  out->v[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
  out->v[4] = (w3 >> 12) & kMask51;
  assert_tight(out);
}

void fe_tobytes(uint8_t out[32], const fe* in) {
  assert_tight(in);
  uint64_t t[5];
  std::memcpy(t, in->v, sizeof(t));
  // Two carry passes leave every limb below 2^51, so the value is below
  // 2^255 < 2p and one conditional subtraction of p reduces it fully.
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < 4; i++) {
      t[i + 1] += t[i] >> 51;
      t[i] &= kMask51;
    }
    t[0] += 19 * (t[4] >> 51);
    t[4] &= kMask51;
  }
  // q = 1 exactly when t >= p, i.e. t + 19 >= 2^255.
  uint64_t q = (t[0] + 19) >> 51;
  for (int i = 1; i < 5; i++) q = (t[i] + q) >> 51;
  t[0] += 19 * q;
  for (int i = 0; i < 4; i++) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask51;
  }
  t[4] &= kMask51;
  const uint64_t w[4] = {t[0] | (t[1] << 51), (t[1] >> 13) | (t[2] << 38),
                         (t[2] >> 26) | (t[3] << 25), (t[3] >> 39) | (t[4] << 12)};
  std::memcpy(out, w, 32);
}

void fe_add(fe* out, const fe* a, const fe* b) {
  assert_tight(a);
  assert_tight(b);
  for (int i = 0; i < 5; i++) out->v[i] = a->v[i] + b->v[i];
  assert_loose(out);
}

// 2p limb-wise: 2 * (2^51 - 19), then four times 2 * (2^51 - 1). Each limb
// exceeds every tight limb, so a - b + 2p has no negative limb.
constexpr uint64_t k2P0 = 0xfffffffffffda;
constexpr uint64_t k2Pi = 0xffffffffffffe;

void fe_sub(fe* out, const fe* a, const fe* b) {
  assert_tight(a);
  assert_tight(b);
  out->v[0] = a->v[0] + k2P0 - b->v[0];
  for (int i = 1; i < 5; i++) out->v[i] = a->v[i] + k2Pi - b->v[i];
  assert_loose(out);
}

void fe_neg(fe* out, const fe* a) {
  assert_tight(a);
  out->v[0] = k2P0 - a->v[0];
  for (int i = 1; i < 5; i++) out->v[i] = k2Pi - a->v[i];
  assert_loose(out);
}

void fe_carry(fe* out, const fe* a) {
  assert_loose(a);
  uint64_t t[5];
  std::memcpy(t, a->v, sizeof(t));
  for (int i = 0; i < 4; i++) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask51;
  }
  t[0] += 19 * (t[4] >> 51);
  t[4] &= kMask51;
  t[1] += t[0] >> 51;
  t[0] &= kMask51;
  std::memcpy(out->v, t, sizeof(t));
  assert_tight(out);
}

void fe_mul_impl(fe* out, const fe* a, const fe* b) {
  assert_loose(a);
  assert_loose(b);
  typedef unsigned __int128 u128;
  const uint64_t a0 = a->v[0], a1 = a->v[1], a2 = a->v[2], a3 = a->v[3], a4 = a->v[4];
  const uint64_t b0 = b->v[0], b1 = b->v[1], b2 = b->v[2], b3 = b->v[3], b4 = b->v[4];
  // 19 * loose limb < 2^57.1; each column is a sum of five products < 2^110.
  const uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  u128 r0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 +
            (u128)a4 * b1_19;
  u128 r1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 +
            (u128)a4 * b2_19;
  u128 r2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 +
            (u128)a4 * b3_19;
  u128 r3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  u128 r4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  fe_carry_wide(out, r0, r1, r2, r3, r4);
  assert_tight(out);
}

void fe_sq_tl(fe* out, const fe* a) {
  assert_loose(a);
  fe_sq_impl(out, a);
  assert_tight(out);
}

void fe_sq_tt(fe* out, const fe* a) {
  assert_tight(a);
  fe_sq_impl(out, a);
  assert_tight(out);
}

namespace {

void fe_sq_n(fe* out, const fe* a, int n) {
  fe_sq_tt(out, a);
  for (int i = 1; i < n; i++) fe_sq_tt(out, out);
}

}  // namespace

// a^(p - 2): 254 squarings and 11 multiplications.
void fe_inverse(fe* out, const fe* z) {
  assert_tight(z);
  fe t0, t1, t2, t3;
  fe_sq_tt(&t0, z);            // z^2
  fe_sq_n(&t1, &t0, 2);        // z^8
  fe_mul_impl(&t1, z, &t1);    // z^9
  fe_mul_impl(&t0, &t0, &t1);  // z^11
  fe_sq_tt(&t2, &t0);          // z^22
  fe_mul_impl(&t1, &t1, &t2);  // z^(2^5 - 1)
  fe_sq_n(&t2, &t1, 5);
  fe_mul_impl(&t1, &t2, &t1);  // z^(2^10 - 1)
  fe_sq_n(&t2, &t1, 10);
  fe_mul_impl(&t2, &t2, &t1);  // z^(2^20 - 1)
  fe_sq_n(&t3, &t2, 20);
  fe_mul_impl(&t2, &t3, &t2);  // z^(2^40 - 1)
  fe_sq_n(&t2, &t2, 10);
  fe_mul_impl(&t1, &t2, &t1);  // z^(2^50 - 1)
  fe_sq_n(&t2, &t1, 50);
  fe_mul_impl(&t2, &t2, &t1);  // z^(2^100 - 1)
  fe_sq_n(&t3, &t2, 100);
  fe_mul_impl(&t2, &t3, &t2);  // z^(2^200 - 1)
  fe_sq_n(&t2, &t2, 50);
  fe_mul_impl(&t1, &t2, &t1);  // z^(2^250 - 1)
  fe_sq_n(&t1, &t1, 5);        // z^(2^255 - 32)
  fe_mul_impl(out, &t1, &t0);  // z^(2^255 - 21)
  constant_time_wipe(&t0, sizeof(t0));
  constant_time_wipe(&t1, sizeof(t1));
  constant_time_wipe(&t2, sizeof(t2));
  constant_time_wipe(&t3, sizeof(t3));
}

// Group operations (a = -1 twisted Edwards, extended coordinates).

void ed25519_point_madd(ge_completed* out, const ge_extended* p, const ge_precomp* q) {
  fe ypx, ymx, m1, m2, m3, z2, z2t;
  fe_add(&ypx, &p->Y, &p->X);
  fe_sub(&ymx, &p->Y, &p->X);
  fe_mul_impl(&m1, &ypx, &q->ypx);
  fe_mul_impl(&m2, &ymx, &q->ymx);
  fe_mul_impl(&m3, &q->xy2d, &p->T);
  fe_add(&z2, &p->Z, &p->Z);
  fe_carry(&z2t, &z2);
  fe_sub(&out->X, &m1, &m2);
  fe_add(&out->Y, &m1, &m2);
  fe_add(&out->Z, &z2t, &m3);
  fe_sub(&out->T, &z2t, &m3);
}

void ed25519_point_dbl(ge_completed* out, const ge_projective* p) {
  fe xx, yy, zz, w, wt, xpy, aa, yt, zt;
  fe_sq_tt(&xx, &p->X);
  fe_sq_tt(&yy, &p->Y);
  fe_sq_tt(&zz, &p->Z);
  fe_add(&w, &zz, &zz);
  fe_carry(&wt, &w);
  fe_add(&xpy, &p->X, &p->Y);
  fe_sq_tl(&aa, &xpy);
  fe_add(&out->Y, &yy, &xx);
  fe_sub(&out->Z, &yy, &xx);
  fe_carry(&yt, &out->Y);
  fe_sub(&out->X, &aa, &yt);
  fe_carry(&zt, &out->Z);
  fe_sub(&out->T, &wt, &zt);
}

void ed25519_completed_to_extended(ge_extended* out, const ge_completed* p) {
  fe_mul_impl(&out->X, &p->X, &p->T);
  fe_mul_impl(&out->Y, &p->Y, &p->Z);
  fe_mul_impl(&out->Z, &p->Z, &p->T);
  fe_mul_impl(&out->T, &p->X, &p->Y);
}

void ed25519_completed_to_projective(ge_projective* out, const ge_completed* p) {
  fe_mul_impl(&out->X, &p->X, &p->T);
  fe_mul_impl(&out->Y, &p->Y, &p->Z);
  fe_mul_impl(&out->Z, &p->Z, &p->T);
}

namespace {

// dst ^= src under mask; the buffers must not overlap.
void xor_under_mask(uint8_t* dst, const uint8_t* src, size_t n, crypto_word_t mask) {
  FLX_ASSERT(dst + n <= src || src + n <= dst);
  const uint8_t m = static_cast<uint8_t>(value_barrier_w(mask));
  for (size_t i = 0; i < n; i++) dst[i] ^= src[i] & m;
}

}  // namespace

void ed25519_table_select(ge_precomp* out, int row, int8_t b) {
  // |b| and the sign of b without a branch.
  const uint8_t neg = static_cast<uint8_t>(b) >> 7;
  const uint8_t babs = static_cast<uint8_t>(b - ((-static_cast<int>(neg) & b) << 1));

  uint8_t t[96] = {0};
  const uint8_t is_identity = constant_time_is_zero_8(babs) & 1;
  t[0] = is_identity;
  t[32] = is_identity;
  for (int j = 1; j <= 8; j++) {
    xor_under_mask(t, k_ed25519_base_table[row][j - 1], sizeof(t), constant_time_eq_w(babs, j));
  }
  ge_precomp pos;
  fe_frombytes_strict(&pos.ypx, t);
  fe_frombytes_strict(&pos.ymx, t + 32);
  fe_frombytes_strict(&pos.xy2d, t + 64);

  // -(x, y) = (-x, y): y + x and y - x trade places and 2dxy changes sign.
  fe negxy2d_loose, negxy2d;
  fe_neg(&negxy2d_loose, &pos.xy2d);
  fe_carry(&negxy2d, &negxy2d_loose);
  const crypto_word_t m = 0u - static_cast<crypto_word_t>(neg);
  fe_select(&out->ypx, m, &pos.ymx, &pos.ypx);
  fe_select(&out->ymx, m, &pos.ypx, &pos.ymx);
  fe_select(&out->xy2d, m, &negxy2d, &pos.xy2d);
  constant_time_wipe(t, sizeof(t));
  constant_time_wipe(&pos, sizeof(pos));
  constant_time_wipe(&negxy2d_loose, sizeof(negxy2d_loose));
  constant_time_wipe(&negxy2d, sizeof(negxy2d));
}

void ed25519_scalarmult_base(ge_extended* h, const uint8_t a[32]) {
  int8_t e[64];
  for (int i = 0; i < 32; i++) {
    e[2 * i] = static_cast<int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>((a[i] >> 4) & 15);
  }
  // Re-centre every digit into [-8, 8] (a[31] <= 127, so e[63] <= 8).
  int8_t carry = 0;
  for (int i = 0; i < 63; i++) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - carry * 16);
  }
  e[63] = static_cast<int8_t>(e[63] + carry);

  std::memset(h, 0, sizeof(*h));
  h->Y.v[0] = 1;
  h->Z.v[0] = 1;
  ge_precomp t;
  ge_completed r;
  for (int i = 1; i < 64; i += 2) {
    ed25519_table_select(&t, i / 2, e[i]);
    ed25519_point_madd(&r, h, &t);
    ed25519_completed_to_extended(h, &r);
  }

  ge_projective s;
  s.X = h->X;
  s.Y = h->Y;
  s.Z = h->Z;
  ed25519_point_dbl(&r, &s);
  for (int i = 0; i < 3; i++) {
    ed25519_completed_to_projective(&s, &r);
    ed25519_point_dbl(&r, &s);
  }
  ed25519_completed_to_extended(h, &r);

  for (int i = 0; i < 64; i += 2) {
    ed25519_table_select(&t, i / 2, e[i]);
    ed25519_point_madd(&r, h, &t);
    ed25519_completed_to_extended(h, &r);
  }
  constant_time_wipe(e, sizeof(e));
  constant_time_wipe(&t, sizeof(t));
  constant_time_wipe(&r, sizeof(r));
  constant_time_wipe(&s, sizeof(s));
}

void ed25519_point_encode(uint8_t out[32], const ge_extended* p) {
  fe recip, x, y;
  fe_inverse(&recip, &p->Z);
  fe_mul_impl(&x, &p->X, &recip);
  fe_mul_impl(&y, &p->Y, &recip);
  uint8_t xb[32];
  fe_tobytes(out, &y);
  fe_tobytes(xb, &x);
  out[31] ^= static_cast<uint8_t>((xb[0] & 1) << 7);
  constant_time_wipe(xb, sizeof(xb));
  constant_time_wipe(&recip, sizeof(recip));
  constant_time_wipe(&x, sizeof(x));
}

// Arithmetic modulo L = 2^252 + 27742317777372353535851937790883648493 on
// signed 21-bit limbs in 64-bit words. 2^252 = -c (mod L) with
// -c = 666643 + 470296 2^21 + 654183 2^42 - 997805 2^63 + 136657 2^84
//      - 683901 2^105, which folds a limb at 21 k (k >= 12) into limbs
// k - 12 .. k - 7.

namespace {

constexpr int64_t kLimbMask = (int64_t{1} << 21) - 1;

// Limb i holds bits 21 i .. 21 i + 20; the last limb takes every bit left.
void load_limbs(int64_t* s, int count, const uint8_t* in, size_t len) {
  for (int i = 0; i < count; i++) {
    const size_t bit = 21 * static_cast<size_t>(i);
    uint64_t v = 0;
    for (size_t k = 0; k < 5 && bit / 8 + k < len; k++) {
      v |= static_cast<uint64_t>(in[bit / 8 + k]) << (8 * k);
    }
    v >>= bit % 8;
    s[i] = (i + 1 < count) ? static_cast<int64_t>(v) & kLimbMask : static_cast<int64_t>(v);
  }
}

inline void fold(int64_t* s, int k) {
  s[k - 12] += s[k] * 666643;
  s[k - 11] += s[k] * 470296;
  s[k - 10] += s[k] * 654183;
  s[k - 9] -= s[k] * 997805;
  s[k - 8] += s[k] * 136657;
  s[k - 7] -= s[k] * 683901;
  s[k] = 0;
}

// Rounded carry: leaves limb i in [-2^20, 2^20).
inline void carry_round(int64_t* s, int i) {
  const int64_t c = (s[i] + (int64_t{1} << 20)) >> 21;
  s[i + 1] += c;
  s[i] -= c * (int64_t{1} << 21);
}

// Floor carry: leaves limb i in [0, 2^21).
inline void carry_floor(int64_t* s, int i) {
  const int64_t c = s[i] >> 21;
  s[i + 1] += c;
  s[i] -= c * (int64_t{1} << 21);
}

// Reduces 24 limbs (each well inside 2^50 in magnitude) modulo L and writes
// the canonical residue.
void reduce_limbs(uint8_t out[32], int64_t* s) {
  for (int k = 23; k >= 18; k--) fold(s, k);
  for (int i = 6; i <= 16; i += 2) carry_round(s, i);
  for (int i = 7; i <= 15; i += 2) carry_round(s, i);
  for (int k = 17; k >= 12; k--) fold(s, k);
  for (int i = 0; i <= 10; i += 2) carry_round(s, i);
  for (int i = 1; i <= 11; i += 2) carry_round(s, i);
  fold(s, 12);
  for (int i = 0; i <= 11; i++) carry_floor(s, i);
  fold(s, 12);
  for (int i = 0; i <= 10; i++) carry_floor(s, i);

  // Twelve limbs of 21 bits (the last at most 25) make 256 bits.
  uint64_t acc = 0;
  int bits = 0, o = 0;
  for (int i = 0; i < 12; i++) {
    acc |= static_cast<uint64_t>(s[i]) << bits;
    bits += 21;
    while (bits >= 8 && o < 32) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  while (o < 32) {
    out[o++] = static_cast<uint8_t>(acc);
    acc >>= 8;
  }
}

}  // namespace

void ed25519_scalar_reduce(uint8_t s[64]) {
  int64_t limbs[24];
  load_limbs(limbs, 24, s, 64);
  reduce_limbs(s, limbs);
  constant_time_wipe(limbs, sizeof(limbs));
}

void ed25519_scalar_muladd(uint8_t s[32], const uint8_t a[32], const uint8_t b[32],
                           const uint8_t c[32]) {
  int64_t al[12], bl[12], cl[12], t[24] = {0};
  load_limbs(al, 12, a, 32);
  load_limbs(bl, 12, b, 32);
  load_limbs(cl, 12, c, 32);
  for (int i = 0; i < 12; i++) t[i] = cl[i];
  // Column sums of at most twelve products of 25-bit limbs: below 2^54.
  for (int i = 0; i < 12; i++) {
    for (int j = 0; j < 12; j++) t[i + j] += al[i] * bl[j];
  }
  for (int i = 0; i <= 22; i += 2) carry_round(t, i);
  for (int i = 1; i <= 21; i += 2) carry_round(t, i);
  reduce_limbs(s, t);
  constant_time_wipe(al, sizeof(al));
  constant_time_wipe(bl, sizeof(bl));
  constant_time_wipe(cl, sizeof(cl));
  constant_time_wipe(t, sizeof(t));
}

// Key pairs and signatures.

namespace {

// az = SHA-512(seed), first half clamped. The hash state is wiped.
void expand_seed(uint8_t az[64], const uint8_t seed[32]) {
  sha512_state st;
  sha512_init(&st);
  sha512_update(&st, seed, 32);
  sha512_final_impl(az, 64, &st);
  constant_time_wipe(&st, sizeof(st));
  az[0] &= 0xf8;
  az[31] = static_cast<uint8_t>((az[31] & 0x3f) | 0x40);
}

}  // namespace

void ed25519_seed_to_keypair(uint8_t public_key_out[32], uint8_t private_key_out[64],
                             const uint8_t seed[32]) {
  uint8_t az[64];
  expand_seed(az, seed);
  ge_extended A;
  ed25519_scalarmult_base(&A, az);
  uint8_t pub[32];
  ed25519_point_encode(pub, &A);
  // seed may alias private_key_out's first half.
  std::memmove(private_key_out, seed, 32);
  std::memcpy(private_key_out + 32, pub, 32);
  std::memcpy(public_key_out, pub, 32);
  constant_time_wipe(az, sizeof(az));
  constant_time_wipe(&A, sizeof(A));
}

int ed25519_make_signature(uint8_t signature_out[64], const uint8_t* message,
                           size_t message_len, const uint8_t private_key[64]) {
  uint8_t az[64];
  expand_seed(az, private_key);

  uint8_t nonce[64];
  sha512_state st;
  sha512_init(&st);
  sha512_update(&st, az + 32, 32);
  sha512_update(&st, message, message_len);
  sha512_final_impl(nonce, 64, &st);
  ed25519_scalar_reduce(nonce);

  ge_extended R;
  ed25519_scalarmult_base(&R, nonce);
  uint8_t r_enc[32];
  ed25519_point_encode(r_enc, &R);

  uint8_t hram[64];
  sha512_init(&st);
  sha512_update(&st, r_enc, 32);
  sha512_update(&st, private_key + 32, 32);
  sha512_update(&st, message, message_len);
  sha512_final_impl(hram, 64, &st);
  ed25519_scalar_reduce(hram);

  uint8_t S[32];
  ed25519_scalar_muladd(S, hram, az, nonce);
  // Written last so that signature_out may alias the message.
  std::memcpy(signature_out, r_enc, 32);
  std::memcpy(signature_out + 32, S, 32);

  constant_time_wipe(az, sizeof(az));
  constant_time_wipe(nonce, sizeof(nonce));
  constant_time_wipe(&st, sizeof(st));
  constant_time_wipe(&R, sizeof(R));
  constant_time_wipe(hram, sizeof(hram));
  constant_time_wipe(S, sizeof(S));
  return 1;
}
