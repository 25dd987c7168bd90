// Montgomery contexts, multiplication and reduction on bignums and on small
// word arrays, and sliding-window modular exponentiation.

#include <cstring>

#include "crypto/bn.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "internal/bn_internal.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

// Does arithmetic modulo an odd N without dividing by N, by holding x as xR mod N, where R is
// 2^(64 n) for an n-word N. bn_mont_ctx_build prepares N, n0 and RR once, and the multiplications
// and reductions then only read them. Multiplying by RR brings a value into this form, and a
// Montgomery reduction takes it out. Two levels share the context: bignum functions that borrow
// temporaries from a BN_CTX, and functions on short word arrays that work on the stack. Both
// exponentiations build a table of odd powers and pass callbacks to one window scan.
typedef unsigned __int128 uint128_t;
#define LG_LITTLE_R 64

// ---- n0 and RR ----

uint64_t bn_neg_inv_mod_r_u64(uint64_t n) {
  // Binary inversion without branches on n: with alpha = 2^63 and beta = n,
  // keeps 2^(64 - i) = 2 u alpha - v beta before step i, so that at the end
  // u 2^64 - v n = 1 and v = -n^-1 mod 2^64.
  const uint64_t alpha = (uint64_t)1 << (LG_LITTLE_R - 1);
  const uint64_t beta = n;
  uint64_t u = 1, v = 0;
  for (size_t i = 0; i < LG_LITTLE_R; i++) {
    FLX_ASSERT((BN_ULLONG)(1) << (LG_LITTLE_R - i) ==
               ((BN_ULLONG)u * 2 * alpha) - ((BN_ULLONG)v * beta));
    // u odd: u = (u + beta) / 2 without overflow, v = v / 2 + alpha.
    uint64_t mask = 0 - (u & 1);
    // Uses u + beta = (u ^ beta) + 2 (u & beta), so the sum never needs a 65th bit. Adding beta to
    // u and 2^64 to v cancels out in the invariant. Since n is odd and 2^(64 - i) is even, v is
    // even before each step and v >> 1 loses nothing. For n = 1 the first step gives u = 1, v =
    // 2^63, and the last leaves v = 2^64 - 1, which is -1.
    uint64_t u_odd = ((u ^ beta) >> 1) + (u & beta);
    uint64_t v_odd = (v >> 1) + alpha;
    u = constant_time_select_w(mask, u_odd, u >> 1);
    v = constant_time_select_w(mask, v_odd, v >> 1);
  }
  FLX_ASSERT(constant_time_declassify_int(1 == ((uint128_t)u * 2 * alpha) - ((uint128_t)v * beta)));
  return v;
}

// The lowest word is enough, because the inverse modulo 2^64 depends only on N mod 2^64. It exists
// only for odd N.
uint64_t bn_mont_n0(const bignum *n) {
  FLX_ASSERT(!BN_is_zero(n));
  FLX_ASSERT(BN_is_odd(n));
  FLX_ASSERT(!BN_is_negative(n));
  return bn_neg_inv_mod_r_u64(n->words[0]);
}

