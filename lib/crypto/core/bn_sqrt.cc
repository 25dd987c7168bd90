// Modular square roots (for decoding compressed points: public values, so
// variable time), the Jacobi symbol and random numbers of a given length.

#include "crypto/bn.h"
#include "crypto/drbg.h"
#include "crypto/err.h"

static int bn_bit(const bignum *a, unsigned i) {
  if (i / BN_BITS2 >= (unsigned)a->width) return 0;
  return (int)((a->words[i / BN_BITS2] >> (i % BN_BITS2)) & 1);
}

// 1 when a is the non-negative one-word value w (w > 0).
static int bn_is_word(const bignum *a, BN_ULONG w) {
  return !a->neg && bn_minimal_width(a) == 1 && a->words[0] == w;
}

int bn_rand_bits(bignum *r, int bits) {
  if (bits < 0 || bits >= 0x7fffffff - 63) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_TOO_LARGE);
    return 0;
  }
  if (bits == 0) {
    r->width = 0;
    r->neg = 0;
    return 1;
  }
  const size_t words = ((size_t)bits + BN_BITS2 - 1) / BN_BITS2;
  if (!bn_expand_words(r, words)) return 0;
  static const uint8_t kNoAdditionalData[32] = {0};
  drbg_random_bytes(reinterpret_cast<uint8_t *>(r->words), words * sizeof(BN_ULONG),
                    kNoAdditionalData);
  const unsigned top_bit = (unsigned)(bits - 1) % BN_BITS2;
  BN_ULONG mask = top_bit == BN_BITS2 - 1 ? ~(BN_ULONG)0 : (((BN_ULONG)1 << (top_bit + 1)) - 1);
  r->words[words - 1] &= mask;
  r->words[words - 1] |= (BN_ULONG)1 << top_bit;
  r->width = (int)words;
  r->neg = 0;
  return 1;
}

int bn_jacobi(const bignum *a, const bignum *b, BN_CTX *ctx) {
  // (2 / B) by B mod 8.
  static const int kTab[8] = {0, 1, 0, -1, 0, -1, 0, 1};
  if (!BN_is_odd(b)) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_EVEN_MODULUS);
    return -2;
  }
  if (b->neg) {
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NEGATIVE_NUMBER);
    return -2;
  }
  int ret = -2;
  bn_ctx_start(ctx);
  bignum *A = bn_ctx_take(ctx);
  bignum *B = bn_ctx_take(ctx);
  if (A == nullptr || B == nullptr || bn_copy(A, a) == nullptr || bn_copy(B, b) == nullptr) {
    goto done;
  }
  bn_set_minimal_width(A);
  {
    int s = 1;
    while (!BN_is_zero(A)) {
      unsigned k = 0;
      while (!bn_bit(A, k)) k++;
      if (!bn_shift_right(A, A, (int)k)) goto done;
      if (k & 1) s *= kTab[B->words[0] & 7];
      // Quadratic reciprocity: a sign change when both are 3 mod 4.
      BN_ULONG aw = A->neg ? ~A->words[0] : A->words[0];
      if (aw & B->words[0] & 2) s = -s;
      if (!bn_mod_nonnegative(B, B, A, ctx)) goto done;
      bignum *t = A;
      A = B;
      B = t;
      B->neg = 0;
    }
    ret = bn_is_one(B) ? s : 0;
  }
done:
  bn_ctx_end(ctx);
  return ret;
}

// r = a^e mod p with a context built for the call.
static int mod_exp(bignum *r, const bignum *a, const bignum *e, const bignum *p, BN_CTX *ctx) {
  return BN_mod_exp_mont(r, a, e, p, ctx, nullptr);
}

