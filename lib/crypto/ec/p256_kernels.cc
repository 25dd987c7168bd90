// P-256 field, order and point kernels: straight-line 64-bit code with
// 128-bit products and masked selects.

#include "ec/p256_kernels.h"

#include <cstring>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "ec_tables.h"
#include "internal/constant_time.h"
#include "internal/host_cpu.h"

namespace {

typedef unsigned __int128 u128;

// p, n and -n^-1 mod 2^64, from the generated curve constants.
constexpr const uint64_t (&kP)[4] = ec_tables::k_p256_p;
constexpr const uint64_t (&kN)[4] = ec_tables::k_p256_n;
constexpr uint64_t kN0 = ec_tables::k_p256_n_n0;
static_assert(sizeof(ec_tables::k_p256_p) == 4 * sizeof(uint64_t));

// Add and subtract with carry. On x86-64 the carry intrinsics give the
// compiler a plain adc/sbb chain; elsewhere 128-bit arithmetic does.
#if defined(__x86_64__)
__attribute__((always_inline)) inline uint64_t addc(uint64_t a, uint64_t b, uint64_t *carry) {
  unsigned long long r;
  *carry = _addcarry_u64((unsigned char)*carry, a, b, &r);
  return r;
}

__attribute__((always_inline)) inline uint64_t subb(uint64_t a, uint64_t b, uint64_t *borrow) {
  unsigned long long r;
  *borrow = _subborrow_u64((unsigned char)*borrow, a, b, &r);
  return r;
}
#else
__attribute__((always_inline)) inline uint64_t addc(uint64_t a, uint64_t b, uint64_t *carry) {
  u128 t = (u128)a + b + *carry;
  *carry = (uint64_t)(t >> 64);
  return (uint64_t)t;
}

__attribute__((always_inline)) inline uint64_t subb(uint64_t a, uint64_t b, uint64_t *borrow) {
  u128 t = (u128)a - b - *borrow;
  *borrow = (uint64_t)(t >> 64) & 1;
  return (uint64_t)t;
}
#endif

// r = (hi:a) - m when that does not borrow, else a; for (hi:a) < 2m.
__attribute__((always_inline)) inline void reduce_once(uint64_t r[4], const uint64_t a[4], uint64_t hi, const uint64_t m[4]) {
  uint64_t t[4], borrow = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; i++) t[i] = subb(a[i], m[i], &borrow);
  subb(hi, 0, &borrow);
  uint64_t keep = 0u - borrow;  // all ones: the subtraction borrowed
  keep = value_barrier_w(keep);
  #pragma GCC unroll 4
  for (int i = 0; i < 4; i++) r[i] = (keep & a[i]) | (~keep & t[i]);
}

__attribute__((always_inline)) inline void felem_add(p256_felem r, const p256_felem a, const p256_felem b) {
  uint64_t s[4], carry = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; i++) s[i] = addc(a[i], b[i], &carry);
  reduce_once(r, s, carry, kP);
}

__attribute__((always_inline)) inline void felem_sub(p256_felem r, const p256_felem a, const p256_felem b) {
  uint64_t d[4], borrow = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; i++) d[i] = subb(a[i], b[i], &borrow);
  uint64_t mask = value_barrier_w(0u - borrow), carry = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; i++) r[i] = addc(d[i], kP[i] & mask, &carry);
}

__attribute__((always_inline)) inline void felem_half(p256_felem r, const p256_felem a) {
  uint64_t mask = value_barrier_w(0u - (a[0] & 1)), carry = 0, t[4];
  #pragma GCC unroll 4
  for (int i = 0; i < 4; i++) t[i] = addc(a[i], kP[i] & mask, &carry);
  #pragma GCC unroll 4
  for (int i = 0; i < 3; i++) r[i] = (t[i] >> 1) | (t[i + 1] << 63);
  r[3] = (t[3] >> 1) | (carry << 63);
}

__attribute__((always_inline)) inline void mul_wide(uint64_t a, uint64_t b, uint64_t *lo,
                                                    uint64_t *hi) {
  u128 t = (u128)a * b;
  *lo = (uint64_t)t;
  *hi = (uint64_t)(t >> 64);
}

