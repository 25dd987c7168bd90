// The Montgomery multiplication kernel: rp = ap bp R^-1 mod np, R = 2^(64 num).
// Three paths with one result: a squaring path (num a multiple of 8 and
// ap == bp), a path that takes four words of bp per pass (num a multiple of
// 4) and the word-serial path. Every path runs in time that depends only on
// num and leaves its stack temporaries zeroed.

#include <cstring>

#include "crypto/bn.h"
#include "internal/bn_internal.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

// The final step of every path: (top:t) < 2N is reduced once into rp, and t
// is zeroed while it is copied.
void mont_finish(BN_ULONG *rp, BN_ULONG *t, BN_ULONG top, const BN_ULONG *np, size_t num) {
  // rp = t - N; the mask (top - borrow) is all ones when t < N.
  BN_ULONG mask = top - bn_sub_words_asm(rp, t, np, num);
  mask = value_barrier_w(mask);
  for (size_t i = 0; i < num; i++) {
    rp[i] = (mask & t[i]) | (~mask & rp[i]);
    t[i] = 0;
  }
}

// Column sums are kept as two 128-bit halves: L collects the low words of
// the products (plus the incoming carry and the existing word), H the high
// words. The two sums have no carry chain between them, and neither
// overflows for the few terms of a column. The column's word is the low
// word of L; what moves on is (L >> 64) + H.
struct column {
  BN_ULLONG L, H;
  inline void start(BN_ULLONG carry, BN_ULONG word) {
    L = carry;
    L += word;
    H = 0;
  }
  inline void mul(BN_ULONG x, BN_ULONG y) {
    BN_ULLONG p = (BN_ULLONG)x * y;
    L += (BN_ULONG)p;
    H += (BN_ULONG)(p >> 64);
  }
  inline BN_ULLONG finish(BN_ULONG *out) {
    *out = (BN_ULONG)L;
    return (L >> 64) + H;
  }
};

// r[0 .. n + 4) += a[0 .. n) x b[0 .. 4), column by column, with |cin| added
// at column n; returns the carry out of column n + 3 (0 or 1 for the uses
// here). n >= 4.
BN_ULONG mul_add_rows4(BN_ULONG *r, const BN_ULONG *a, size_t n, const BN_ULONG b[4],
                       BN_ULONG cin) {
  const BN_ULONG b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
  column c;
  BN_ULLONG carry;
  // Columns 0..2: the rows start one after another.
  c.start(0, r[0]);
  c.mul(a[0], b0);
  carry = c.finish(&r[0]);
  c.start(carry, r[1]);
  c.mul(a[1], b0);
  c.mul(a[0], b1);
  carry = c.finish(&r[1]);
  c.start(carry, r[2]);
  c.mul(a[2], b0);
  c.mul(a[1], b1);
  c.mul(a[0], b2);
  carry = c.finish(&r[2]);
  // Columns 3..n-1: four products each.
  for (size_t j = 3; j < n; j++) {
    c.start(carry, r[j]);
    c.mul(a[j], b0);
    c.mul(a[j - 1], b1);
    c.mul(a[j - 2], b2);
    c.mul(a[j - 3], b3);
    carry = c.finish(&r[j]);
  }
  // Columns n..n+3: the rows end one after another.
  c.start(carry + cin, r[n]);
  c.mul(a[n - 1], b1);
  c.mul(a[n - 2], b2);
  c.mul(a[n - 3], b3);
  carry = c.finish(&r[n]);
  c.start(carry, r[n + 1]);
  c.mul(a[n - 1], b2);
  c.mul(a[n - 2], b3);
  carry = c.finish(&r[n + 1]);
  c.start(carry, r[n + 2]);
  c.mul(a[n - 1], b3);
  carry = c.finish(&r[n + 2]);
  c.start(carry, r[n + 3]);
  carry = c.finish(&r[n + 3]);
  return (BN_ULONG)carry;
}

// Montgomery reduction of t[0 .. 2 num) four words per pass, num a multiple
// of 4; t < N R. Leaves (top:t[num .. 2 num)) < 2N and returns top.
BN_ULONG mont_reduce_4x(BN_ULONG *t, const BN_ULONG *np, BN_ULONG n0, size_t num) {
  BN_ULONG carry = 0;
  BN_ULONG w[4], m[4];
  for (size_t i = 0; i < num; i += 4) {
    // The four multipliers, each from the low word as the previous ones
    // leave it; only the low four words are needed to find them.
    for (size_t k = 0; k < 4; k++) w[k] = t[i + k];
    for (size_t k = 0; k < 4; k++) {
      m[k] = w[k] * n0;
      BN_ULONG c = 0;
      for (size_t j = k; j < 4; j++) {
        BN_ULLONG s = (BN_ULLONG)m[k] * np[j - k] + w[j] + c;
        w[j] = (BN_ULONG)s;
        c = (BN_ULONG)(s >> 64);
      }
    }
    // t[i .. i + num + 4) += m N; the previous pass's carry enters at
    // t[i + num], this pass's leaves at t[i + num + 4].
    carry = mul_add_rows4(t + i, np, num, m, carry);
  }
  constant_time_wipe(w, sizeof(w));
  constant_time_wipe(m, sizeof(m));
  return carry;
}