// Computes R^2 mod N by doublings and Montgomery squarings instead of a division. Each squaring
// turns 2^k R into 2^(2k) R. With four words and a 256-bit N, RR starts at 2^255, five doublings
// give 2^260 = 2^4 R, and six squarings take the exponent 4 through 8, 16, 32, 64 and 128 to 256,
// which is R R. N and n0 must already be set, since the squarings use them.
int bn_mont_ctx_set_RR_consttime(bn_mont_ctx *mont, BN_CTX *ctx) {
  FLX_ASSERT(!BN_is_zero(&mont->N));
  FLX_ASSERT(BN_is_odd(&mont->N));
  FLX_ASSERT(bn_minimal_width(&mont->N) == mont->N.width);
  const unsigned n_bits = bn_num_bits(&mont->N);
  FLX_ASSERT(n_bits != 0);
  const size_t n = (size_t)mont->N.width;
  if (n_bits == 1) {
    // N = 1: everything is zero.
    mont->RR.width = 0;
    mont->RR.neg = 0;
    return bn_resize_words(&mont->RR, n);
  }
  const unsigned lgBigR = (unsigned)n * BN_BITS2;
  FLX_ASSERT(lgBigR >= n_bits);
  const unsigned threshold = (unsigned)mont->N.width;
  FLX_ASSERT(threshold == (unsigned)mont->N.width);

  int ok = 0;
  bn_ctx_start(ctx);
  bignum *tmp = bn_ctx_take(ctx);
  if (tmp == nullptr || !bn_expand_words(tmp, n)) goto done;
  // RR = 2^(n_bits - 1), a value below N.
  mont->RR.width = 0;
  mont->RR.neg = 0;
  if (!bn_resize_words(&mont->RR, n)) goto done;
  mont->RR.words[(n_bits - 1) / BN_BITS2] = (BN_ULONG)1 << ((n_bits - 1) % BN_BITS2);
  // Doubled to 2^(lgBigR + threshold) mod N, the Montgomery form of
  // 2^threshold.
  for (unsigned i = 0; i < threshold + lgBigR - (n_bits - 1); i++) {
    BN_ULONG carry = bn_add_words_asm(mont->RR.words, mont->RR.words, mont->RR.words, n);
    // Doubling a value below N gives less than 2N, so one conditional subtraction is enough. The
    // carry is the top bit of the doubled value and must be passed along when N fills its words.
    bn_reduce_once_in_place(mont->RR.words, carry, mont->N.words, tmp->words, n);
  }
  // Six Montgomery squarings: 2^(64 threshold) = R, in Montgomery form R^2.
  for (int i = 0; i < 6; i++) {
    if (!BN_mod_mul_montgomery(&mont->RR, &mont->RR, &mont->RR, mont, ctx)) goto done;
  }
  // bn_mod_exp_mont_small copies N.width words out of RR, so RR must have that width even where
  // its top words are zero.
  ok = bn_resize_words(&mont->RR, n);
done:
  bn_ctx_end(ctx);
  return ok;
}

// ---- Contexts ----

void bn_mont_ctx_free(bn_mont_ctx *mont) {
  if (mont == nullptr) return;
  bn_free(&mont->RR);
  bn_free(&mont->N);
  crypto_free(mont);
}

// Returns a new context that the caller frees with bn_mont_ctx_free, or null on failure. The
// modulus is copied, so mod need not outlive the call. A null ctx is allowed: a private pool is
// then made and freed here, while a caller's pool is left alone.
bn_mont_ctx *bn_mont_ctx_build(const bignum *mod, BN_CTX *ctx) {
  if (BN_is_zero(mod)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_DIV_BY_ZERO);
    return nullptr;
  }
  if (!BN_is_odd(mod)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_EVEN_MODULUS);
    return nullptr;
  }
  if (BN_is_negative(mod)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NEGATIVE_NUMBER);
    return nullptr;
  }
  if (!bn_fits_in_words(mod, BN_MONTGOMERY_MAX_WORDS)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_TOO_LARGE);
    return nullptr;
  }
  bn_mont_ctx *mont = static_cast<bn_mont_ctx *>(crypto_calloc(1, sizeof(bn_mont_ctx)));
  if (mont == nullptr) return nullptr;
  BN_CTX *own_ctx = nullptr;
  if (bn_copy(&mont->N, mod) == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_BN, FLX_R_INTERNAL);
    goto fail;
  }
  // The width of N fixes R, and bn_mont_ctx_set_RR_consttime asserts that it is minimal. This has
  // to come before n0 and RR are computed.
  bn_set_minimal_width(&mont->N);
  mont->N.neg = 0;
  mont->n0[0] = bn_mont_n0(&mont->N);
  mont->n0[1] = 0;
  if (ctx == nullptr) {
    ctx = own_ctx = bn_ctx_new();
    if (ctx == nullptr) goto fail;
  }
  if (!bn_mont_ctx_set_RR_consttime(mont, ctx)) goto fail;
  BN_CTX_free(own_ctx);
  return mont;
fail:
  BN_CTX_free(own_ctx);
  bn_mont_ctx_free(mont);
  return nullptr;
}

// ---- Bignum level ----

