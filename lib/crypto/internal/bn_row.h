#pragma once

// r[0 .. n) += a[0 .. n) x w, the inner loop of every big-number product and
// Montgomery reduction; inline so that a row costs no call. On x86-64 with
// MULX/ADX (internal/host_cpu.h) groups of four words go through the
// two-carry-chain loop below.

#include <cstddef>

#include "crypto/bn.h"

#if defined(__x86_64__)

#include "internal/host_cpu.h"

// Four words of r += a x w at byte offset off, on the two carry chains of
// bn_mul_add_row_mulx; the carry word comes in and goes out in c.
#define FLX_MULX_ADD4(off)                      \
  "mulx " off "+0(%[a]), %[lo], %[hi]\n\t"      \
  "adcx " off "+0(%[r]), %[lo]\n\t"             \
  "adox %[c], %[lo]\n\t"                        \
  "mov %[lo], " off "+0(%[r])\n\t"              \
  "mulx " off "+8(%[a]), %[lo], %[c]\n\t"       \
  "adcx " off "+8(%[r]), %[lo]\n\t"             \
  "adox %[hi], %[lo]\n\t"                       \
  "mov %[lo], " off "+8(%[r])\n\t"              \
  "mulx " off "+16(%[a]), %[lo], %[hi]\n\t"     \
  "adcx " off "+16(%[r]), %[lo]\n\t"            \
  "adox %[c], %[lo]\n\t"                        \
  "mov %[lo], " off "+16(%[r])\n\t"             \
  "mulx " off "+24(%[a]), %[lo], %[c]\n\t"      \
  "adcx " off "+24(%[r]), %[lo]\n\t"            \
  "adox %[hi], %[lo]\n\t"                       \
  "mov %[lo], " off "+24(%[r])\n\t"

// r[0 .. 4 groups) += a x w with two carry chains: CF collects the carries
// of adding the low product words into r, OF those of adding the previous
// high words. An odd group first, then eight words per step; the loop
// control (lea, jrcxz) leaves both flags alone. Returns the carry word.
// groups >= 1.
inline BN_ULONG bn_mul_add_row_mulx(BN_ULONG *r, const BN_ULONG *a, size_t groups, BN_ULONG w) {
  BN_ULONG c = 0, lo, hi;
  size_t odd = groups & 1;
  __asm__ volatile(
      "xor %k[lo], %k[lo]\n\t"  // clears CF and OF
      "jrcxz 3f\n\t"
      FLX_MULX_ADD4("0")
      "lea 32(%[a]), %[a]\n\t"
      "lea 32(%[r]), %[r]\n\t"
      "3:\n\t"
      "mov %[pairs], %%rcx\n\t"
      "jrcxz 4f\n\t"  // a short jump: past the loop takes a long one
      "jmp 1f\n\t"
      "4:\n\t"
      "jmp 2f\n\t"
      "1:\n\t"
      FLX_MULX_ADD4("0")
      FLX_MULX_ADD4("32")
      "lea 64(%[a]), %[a]\n\t"
      "lea 64(%[r]), %[r]\n\t"
      "lea -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "mov $0, %k[lo]\n\t"
      "adcx %[lo], %[c]\n\t"
      "adox %[lo], %[c]\n\t"
      : [a] "+r"(a), [r] "+r"(r), "+c"(odd), [c] "+r"(c), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : "d"(w), [pairs] "r"(groups / 2)
      : "cc", "memory");
  return c;
}
#undef FLX_MULX_ADD4

#endif

inline BN_ULONG bn_mul_add_row(BN_ULONG *r, const BN_ULONG *a, size_t n, BN_ULONG w) {
  BN_ULONG c = 0;
  size_t i = 0;
#if defined(__x86_64__)
  if (n >= 4 && flx_cpu_has(FLX_CPU_MULX_ADX)) {
    c = bn_mul_add_row_mulx(r, a, n / 4, w);
    i = n & ~(size_t)3;
  }
#endif
  for (; i < n; i++) {
    // (2^64-1)^2 + 2 (2^64-1) = 2^128 - 1: the sum never overflows.
    BN_ULLONG t = (BN_ULLONG)a[i] * w + r[i] + c;
    r[i] = (BN_ULONG)t;
    c = (BN_ULONG)(t >> 64);
  }
  return c;
}
