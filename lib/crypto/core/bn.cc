// Big numbers: life cycle, conversion, comparison, the word kernels, shifts
// and the constant-time modular addition and subtraction.

#include <cstring>

#include "crypto/bn.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "internal/bn_internal.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

// ---- Life cycle ----

int bn_expand_words(bignum *bn, size_t words) {
  // Existing room is left as it is, so words past width may hold old values. Whoever raises width
  // must write those words, as bn_resize_words does.
  if (words <= (size_t)bn->capacity) return 1;
  if (words >= BN_MAX_WORDS) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_TOO_LARGE);
    return 0;
  }
  // Static words do not belong to the number, and bn_free leaves them alone too, so they cannot be
  // swapped for a larger buffer.
  if (bn->flags & BN_FLG_STATIC_DATA) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_STATIC_WORDS);
    return 0;
  }
  BN_ULONG *a = static_cast<BN_ULONG *>(crypto_calloc(words, sizeof(BN_ULONG)));
  if (a == nullptr) return 0;
  // The old words are released only after the copy, and a failed allocation returns before this
  // point with the number unchanged.
  if (bn->width > 0) std::memcpy(a, bn->words, sizeof(BN_ULONG) * (size_t)bn->width);
  crypto_free(bn->words);
  bn->words = a;
  bn->capacity = (int)words;
  return 1;
}

// The two flags are independent: one says whether the words are owned, the other whether the
// record itself came from the heap.
void bn_free(bignum *bn) {
  if (bn == nullptr) return;
  if (!(bn->flags & BN_FLG_STATIC_DATA)) crypto_free(bn->words);
  if (bn->flags & BN_FLG_MALLOCED) {
    crypto_free(bn);
  } else {
    // A record owned by the caller lives on, so it is left as an empty number without a stale
    // pointer.
    bn->words = nullptr;
    bn->width = 0;
    bn->capacity = 0;
  }
}

// Flags are not copied, because they describe who owns the storage of dst. When dst cannot grow,
// it keeps its old value.
bignum *bn_copy(bignum *dst, const bignum *src) {
  if (dst == src) return dst;
  if (!bn_expand_words(dst, (size_t)src->width)) return nullptr;
  if (src->width > 0) std::memcpy(dst->words, src->words, sizeof(BN_ULONG) * (size_t)src->width);
  dst->width = src->width;
  dst->neg = src->neg;
  return dst;
}

int bn_set_u64(bignum *bn, uint64_t value) {
  // Zero is stored as width 0 and needs no words, so this case cannot fail.
  if (value == 0) {
    bn->width = 0;
    bn->neg = 0;
    return 1;
  }
  if (!bn_expand_words(bn, 1)) return 0;
  bn->words[0] = value;
  bn->width = 1;
  bn->neg = 0;
  return 1;
}

int bn_set_one(bignum *bn) { return bn_set_u64(bn, 1); }

int bn_fits_in_words(const bignum *bn, size_t words) {
  // Constant time in the words beyond |words|.
  BN_ULONG acc = 0;
  for (size_t i = words; i < (size_t)bn->width; i++) acc |= bn->words[i];
  return acc == 0;
}

// Changes the width without changing the value. Growing adds zero words; shrinking works only if
// the dropped words are zero, so {5, 0, 0} can go to one word and {5, 0, 7} cannot.
int bn_resize_words(bignum *bn, size_t width) {
  if ((size_t)bn->width <= width) {
    if (!bn_expand_words(bn, width)) return 0;
    for (size_t i = (size_t)bn->width; i < width; i++) bn->words[i] = 0;
    bn->width = (int)width;
    return 1;
  }
  if (!bn_fits_in_words(bn, width)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_TOO_LARGE);
    return 0;
  }
  bn->width = (int)width;
  return 1;
}

// The running time depends on how many top words are zero, unlike bn_fits_in_words.
int bn_minimal_width(const bignum *bn) {
  int w = bn->width;
  while (w > 0 && bn->words[w - 1] == 0) w--;
  return w;
}

void bn_set_minimal_width(bignum *bn) {
  bn->width = bn_minimal_width(bn);
  // Zero carries no sign. bn_cmp depends on this, since it compares the signs before the words.
  if (bn->width == 0) bn->neg = 0;
}