// Montgomery multiplication modulo p. p = -1 mod 2^64, so the multiplier of
// each reduction step is the lowest accumulator word m itself, and m p is
// m 2^256 - m 2^224 + m 2^192 + m 2^96 - m: the -m clears the low word, m 2^96
// lands on words 1 and 2, and m (2^64 - 2^32 + 1), m times the top word of
// p, on words 3 and 4.
#if defined(__x86_64__)
// Montgomery multiplication steps on MULX and ADCX/ADOX, for the field and
// the order below. No branch and no memory access depends on the operands.
//
// acc (a0..a4) += a b[i]: the low product words on the CF chain, the high
// ones on the OF chain.
#define P256_ADX_PRODUCT(off, a0, a1, a2, a3, a4) \
  "movq " off "(%[b]), %%rdx\n\t"                 \
  "xorl %k[lo], %k[lo]\n\t"                       \
  "mulxq 0(%[a]), %[lo], %[hi]\n\t"               \
  "adcxq %[lo], %[" a0 "]\n\t"                    \
  "adoxq %[hi], %[" a1 "]\n\t"                    \
  "mulxq 8(%[a]), %[lo], %[hi]\n\t"               \
  "adcxq %[lo], %[" a1 "]\n\t"                    \
  "adoxq %[hi], %[" a2 "]\n\t"                    \
  "mulxq 16(%[a]), %[lo], %[hi]\n\t"              \
  "adcxq %[lo], %[" a2 "]\n\t"                    \
  "adoxq %[hi], %[" a3 "]\n\t"                    \
  "mulxq 24(%[a]), %[lo], %[hi]\n\t"              \
  "adcxq %[lo], %[" a3 "]\n\t"                    \
  "adoxq %[hi], %[" a4 "]\n\t"                    \
  "movl $0, %k[lo]\n\t"                           \
  "adcxq %[lo], %[" a4 "]\n\t"

// The field's reduction by m = a0, as in mont_mul: the five accumulator
// registers turn by one (the cleared a0 becomes the new top word).
#define P256_ADX_FIELD_REDUCE(a0, a1, a2, a3, a4) \
  "movq %[" a0 "], %%rdx\n\t"                     \
  "mulxq %[p3], %[lo], %[hi]\n\t"                 \
  "movq %%rdx, %[t]\n\t"                          \
  "shlq $32, %[t]\n\t"                            \
  "shrq $32, %%rdx\n\t"                           \
  "addq %[t], %[" a1 "]\n\t"                      \
  "adcq %%rdx, %[" a2 "]\n\t"                     \
  "adcq %[lo], %[" a3 "]\n\t"                     \
  "adcq %[hi], %[" a4 "]\n\t"                     \
  "movl $0, %k[" a0 "]\n\t"                       \
  "adcq $0, %[" a0 "]\n\t"

// The order's reduction: m = a0 (-n^-1) mod 2^64, acc += m n (low words on
// CF, high on OF), and the sixth register a5 takes both final carries (the
// sum is below 2n 2^64, so one bit above a4).
#define P256_ADX_ORDER_REDUCE(a0, a1, a2, a3, a4, a5) \
  "movq %[" a0 "], %%rdx\n\t"                         \
  "imulq %[n0], %%rdx\n\t"                            \
  "xorl %k[lo], %k[lo]\n\t"                           \
  "mulxq 0(%[n]), %[lo], %[hi]\n\t"                   \
  "adcxq %[lo], %[" a0 "]\n\t"                        \
  "adoxq %[hi], %[" a1 "]\n\t"                        \
  "mulxq 8(%[n]), %[lo], %[hi]\n\t"                   \
  "adcxq %[lo], %[" a1 "]\n\t"                        \
  "adoxq %[hi], %[" a2 "]\n\t"                        \
  "mulxq 16(%[n]), %[lo], %[hi]\n\t"                  \
  "adcxq %[lo], %[" a2 "]\n\t"                        \
  "adoxq %[hi], %[" a3 "]\n\t"                        \
  "mulxq 24(%[n]), %[lo], %[hi]\n\t"                  \
  "adcxq %[lo], %[" a3 "]\n\t"                        \
  "adoxq %[hi], %[" a4 "]\n\t"                        \
  "movl $0, %k[lo]\n\t"                               \
  "movl $0, %k[" a5 "]\n\t"                           \
  "adcxq %[lo], %[" a4 "]\n\t"                        \
  "adoxq %[lo], %[" a5 "]\n\t"                        \
  "adcxq %[lo], %[" a5 "]\n\t"

