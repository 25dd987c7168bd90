// Products and squares: schoolbook, column-wise 8x8 / 8 / 4-word kernels and
// Karatsuba recursion. The recursive routines select between sum and
// difference with masks and propagate carries over fixed word counts, so
// their time depends only on the widths.

#include <cstring>

#include "crypto/bn.h"
#include "crypto/err.h"
#include "internal/bn_internal.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

// ---- Rows ----

BN_ULONG bn_mul_row(BN_ULONG *r, const BN_ULONG *a, size_t n, BN_ULONG w) {
  BN_ULONG c = 0;
  for (size_t i = 0; i < n; i++) {
    BN_ULLONG t = (BN_ULLONG)a[i] * w + c;  // < 2^128: (2^64-1)^2 + 2^64 - 1
    r[i] = (BN_ULONG)t;
    c = (BN_ULONG)(t >> 64);
  }
  return c;
}

// ---- Schoolbook ----

void bn_mul_schoolbook(BN_ULONG *r, const BN_ULONG *a, int na, const BN_ULONG *b, int nb) {
  if (na < nb) {
    const BN_ULONG *tp = a;
    a = b;
    b = tp;
    int t = na;
    na = nb;
    nb = t;
  }
  if (nb <= 0) {
    if (na > 0) std::memset(r, 0, sizeof(BN_ULONG) * (size_t)na);
    return;
  }
  r[na] = bn_mul_row(r, a, (size_t)na, b[0]);
  for (int i = 1; i < nb; i++) r[na + i] = bn_mul_add_row(r + i, a, (size_t)na, b[i]);
}

void bn_sqr_schoolbook(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG *tmp) {
  if (n <= 0) return;
  const size_t max = 2 * (size_t)n;
  std::memset(r, 0, sizeof(BN_ULONG) * max);
  // The products a[i] a[j], i < j: row i lands at r[2i + 1 .. i + n] and its
  // carry in r[i + n], which no earlier row reached.
  for (int i = 0; i + 1 < n; i++) {
    r[i + n] = bn_mul_add_row(r + 2 * i + 1, a + i + 1, (size_t)(n - 1 - i), a[i]);
  }
  // Doubled, plus the squares; the cross sum is below a^2 / 2, so no carry
  // leaves the top.
#if defined(__x86_64__)
  if (flx_cpu_has(FLX_CPU_MULX_ADX)) {
    // One pass: doubling on the CF chain, the squares on the OF chain.
    BN_ULONG lo, hi, t;
    size_t count = (size_t)n;
    __asm__ volatile(
        "xor %k[t], %k[t]\n\t"  // clears CF and OF
        "1:\n\t"
        "mov 0(%[a]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 0(%[r]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 0(%[r])\n\t"
        "mov 8(%[r]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 8(%[r])\n\t"
        "lea 8(%[a]), %[a]\n\t"
        "lea 16(%[r]), %[r]\n\t"
        "lea -1(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        : [a] "+r"(a), [r] "+r"(r), "+c"(count), [lo] "=&r"(lo), [hi] "=&r"(hi), [t] "=&r"(t)
        :
        : "rdx", "cc", "memory");
    return;
  }
#endif
  bn_add_words_asm(r, r, r, max);
  for (int i = 0; i < n; i++) {
    BN_ULLONG s = (BN_ULLONG)a[i] * a[i];
    tmp[2 * i] = (BN_ULONG)s;
    tmp[2 * i + 1] = (BN_ULONG)(s >> 64);
  }
  bn_add_words_asm(r, r, tmp, max);
}

// ---- Column-wise kernels ----

namespace {

// A three-word column accumulator (c2:c1:c0).
struct acc3 {
  BN_ULONG c0 = 0, c1 = 0, c2 = 0;