// ---- Conversion ----

static bignum *bn_new_record() {
  bignum *bn = static_cast<bignum *>(FLX_malloc(sizeof(bignum)));
  if (bn == nullptr) return nullptr;
  bn->words = nullptr;
  bn->width = 0;
  bn->capacity = 0;
  bn->neg = 0;
  // Marks the record as heap-owned so that bn_free releases it along with its words.
  bn->flags = BN_FLG_MALLOCED;
  return bn;
}

// With a null ret the caller receives a new number and must free it. On failure only that new
// number is freed; a ret passed in stays with the caller.
bignum *BN_bin2bn(const uint8_t *in, size_t len, bignum *ret) {
  bignum *fresh = nullptr;
  if (ret == nullptr) {
    fresh = ret = bn_new_record();
    if (ret == nullptr) return nullptr;
  }
  if (len == 0) {
    ret->width = 0;
    ret->neg = 0;
    return ret;
  }
  // Rounds up to whole words: 9 bytes give (9 - 1) / 8 + 1 = 2. A length of 0 would wrap here,
  // which is why it is handled above.
  size_t num_words = (len - 1) / BN_BYTES + 1;
  if (!bn_expand_words(ret, num_words)) {
    bn_free(fresh);
    return nullptr;
  }
  ret->width = (int)num_words;
  ret->neg = 0;
  // The last eight bytes form word 0; a leading partial group the top word.
  for (size_t w = 0; w < num_words; w++) {
    BN_ULONG v = 0;
    for (size_t k = 0; k < BN_BYTES; k++) {
      size_t back = w * BN_BYTES + k;  // offset from the end
      // Ends the partial top word. For 9 bytes, word 1 takes in[0] at offset 8 and stops at offset
      // 9.
      if (back >= len) break;
      v |= (BN_ULONG)in[len - 1 - back] << (8 * k);
    }
    ret->words[w] = v;
  }
  return ret;
}

// 1 when the bytes of the value beyond |out_len| are all zero; constant time.
static int fits_in_bytes(const BN_ULONG *in, size_t in_len, size_t out_len) {
  BN_ULONG acc = 0;
  for (size_t i = 0; i < in_len; i++) {
    for (size_t k = 0; k < BN_BYTES; k++) {
      size_t pos = i * BN_BYTES + k;
      // Public positions; only the value is secret.
      if (pos >= out_len) acc |= (in[i] >> (8 * k)) & 0xff;
    }
  }
  return (int)(constant_time_is_zero_w(acc) & 1);
}

// Writes exactly out_len bytes, with zeros in front when the value is shorter: the word 0x0102
// into 4 bytes gives 00 00 01 02. A value that does not fit fails the assertion instead of being
// cut.
void bn_words_to_big_endian(uint8_t *out, size_t out_len, const BN_ULONG *in, size_t in_len) {
  FLX_ASSERT(constant_time_declassify_int(fits_in_bytes(in, in_len, out_len)));
  size_t have = in_len * BN_BYTES;
  for (size_t i = 0; i < out_len; i++) {
    uint8_t byte = 0;
    // Bytes past the input are zero padding, and the test keeps the index inside the input.
    if (i < have) byte = (uint8_t)(in[i / BN_BYTES] >> (8 * (i % BN_BYTES)));
    out[out_len - 1 - i] = byte;
  }
}

// ---- Comparison and inspection ----

int bn_cmp_words_ct(const BN_ULONG *a, size_t a_len, const BN_ULONG *b, size_t b_len) {
  size_t min = a_len < b_len ? a_len : b_len;
  // From the lowest word up, so the highest differing word decides.
  int ret = 0;
  for (size_t i = 0; i < min; i++) {
    crypto_word_t eq = constant_time_eq_w(a[i], b[i]);
    crypto_word_t lt = constant_time_lt_w(a[i], b[i]);
    // An equal pair keeps the verdict so far and a differing pair replaces it. For a = {9, 1} and
    // b = {3, 2}, word 0 gives 1 and word 1 then turns it into -1.
    ret = constant_time_select_int(eq, ret, constant_time_select_int(lt, -1, 1));
  }
  // Extra words count only if they are nonzero, so {5} and {5, 0} compare as equal.
  for (size_t i = min; i < a_len; i++) {
    ret = constant_time_select_int(constant_time_is_zero_w(a[i]), ret, 1);
  }
  for (size_t i = min; i < b_len; i++) {
    ret = constant_time_select_int(constant_time_is_zero_w(b[i]), ret, -1);
  }
  return ret;
}