#define P256_ADX_ZERO(r) "xorl %k[" r "], %k[" r "]\n\t"

// mont_mul below on MULX/ADX.
inline void mont_mul_adx(p256_felem r, const p256_felem a, const p256_felem b) {
  uint64_t r0, r1, r2, r3, r4, lo, hi, t;
  __asm__(P256_ADX_ZERO("r0") P256_ADX_ZERO("r1") P256_ADX_ZERO("r2") P256_ADX_ZERO("r3")
          P256_ADX_ZERO("r4")
          P256_ADX_PRODUCT("0", "r0", "r1", "r2", "r3", "r4")
          P256_ADX_FIELD_REDUCE("r0", "r1", "r2", "r3", "r4")
          P256_ADX_PRODUCT("8", "r1", "r2", "r3", "r4", "r0")
          P256_ADX_FIELD_REDUCE("r1", "r2", "r3", "r4", "r0")
          P256_ADX_PRODUCT("16", "r2", "r3", "r4", "r0", "r1")
          P256_ADX_FIELD_REDUCE("r2", "r3", "r4", "r0", "r1")
          P256_ADX_PRODUCT("24", "r3", "r4", "r0", "r1", "r2")
          P256_ADX_FIELD_REDUCE("r3", "r4", "r0", "r1", "r2")
          : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
            [lo] "=&r"(lo), [hi] "=&r"(hi), [t] "=&r"(t)
          : [a] "r"(a), [b] "r"(b), [p3] "r"(kP[3]), "m"(*(const uint64_t(*)[4])a),
            "m"(*(const uint64_t(*)[4])b)
          : "rdx", "cc");
  // After four turns the words are r4, r0, r1, r2 and the top word r3.
  const uint64_t acc[4] = {r4, r0, r1, r2};
  reduce_once(r, acc, r3, kP);
}

// order_mul below on MULX/ADX; six registers turn through the steps.
inline void order_mul_adx(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t r0, r1, r2, r3, r4, r5, lo, hi;
  __asm__(P256_ADX_ZERO("r0") P256_ADX_ZERO("r1") P256_ADX_ZERO("r2") P256_ADX_ZERO("r3")
          P256_ADX_ZERO("r4")
          P256_ADX_PRODUCT("0", "r0", "r1", "r2", "r3", "r4")
          P256_ADX_ORDER_REDUCE("r0", "r1", "r2", "r3", "r4", "r5")
          P256_ADX_PRODUCT("8", "r1", "r2", "r3", "r4", "r5")
          P256_ADX_ORDER_REDUCE("r1", "r2", "r3", "r4", "r5", "r0")
          P256_ADX_PRODUCT("16", "r2", "r3", "r4", "r5", "r0")
          P256_ADX_ORDER_REDUCE("r2", "r3", "r4", "r5", "r0", "r1")
          P256_ADX_PRODUCT("24", "r3", "r4", "r5", "r0", "r1")
          P256_ADX_ORDER_REDUCE("r3", "r4", "r5", "r0", "r1", "r2")
          : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
            [r5] "=&r"(r5), [lo] "=&r"(lo), [hi] "=&r"(hi)
          : [a] "r"(a), [b] "r"(b), [n] "r"(kN), [n0] "r"(kN0),
            "m"(*(const uint64_t(*)[4])a), "m"(*(const uint64_t(*)[4])b),
            "m"(*(const uint64_t(*)[4])kN)
          : "rdx", "cc");
  // After four turns the words are r4, r5, r0, r1 and the top word r2.
  const uint64_t acc[4] = {r4, r5, r0, r1};
  reduce_once(r, acc, r2, kN);
}
#undef P256_ADX_ZERO
#undef P256_ADX_ORDER_REDUCE
#undef P256_ADX_FIELD_REDUCE
#undef P256_ADX_PRODUCT
#endif

