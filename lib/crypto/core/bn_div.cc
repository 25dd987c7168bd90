// Long division (Knuth's Algorithm D with 64-bit digits) and the reductions
// built on it.

#include "crypto/bn.h"
#include "crypto/err.h"
#include "internal/bn_internal.h"
#include "internal/fatal.h"

int BN_div(bignum *quotient, bignum *rem, const bignum *num, const bignum *divisor,
           BN_CTX *ctx) {
  if (BN_is_zero(divisor)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_DIV_BY_ZERO);
    return 0;
  }
  // The outputs may be the inputs: keep what is needed of them.
  const int num_neg = num->neg, div_neg = divisor->neg;
  int ok = 0;
  bn_ctx_start(ctx);
  bignum *snum = bn_ctx_take(ctx);
  bignum *sdiv = bn_ctx_take(ctx);
  bignum *tmp = bn_ctx_take(ctx);
  bignum *res = bn_ctx_take(ctx);
  if (snum == nullptr || sdiv == nullptr || tmp == nullptr || res == nullptr) goto done;

  {
    // Normalise so that the divisor's top word has its top bit set.
    int norm_shift = BN_BITS2 - (int)(bn_num_bits(divisor) % BN_BITS2);
    if (!bn_shift_left(sdiv, divisor, norm_shift) || !bn_shift_left(snum, num, norm_shift)) {
      goto done;
    }
    sdiv->neg = 0;
    snum->neg = 0;
    const int div_n = sdiv->width;
    int num_n = snum->width > div_n ? snum->width : div_n;
    num_n += 1;
    if (!bn_resize_words(snum, (size_t)num_n)) goto done;
    const int loop = num_n - div_n;
    if (!bn_expand_words(res, (size_t)loop) || !bn_expand_words(tmp, (size_t)div_n + 1)) goto done;
    res->width = loop;
    res->neg = num_neg ^ div_neg;

    const BN_ULONG *d = sdiv->words;
    const BN_ULONG d0 = d[div_n - 1];
    const BN_ULONG d1 = div_n == 1 ? 0 : d[div_n - 2];
    FLX_ASSERT(d0 & (((BN_ULONG)1) << (BN_BITS2 - 1)));

    for (int j = loop - 1; j >= 0; j--) {
      // The window is snum[j .. j + div_n], div_n + 1 words.
      BN_ULONG *wnum = snum->words + j;
      const BN_ULONG n0 = wnum[div_n];
      const BN_ULONG n1 = wnum[div_n - 1];
      const BN_ULONG n2 = div_n >= 2 ? wnum[div_n - 2] : 0;
      BN_ULONG q;
      if (n0 == d0) {
        // The window's top word equals d0: the digit is 2^64 - 1 or 2^64 - 2;
        // the correction below settles it.
        q = ~(BN_ULONG)0;
      } else {
        FLX_ASSERT(n0 < d0);
        BN_ULLONG top = ((BN_ULLONG)n0 << 64) | n1;
        q = (BN_ULONG)(top / d0);
        BN_ULONG r = n1 - q * d0;
        if (div_n >= 2) {
          // At most two steps bring q to the true digit or one above it.
          BN_ULLONG t2 = (BN_ULLONG)d1 * q;
          while (t2 > (((BN_ULLONG)r << 64) | n2)) {
            q--;
            BN_ULONG r_old = r;
            r += d0;
            if (r < r_old) break;  // r no longer fits a word: q is right
            t2 -= d1;
          }
        }
      }
      tmp->words[div_n] = bn_mul_row(tmp->words, d, (size_t)div_n, q);
      if (bn_sub_words_asm(wnum, wnum, tmp->words, (size_t)div_n + 1)) {
        // q was one too large: add the divisor back.
        q--;
        wnum[div_n] += bn_add_words_asm(wnum, wnum, d, (size_t)div_n);
      }
      res->words[j] = q;
    }
    bn_set_minimal_width(snum);
    bn_set_minimal_width(res);
    if (rem != nullptr) {
      snum->neg = num_neg;
      if (!bn_shift_right(rem, snum, norm_shift)) goto done;
    }
    if (quotient != nullptr && bn_copy(quotient, res) == nullptr) goto done;
    ok = 1;
  }
done:
  bn_ctx_end(ctx);
  return ok;
}

int bn_mod_nonnegative(bignum *r, const bignum *a, const bignum *m, BN_CTX *ctx) {
  if (!BN_div(nullptr, r, a, m, ctx)) return 0;
  if (!r->neg) return 1;
  // |m| - |r|, with r in (-|m|, 0).
  return bn_sub_unsigned(r, m, r);
}

bignum *bn_resized_from_ctx(bignum *bn, size_t width, BN_CTX *ctx) {
  if ((size_t)bn->width >= width) {
    FLX_ASSERT(bn_fits_in_words(bn, width));
    return bn;
  }
  bignum *ret = bn_ctx_take(ctx);
  if (ret == nullptr || bn_copy(ret, bn) == nullptr || !bn_resize_words(ret, width)) return nullptr;
  return ret;
}