bignum *bn_mod_square_root(bignum *r, const bignum *a, const bignum *p, BN_CTX *ctx) {
  if (p->neg || !BN_is_odd(p) || bn_is_word(p, 1)) {
    if (bn_is_word(p, 2)) {
      return bn_set_u64(r, (BN_ULONG)bn_bit(a, 0)) ? r : nullptr;
    }
    FLX_PUT_ERROR(FLX_LIB_BN, BN_R_P_IS_NOT_PRIME);
    return nullptr;
  }
  if (BN_is_zero(a)) return bn_set_u64(r, 0) ? r : nullptr;
  if (bn_is_one(a)) return bn_set_one(r) ? r : nullptr;

  bignum *ret = nullptr;
  bn_ctx_start(ctx);
  bignum *A = bn_ctx_take(ctx);
  bignum *b = bn_ctx_take(ctx);
  bignum *q = bn_ctx_take(ctx);
  bignum *t = bn_ctx_take(ctx);
  bignum *x = bn_ctx_take(ctx);
  bignum *y = bn_ctx_take(ctx);
  if (y == nullptr || !bn_mod_nonnegative(A, a, p, ctx)) goto done;
  {
    // 2^e exactly divides p - 1.
    unsigned e = 1;
    while (!bn_bit(p, e)) e++;

    if (e == 1) {
      // p = 3 mod 4: x = A^((p + 1) / 4).
      if (!bn_shift_right(q, p, 2) || !bn_add_u64(q, 1) || !mod_exp(x, A, q, p, ctx)) goto done;
    } else if (e == 2) {
      // p = 5 mod 8: with t = 2A and b = t^((p - 5) / 8), i = t b^2 is a
      // square root of -1 and x = A b (i - 1).
      if (!bn_mod_add_ct(t, A, A, p, ctx) || !bn_shift_right(q, p, 3) ||
          !mod_exp(b, t, q, p, ctx) || !bn_mod_sqr(y, b, p, ctx) || !bn_mod_mul(t, t, y, p, ctx) ||
          !bn_sub_u64(t, 1) || !bn_mod_mul(x, A, b, p, ctx) || !bn_mod_mul(x, x, t, p, ctx)) {
        goto done;
      }
    } else {
      // Tonelli-Shanks. First a quadratic non-residue y.
      int found = 0;
      for (int i = 2; i <= 81 && !found; i++) {
        if (i <= 21) {
          if (!bn_set_u64(y, (uint64_t)i)) goto done;
        } else {
          if (!bn_rand_bits(y, (int)bn_num_bits(p))) goto done;
          if (bn_cmp_words_ct(y->words, (size_t)y->width, p->words, (size_t)p->width) >= 0 &&
              !bn_sub_unsigned(y, y, p)) {
            goto done;
          }
          if (BN_is_zero(y) && !bn_set_u64(y, (uint64_t)i)) goto done;
        }
        int jac = bn_jacobi(y, p, ctx);
        if (jac < -1) goto done;
        if (jac == 0) {
          FLX_PUT_ERROR(FLX_LIB_BN, BN_R_P_IS_NOT_PRIME);
          goto done;
        }
        found = jac == -1;
      }
      if (!found) {
        FLX_PUT_ERROR(FLX_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
        goto done;
      }
      // y = y^q generates the 2-Sylow subgroup, q the odd part of p - 1.
      if (!bn_shift_right(q, p, (int)e) || !mod_exp(y, y, q, p, ctx)) goto done;
      if (bn_is_one(y)) {
        FLX_PUT_ERROR(FLX_LIB_BN, BN_R_P_IS_NOT_PRIME);
        goto done;
      }
      // x = A^((q - 1) / 2), b = A x^2 = A^q, x = A x = A^((q + 1) / 2).
      if (!bn_shift_right(t, q, 1)) goto done;
      if (BN_is_zero(t)) {
        if (bn_copy(x, A) == nullptr) goto done;
      } else if (!mod_exp(x, A, t, p, ctx)) {
        goto done;
      }
      if (BN_is_zero(x)) {
        // a is a multiple of p.
        if (!bn_set_u64(r, 0)) goto done;
        ret = r;
        goto done;
      }
      if (!bn_mod_sqr(b, x, p, ctx) || !bn_mod_mul(b, b, A, p, ctx) ||
          !bn_mod_mul(x, x, A, p, ctx)) {
        goto done;
      }
      while (!bn_is_one(b)) {
        // The least i < e with b^(2^i) = 1.
        unsigned i = 1;
        if (!bn_mod_sqr(t, b, p, ctx)) goto done;
        while (!bn_is_one(t)) {
          i++;
          if (i >= e) {
            FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NOT_A_SQUARE);
            goto done;
          }
          if (!bn_mod_sqr(t, t, p, ctx)) goto done;
        }
        // t = y^(2^(e - i - 1)); y = t^2; x = x t; b = b y; e = i.
        if (bn_copy(t, y) == nullptr) goto done;
        for (unsigned j = i + 1; j < e; j++) {
          if (!bn_mod_sqr(t, t, p, ctx)) goto done;
        }
        if (!bn_mod_sqr(y, t, p, ctx) || !bn_mod_mul(x, x, t, p, ctx) ||
            !bn_mod_mul(b, b, y, p, ctx)) {
          goto done;
        }
        e = i;
      }
    }
    // Every method's answer is checked: a non-square gives a wrong one.
    if (!bn_mod_sqr(y, x, p, ctx)) goto done;
    if (bn_cmp(y, A) != 0) {
      FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NOT_A_SQUARE);
      goto done;
    }
    if (bn_copy(r, x) == nullptr) goto done;
    ret = r;
  }
done:
  bn_ctx_end(ctx);
  return ret;
}