int bn_cmp(const bignum *a, const bignum *b) {
  // A null pointer sorts after every number, and two null pointers are equal.
  if (a == nullptr || b == nullptr) {
    if (a != nullptr) return -1;
    if (b != nullptr) return 1;
    return 0;
  }
  if (a->neg != b->neg) return a->neg ? -1 : 1;
  int r = bn_cmp_words_ct(a->words, (size_t)a->width, b->words, (size_t)b->width);
  // For two negative numbers the larger magnitude is the smaller value, so the result is reversed.
  return a->neg ? -r : r;
}

unsigned bn_num_bits(const bignum *bn) {
  int w = bn_minimal_width(bn);
  if (w == 0) return 0;
  // The count of leading zeros is undefined for 0, but the top word at minimal width is never 0.
  // Two words with a top word of 1 give 64 + (64 - 63) = 65 bits.
  return 64u * (unsigned)(w - 1) + (64u - (unsigned)__builtin_clzll(bn->words[w - 1]));
}

unsigned BN_num_bytes(const bignum *bn) { return (bn_num_bits(bn) + 7) / 8; }

int bn_is_one(const bignum *bn) {
  if (bn->neg || bn->width == 0) return 0;
  // Gathers every bit that differs from the value 1, so leading zero words do not matter.
  BN_ULONG acc = bn->words[0] ^ 1;
  for (int i = 1; i < bn->width; i++) acc |= bn->words[i];
  return acc == 0;
}

int BN_is_odd(const bignum *bn) { return bn->width > 0 && (bn->words[0] & 1); }

int BN_is_zero(const bignum *bn) {
  BN_ULONG acc = 0;
  for (int i = 0; i < bn->width; i++) acc |= bn->words[i];
  return acc == 0;
}

int BN_is_negative(const bignum *bn) { return bn->neg != 0; }

// ---- Word kernels ----

#if defined(__aarch64__)

// Two words per step with the carry held in the flags.
BN_ULONG bn_add_words_asm(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n) {
  BN_ULONG carry = 0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    // All four words are loaded before either result is stored, so r may be the same array as a or
    // b.
    BN_ULONG a0 = a[i], a1 = a[i + 1], b0 = b[i], b1 = b[i + 1];
    __asm__("cmp %[c], #1\n\t"  // C = carry
            "adcs %[a0], %[a0], %[b0]\n\t"
            "adcs %[a1], %[a1], %[b1]\n\t"
            "cset %[c], cs"
            : [a0] "+r"(a0), [a1] "+r"(a1), [c] "+r"(carry)
            : [b0] "r"(b0), [b1] "r"(b1)
            : "cc");
    r[i] = a0;
    r[i + 1] = a1;
  }
  // An odd n leaves one word, which is added in 128 bits with the carry from the pairs.
  if (i < n) {
    BN_ULLONG t = (BN_ULLONG)a[i] + b[i] + carry;
    r[i] = (BN_ULONG)t;
    carry = (BN_ULONG)(t >> 64);
  }
  return carry;
}

// Here the C flag means that no borrow occurred. Comparing zero with the saved borrow restores it:
// 0 - 0 sets C, 0 - 1 clears it.
BN_ULONG bn_sub_words_asm(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n) {
  BN_ULONG borrow = 0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    BN_ULONG a0 = a[i], a1 = a[i + 1], b0 = b[i], b1 = b[i + 1];
    __asm__("cmp xzr, %[c]\n\t"  // C = !borrow
            "sbcs %[a0], %[a0], %[b0]\n\t"
            "sbcs %[a1], %[a1], %[b1]\n\t"
            "cset %[c], cc"
            : [a0] "+r"(a0), [a1] "+r"(a1), [c] "+r"(borrow)
            : [b0] "r"(b0), [b1] "r"(b1)
            : "cc");
    r[i] = a0;
    r[i + 1] = a1;
  }
  if (i < n) {
    BN_ULONG x = a[i], y = b[i];
    BN_ULONG d = x - y - borrow;
    // A negative 128-bit difference has bit 127 set: x = 0 and y = 1 without a borrow give all
    // ones, so the borrow is 1.
    borrow = (BN_ULONG)(((BN_ULLONG)x - y - borrow) >> 127);
    r[i] = d;
  }
  return borrow;
}

