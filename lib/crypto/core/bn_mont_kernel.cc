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

// Adds the row carry c at t[p], the carry of that addition going to
// t[p + 1]. The callers keep t[p + 1] small (it holds the top bit of the
// running sum), so nothing goes further.
inline void add_row_carry(BN_ULONG *t, size_t p, BN_ULONG c) {
  BN_ULLONG s = (BN_ULLONG)t[p] + c;
  t[p] = (BN_ULONG)s;
  t[p + 1] += (BN_ULONG)(s >> 64);
}

// One reduction row at offset i: t += (t[i] n0 mod 2^64) N 2^(64 i), which
// zeroes t[i].
inline void reduce_row(BN_ULONG *t, size_t i, const BN_ULONG *np, BN_ULONG n0, size_t num) {
  add_row_carry(t, i + num, bn_mul_add_row(t + i, np, num, t[i] * n0));
}

// Word-serial Montgomery multiplication for a width fixed at compile time,
// fully unrolled and kept in registers as far as the compiler can: the
// word-array level (field elements and scalars of at most 9 words) spends
// most of its time here.
template <size_t N>
void mont_mul_fixed(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                    BN_ULONG n0) {
  BN_ULONG t[N + 2] = {0};
#pragma GCC unroll 16
  for (size_t i = 0; i < N; i++) {
    const BN_ULONG bi = bp[i];
    BN_ULONG c = 0;
#pragma GCC unroll 16
    for (size_t j = 0; j < N; j++) {
      BN_ULLONG u = (BN_ULLONG)ap[j] * bi + t[j] + c;
      t[j] = (BN_ULONG)u;
      c = (BN_ULONG)(u >> 64);
    }
    BN_ULLONG s = (BN_ULLONG)t[N] + c;
    t[N] = (BN_ULONG)s;
    t[N + 1] = (BN_ULONG)(s >> 64);
    // m N clears t[0]; the words move down one place.
    const BN_ULONG m = t[0] * n0;
    BN_ULLONG v = (BN_ULLONG)m * np[0] + t[0];
    c = (BN_ULONG)(v >> 64);
#pragma GCC unroll 16
    for (size_t j = 1; j < N; j++) {
      v = (BN_ULLONG)m * np[j] + t[j] + c;
      t[j - 1] = (BN_ULONG)v;
      c = (BN_ULONG)(v >> 64);
    }
    s = (BN_ULLONG)t[N] + c;
    t[N - 1] = (BN_ULONG)s;
    t[N] = t[N + 1] + (BN_ULONG)(s >> 64);
  }
  mont_finish(rp, t, t[N], np, N);
  constant_time_wipe(t, sizeof(t));
}

// The fixed-width loop for num <= 9; 0 when num is larger.
int mont_mul_small_width(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp,
                         const BN_ULONG *np, BN_ULONG n0, size_t num) {
  switch (num) {
    case 2: mont_mul_fixed<2>(rp, ap, bp, np, n0); return 1;
    case 3: mont_mul_fixed<3>(rp, ap, bp, np, n0); return 1;
    case 4: mont_mul_fixed<4>(rp, ap, bp, np, n0); return 1;
    case 5: mont_mul_fixed<5>(rp, ap, bp, np, n0); return 1;
    case 6: mont_mul_fixed<6>(rp, ap, bp, np, n0); return 1;
    case 7: mont_mul_fixed<7>(rp, ap, bp, np, n0); return 1;
    case 8: mont_mul_fixed<8>(rp, ap, bp, np, n0); return 1;
    case 9: mont_mul_fixed<9>(rp, ap, bp, np, n0); return 1;
    default: return 0;
  }
}

}  // namespace

BN_ULONG bn_mont_reduce_words(BN_ULONG *a, const BN_ULONG *np, BN_ULONG n0, size_t n) {
  // Row i clears a[i]; its carry word and the running carry bit go into
  // a[i + n], whose own overflow moves on as the next carry bit.
  BN_ULONG carry = 0;
  for (size_t i = 0; i < n; i++) {
    BN_ULONG c = bn_mul_add_row(a + i, np, n, a[i] * n0);
    BN_ULLONG s = (BN_ULLONG)a[i + n] + c + carry;
    a[i + n] = (BN_ULONG)s;
    carry = (BN_ULONG)(s >> 64);
  }
  return carry;
}

void bn_mul_mont_words(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp,
                       const BN_ULONG *np, BN_ULONG n0, size_t num) {
  // Word by word: add a x b[i], then m N with m = t[i] n0, which clears the
  // lowest word of the window; the window t[i .. i + num] slides up one word
  // per step instead of the words moving down. It stays below 2N, so one
  // word above the window holds its top bit. Widths up to 9 words run the
  // same steps fully unrolled.
  if (mont_mul_small_width(rp, ap, bp, np, n0, num)) return;
  BN_ULONG t[2 * BN_MONTGOMERY_MAX_WORDS + 2];
  std::memset(t, 0, sizeof(BN_ULONG) * (2 * num + 2));
  for (size_t i = 0; i < num; i++) {
    add_row_carry(t, i + num, bn_mul_add_row(t + i, ap, num, bp[i]));
    reduce_row(t, i, np, n0, num);
  }
  mont_finish(rp, t + num, t[2 * num], np, num);
  constant_time_wipe(t, sizeof(BN_ULONG) * (2 * num + 2));
}

void bn_mul_mont_4x(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                    BN_ULONG n0, size_t num) {
  FLX_ASSERT(num % 4 == 0 && num >= 4);
  // At 4 and 8 words the unrolled loop takes the four words of each pass
  // in one go.
  if (mont_mul_small_width(rp, ap, bp, np, n0, num)) return;
  BN_ULONG t[2 * BN_MONTGOMERY_MAX_WORDS + 2];
  std::memset(t, 0, sizeof(BN_ULONG) * (2 * num + 2));
  // The product, four words of b per pass (each row's carry word lands on a
  // word no row has reached yet), then the reduction.
  for (size_t i = 0; i < num; i += 4) {
    for (size_t k = i; k < i + 4; k++) t[k + num] = bn_mul_add_row(t + k, ap, num, bp[k]);
  }
  BN_ULONG top = bn_mont_reduce_words(t, np, n0, num);
  mont_finish(rp, t + num, top, np, num);
  constant_time_wipe(t, sizeof(BN_ULONG) * (2 * num + 2));
}

void bn_sqr_mont_8x(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *np, BN_ULONG n0,
                    size_t num) {
  FLX_ASSERT(num % 8 == 0 && num >= 8);
  if (mont_mul_small_width(rp, ap, ap, np, n0, num)) return;
  BN_ULONG t[2 * BN_MONTGOMERY_MAX_WORDS + 2];
  BN_ULONG scratch[2 * BN_MONTGOMERY_MAX_WORDS];
  // The square costs about half a product: each cross product once.
  bn_sqr_schoolbook(t, ap, (int)num, scratch);
  BN_ULONG top = bn_mont_reduce_words(t, np, n0, num);
  mont_finish(rp, t + num, top, np, num);
  constant_time_wipe(t, sizeof(BN_ULONG) * (2 * num + 2));
  constant_time_wipe(scratch, sizeof(BN_ULONG) * 2 * num);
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
