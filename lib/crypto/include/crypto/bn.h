#pragma once

// Big numbers of the crypto library: arbitrary-precision signed integers in
// 64-bit words, a pool of temporaries (BN_CTX), basic and modular arithmetic,
// Montgomery multiplication and exponentiation, and modular square roots.
//
// Results follow the library's convention: 1 (or a pointer) on success, 0
// (or null) on failure with an entry pushed on the error queue; outputs of a
// failed call hold no meaningful value.
//
// Two kinds of routine: value routines trim their results and may take time
// that depends on the values (division, shifts, square roots); fixed-width
// routines keep the modulus width and run in time that depends only on the
// widths (comparison, modular add/sub, the word kernels, Montgomery
// multiplication and reduction). Secrets pass only through the latter.

#include <cstddef>
#include <cstdint>

#include "crypto/stack.h"

typedef uint64_t BN_ULONG;
typedef unsigned __int128 BN_ULLONG;

#define BN_BITS2 64
#define BN_BYTES 8

// bignum.flags
#define BN_FLG_MALLOCED 1     // the record itself belongs to the library
#define BN_FLG_STATIC_DATA 2  // |words| is static: never grown or released

// Largest word count of any array the library allocates for a bignum.
#define BN_MAX_WORDS 0x800000
// Largest modulus of a Montgomery context and of the kernel, in words.
#define BN_MONTGOMERY_MAX_WORDS 256
// Largest width of the word-array Montgomery routines (P-521).
#define BN_SMALL_MAX_WORDS 9
// Operand width from which products use Karatsuba recursion.
#define BN_MUL_RECURSIVE_SIZE_NORMAL 16

// Library 3 reasons (the common ones 65-69 are in crypto/err.h).
#define BN_R_NEGATIVE_RESULT 100    // an unsigned subtraction would go negative
#define BN_R_TOO_LARGE 102          // 2^23 words or more; too many random bits
#define BN_R_EVEN_MODULUS 104       // an odd modulus is needed
#define BN_R_DIV_BY_ZERO 105        // division by zero, zero Montgomery modulus
#define BN_R_STATIC_WORDS 106       // a bignum with static words would grow
#define BN_R_INPUT_NOT_REDUCED 107  // exponentiation base negative or >= modulus
#define BN_R_EMPTY_RANGE 108        // empty range for a random number
#define BN_R_NEGATIVE_NUMBER 109    // a negative number where none is allowed
#define BN_R_NOT_A_SQUARE 110       // no modular square root
#define BN_R_P_IS_NOT_PRIME 114     // the square-root modulus cannot be prime
#define BN_R_TOO_MANY_ITERATIONS 115
#define BN_R_NO_TEMPORARY 116       // a temporary cannot be had from a BN_CTX

struct bignum {
  BN_ULONG *words;  // least significant word first
  int width;        // words in use
  int capacity;     // words allocated at |words|
  int neg;          // 1 when negative
  int flags;        // BN_FLG_*
};

// Pool of temporaries with a stack of frame marks. A new one is all zero.
struct BN_CTX {
  flx_stack *pool;        // bignum records owned by the context
  size_t *marks;          // |used| at each open frame
  size_t depth;           // marks in use
  size_t marks_capacity;  // slots at |marks|
  size_t used;            // pool entries handed out in the open frames
  uint8_t error;          // a frame or temporary could not be had
  uint8_t error_pending;  // report the failed frame at the next request
};

// Montgomery context of an odd modulus N of n words; R = 2^(64 n).
struct bn_mont_ctx {
  bignum RR;        // R^2 mod N, exactly n words
  bignum N;         // the modulus, minimal width n
  BN_ULONG n0[2];   // -N^-1 mod 2^64, 0
};

// ---- Life cycle and growth ----