  inline void add(BN_ULLONG p) {
    BN_ULLONG lo = (BN_ULLONG)c0 + (BN_ULONG)p;
    c0 = (BN_ULONG)lo;
    BN_ULLONG hi = (BN_ULLONG)c1 + (BN_ULONG)(p >> 64) + (BN_ULONG)(lo >> 64);
    c1 = (BN_ULONG)hi;
    c2 += (BN_ULONG)(hi >> 64);
  }
  // Emits the low word and shifts the accumulator down one word.
  inline BN_ULONG take() {
    BN_ULONG w = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
    return w;
  }
};

template <int N>
inline void comba_mul(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) {
  acc3 acc;
#pragma GCC unroll 16
  for (int k = 0; k < 2 * N - 1; k++) {
#pragma GCC unroll 16
    for (int i = (k < N ? 0 : k - N + 1); i <= (k < N ? k : N - 1); i++) {
      acc.add((BN_ULLONG)a[i] * b[k - i]);
    }
    r[k] = acc.take();
  }
  r[2 * N - 1] = acc.take();
}

template <int N>
inline void comba_sqr(BN_ULONG *r, const BN_ULONG *a) {
  acc3 acc;
#pragma GCC unroll 16
  for (int k = 0; k < 2 * N - 1; k++) {
#pragma GCC unroll 16
    for (int i = (k < N ? 0 : k - N + 1); 2 * i < k; i++) {
      BN_ULLONG p = (BN_ULLONG)a[i] * a[k - i];
      acc.add(p);
      acc.add(p);
    }
    if ((k & 1) == 0) acc.add((BN_ULLONG)a[k / 2] * a[k / 2]);
    r[k] = acc.take();
  }
  r[2 * N - 1] = acc.take();
}

}  // namespace

void bn_mul_8x8(BN_ULONG r[16], const BN_ULONG a[8], const BN_ULONG b[8]) {
  comba_mul<8>(r, a, b);
}
void bn_sqr_8(BN_ULONG r[16], const BN_ULONG a[8]) { comba_sqr<8>(r, a); }
void bn_sqr_4(BN_ULONG r[8], const BN_ULONG a[4]) { comba_sqr<4>(r, a); }

// ---- Karatsuba ----

BN_ULONG bn_sub_part_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int cl, int dl) {
  FLX_ASSERT(cl >= 0);
  BN_ULONG borrow = bn_sub_words_asm(r, a, b, (size_t)cl);
  if (dl == 0) return borrow;
  r += cl;
  a += cl;
  b += cl;
  if (dl < 0) {
    // b is longer: r = 0 - b - borrow.
    for (int i = 0; i < -dl; i++) {
      BN_ULLONG t = (BN_ULLONG)0 - b[i] - borrow;
      r[i] = (BN_ULONG)t;
      borrow = (BN_ULONG)(t >> 127);
    }
  } else {
    for (int i = 0; i < dl; i++) {
      BN_ULLONG t = (BN_ULLONG)a[i] - borrow;
      r[i] = (BN_ULONG)t;
      borrow = (BN_ULONG)(t >> 127);
    }
  }
  return borrow;
}

BN_ULONG bn_abs_diff_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int cl, int dl,
                           BN_ULONG *tmp) {
  BN_ULONG borrow = bn_sub_part_words(tmp, a, b, cl, dl);
  bn_sub_part_words(r, b, a, cl, -dl);
  int len = cl + (dl < 0 ? -dl : dl);
  BN_ULONG mask = 0 - borrow;
  // a < b: r already holds b - a; otherwise take a - b.
  constant_time_select_words(mask, r, r, tmp, (size_t)len);
  return mask;
}

// Adds |c| into r[0 .. n) through every word; returns what leaves the top.
static BN_ULONG propagate_carry(BN_ULONG *r, size_t n, BN_ULONG c) {
  for (size_t i = 0; i < n; i++) {
    BN_ULLONG t = (BN_ULLONG)r[i] + c;
    r[i] = (BN_ULONG)t;
    c = (BN_ULONG)(t >> 64);
  }
  return c;
}

