#pragma once

// The constant-time vocabulary of the crypto library. Every routine that
// handles a secret builds its selections, comparisons and wipes from these;
// none of them branches on or indexes memory with its (secret) operands.
//
// A mask is all ones (true) or all zeros (false). The value barrier keeps the
// compiler from seeing that a value is a mask and turning a select back into
// a branch.

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef uint64_t crypto_word_t;

// Hides |a| from the optimiser; the value itself is unchanged.
static inline crypto_word_t value_barrier_w(crypto_word_t a) {
  __asm__("" : "+r"(a) : /* no inputs */);
  return a;
}

static inline uint32_t value_barrier_u32(uint32_t a) {
  __asm__("" : "+r"(a) : /* no inputs */);
  return a;
}

// All ones when the top bit of |a| is set.
static inline crypto_word_t constant_time_msb_w(crypto_word_t a) {
  return 0u - (a >> (sizeof(a) * 8 - 1));
}

// All ones when a < b (unsigned).
static inline crypto_word_t constant_time_lt_w(crypto_word_t a, crypto_word_t b) {
  // The borrow of a - b, computed without a comparison instruction the
  // compiler might turn into a branch.
  return constant_time_msb_w(a ^ ((a ^ b) | ((a - b) ^ a)));
}

// All ones when a >= b (unsigned).
static inline crypto_word_t constant_time_ge_w(crypto_word_t a, crypto_word_t b) {
  return ~constant_time_lt_w(a, b);
}

// All ones when a == 0.
static inline crypto_word_t constant_time_is_zero_w(crypto_word_t a) {
  return constant_time_msb_w(~a & (a - 1));
}

// All ones when a == b.
static inline crypto_word_t constant_time_eq_w(crypto_word_t a, crypto_word_t b) {
  return constant_time_is_zero_w(a ^ b);
}

static inline uint8_t constant_time_is_zero_8(crypto_word_t a) {
  return (uint8_t)constant_time_is_zero_w(a);
}

static inline uint8_t constant_time_eq_8(crypto_word_t a, crypto_word_t b) {
  return (uint8_t)constant_time_eq_w(a, b);
}

static inline uint8_t constant_time_lt_8(crypto_word_t a, crypto_word_t b) {
  return (uint8_t)constant_time_lt_w(a, b);
}

static inline uint8_t constant_time_ge_8(crypto_word_t a, crypto_word_t b) {
  return (uint8_t)constant_time_ge_w(a, b);
}

// All ones when a == b, for ints.
static inline crypto_word_t constant_time_eq_int(int a, int b) {
  return constant_time_eq_w((crypto_word_t)(unsigned)a, (crypto_word_t)(unsigned)b);
}

// mask ? a : b.
static inline crypto_word_t constant_time_select_w(crypto_word_t mask, crypto_word_t a,
                                                   crypto_word_t b) {
  mask = value_barrier_w(mask);
  return (mask & a) | (~mask & b);
}

static inline uint8_t constant_time_select_8(uint8_t mask, uint8_t a, uint8_t b) {
  return (uint8_t)constant_time_select_w((crypto_word_t)(int64_t)(int8_t)mask, a, b);
}

static inline int constant_time_select_int(crypto_word_t mask, int a, int b) {
  return (int)constant_time_select_w(mask, (crypto_word_t)(unsigned)a,
                                     (crypto_word_t)(unsigned)b);
}

// r[i] = mask ? a[i] : b[i] for n words; r may alias a or b.
static inline void constant_time_select_words(crypto_word_t mask, uint64_t *r,
                                              const uint64_t *a, const uint64_t *b,
                                              size_t n) {
  mask = value_barrier_w(mask);
  for (size_t i = 0; i < n; i++) r[i] = (mask & a[i]) | (~mask & b[i]);
}

// Copies n bytes of src to dst when mask is all ones; leaves dst otherwise.
static inline void constant_time_conditional_memcpy(void *dst, const void *src, size_t n,
                                                    crypto_word_t mask) {
  uint8_t *d = (uint8_t *)dst;
  const uint8_t *s = (const uint8_t *)src;
  uint8_t m = (uint8_t)value_barrier_w(mask);
  for (size_t i = 0; i < n; i++) d[i] = (uint8_t)((m & s[i]) | (~m & d[i]));
}

// Copies n words of src to dst when mask is all ones.
static inline void constant_time_conditional_copy_words(uint64_t *dst, const uint64_t *src,
                                                        size_t n, crypto_word_t mask) {
  constant_time_select_words(mask, dst, src, dst, n);
}

// Swaps the n-word arrays a and b when mask is all ones.
static inline void constant_time_conditional_swap_words(crypto_word_t mask, uint64_t *a,
                                                        uint64_t *b, size_t n) {
  mask = value_barrier_w(mask);
  for (size_t i = 0; i < n; i++) {
    uint64_t t = (a[i] ^ b[i]) & mask;
    a[i] ^= t;
    b[i] ^= t;
  }
}

// Reads entry |index| of a table of |count| entries of |entry_words| words by
// reading every entry; leaks only the table's shape.
static inline void constant_time_table_select_words(uint64_t *out, const uint64_t *table,
                                                    size_t entry_words, size_t count,
                                                    size_t index) {
  for (size_t j = 0; j < entry_words; j++) out[j] = 0;
  for (size_t i = 0; i < count; i++) {
    crypto_word_t m = constant_time_eq_w(i, index);
    m = value_barrier_w(m);
    const uint64_t *e = table + i * entry_words;
    for (size_t j = 0; j < entry_words; j++) out[j] |= e[j] & m;
  }
}

// 0 when the n bytes at a and b are equal, non-zero otherwise; always reads
// all n bytes.
static inline int constant_time_memcmp(const void *a, const void *b, size_t n) {
  const uint8_t *x = (const uint8_t *)a;
  const uint8_t *y = (const uint8_t *)b;
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= (uint8_t)(x[i] ^ y[i]);
  return (int)value_barrier_u32(acc);
}

// All ones when the n bytes at a and b are equal.
static inline crypto_word_t constant_time_memeq_mask(const void *a, const void *b, size_t n) {
  return constant_time_is_zero_w((crypto_word_t)constant_time_memcmp(a, b, n));
}

// Marks a value derived from secrets as safe to branch on (a check that must
// hold, a public result). Only a documentation point; the value is unchanged.
static inline int constant_time_declassify_int(int v) {
  return (int)value_barrier_u32((uint32_t)v);
}

static inline crypto_word_t constant_time_declassify_w(crypto_word_t v) {
  return value_barrier_w(v);
}

// Writes zeros over n bytes in a way the compiler cannot drop as a dead
// store: the barrier tells it the memory is read afterwards.
static inline void constant_time_wipe(void *p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}