__attribute__((always_inline)) inline void mont_mul(p256_felem r, const p256_felem a,
                                                    const p256_felem b) {
#if defined(__x86_64__)
  if (flx_cpu_has(FLX_CPU_MULX_ADX)) return mont_mul_adx(r, a, b);
#endif
  uint64_t acc0 = 0, acc1 = 0, acc2 = 0, acc3 = 0, acc4 = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    // acc < 2p, and acc + a b[i] < p (2^64 + 2) fits five words, so neither
    // carry chain carries out of word 4.
    uint64_t lo0, lo1, lo2, lo3, hi0, hi1, hi2, hi3, c = 0;
    mul_wide(a[0], b[i], &lo0, &hi0);
    mul_wide(a[1], b[i], &lo1, &hi1);
    mul_wide(a[2], b[i], &lo2, &hi2);
    mul_wide(a[3], b[i], &lo3, &hi3);
    acc0 = addc(acc0, lo0, &c);
    acc1 = addc(acc1, lo1, &c);
    acc2 = addc(acc2, lo2, &c);
    acc3 = addc(acc3, lo3, &c);
    acc4 = addc(acc4, 0, &c);
    c = 0;
    acc1 = addc(acc1, hi0, &c);
    acc2 = addc(acc2, hi1, &c);
    acc3 = addc(acc3, hi2, &c);
    acc4 = addc(acc4, hi3, &c);

    uint64_t m = acc0, mlo, mhi;
    mul_wide(m, kP[3], &mlo, &mhi);
    c = 0;
    acc0 = addc(acc1, m << 32, &c);
    acc1 = addc(acc2, m >> 32, &c);
    acc2 = addc(acc3, mlo, &c);
    acc3 = addc(acc4, mhi, &c);
    acc4 = c;
  }
  uint64_t acc[4] = {acc0, acc1, acc2, acc3};
  reduce_once(r, acc, acc4, kP);
}

// The 512-bit square t[0..7] of a: the six cross products once, doubled,
// plus the four squares.
__attribute__((always_inline)) inline void square_wide(uint64_t t[8], const uint64_t a[4]) {
  uint64_t lo, hi, c;
  mul_wide(a[0], a[1], &t[1], &t[2]);
  mul_wide(a[0], a[2], &lo, &hi);
  c = 0;
  t[2] = addc(t[2], lo, &c);
  t[3] = addc(hi, 0, &c);
  mul_wide(a[0], a[3], &lo, &hi);
  c = 0;
  t[3] = addc(t[3], lo, &c);
  t[4] = addc(hi, 0, &c);
  uint64_t u3, u4;
  mul_wide(a[1], a[2], &u3, &u4);
  mul_wide(a[1], a[3], &lo, &hi);
  c = 0;
  u4 = addc(u4, lo, &c);
  t[5] = addc(hi, 0, &c);
  mul_wide(a[2], a[3], &lo, &hi);
  c = 0;
  t[5] = addc(t[5], lo, &c);
  t[6] = addc(hi, 0, &c);
  c = 0;
  t[3] = addc(t[3], u3, &c);
  t[4] = addc(t[4], u4, &c);
  t[5] = addc(t[5], 0, &c);
  t[6] = addc(t[6], 0, &c);
  // Doubled.
  t[7] = t[6] >> 63;
  t[6] = (t[6] << 1) | (t[5] >> 63);
  t[5] = (t[5] << 1) | (t[4] >> 63);
  t[4] = (t[4] << 1) | (t[3] >> 63);
  t[3] = (t[3] << 1) | (t[2] >> 63);
  t[2] = (t[2] << 1) | (t[1] >> 63);
  t[1] = t[1] << 1;
  // Plus the squares.
  uint64_t s1, s2, s3, s4, s5, s6, s7;
  mul_wide(a[0], a[0], &t[0], &s1);
  mul_wide(a[1], a[1], &s2, &s3);
  mul_wide(a[2], a[2], &s4, &s5);
  mul_wide(a[3], a[3], &s6, &s7);
  c = 0;
  t[1] = addc(t[1], s1, &c);
  t[2] = addc(t[2], s2, &c);
  t[3] = addc(t[3], s3, &c);
  t[4] = addc(t[4], s4, &c);
  t[5] = addc(t[5], s5, &c);
  t[6] = addc(t[6], s6, &c);
  t[7] = addc(t[7], s7, &c);
}