// r[n .. n + n2) += low + high -/+ middle, where r[0 .. 2 n2) holds low and
// high, t[n2 .. 2 n2) the middle product and p n2 words of scratch; the
// carry runs to r[top). neg is all ones when the middle term is negative.
static void karatsuba_combine(BN_ULONG *r, BN_ULONG *t, BN_ULONG *p, int n, int n2, size_t top,
                              BN_ULONG neg) {
  BN_ULONG c = bn_add_words_asm(t, r, r + n2, (size_t)n2);                // s = low + high
  BN_ULONG c_neg = c - bn_sub_words_asm(p, t, t + n2, (size_t)n2);        // s - middle
  BN_ULONG c_pos = c + bn_add_words_asm(t + n2, t, t + n2, (size_t)n2);   // s + middle
  constant_time_select_words(neg, t + n2, p, t + n2, (size_t)n2);
  c = constant_time_select_w(neg, c_neg, c_pos);
  c += bn_add_words_asm(r + n, r + n, t + n2, (size_t)n2);
  c = propagate_carry(r + n + n2, top - (size_t)(n + n2), c);
  FLX_ASSERT(constant_time_declassify_int(c == 0));
}

void bn_mul_recursive(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n2, int dna,
                      int dnb, BN_ULONG *t) {
  FLX_ASSERT(n2 != 0 && (n2 & (n2 - 1)) == 0);
  FLX_ASSERT(-BN_MUL_RECURSIVE_SIZE_NORMAL / 2 <= dna && dna <= 0);
  FLX_ASSERT(-BN_MUL_RECURSIVE_SIZE_NORMAL / 2 <= dnb && dnb <= 0);
  if (n2 == 8 && dna == 0 && dnb == 0) {
    bn_mul_8x8(r, a, b);
    return;
  }
  if (n2 < BN_MUL_RECURSIVE_SIZE_NORMAL) {
    bn_mul_schoolbook(r, a, n2 + dna, b, n2 + dnb);
    if (dna + dnb < 0) {
      std::memset(r + 2 * n2 + dna + dnb, 0, sizeof(BN_ULONG) * (size_t)(-(dna + dnb)));
    }
    return;
  }
  const int n = n2 / 2;
  const int tna = n + dna, tnb = n + dnb;
  // t[0 .. n) = |a0 - a1|, t[n .. 2n) = |b1 - b0|; r serves as scratch.
  BN_ULONG neg = bn_abs_diff_words(t, a, a + n, tna, n - tna, r);
  neg ^= bn_abs_diff_words(t + n, b + n, b, tnb, tnb - n, r);

  BN_ULONG *p = t + 2 * n2;
  bn_mul_recursive(t + n2, t, t + n, n, 0, 0, p);       // middle
  bn_mul_recursive(r, a, b, n, 0, 0, p);                // low
  bn_mul_recursive(r + n2, a + n, b + n, n, dna, dnb, p);  // high
  karatsuba_combine(r, t, p, n, n2, 2 * (size_t)n2, neg);
}