#elif defined(__x86_64__)

// Four words per step with the carry (borrow) held in CF: op is adc or sbb.
// The loop control (lea, dec) leaves CF alone. The rest (n mod 4 words)
// follows in C. Returns the carry; r may alias a or b.
#define FLX_WORDS_LOOP(op)                                                       \
  "xor %k[t], %k[t]\n\t" /* clears CF */                                         \
  "1:\n\t"                                                                       \
  "mov 0(%[a]), %[t]\n\t" op " 0(%[b]), %[t]\n\t" "mov %[t], 0(%[r])\n\t"        \
  "mov 8(%[a]), %[t]\n\t" op " 8(%[b]), %[t]\n\t" "mov %[t], 8(%[r])\n\t"        \
  "mov 16(%[a]), %[t]\n\t" op " 16(%[b]), %[t]\n\t" "mov %[t], 16(%[r])\n\t"     \
  "mov 24(%[a]), %[t]\n\t" op " 24(%[b]), %[t]\n\t" "mov %[t], 24(%[r])\n\t"     \
  "lea 32(%[a]), %[a]\n\t"                                                       \
  "lea 32(%[b]), %[b]\n\t"                                                       \
  "lea 32(%[r]), %[r]\n\t"                                                       \
  "dec %[q]\n\t"                                                                 \
  "jnz 1b\n\t"                                                                   \
  "mov $0, %k[t]\n\t"                                                            \
  "adc $0, %k[t]\n\t"

namespace {

template <bool kSub>
BN_ULONG add_or_sub_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n) {
  BN_ULONG carry = 0;
  // The assembly loop counts down after its body, so it must not be entered with q = 0.
  if (size_t q = n / 4) {
    if constexpr (kSub) {
      // The words are reached through pointers and are not listed as operands, hence the "memory"
      // clobber. The output t is written while the inputs are still needed, so it must have a
      // register of its own.
      __asm__ volatile(FLX_WORDS_LOOP("sbb")
                       : [a] "+r"(a), [b] "+r"(b), [r] "+r"(r), [q] "+r"(q), [t] "=&r"(carry)
                       :
                       : "cc", "memory");
    } else {
      __asm__ volatile(FLX_WORDS_LOOP("adc")
                       : [a] "+r"(a), [b] "+r"(b), [r] "+r"(r), [q] "+r"(q), [t] "=&r"(carry)
                       :
                       : "cc", "memory");
    }
  }
  // The assembly has moved the three pointers past the whole groups, so the index starts at 0
  // again. For n = 6 one group is done and a[0] and a[1] are the last two words.
  for (size_t i = 0; i < n % 4; i++) {
    // The 128-bit difference is negative exactly when the top bit is set.
    BN_ULLONG t = kSub ? (BN_ULLONG)a[i] - b[i] - carry : (BN_ULLONG)a[i] + b[i] + carry;
    r[i] = (BN_ULONG)t;
    carry = kSub ? (BN_ULONG)(t >> 127) : (BN_ULONG)(t >> 64);
  }
  return carry;
}

}  // namespace

BN_ULONG bn_add_words_asm(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n) {
  return add_or_sub_words<false>(r, a, b, n);
}

BN_ULONG bn_sub_words_asm(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n) {
  return add_or_sub_words<true>(r, a, b, n);
}
#undef FLX_WORDS_LOOP

#else

// The plain version for other processors: it returns the carry out of the top word, which is 0 for
// n = 0.
BN_ULONG bn_add_words_asm(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n) {
  BN_ULONG carry = 0;
  for (size_t i = 0; i < n; i++) {
    BN_ULLONG t = (BN_ULLONG)a[i] + b[i] + carry;
    r[i] = (BN_ULONG)t;
    carry = (BN_ULONG)(t >> 64);
  }
  return carry;
}