// Squaring: the wide square, then four reduction steps on the low half and
// the high half added.
__attribute__((always_inline)) inline void mont_sqr(p256_felem r, const p256_felem a) {
#if defined(__x86_64__)
  // With MULX/ADX the product beats the squaring's own steps.
  if (flx_cpu_has(FLX_CPU_MULX_ADX)) return mont_mul_adx(r, a, a);
#endif
  uint64_t t[8], c;
  square_wide(t, a);
  const uint64_t t4 = t[4], t5 = t[5], t6 = t[6], t7 = t[7];

  // Four reduction steps on the low four words. Each keeps the value below
  // 2^256 ((2^256 + (2^64 - 1) p) / 2^64 < 2^256), so no carry leaves
  // word 3.
  uint64_t l0 = t[0], l1 = t[1], l2 = t[2], l3 = t[3];
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    uint64_t m = l0, mlo, mhi;
    mul_wide(m, kP[3], &mlo, &mhi);
    c = 0;
    l0 = addc(l1, m << 32, &c);
    l1 = addc(l2, m >> 32, &c);
    l2 = addc(l3, mlo, &c);
    l3 = addc(mhi, 0, &c);
  }
  c = 0;
  uint64_t s[4];
  s[0] = addc(l0, t4, &c);
  s[1] = addc(l1, t5, &c);
  s[2] = addc(l2, t6, &c);
  s[3] = addc(l3, t7, &c);
  reduce_once(r, s, c, kP);
}

// Montgomery multiplication modulo n, word by word.
__attribute__((always_inline)) inline void order_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
#if defined(__x86_64__)
  if (flx_cpu_has(FLX_CPU_MULX_ADX)) return order_mul_adx(r, a, b);
#endif
  uint64_t acc[6] = {0, 0, 0, 0, 0, 0};
  #pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    u128 t = 0;
    #pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
      t = (u128)a[j] * b[i] + acc[j] + (uint64_t)(t >> 64);
      acc[j] = (uint64_t)t;
    }
    t = (u128)acc[4] + (uint64_t)(t >> 64);
    acc[4] = (uint64_t)t;
    acc[5] = (uint64_t)(t >> 64);

    uint64_t m = acc[0] * kN0;
    t = (u128)m * kN[0] + acc[0];
    #pragma GCC unroll 4
    for (int j = 1; j < 4; j++) {
      t = (u128)m * kN[j] + acc[j] + (uint64_t)(t >> 64);
      acc[j - 1] = (uint64_t)t;
    }
    t = (u128)acc[4] + (uint64_t)(t >> 64);
    acc[3] = (uint64_t)t;
    acc[4] = acc[5] + (uint64_t)(t >> 64);
  }
  reduce_once(r, acc, acc[4], kN);
}

// Montgomery squaring modulo n, carried in registers: the 512-bit square
// (six cross products doubled plus four squares), four reduction steps with
// m = t[i] (-n^-1) mod 2^64, the carry of each step held over to the word
// above the next, and one trial subtraction.
__attribute__((always_inline)) inline void order_sqr(uint64_t r[4], const uint64_t a[4]) {
#if defined(__x86_64__)
  if (flx_cpu_has(FLX_CPU_MULX_ADX)) return order_mul_adx(r, a, a);
#endif
  uint64_t t[8];
  square_wide(t, a);

  // Four reduction steps: t += m n 2^(64 i) clears word i. Of m n, the two
  // low words of n take two products; the two high ones (2^64 - 1 and
  // 2^64 - 2^32) give m (2^128 - 2^96 + 2^64 - 1) = m 2^128 + m 2^64 - m 2^96
  // - m, three words formed by shifts and subtractions. The carries out of
  // word i + 4 (two carries, so at most 2) are added at word i + 5.
  static_assert(ec_tables::k_p256_n[2] == ~uint64_t{0} &&
                ec_tables::k_p256_n[3] == 0xffffffff00000000ull);
  uint64_t l0 = t[0], l1 = t[1], l2 = t[2], l3 = t[3], l4 = t[4];
  uint64_t over = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    const uint64_t m = l0 * kN0;
    uint64_t lo0, hi0, lo1, hi1, b = 0, c1 = 0, c2 = 0;
    mul_wide(m, kN[0], &lo0, &hi0);
    mul_wide(m, kN[1], &lo1, &hi1);
    const uint64_t w0 = subb(0, m, &b);
    const uint64_t w1 = subb(m, m << 32, &b);
    const uint64_t w2 = subb(m, m >> 32, &b);
    addc(l0, lo0, &c1);
    l1 = addc(l1, lo1, &c1);
    l2 = addc(l2, hi1, &c1);
    l3 = addc(l3, 0, &c1);
    l4 = addc(l4, over, &c1);
    l1 = addc(l1, hi0, &c2);
    l2 = addc(l2, w0, &c2);
    l3 = addc(l3, w1, &c2);
    l4 = addc(l4, w2, &c2);
    over = c1 + c2;
    l0 = l1;
    l1 = l2;
    l2 = l3;
    l3 = l4;
    l4 = i < 3 ? t[i + 5] : 0;
  }
  const uint64_t acc[4] = {l0, l1, l2, l3};
  reduce_once(r, acc, over, kN);
}

}  // namespace