int bn_from_montgomery_word(bignum *r, bignum *t, const bn_mont_ctx *mont) {
  if (t->neg) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  const size_t n = (size_t)mont->N.width;
  if (n == 0) {
    r->width = 0;
    r->neg = 0;
    return 1;
  }
  if (!bn_fits_in_words(t, 2 * n)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_TOO_LARGE);
    return 0;
  }
  // t is used as working space and its value is lost, which is why bn_from_montgomery passes a
  // copy.
  if (!bn_resize_words(t, 2 * n) || !bn_expand_words(r, n)) return 0;
  BN_ULONG *a = t->words;
  const BN_ULONG *np = mont->N.words;
  // Adds multiples of N until the low n words are zero, so the upper half plus carry is t / R mod
  // N. For t below N R that quotient is below 2N, and the single subtraction that follows reduces
  // it fully.
  const BN_ULONG carry = bn_mont_reduce_words(a, np, mont->n0[0], n);
  bn_reduce_once(r->words, a + n, carry, np, n);
  r->width = (int)n;
  r->neg = 0;
  return 1;
}

int bn_from_montgomery(bignum *r, const bignum *a, const bn_mont_ctx *mont, BN_CTX *ctx) {
  int ok = 0;
  bn_ctx_start(ctx);
  bignum *t = bn_ctx_take(ctx);
  if (t != nullptr && bn_copy(t, a) != nullptr) ok = bn_from_montgomery_word(r, t, mont);
  bn_ctx_end(ctx);
  return ok;
}

int BN_mod_mul_montgomery(bignum *r, const bignum *a, const bignum *b, const bn_mont_ctx *mont,
                          BN_CTX *ctx) {
  if (a->neg || b->neg) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  const int num = mont->N.width;
  // The kernel needs at least two words and operands of exactly the modulus width. Other operands,
  // including those for a one-word modulus, take the full product and a separate reduction.
  if (num >= 2 && a->width == num && b->width == num) {
    FLX_ASSERT((size_t)num <= BN_MONTGOMERY_MAX_WORDS);
    // r may be a or b: growing it can move its words, so the operand pointers are read only
    // afterwards.
    if (!bn_expand_words(r, (size_t)num)) return 0;
    bn_mul_mont_asm(r->words, a->words, b->words, mont->N.words, mont->n0, (size_t)num);
    r->width = num;
    r->neg = 0;
    return 1;
  }
  int ok = 0;
  bn_ctx_start(ctx);
  bignum *t = bn_ctx_take(ctx);
  if (t != nullptr && (a == b ? bn_square(t, a, ctx) : bn_mul_impl(t, a, b, ctx))) {
    ok = bn_from_montgomery_word(r, t, mont);
  }
  bn_ctx_end(ctx);
  return ok;
}

// ---- Word-array level ----

static void check_small_width(size_t num, const bn_mont_ctx *mont) {
  FLX_ASSERT(num <= BN_SMALL_MAX_WORDS && num == (size_t)mont->N.width);
}

// Reduces the double-width a into r, overwriting a on the way. Both lengths must match the modulus
// exactly, otherwise it fails before touching either array.
int bn_from_mont_small(BN_ULONG *r, size_t num_r, BN_ULONG *a, size_t num_a,
                       const bn_mont_ctx *mont) {
  const size_t n = (size_t)mont->N.width;
  if (num_r != n || num_a != 2 * num_r) {
    FLX_PUT_ERROR(FLX_LIB_BN, FLX_R_BAD_STATE);
    return 0;
  }
  const BN_ULONG *np = mont->N.words;
  const BN_ULONG carry = bn_mont_reduce_words(a, np, mont->n0[0], n);
  // The result must not overlap the upper half of a.
  bn_reduce_once(r, a + n, carry, np, n);
  return 1;
}

void bn_mont_mul_small(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t num,
                       const bn_mont_ctx *mont) {
  check_small_width(num, mont);
  if (num >= 2) {
    bn_mul_mont_asm(r, a, b, mont->N.words, mont->n0, num);
    return;
  }
  // One word: the double-width product, then the reduction.
  BN_ULONG tmp[2 * BN_SMALL_MAX_WORDS] = {0};
  BN_ULLONG p = (BN_ULLONG)a[0] * (a == b ? a[0] : b[0]);
  tmp[0] = (BN_ULONG)p;
  tmp[1] = (BN_ULONG)(p >> 64);
  // Only the first two words of tmp take part here, since num is 1.
  FLX_ASSERT(bn_from_mont_small(r, num, tmp, 2 * num, mont));
  constant_time_wipe(tmp, sizeof(tmp));
}