BN_ULONG bn_sub_words_asm(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n) {
  BN_ULONG borrow = 0;
  for (size_t i = 0; i < n; i++) {
    // The 128-bit difference is negative exactly when the top bit is set.
    BN_ULLONG t = (BN_ULLONG)a[i] - b[i] - borrow;
    r[i] = (BN_ULONG)t;
    borrow = (BN_ULONG)(t >> 127);
  }
  return borrow;
}

#endif

// Subtracts m once if the input is not below it and returns the mask that made the choice. With m
// = 7, an input of 9 leaves 2 without a borrow and keeps it; an input of 5 borrows, the mask
// becomes all ones and a is taken. Both results are computed in each case, and r must differ from
// a because a is still needed for the choice.
BN_ULONG bn_reduce_once(BN_ULONG *r, const BN_ULONG *a, BN_ULONG carry, const BN_ULONG *m,
                        size_t num) {
  FLX_ASSERT(r != a);
  // (carry:a) < 2m, so carry - borrow is 0 (a >= m: keep a - m) or all ones
  // (a < m: keep a).
  carry -= bn_sub_words_asm(r, a, m, num);
  // Only 0 and all ones pass. A carry of 1 without a borrow would leave 1, which is no usable
  // mask.
  FLX_ASSERT(constant_time_declassify_int(carry + 1 <= 1));
  constant_time_select_words(carry, r, a, r, num);
  return carry;
}

// The difference goes to tmp so that r still holds the input when the mask chooses between them.
// tmp needs room for num words and must not overlap r.
BN_ULONG bn_reduce_once_in_place(BN_ULONG *r, BN_ULONG carry, const BN_ULONG *m, BN_ULONG *tmp,
                                 size_t num) {
  carry -= bn_sub_words_asm(tmp, r, m, num);
  FLX_ASSERT(constant_time_declassify_int(carry + 1 <= 1));
  constant_time_select_words(carry, r, r, tmp, num);
  return carry;
}

// ---- Signed and unsigned arithmetic ----

// |bn| += w for a non-negative minimal-width |bn|.
static int bn_uadd_u64(bignum *bn, uint64_t w) {
  for (int i = 0; w != 0 && i < bn->width; i++) {
    BN_ULONG v = bn->words[i] + w;
    // A sum that wrapped is smaller than what was added, so this is the carry, 0 or 1, for the
    // next word.
    w = v < w;
    bn->words[i] = v;
  }
  if (w != 0) {
    // The carry ran past the top word, so the number grows by one word that holds just this carry.
    if (!bn_expand_words(bn, (size_t)bn->width + 1)) return 0;
    bn->words[bn->width++] = w;
  }
  return 1;
}

// |bn| -= w for |bn| >= w, minimal width.
static void bn_usub_u64(bignum *bn, uint64_t w) {
  for (int i = 0; w != 0 && i < bn->width; i++) {
    BN_ULONG v = bn->words[i];
    bn->words[i] = v - w;
    // The old word decides whether the next one must lend, so it is kept in v before the store.
    w = v < w;
  }
  bn_set_minimal_width(bn);
}

int bn_add_u64(bignum *bn, uint64_t w) {
  if (w == 0) return 1;
  // The branches below treat width 1 as a magnitude of one word, which holds only without leading
  // zero words.
  bn_set_minimal_width(bn);
  if (bn->width == 0) return bn_set_u64(bn, w);
  if (bn->neg) {
    // -x + w = -(x - w)
    if (bn->width == 1 && bn->words[0] < w) {
      // The sum crosses zero: -3 + 5 has 3 < 5, so the word becomes 2 and the sign is dropped.
      bn->words[0] = w - bn->words[0];
      bn->neg = 0;
      return 1;
    }
    bn_usub_u64(bn, w);
    // -5 + 5 leaves width 0, and zero must not keep the minus sign.
    bn->neg = bn->width != 0;
    return 1;
  }
  return bn_uadd_u64(bn, w);
}