const p256_felem kP256One = {ec_tables::k_p256_one[0], ec_tables::k_p256_one[1],
                             ec_tables::k_p256_one[2], ec_tables::k_p256_one[3]};

void p256_mont_mul(p256_felem res, const p256_felem a, const p256_felem b) { mont_mul(res, a, b); }
void p256_mont_sqr(p256_felem res, const p256_felem a) { mont_sqr(res, a); }

void p256_mod_neg(p256_felem res, const p256_felem a) {
  static const p256_felem zero = {0, 0, 0, 0};
  felem_sub(res, zero, a);
}

void p256_mod_half(p256_felem res, const p256_felem a) { felem_half(res, a); }
void p256_mod_double(p256_felem res, const p256_felem a) { felem_add(res, a, a); }

void p256_mod_triple(p256_felem res, const p256_felem a) {
  p256_felem t;
  felem_add(t, a, a);
  felem_add(res, t, a);
}

void p256_mod_sub(p256_felem res, const p256_felem a, const p256_felem b) { felem_sub(res, a, b); }

namespace {

inline uint64_t is_zero_mask(const p256_felem a) {
  return constant_time_is_zero_w(a[0] | a[1] | a[2] | a[3]);
}

__attribute__((always_inline)) inline void copy_conditional(uint64_t *dst, const uint64_t *src, uint64_t mask, int n) {
  mask = value_barrier_w(mask);
  #pragma GCC unroll 4
  for (int i = 0; i < n; i++) dst[i] = (src[i] & mask) | (dst[i] & ~mask);
}

}  // namespace

void p256_point_double(p256_point *r, const p256_point *a) {
  p256_felem S, M, Zsqr, tmp0;
  felem_add(S, a->Y, a->Y);
  mont_sqr(Zsqr, a->Z);
  felem_add(M, a->X, Zsqr);
  felem_sub(Zsqr, a->X, Zsqr);
  mont_sqr(S, S);
  mont_mul(tmp0, a->Z, a->Y);
  felem_add(r->Z, tmp0, tmp0);
  // From here a's Y and Z are no longer read.
  mont_sqr(tmp0, S);
  felem_half(r->Y, tmp0);
  mont_mul(M, M, Zsqr);
  felem_add(tmp0, M, M);
  felem_add(M, tmp0, M);
  mont_mul(S, S, a->X);
  felem_add(tmp0, S, S);
  mont_sqr(r->X, M);
  felem_sub(r->X, r->X, tmp0);
  felem_sub(S, S, r->X);
  mont_mul(S, S, M);
  felem_sub(r->Y, S, r->Y);
}