void bn_mul_part_recursive(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n, int tna,
                           int tnb, BN_ULONG *t) {
  FLX_ASSERT(n != 0 && (n & (n - 1)) == 0);
  FLX_ASSERT(0 <= tna && tna < n);
  FLX_ASSERT(0 <= tnb && tnb < n);
  FLX_ASSERT(-1 <= tna - tnb && tna - tnb <= 1);
  const int n2 = n * 2;
  if (n < 8) {
    bn_mul_schoolbook(r, a, n + tna, b, n + tnb);
    std::memset(r + n2 + tna + tnb, 0, sizeof(BN_ULONG) * (size_t)(n2 - tna - tnb));
    return;
  }
  // t[0 .. n) = |a0 - a1|, t[n .. 2n) = |b1 - b0|; r serves as scratch.
  BN_ULONG neg = bn_abs_diff_words(t, a, a + n, tna, n - tna, r);
  neg ^= bn_abs_diff_words(t + n, b + n, b, tnb, tnb - n, r);

  BN_ULONG *p = t + 2 * n2;
  if (n == 8) {
    bn_mul_8x8(t + n2, t, t + n);
    bn_mul_8x8(r, a, b);
    bn_mul_schoolbook(r + n2, a + n, tna, b + n, tnb);
    std::memset(r + n2 * 2 - (n2 - tna - tnb), 0, sizeof(BN_ULONG) * (size_t)(n2 - tna - tnb));
  } else {
    bn_mul_recursive(t + n2, t, t + n, n, 0, 0, p);
    bn_mul_recursive(r, a, b, n, 0, 0, p);
    std::memset(r + n2, 0, sizeof(BN_ULONG) * (size_t)n2);
    if (tna < BN_MUL_RECURSIVE_SIZE_NORMAL && tnb < BN_MUL_RECURSIVE_SIZE_NORMAL) {
      bn_mul_schoolbook(r + n2, a + n, tna, b + n, tnb);
    } else {
      for (int i = n / 2;; i /= 2) {
        // The first i below the longer high part takes the partial form; a
        // high part of exactly i words the full one.
        if (i < tna || i < tnb) {
          bn_mul_part_recursive(r + n2, a + n, b + n, i, tna - i, tnb - i, p);
          break;
        }
        if (i == tna || i == tnb) {
          bn_mul_recursive(r + n2, a + n, b + n, i, tna - i, tnb - i, p);
          break;
        }
      }
    }
  }
  karatsuba_combine(r, t, p, n, n2, 4 * (size_t)n, neg);
}

void bn_sqr_recursive(BN_ULONG *r, const BN_ULONG *a, int n2, BN_ULONG *t) {
  FLX_ASSERT(n2 != 0 && (n2 & (n2 - 1)) == 0);
  if (n2 == 8) {
    bn_sqr_8(r, a);
    return;
  }
  if (n2 < BN_MUL_RECURSIVE_SIZE_NORMAL) {
    bn_sqr_schoolbook(r, a, n2, t);
    return;
  }
  const int n = n2 / 2;
  // t[0 .. n) = |a0 - a1|, both differences formed and one selected.
  BN_ULONG borrow = bn_sub_words_asm(t, a, a + n, (size_t)n);
  bn_sub_words_asm(r, a + n, a, (size_t)n);
  constant_time_select_words(0 - borrow, t, r, t, (size_t)n);

  BN_ULONG *p = t + 2 * n2;
  bn_sqr_recursive(t + n2, t, n, p);       // middle = (a0 - a1)^2
  bn_sqr_recursive(r, a, n, p);            // low
  bn_sqr_recursive(r + n2, a + n, n, p);   // high

  // 2 a0 a1 = low + high - middle, never negative.
  BN_ULONG c = bn_add_words_asm(t, r, r + n2, (size_t)n2);
  c -= bn_sub_words_asm(t, t, t + n2, (size_t)n2);
  c += bn_add_words_asm(r + n, r + n, t, (size_t)n2);
  c = propagate_carry(r + n + n2, (size_t)n, c);
  FLX_ASSERT(c == 0);
}

// ---- Bignum level ----

// Sets the width and sign of the product in |rr| and moves it to |r| when
// it was formed in a temporary.
static int finish_product(bignum *r, bignum *rr, int width, int neg) {
  rr->width = width;
  rr->neg = neg;
  bn_set_minimal_width(rr);
  return rr == r || bn_copy(r, rr) != nullptr;
}