int bn_sub_u64(bignum *bn, uint64_t w) {
  if (w == 0) return 1;
  bn_set_minimal_width(bn);
  if (bn->width == 0) {
    if (!bn_set_u64(bn, w)) return 0;
    bn->neg = 1;
    return 1;
  }
  if (bn->neg) {
    // -x - w = -(x + w)
    return bn_uadd_u64(bn, w);
  }
  if (bn->width == 1 && bn->words[0] < w) {
    // The difference crosses zero the other way: 3 - 5 stores 2 with the sign set.
    bn->words[0] = w - bn->words[0];
    bn->neg = 1;
    return 1;
  }
  bn_usub_u64(bn, w);
  return 1;
}

// Works on magnitudes and ignores both signs; |a| must be at least |b|. The result keeps the full
// width of a, leading zeros included.
int bn_sub_unsigned_fixed_width(bignum *r, const bignum *a, const bignum *b) {
  int aw = a->width, bw = b->width;
  // Words of b beyond the width of a must be zero, or |b| > |a|.
  if (bw > aw && !bn_fits_in_words(b, (size_t)aw)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NEGATIVE_RESULT);
    return 0;
  }
  int common = bw < aw ? bw : aw;
  if (!bn_expand_words(r, (size_t)aw)) return 0;
  // The word pointers are read after r has grown, so r may be the same number as a or b.
  BN_ULONG borrow = bn_sub_words_asm(r->words, a->words, b->words, (size_t)common);
  for (int i = common; i < aw; i++) {
    BN_ULONG v = a->words[i];
    r->words[i] = v - borrow;
    // A borrow moves on only through zero words: 0 turns into all ones and still borrows, while 4
    // turns into 3 and ends it.
    borrow &= constant_time_is_zero_w(v) & 1;
  }
  // The words of r are already overwritten at this point, so a caller must not count on its old
  // value after this failure.
  if (borrow) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NEGATIVE_RESULT);
    return 0;
  }
  r->width = aw;
  r->neg = 0;
  return 1;
}

int bn_sub_unsigned(bignum *r, const bignum *a, const bignum *b) {
  if (!bn_sub_unsigned_fixed_width(r, a, b)) return 0;
  // Trimming makes the width depend on the value; callers that need a fixed width use the function
  // above.
  bn_set_minimal_width(r);
  return 1;
}

// A negative shift count is refused with (3, 109).
static int shift_count_ok(int n) {
  if (n >= 0) return 1;
  FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NEGATIVE_NUMBER);
  return 0;
}

int bn_shift_left(bignum *r, const bignum *a, int n) {
  if (!shift_count_ok(n)) return 0;
  int aw = a->width;
  // Splits the count into whole words and remaining bits: 70 gives one word and 6 bits.
  int nw = n / BN_BITS2, lb = n % BN_BITS2;
  int neg = a->neg;
  if (aw == 0) {
    r->width = 0;
    r->neg = 0;
    return 1;
  }
  // Leaves room for the word that catches the bits shifted out at the top, even if it turns out to
  // be zero and is trimmed later.
  if ((size_t)aw + (size_t)nw + 1 >= BN_MAX_WORDS) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_TOO_LARGE);
    return 0;
  }
  if (!bn_expand_words(r, (size_t)(aw + nw + 1))) return 0;
  BN_ULONG *rw = r->words;
  const BN_ULONG *aw_ = a->words;  // reread after the expansion (r may be a)
  // Top down so that r may be a.
  if (lb == 0) {
    // Whole-word shifts are kept apart because the other branch would shift a word by its full
    // size, which is undefined.
    rw[aw + nw] = 0;
    for (int i = aw - 1; i >= 0; i--) rw[i + nw] = aw_[i];
  } else {
    rw[aw + nw] = aw_[aw - 1] >> (BN_BITS2 - lb);
    for (int i = aw - 1; i > 0; i--) rw[i + nw] = (aw_[i] << lb) | (aw_[i - 1] >> (BN_BITS2 - lb));
    rw[nw] = aw_[0] << lb;
  }
  // Cleared last, because with r the same as a these low words were still input to the loop above.
  for (int i = 0; i < nw; i++) rw[i] = 0;
  r->width = aw + nw + 1;
  r->neg = neg;
  bn_set_minimal_width(r);
  return 1;
}