// Ensures capacity >= words: (3, 102) for words >= 2^23, (3, 106) for static
// words. Keeps the value.
int bn_expand_words(bignum *bn, size_t words);
// Releases the words (wiped) unless static, and the record when the library
// owns it.
void bn_free(bignum *bn);
bignum *bn_copy(bignum *dst, const bignum *src);
int bn_set_u64(bignum *bn, uint64_t value);
int bn_set_one(bignum *bn);
// Sets width to |width| words (growing and zero-filling as needed); the value
// must fit (the words dropped must be zero).
int bn_resize_words(bignum *bn, size_t width);
// Lowers width past leading zero words; a zero becomes non-negative.
void bn_set_minimal_width(bignum *bn);
int bn_minimal_width(const bignum *bn);
// 1 when every word of |bn| at index |words| or above is zero.
int bn_fits_in_words(const bignum *bn, size_t words);

// ---- Conversion ----

// Unsigned big-endian bytes; a new bignum when |ret| is null. Not trimmed.
bignum *BN_bin2bn(const uint8_t *in, size_t len, bignum *ret);
// Exactly |out_len| big-endian bytes of the |in_len|-word value, zero-filled
// in front; the value must fit (fatal otherwise). Constant time.
void bn_words_to_big_endian(uint8_t *out, size_t out_len, const BN_ULONG *in, size_t in_len);

// ---- Comparison and inspection ----

// -1, 0 or 1 as the unsigned values compare; time depends only on lengths.
int bn_cmp_words_ct(const BN_ULONG *a, size_t a_len, const BN_ULONG *b, size_t b_len);
// Signed comparison; null compares greater than any number.
int bn_cmp(const bignum *a, const bignum *b);
unsigned bn_num_bits(const bignum *bn);
unsigned BN_num_bytes(const bignum *bn);
int bn_is_one(const bignum *bn);
int BN_is_odd(const bignum *bn);
int BN_is_zero(const bignum *bn);
int BN_is_negative(const bignum *bn);

// ---- Word kernels (constant time) ----

// r = a + b over n words; returns the carry. r may alias a or b.
BN_ULONG bn_add_words_asm(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n);
// r = a - b over n words; returns the borrow. r may alias a or b.
BN_ULONG bn_sub_words_asm(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n);
// r = (carry:a) mod m given (carry:a) < 2m, r != a; returns carry - borrow
// (0 or all ones: the mask that chose a).
BN_ULONG bn_reduce_once(BN_ULONG *r, const BN_ULONG *a, BN_ULONG carry, const BN_ULONG *m,
                        size_t num);
// The same in place, with an n-word scratch |tmp|.
BN_ULONG bn_reduce_once_in_place(BN_ULONG *r, BN_ULONG carry, const BN_ULONG *m,
                                 BN_ULONG *tmp, size_t num);

// ---- Signed and unsigned arithmetic (value routines) ----

int bn_add_u64(bignum *bn, uint64_t w);
int bn_sub_u64(bignum *bn, uint64_t w);
// r = |a| - |b| keeping the width of a; (3, 100) when |a| < |b|.
int bn_sub_unsigned_fixed_width(bignum *r, const bignum *a, const bignum *b);
// The same, trimmed.
int bn_sub_unsigned(bignum *r, const bignum *a, const bignum *b);
int bn_shift_left(bignum *r, const bignum *a, int n);
int bn_shift_right(bignum *r, const bignum *a, int n);
int bn_shift_right1(bignum *r, const bignum *a);

// ---- Division and reduction ----

// Truncating division; either output may be null or alias an input.
int BN_div(bignum *quotient, bignum *rem, const bignum *num, const bignum *divisor,
           BN_CTX *ctx);
// r = a mod |m| in [0, |m|).
int bn_mod_nonnegative(bignum *r, const bignum *a, const bignum *m, BN_CTX *ctx);
// |bn| with exactly |width| words: |bn| itself when wide enough (its extra
// words must be zero), else a zero-extended temporary from |ctx|.
bignum *bn_resized_from_ctx(bignum *bn, size_t width, BN_CTX *ctx);
// r = (a + b) mod m and (a - b) mod m for a, b in [0, m); r has the width of
// m. Constant time.
int bn_mod_add_ct(bignum *r, const bignum *a, const bignum *b, const bignum *m, BN_CTX *ctx);
int bn_mod_sub_ct(bignum *r, const bignum *a, const bignum *b, const bignum *m, BN_CTX *ctx);