void p256_point_add(p256_point *r, const p256_point *a, const p256_point *b) {
  p256_felem U1, U2, S1, S2, H, R, Hsqr, Rsqr, Hcub, Z1sqr, Z2sqr, res_x, res_y, res_z;
  uint64_t inf1 = is_zero_mask(a->Z);
  uint64_t inf2 = is_zero_mask(b->Z);

  mont_sqr(Z2sqr, b->Z);
  mont_sqr(Z1sqr, a->Z);
  mont_mul(S1, Z2sqr, b->Z);
  mont_mul(S2, Z1sqr, a->Z);
  mont_mul(S1, S1, a->Y);
  mont_mul(S2, S2, b->Y);
  felem_sub(R, S2, S1);
  mont_mul(U1, a->X, Z2sqr);
  mont_mul(U2, b->X, Z1sqr);
  felem_sub(H, U2, U1);

  // The same finite point twice: the formula degenerates, so double.
  if (constant_time_declassify_w(is_zero_mask(H) & is_zero_mask(R) & ~inf1 & ~inf2)) {
    p256_point_double(r, a);
    return;
  }

  mont_sqr(Rsqr, R);
  mont_mul(res_z, H, a->Z);
  mont_sqr(Hsqr, H);
  mont_mul(res_z, res_z, b->Z);
  mont_mul(Hcub, Hsqr, H);
  mont_mul(U2, U1, Hsqr);  // V
  felem_add(Hsqr, U2, U2);
  felem_sub(res_x, Rsqr, Hsqr);
  felem_sub(res_x, res_x, Hcub);
  felem_sub(res_y, U2, res_x);
  mont_mul(S2, S1, Hcub);
  mont_mul(res_y, R, res_y);
  felem_sub(res_y, res_y, S2);

  p256_point t;
  std::memcpy(t.X, res_x, sizeof(t.X));
  std::memcpy(t.Y, res_y, sizeof(t.Y));
  std::memcpy(t.Z, res_z, sizeof(t.Z));
  copy_conditional(&t.X[0], &b->X[0], inf1, 12);
  copy_conditional(&t.X[0], &a->X[0], inf2, 12);
  *r = t;
}

void p256_point_add_affine(p256_point *r, const p256_point *a, const p256_point_affine *b) {
  p256_felem U2, S2, H, R, Hsqr, Rsqr, Hcub, Z1sqr, res_x, res_y, res_z;
  uint64_t inf1 = is_zero_mask(a->Z);
  uint64_t inf2 = constant_time_is_zero_w(b->X[0] | b->X[1] | b->X[2] | b->X[3] | b->Y[0] |
                                          b->Y[1] | b->Y[2] | b->Y[3]);
  mont_sqr(Z1sqr, a->Z);
  mont_mul(U2, b->X, Z1sqr);
  felem_sub(H, U2, a->X);
  mont_mul(S2, Z1sqr, a->Z);
  mont_mul(res_z, H, a->Z);
  mont_mul(S2, S2, b->Y);
  felem_sub(R, S2, a->Y);
  mont_sqr(Hsqr, H);
  mont_sqr(Rsqr, R);
  mont_mul(Hcub, Hsqr, H);
  mont_mul(U2, a->X, Hsqr);  // V
  felem_add(Hsqr, U2, U2);
  felem_sub(res_x, Rsqr, Hsqr);
  felem_sub(res_x, res_x, Hcub);
  felem_sub(H, U2, res_x);
  mont_mul(S2, a->Y, Hcub);
  mont_mul(H, H, R);
  felem_sub(res_y, H, S2);

  p256_point t;
  std::memcpy(t.X, res_x, sizeof(t.X));
  std::memcpy(t.Y, res_y, sizeof(t.Y));
  std::memcpy(t.Z, res_z, sizeof(t.Z));
  p256_point bj;
  std::memcpy(bj.X, b->X, sizeof(bj.X));
  std::memcpy(bj.Y, b->Y, sizeof(bj.Y));
  std::memcpy(bj.Z, kP256One, sizeof(bj.Z));
  copy_conditional(&t.X[0], &bj.X[0], inf1, 12);
  copy_conditional(&t.X[0], &a->X[0], inf2, 12);
  *r = t;
}

void p256_order_mul_mont(uint64_t res[4], const uint64_t a[4], const uint64_t b[4]) {
  order_mul(res, a, b);
}

void p256_order_sqr_mont(uint64_t res[4], const uint64_t a[4], uint64_t rep) {
  uint64_t t[4];
  std::memcpy(t, a, sizeof(t));
  for (uint64_t i = 0; i < rep; i++) order_sqr(t, t);
  std::memcpy(res, t, sizeof(t));
}