// a^2 into 2 num words with the scratch |tmp| (4 num words).
void sqr_words(BN_ULONG *r, const BN_ULONG *a, size_t num, BN_ULONG *tmp) {
  if (num >= BN_MUL_RECURSIVE_SIZE_NORMAL && (num & (num - 1)) == 0) {
    bn_sqr_recursive(r, a, (int)num, tmp);
  } else if (num == 8) {
    bn_sqr_8(r, a);
  } else {
    bn_sqr_schoolbook(r, a, (int)num, tmp);
  }
}

}  // namespace

void bn_mul_mont_words(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp,
                       const BN_ULONG *np, BN_ULONG n0, size_t num) {
  // Coarsely integrated operand scanning, multiply and reduce fused per word
  // of b. t stays below 2N, so it fits num words plus a top bit.
  BN_ULONG t[BN_MONTGOMERY_MAX_WORDS + 1];
  std::memset(t, 0, sizeof(BN_ULONG) * (num + 1));
  for (size_t i = 0; i < num; i++) {
    const BN_ULONG bi = bp[i];
    BN_ULLONG u = (BN_ULLONG)ap[0] * bi + t[0];
    BN_ULONG c1 = (BN_ULONG)(u >> 64);
    const BN_ULONG m = (BN_ULONG)u * n0;
    BN_ULLONG v = (BN_ULLONG)m * np[0] + (BN_ULONG)u;  // low word becomes zero
    BN_ULONG c2 = (BN_ULONG)(v >> 64);
    for (size_t j = 1; j < num; j++) {
      u = (BN_ULLONG)ap[j] * bi + t[j] + c1;
      c1 = (BN_ULONG)(u >> 64);
      v = (BN_ULLONG)m * np[j] + (BN_ULONG)u + c2;
      c2 = (BN_ULONG)(v >> 64);
      t[j - 1] = (BN_ULONG)v;
    }
    BN_ULLONG s = (BN_ULLONG)t[num] + c1 + c2;
    t[num - 1] = (BN_ULONG)s;
    t[num] = (BN_ULONG)(s >> 64);
  }
  mont_finish(rp, t, t[num], np, num);
  t[num] = 0;
  constant_time_wipe(t, sizeof(BN_ULONG) * (num + 1));
}

void bn_mul_mont_4x(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                    BN_ULONG n0, size_t num) {
  FLX_ASSERT(num % 4 == 0 && num >= 4);
  BN_ULONG t[2 * BN_MONTGOMERY_MAX_WORDS + 4];
  std::memset(t, 0, sizeof(BN_ULONG) * (2 * num + 4));
  // The product, four words of b per pass over a; each pass's carry enters
  // the next pass at its column num.
  BN_ULONG carry = 0;
  for (size_t i = 0; i < num; i += 4) carry = mul_add_rows4(t + i, ap, num, bp + i, carry);
  // carry is 0 here: the product fits 2 num words.
  BN_ULONG top = mont_reduce_4x(t, np, n0, num);
  mont_finish(rp, t + num, top, np, num);
  constant_time_wipe(t, sizeof(BN_ULONG) * (2 * num + 4));
}

void bn_sqr_mont_8x(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *np, BN_ULONG n0,
                    size_t num) {
  FLX_ASSERT(num % 8 == 0 && num >= 8);
  BN_ULONG t[2 * BN_MONTGOMERY_MAX_WORDS + 4];
  BN_ULONG scratch[4 * BN_MONTGOMERY_MAX_WORDS];
  sqr_words(t, ap, num, scratch);
  BN_ULONG top = mont_reduce_4x(t, np, n0, num);
  mont_finish(rp, t + num, top, np, num);
  constant_time_wipe(t, sizeof(BN_ULONG) * 2 * num);
  constant_time_wipe(scratch, sizeof(BN_ULONG) * 4 * num);
}

void bn_mul_mont_asm(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                     const BN_ULONG *n0, size_t num) {
  FLX_ASSERT(num >= 2 && num <= BN_MONTGOMERY_MAX_WORDS);
  if (num % 8 == 0 && ap == bp) {
    bn_sqr_mont_8x(rp, ap, np, n0[0], num);
  } else if (num % 4 == 0) {
    bn_mul_mont_4x(rp, ap, bp, np, n0[0], num);
  } else {
    bn_mul_mont_words(rp, ap, bp, np, n0[0], num);
  }
}