// ---- BN_CTX ----

BN_CTX *bn_ctx_new(void);
void bn_ctx_start(BN_CTX *ctx);
bignum *bn_ctx_take(BN_CTX *ctx);
void bn_ctx_end(BN_CTX *ctx);
void BN_CTX_free(BN_CTX *ctx);

// ---- Multiplication and squaring ----

int bn_mul_impl(bignum *r, const bignum *a, const bignum *b, BN_CTX *ctx);
int bn_square(bignum *r, const bignum *a, BN_CTX *ctx);
// r = a b mod |m| and a^2 mod m, in [0, |m|).
int bn_mod_mul(bignum *r, const bignum *a, const bignum *b, const bignum *m, BN_CTX *ctx);
int bn_mod_sqr(bignum *r, const bignum *a, const bignum *m, BN_CTX *ctx);

// ---- Montgomery arithmetic ----

bn_mont_ctx *bn_mont_ctx_build(const bignum *mod, BN_CTX *ctx);
void bn_mont_ctx_free(bn_mont_ctx *mont);
// -n^-1 mod 2^64 for odd n, in constant time.
uint64_t bn_neg_inv_mod_r_u64(uint64_t n);
// n0 of an odd positive modulus.
uint64_t bn_mont_n0(const bignum *n);
// Sets mont->RR = R^2 mod N for mont->N trimmed and odd.
int bn_mont_ctx_set_RR_consttime(bn_mont_ctx *mont, BN_CTX *ctx);

// r = a b R^-1 mod N for 0 <= a, b < N; r has the width of N.
int BN_mod_mul_montgomery(bignum *r, const bignum *a, const bignum *b, const bn_mont_ctx *mont,
                          BN_CTX *ctx);
// r = t R^-1 mod N for 0 <= t < N R; t is consumed.
int bn_from_montgomery_word(bignum *r, bignum *t, const bn_mont_ctx *mont);
int bn_from_montgomery(bignum *r, const bignum *a, const bn_mont_ctx *mont, BN_CTX *ctx);

// The kernel: rp = ap bp R^-1 mod np over num >= 2 words, for ap, bp < np.
// rp may alias ap and/or bp. Constant time.
void bn_mul_mont_asm(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                     const BN_ULONG *n0, size_t num);

// Word-array level, num <= 9 equal to the width of mont->N; no allocation,
// constant time in the operands.
void bn_mont_mul_small(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t num,
                       const bn_mont_ctx *mont);
// r = a R^-1 mod N for a of exactly 2 num_r words (consumed); (3, 66) on
// mismatched widths.
int bn_from_mont_small(BN_ULONG *r, size_t num_r, BN_ULONG *a, size_t num_a,
                       const bn_mont_ctx *mont);
// r = a^p, a and r in Montgomery form; p is a public word array.
void bn_mod_exp_mont_small(BN_ULONG *r, const BN_ULONG *a, size_t num, const BN_ULONG *p,
                           size_t num_p, const bn_mont_ctx *mont);

// r = a^p mod m for 0 <= a < m, m odd and positive; the exponent is public.
// |mont| may be null (one is built for the call).
int BN_mod_exp_mont(bignum *r, const bignum *a, const bignum *p, const bignum *m, BN_CTX *ctx,
                    const bn_mont_ctx *mont);

// ---- Square roots and random numbers ----

// A square root of a modulo the odd prime p (or p = 2), 0 <= r < p; null
// with (3, 110) when a is not a square.
bignum *bn_mod_square_root(bignum *r, const bignum *a, const bignum *p, BN_CTX *ctx);
// Jacobi symbol (a / b) for odd positive b; -2 on failure.
int bn_jacobi(const bignum *a, const bignum *b, BN_CTX *ctx);
// A uniformly random number of exactly |bits| bits (top bit set).
int bn_rand_bits(bignum *r, int bits);