namespace {

typedef uint64_t v2u64 __attribute__((vector_size(16)));

// Entry index - 1 of a table of |count| entries of 2 |vecs| words, reading
// every entry with 128-bit loads and masks; index 0 (or one above count)
// matches no entry and gives zeros.
typedef uint32_t v4u32 __attribute__((vector_size(16)));

template <int vecs, int count>
__attribute__((always_inline)) inline void select_entry(uint64_t *out, const uint64_t *table,
                                                        uint32_t index) {
  v2u64 acc[vecs] = {};
  // The entry number runs in every lane of a vector; a lane-wise compare
  // with the index gives the mask, all ones for the one matching entry.
  const v4u32 want = {index, index, index, index};
  const v4u32 step = {1, 1, 1, 1};
  v4u32 number = step;
  for (int k = 0; k < count; k++) {
    const v2u64 mask = (v2u64)(number == want);
    number += step;
    const uint64_t *e = table + (size_t)k * 2 * vecs;
#pragma GCC unroll 6
    for (int j = 0; j < vecs; j++) {
      v2u64 v;
      std::memcpy(&v, e + 2 * j, sizeof(v));
      acc[j] |= v & mask;
    }
  }
  std::memcpy(out, acc, sizeof(acc));
}

}  // namespace

void p256_select_w5(p256_point *out, const p256_point table[16], uint32_t index) {
  select_entry<6, 16>(&out->X[0], &table[0].X[0], index);
}

void p256_select_w7(p256_point_affine *out, const p256_point_affine table[64], uint32_t index) {
  select_entry<4, 64>(&out->X[0], &table[0].X[0], index);
}

// ---- Variable-time inversion ----

namespace {

bool words_zero(const uint64_t *a, int n) {
  uint64_t acc = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < n; i++) acc |= a[i];
  return acc == 0;
}

// a >= b over n words.
bool words_ge(const uint64_t *a, const uint64_t *b, int n) {
  #pragma GCC unroll 4
  for (int i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

void words_sub(uint64_t *r, const uint64_t *a, const uint64_t *b, int n) {
  uint64_t borrow = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < n; i++) r[i] = subb(a[i], b[i], &borrow);
}

void words_add(uint64_t *r, const uint64_t *a, const uint64_t *b, int n) {
  uint64_t carry = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < n; i++) r[i] = addc(a[i], b[i], &carry);
}

void words_shr1(uint64_t *a, int n) {
  #pragma GCC unroll 4
  for (int i = 0; i < n - 1; i++) a[i] = (a[i] >> 1) | (a[i + 1] << 63);
  a[n - 1] >>= 1;
}

// Halves x (five words) modulo the odd m.
void half_mod(uint64_t x[5], const uint64_t m5[5]) {
  if (x[0] & 1) words_add(x, x, m5, 5);
  words_shr1(x, 5);
}

}  // namespace

int p256_mod_inverse_vartime(uint64_t out[4], const uint64_t a[4], const uint64_t m[4]) {
  uint64_t B[4], A[4], X[5] = {1, 0, 0, 0, 0}, Y[5] = {0, 0, 0, 0, 0};
  uint64_t m5[5] = {m[0], m[1], m[2], m[3], 0};
  std::memcpy(B, a, sizeof(B));
  std::memcpy(A, m, sizeof(A));
  // X a = B and -Y a = A (mod m).
  while (!words_zero(B, 4)) {
    while ((B[0] & 1) == 0) {
      words_shr1(B, 4);
      half_mod(X, m5);
    }
    while ((A[0] & 1) == 0) {
      words_shr1(A, 4);
      half_mod(Y, m5);
    }
    if (words_ge(B, A, 4)) {
      words_sub(B, B, A, 4);
      words_add(X, X, Y, 5);
    } else {
      words_sub(A, A, B, 4);
      words_add(Y, Y, X, 5);
    }
  }
  static const uint64_t one[4] = {1, 0, 0, 0};
  if (std::memcmp(A, one, sizeof(A)) != 0) return 0;
  while (words_ge(Y, m5, 5)) words_sub(Y, Y, m5, 5);
  words_sub(out, m, Y, 4);
  return 1;
}