// ---- Exponentiation ----

int bn_window_bits_for_exponent_size(unsigned bits) {
  if (bits >= 672) return 6;
  if (bits >= 240) return 5;
  if (bits >= 80) return 4;
  if (bits >= 24) return 3;
  return 1;
}

static int words_bit(const BN_ULONG *p, size_t i) { return (int)((p[i / BN_BITS2] >> (i % BN_BITS2)) & 1); }

static unsigned words_num_bits(const BN_ULONG *p, size_t num) {
  size_t w = num;
  while (w > 0 && p[w - 1] == 0) w--;
  if (w == 0) return 0;
  return (unsigned)(64 * (w - 1)) + (64u - (unsigned)__builtin_clzll(p[w - 1]));
}

namespace {

// The left-to-right sliding-window scan shared by both levels. The
// operations are callbacks so that the two levels keep their own storage:
// sqr() squares the accumulator, mul(j) multiplies it by table entry j and
// set(j) copies entry j into it. Returns 0 when an operation fails.
template <typename Sqr, typename Mul, typename Set>
int sliding_window(const BN_ULONG *p, unsigned bits, int window, Sqr sqr, Mul mul, Set set) {
  // While this is set the accumulator holds nothing yet: squarings are skipped and the first
  // window is copied in. Bit bits - 1 must be set, so bits may not be 0. Branches and table
  // lookups follow the exponent bits, and so does the running time.
  int r_is_one = 1;
  size_t wstart = bits - 1;
  for (;;) {
    if (!words_bit(p, wstart)) {
      if (!r_is_one && !sqr()) return 0;
      if (wstart == 0) break;
      wstart--;
      continue;
    }
    // The window: the longest run ending in a set bit, at most |window| bits.
    unsigned wvalue = 1;
    size_t wsize = 0;
    for (size_t j = 1; j < (size_t)window && j <= wstart; j++) {
      if (words_bit(p, wstart - j)) {
        // Shifts by the distance from the last set bit, so skipped zeros enter the value. For
        // exponent 22 (10110) and window 3, the first window is 101 = 5 and set(2) loads a^5. The
        // next window is the single bit 1: one squaring and mul(0) give a^11. The last zero bit
        // squares that to a^22.
        wvalue <<= (j - wsize);
        wvalue |= 1;
        wsize = j;
      }
    }
    FLX_ASSERT(wvalue & 1);
    FLX_ASSERT(wvalue < (1u << window));
    if (!r_is_one) {
      for (size_t k = 0; k < wsize + 1; k++) {
        if (!sqr()) return 0;
      }
      // Windows end in a set bit, so wvalue is odd and entry wvalue >> 1 holds the power wvalue =
      // 2j + 1.
      if (!mul(wvalue >> 1)) return 0;
    } else {
      if (!set(wvalue >> 1)) return 0;
      r_is_one = 0;
    }
    // The window reached bit 0. Stopping here also keeps the unsigned wstart from wrapping below
    // zero.
    if (wstart == wsize) break;
    wstart -= wsize + 1;
  }
  FLX_ASSERT(!r_is_one);
  return 1;
}

}  // namespace