int bn_mul_impl(bignum *r, const bignum *a, const bignum *b, BN_CTX *ctx) {
  const int al = a->width, bl = b->width;
  if (al == 0 || bl == 0) {
    r->width = 0;
    r->neg = 0;
    return 1;
  }
  const int neg = a->neg ^ b->neg;
  const int top = al + bl;
  int ok = 0;
  bn_ctx_start(ctx);
  bignum *rr = (r == a || r == b) ? bn_ctx_take(ctx) : r;
  if (rr == nullptr) goto done;

  if (al == 8 && bl == 8) {
    if (!bn_expand_words(rr, 16)) goto done;
    bn_mul_8x8(rr->words, a->words, b->words);
  } else if (al >= BN_MUL_RECURSIVE_SIZE_NORMAL && bl >= BN_MUL_RECURSIVE_SIZE_NORMAL &&
             al - bl <= 1 && bl - al <= 1) {
    const int max = al > bl ? al : bl;
    int j = 1;
    while (j * 2 <= max) j *= 2;
    FLX_ASSERT(j <= al || j <= bl);
    bignum *t = bn_ctx_take(ctx);
    if (t == nullptr) goto done;
    if (al > j || bl > j) {
      FLX_ASSERT(al >= j && bl >= j);
      if (!bn_expand_words(t, 8 * (size_t)j) || !bn_expand_words(rr, 4 * (size_t)j)) goto done;
      bn_mul_part_recursive(rr->words, a->words, b->words, j, al - j, bl - j, t->words);
    } else {
      if (!bn_expand_words(t, 4 * (size_t)j) || !bn_expand_words(rr, 2 * (size_t)j)) goto done;
      bn_mul_recursive(rr->words, a->words, b->words, j, al - j, bl - j, t->words);
    }
  } else {
    if (!bn_expand_words(rr, (size_t)top)) goto done;
    bn_mul_schoolbook(rr->words, a->words, al, b->words, bl);
  }
  ok = finish_product(r, rr, top, neg);
done:
  bn_ctx_end(ctx);
  return ok;
}

int bn_square(bignum *r, const bignum *a, BN_CTX *ctx) {
  const int al = a->width;
  if (al <= 0) {
    r->width = 0;
    r->neg = 0;
    return 1;
  }
  int ok = 0;
  bn_ctx_start(ctx);
  bignum *rr = (r == a) ? bn_ctx_take(ctx) : r;
  bignum *t = bn_ctx_take(ctx);
  if (rr == nullptr || t == nullptr || !bn_expand_words(rr, 2 * (size_t)al)) goto done;

  if (al == 8) {
    bn_sqr_8(rr->words, a->words);
  } else if (al == 4) {
    bn_sqr_4(rr->words, a->words);
  } else if (al < BN_MUL_RECURSIVE_SIZE_NORMAL) {
    BN_ULONG scratch[BN_MUL_RECURSIVE_SIZE_NORMAL * 2] = {0};
    bn_sqr_schoolbook(rr->words, a->words, al, scratch);
    constant_time_wipe(scratch, sizeof(scratch));
  } else if ((al & (al - 1)) == 0) {
    if (!bn_expand_words(t, 4 * (size_t)al)) goto done;
    bn_sqr_recursive(rr->words, a->words, al, t->words);
  } else {
    if (!bn_expand_words(t, 2 * (size_t)al)) goto done;
    bn_sqr_schoolbook(rr->words, a->words, al, t->words);
  }
  ok = finish_product(r, rr, 2 * al, 0);
done:
  bn_ctx_end(ctx);
  return ok;
}

int bn_mod_mul(bignum *r, const bignum *a, const bignum *b, const bignum *m, BN_CTX *ctx) {
  int ok = 0;
  bn_ctx_start(ctx);
  bignum *t = bn_ctx_take(ctx);
  if (t == nullptr) goto done;
  if (a == b ? !bn_square(t, a, ctx) : !bn_mul_impl(t, a, b, ctx)) goto done;
  if (!BN_div(nullptr, t, t, m, ctx)) goto done;
  // A negative remainder moves up by |m|.
  if (t->neg ? !bn_sub_unsigned(r, m, t) : bn_copy(r, t) == nullptr) goto done;
  ok = 1;
done:
  bn_ctx_end(ctx);
  return ok;
}

int bn_mod_sqr(bignum *r, const bignum *a, const bignum *m, BN_CTX *ctx) {
  int ok = 0;
  bn_ctx_start(ctx);
  bignum *t = bn_ctx_take(ctx);
  if (t != nullptr && bn_square(t, a, ctx) && BN_div(nullptr, r, t, m, ctx)) ok = 1;
  bn_ctx_end(ctx);
  return ok;
}
