// Modular square roots and the Jacobi symbol.

#include <random>

#include <gtest/gtest.h>

#include "core/bn_test_util.h"
#include "crypto/bn.h"
#include "crypto/err.h"

using namespace bntest;

namespace {

// p = 3 mod 4 (P-256), p = 5 mod 8 (2^255 - 19), 2^96 | p - 1 (P-224).
const char kP256[] = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
const char k25519[] = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
const char kP224[] = "ffffffffffffffffffffffffffffffff000000000000000000000001";

using BnSqrt = Fixture;

// Jacobi symbol of small numbers by the textbook algorithm.
int ref_jacobi(int64_t a, int64_t n) {
  // The C++ remainder takes the sign of the dividend: -3 % 7 is -3, which the next step turns into
  // 4.
  a %= n;
  if (a < 0) a += n;
  int s = 1;
  while (a != 0) {
    while (a % 2 == 0) {
      a /= 2;
      // (2 / n) is -1 exactly when n is 3 or 5 mod 8, so each factor of two taken out of a may
      // flip the sign.
      if (n % 8 == 3 || n % 8 == 5) s = -s;
    }
    std::swap(a, n);
    if (a % 4 == 3 && n % 4 == 3) s = -s;
    a %= n;
  }
  // n has become the gcd of the inputs, and a common factor makes the symbol 0. For 3 / 7 the swap
  // flips the sign, 7 % 3 leaves 1, and the next round ends with n = 1: the result is -1.
  return n == 1 ? s : 0;
}

TEST_F(BnSqrt, JacobiSymbol) {
  struct {
    int64_t a, b;
    int want;
  } cases[] = {{2, 7, 1}, {3, 7, -1}, {7, 7, 0}, {0, 1, 1}, {-1, 7, -1}, {-3, 7, 1}};
  for (const auto &c : cases) {
    BN a, b;
    bn_set_u64(a, (uint64_t)(c.a < 0 ? -c.a : c.a));
    a->neg = c.a < 0;
    bn_set_u64(b, (uint64_t)c.b);
    EXPECT_EQ(bn_jacobi(a, b, ctx), c.want) << c.a << " / " << c.b;
  }
  // Small n also meets values of a well above it, so the reduction of a is exercised along with
  // its sign.
  for (int64_t n = 1; n < 200; n += 2) {
    for (int64_t a = -30; a < 230; a += 7) {
      BN x, y;
      bn_set_u64(x, (uint64_t)(a < 0 ? -a : a));
      x->neg = a < 0;
      bn_set_u64(y, (uint64_t)n);
      ASSERT_EQ(bn_jacobi(x, y, ctx), ref_jacobi(a, n)) << a << " / " << n;
    }
  }
  BN a, b;
  bn_set_u64(a, 1);
  bn_set_u64(b, 8);
  // Parity is tested before the sign: 8 stops at the even-modulus error, while the odd -7 below
  // gets past it to the negative-number error. The result -2 cannot be mistaken for a symbol.
  EXPECT_EQ(bn_jacobi(a, b, ctx), -2);
  EXPECT_EQ(error_queue_get(), 0x03000068u);
  bn_set_u64(b, 7);
  b->neg = 1;
  EXPECT_EQ(bn_jacobi(a, b, ctx), -2);
  EXPECT_EQ(error_queue_get(), 0x0300006du);
}

// Either root is accepted, since the method decides which one comes out. For 2 mod 17, with
// non-residue 3, x goes 4, 12, 6 while b goes 8, 4, 1, and 6 x 6 = 36 = 2 mod 17.
TEST_F(BnSqrt, SmallModuli) {
  struct {
    int64_t a;
    uint64_t p;
    std::vector<uint64_t> roots;  // empty: not a square
  } cases[] = {
      {5, 2, {1}},   {4, 2, {0}},                     // p = 2: the low bit
      {0, 7, {0}},   {1, 7, {1}},   {1, 17, {1}},     // no computation
      {2, 7, {3, 4}}, {3, 7, {}},   {-2, 7, {}},      // e = 1; -2 is 5 mod 7
      {10, 13, {6, 7}}, {5, 13, {}},                   // e = 2
      {2, 17, {6, 11}}, {3, 17, {}},                   // e = 4: Tonelli-Shanks
      {34, 17, {0}}, {15, 17, {7, 10}}, {-13, 17, {2, 15}},
      {14, 7, {0}},  {26, 13, {0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " mod " << c.p);
    BN a, p, r;
    bn_set_u64(a, (uint64_t)(c.a < 0 ? -c.a : c.a));
    a->neg = c.a < 0;
    bn_set_u64(p, c.p);
    bignum *got = bn_mod_square_root(r, a, p, ctx);
    if (c.roots.empty()) {
      EXPECT_EQ(got, nullptr);
      // Non-squares fail in different places with the same error: 3 mod 7 computes 2 and is caught
      // by the final squaring, 3 mod 17 runs out of squarings inside Tonelli-Shanks.
      EXPECT_EQ(error_queue_get(), 0x0300006eu);
      continue;
    }
    ASSERT_EQ(got, r.b);
    // A root of zero may have no words at all, so words[0] is read only when the value is
    // non-zero.
    uint64_t v = bn_minimal_width(r) ? r->words[0] : 0;
    EXPECT_NE(std::find(c.roots.begin(), c.roots.end(), v), c.roots.end()) << v;
    EXPECT_EQ(r->neg, 0);
  }
  for (uint64_t p : {0ull, 1ull, 8ull}) {
    BN a, pp, r;
    bn_set_u64(a, 4);
    bn_set_u64(pp, p);
    EXPECT_EQ(bn_mod_square_root(r, a, pp, ctx), nullptr) << p;
    EXPECT_EQ(error_queue_get(), 0x03000072u);
  }
  // 57 = 3 x 19 (57 - 1 = 8 x 7): candidate 2 has symbol 1, 3 has 0.
  BN a, p, r;
  bn_set_u64(a, 3);
  bn_set_u64(p, 57);
  EXPECT_EQ(bn_mod_square_root(r, a, p, ctx), nullptr);
  EXPECT_EQ(error_queue_get(), 0x03000072u);
}

TEST_F(BnSqrt, CurvePrimes) {
  for (const char *hexp : {kP256, k25519, kP224}) {
    SCOPED_TRACE(hexp);
    Ref rp = from_hex(hexp);
    BN p;
    p.set(rp);
    for (int iter = 0; iter < 6; iter++) {
      // Squaring a known x guarantees that a root exists and that it is x or p - x.
      Ref x = mod(from_words(random_words(rng, 4, 0).data(), 4), rp);
      Ref sq = mod(mul(x, x), rp);
      BN a, r, y;
      a.set(sq);
      ASSERT_EQ(bn_mod_square_root(r, a, p, ctx), r.b);
      Ref got = r.ref();
      EXPECT_TRUE(cmp(got, x) == 0 || cmp(got, sub(rp, x)) == 0) << hex(got);
      // A non-square: its Jacobi symbol is -1 and no root is found.
      Ref candidate = add(sq, from_u64((uint64_t)iter + 1));
      y.set(candidate);
      // The candidate may happen to be a square, so the refusal is checked only when the symbol
      // says otherwise.
      if (bn_jacobi(y, p, ctx) == -1) {
        EXPECT_EQ(bn_mod_square_root(r, y, p, ctx), nullptr);
        EXPECT_EQ(error_queue_get(), 0x0300006eu);
      }
    }
    // Multiples of p have the root 0; an unreduced square is reduced.
    BN a, r;
    // 12345p is not zero itself, so it passes the early return for zero and has to be found a
    // multiple of p by reduction.
    a.set(mul(rp, from_u64(12345)));
    ASSERT_EQ(bn_mod_square_root(r, a, p, ctx), r.b);
    EXPECT_TRUE(BN_is_zero(r));
    a.set(add(mul(rp, from_u64(3)), from_u64(4)));
    ASSERT_EQ(bn_mod_square_root(r, a, p, ctx), r.b);
    Ref got = r.ref();
    EXPECT_TRUE(cmp(got, from_u64(2)) == 0 || cmp(got, sub(rp, from_u64(2))) == 0) << hex(got);
  }
}

TEST_F(BnSqrt, RandomBitsLimits) {
  BN r;
  // Zero bits return before the generator is used, and the limit below is refused before it too,
  // so this test needs no seed.
  ASSERT_EQ(bn_rand_bits(r, 0), 1);
  EXPECT_EQ(r->width, 0);
  EXPECT_EQ(bn_rand_bits(r, 0x7fffffff - 63), 0);
  EXPECT_EQ(error_queue_get(), 0x03000066u);
}

}  // namespace