// Shifts the magnitude and keeps the sign, so it rounds toward zero: -5 shifted by 1 gives -2, and
// -1 gives plain 0.
int bn_shift_right(bignum *r, const bignum *a, int n) {
  if (!shift_count_ok(n)) return 0;
  int aw = a->width;
  int nw = n / BN_BITS2, rb = n % BN_BITS2;
  if (nw >= aw) {
    r->width = 0;
    r->neg = 0;
    return 1;
  }
  int width = aw - nw;
  int neg = a->neg;
  if (!bn_expand_words(r, (size_t)width)) return 0;
  BN_ULONG *rw = r->words;
  const BN_ULONG *src = a->words + nw;
  // Bottom up so that r may be a.
  if (rb == 0) {
    for (int i = 0; i < width; i++) rw[i] = src[i];
  } else {
    for (int i = 0; i < width - 1; i++) rw[i] = (src[i] >> rb) | (src[i + 1] << (BN_BITS2 - rb));
    // The top word has no higher neighbour, so zeros come in from above.
    rw[width - 1] = src[width - 1] >> rb;
  }
  r->width = width;
  r->neg = neg;
  bn_set_minimal_width(r);
  return 1;
}

int bn_shift_right1(bignum *r, const bignum *a) { return bn_shift_right(r, a, 1); }

// ---- Constant-time modular addition and subtraction ----

// Both operands at the modulus width, a scratch of that width and room in
// r; returns 0 when one cannot be had.
static int mod_ct_operands(bignum *r, const bignum *a, const bignum *b, size_t n,
                           BN_CTX *ctx, bignum **a2, bignum **b2, bignum **tmp) {
  *a2 = bn_resized_from_ctx(const_cast<bignum *>(a), n, ctx);
  *b2 = bn_resized_from_ctx(const_cast<bignum *>(b), n, ctx);
  *tmp = bn_ctx_take(ctx);
  return *a2 != nullptr && *b2 != nullptr && *tmp != nullptr && bn_expand_words(*tmp, n) &&
         bn_expand_words(r, n);
}

// Expects a and b below m, so that one subtraction is enough: with m = 7, 5 + 4 = 9 becomes 2. The
// carry of the addition is passed on, since the sum may need one bit more than the modulus width.
int bn_mod_add_ct(bignum *r, const bignum *a, const bignum *b, const bignum *m, BN_CTX *ctx) {
  const size_t n = (size_t)m->width;
  bignum *a2, *b2, *tmp;
  bn_ctx_start(ctx);
  int ok = mod_ct_operands(r, a, b, n, ctx, &a2, &b2, &tmp);
  if (ok) {
    // The sum and the sum minus m, the borrow choosing.
    BN_ULONG carry = bn_add_words_asm(r->words, a2->words, b2->words, n);
    bn_reduce_once_in_place(r->words, carry, m->words, tmp->words, n);
    // The width stays that of the modulus and is not trimmed, so it says nothing about the size of
    // the result.
    r->width = (int)n;
    r->neg = 0;
  }
  // Also reached when an operand could not be had, so each bn_ctx_start gets its matching end.
  bn_ctx_end(ctx);
  return ok;
}

// Expects a and b below m. With m = 7, 3 - 5 borrows, and adding 7 to the wrapped difference gives
// 5.
int bn_mod_sub_ct(bignum *r, const bignum *a, const bignum *b, const bignum *m, BN_CTX *ctx) {
  const size_t n = (size_t)m->width;
  bignum *a2, *b2, *tmp;
  bn_ctx_start(ctx);
  int ok = mod_ct_operands(r, a, b, n, ctx, &a2, &b2, &tmp);
  if (ok) {
    // The difference and the difference plus m, the borrow choosing.
    BN_ULONG borrow = bn_sub_words_asm(r->words, a2->words, b2->words, n);
    // Done whether or not it is needed, so the work does not depend on the operands. The carry can
    // be dropped because it only cancels the borrow.
    bn_add_words_asm(tmp->words, r->words, m->words, n);
    // Turns a borrow of 1 into all ones, which picks the corrected value; a borrow of 0 keeps the
    // plain difference.
    constant_time_select_words(0 - borrow, r->words, tmp->words, r->words, n);
    r->width = (int)n;
    r->neg = 0;
  }
  bn_ctx_end(ctx);
  return ok;
}