// Takes a in Montgomery form and leaves the result in that form, unlike BN_mod_exp_mont, which
// converts both ways. p is an array of num_p words, lowest first, and may have leading zero words.
void bn_mod_exp_mont_small(BN_ULONG *r, const BN_ULONG *a, size_t num, const BN_ULONG *p,
                           size_t num_p, const bn_mont_ctx *mont) {
  check_small_width(num, mont);
  FLX_ASSERT(num_p < ((size_t)1 << (64 - 6)));
  FLX_ASSERT(BN_is_odd(&mont->N));
  const unsigned bits = words_num_bits(p, num_p);
  if (bits == 0) {
    // The Montgomery form of 1: R mod N, from RR reduced once.
    BN_ULONG tmp[2 * BN_SMALL_MAX_WORDS] = {0};
    std::memcpy(tmp, mont->RR.words, num * sizeof(BN_ULONG));
    FLX_ASSERT(bn_from_mont_small(r, num, tmp, 2 * num, mont));
    constant_time_wipe(tmp, sizeof(tmp));
    return;
  }
  int window = bn_window_bits_for_exponent_size(bits);
  // val has 16 rows, which is what window 5 fills, so the window of 6 for long exponents is cut
  // down.
  if (window > 5) window = 5;
  BN_ULONG val[16][BN_SMALL_MAX_WORDS];
  BN_ULONG d[BN_SMALL_MAX_WORDS];
  // a is copied before r is first written, so r may be the same array as a.
  std::memcpy(val[0], a, num * sizeof(BN_ULONG));
  const int count = 1 << (window - 1);
  if (window > 1) {
    bn_mont_mul_small(d, val[0], val[0], num, mont);
    // d holds a^2, so each entry is the one before it times a^2: a, a^3, a^5 and so on.
    for (int j = 1; j < count; j++) bn_mont_mul_small(val[j], val[j - 1], d, num, mont);
  }
  sliding_window(
      p, bits, window,
      [&] {
        bn_mont_mul_small(r, r, r, num, mont);
        return 1;
      },
      [&](unsigned j) {
        bn_mont_mul_small(r, r, val[j], num, mont);
        return 1;
      },
      [&](unsigned j) {
        std::memcpy(r, val[j], num * sizeof(BN_ULONG));
        return 1;
      });
  constant_time_wipe(val, sizeof(val));
  constant_time_wipe(d, sizeof(d));
}

// Computes a^p mod m on ordinary values, with a in [0, m). A supplied mont must belong to m; with
// null a temporary one is built and freed here. The sign of p is not looked at. The table and
// accumulator live in this call's ctx frame, so bn_ctx_end releases them on every path after the
// frame opens.
int BN_mod_exp_mont(bignum *r, const bignum *a, const bignum *p, const bignum *m, BN_CTX *ctx,
                    const bn_mont_ctx *mont) {
  if (!BN_is_odd(m)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_EVEN_MODULUS);
    return 0;
  }
  if (m->neg) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (a->neg || bn_cmp_words_ct(a->words, (size_t)a->width, m->words, (size_t)m->width) >= 0) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  const unsigned bits = bn_num_bits(p);
  if (bits == 0) {
    // x^0 = 1, which is 0 modulo 1.
    return bn_is_one(m) ? bn_set_u64(r, 0) : bn_set_one(r);
  }
  int ok = 0;
  bn_mont_ctx *new_mont = nullptr;
  bn_ctx_start(ctx);
  bignum *val[32];
  bignum *acc = bn_ctx_take(ctx);
  bignum *d = bn_ctx_take(ctx);
  const int window = bn_window_bits_for_exponent_size(bits);
  const int count = 1 << (window - 1);
  if (acc == nullptr || d == nullptr) goto done;
  if (mont == nullptr) {
    mont = new_mont = bn_mont_ctx_build(m, ctx);
    if (mont == nullptr) goto done;
  }
  // The odd powers a^(2j + 1), in Montgomery form.
  val[0] = bn_ctx_take(ctx);
  // a times R^2, divided by R in the multiplication, gives a R mod m.
  if (val[0] == nullptr || !BN_mod_mul_montgomery(val[0], a, &mont->RR, mont, ctx)) goto done;
  if (window > 1) {
    if (!BN_mod_mul_montgomery(d, val[0], val[0], mont, ctx)) goto done;
    for (int j = 1; j < count; j++) {
      val[j] = bn_ctx_take(ctx);
      if (val[j] == nullptr || !BN_mod_mul_montgomery(val[j], val[j - 1], d, mont, ctx)) goto done;
    }
  }
  if (!sliding_window(
          p->words, bits, window,
          [&] { return BN_mod_mul_montgomery(acc, acc, acc, mont, ctx); },
          [&](unsigned j) { return BN_mod_mul_montgomery(acc, acc, val[j], mont, ctx); },
          [&](unsigned j) { return bn_copy(acc, val[j]) != nullptr; })) {
    goto done;
  }
  // r is first written here, after the scan has finished with a and p, so it may be the same
  // bignum as either.
  ok = bn_from_montgomery(r, acc, mont, ctx);
done:
  bn_mont_ctx_free(new_mont);
  bn_ctx_end(ctx);
  return ok;
}
