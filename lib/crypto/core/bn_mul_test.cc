// Products and squares against the slow reference, over widths that take
// every path of the dispatchers: the 8x8 and 4/8-word column kernels, the
// schoolbook method and both Karatsuba forms.

#include <random>

#include <gtest/gtest.h>

#include "core/bn_test_util.h"
#include "crypto/bn.h"
#include "crypto/err.h"
#include "internal/bn_internal.h"

using namespace bntest;

namespace {

using BnMul = Fixture;

TEST_F(BnMul, ProductsMatchReference) {
  // (al, bl) pairs: 8x8 column-wise; 8x9 schoolbook; 16x16 and 16x15
  // recursive only with both >= 16; 17x16 and 33x32 partial recursion with
  // high parts below 16; 40x41 and 64x65 partial recursion into a further
  // partial or full level; 16x18 schoolbook (widths too far apart).
  const std::pair<int, int> shapes[] = {
      {0, 5},   {1, 1},   {3, 7},   {8, 8},   {8, 9},   {15, 16}, {16, 15}, {16, 16},
      {16, 17}, {17, 16}, {16, 18}, {31, 32}, {32, 32}, {33, 32}, {32, 33}, {40, 41},
      {48, 48}, {63, 64}, {64, 64}, {64, 65}, {81, 80}, {96, 97}, {127, 128},
  };
  for (const auto &[al, bl] : shapes) {
    for (int style = 0; style < 3; style++) {
      SCOPED_TRACE(testing::Message() << al << " x " << bl << " words, style " << style);
      auto aw = random_words(rng, (size_t)al, style), bw = random_words(rng, (size_t)bl, style);
      // Full-width operands, so the dispatch sees these widths.
      if (al) aw[(size_t)al - 1] |= 1;
      if (bl) bw[(size_t)bl - 1] |= 1;
      BN a, b, r;
      a.set_words(aw.data(), (size_t)al);
      b.set_words(bw.data(), (size_t)bl);
      ASSERT_EQ(bn_mul_impl(r, a, b, ctx), 1);
      EXPECT_EQ(hex(r.ref()), hex(mul(a.ref(), b.ref())));
      EXPECT_EQ(r->width, bn_minimal_width(r));
      EXPECT_EQ(r->neg, 0);
    }
  }
}

TEST_F(BnMul, SquaresMatchReference) {
  // 4 and 8 words: column-wise; 15: schoolbook on the stack; 16, 32, 64:
  // recursive; 24, 33: schoolbook with a pool scratch.
  for (int n : {1, 2, 3, 4, 5, 8, 9, 15, 16, 24, 32, 33, 64}) {
    for (int style = 0; style < 3; style++) {
      SCOPED_TRACE(testing::Message() << n << " words, style " << style);
      auto aw = random_words(rng, (size_t)n, style);
      aw[(size_t)n - 1] |= 1;
      BN a, r;
      a.set_words(aw.data(), (size_t)n);
      a->neg = 1;
      ASSERT_EQ(bn_square(r, a, ctx), 1);
      Ref want = mul(a.ref(), a.ref());
      EXPECT_EQ(hex(r.ref()), hex(want));
      EXPECT_EQ(r->neg, 0);
      ASSERT_EQ(bn_square(a, a, ctx), 1);
      EXPECT_EQ(hex(a.ref()), hex(want));
    }
  }
}

TEST_F(BnMul, KaratsubaWithShortHalves) {
  // The recursive forms with the shortened high halves the dispatcher never
  // produces at these sizes, checked against the schoolbook product.
  const struct {
    int n2, dna, dnb;
  } full[] = {{16, -8, -8}, {16, -3, 0}, {32, 0, -8}, {32, -5, -4}, {64, -1, -1}};
  for (const auto &c : full) {
    SCOPED_TRACE(testing::Message() << "recursive " << c.n2 << " " << c.dna << " " << c.dnb);
    auto a = random_words(rng, (size_t)(c.n2 + c.dna), 1);
    auto b = random_words(rng, (size_t)(c.n2 + c.dnb), 1);
    std::vector<BN_ULONG> r(2 * (size_t)c.n2, 0xdead), t(4 * (size_t)c.n2);
    bn_mul_recursive(r.data(), a.data(), b.data(), c.n2, c.dna, c.dnb, t.data());
    EXPECT_EQ(hex(from_words(r.data(), r.size())), hex(mul(from_words(a.data(), a.size()),
                                                           from_words(b.data(), b.size()))));
  }
  const struct {
    int n, tna, tnb;
  } part[] = {{4, 3, 2}, {8, 7, 7}, {16, 15, 14}, {32, 17, 16}, {32, 16, 16}, {64, 31, 32}};
  for (const auto &c : part) {
    SCOPED_TRACE(testing::Message() << "partial " << c.n << " " << c.tna << " " << c.tnb);
    auto a = random_words(rng, (size_t)(c.n + c.tna), 2);
    auto b = random_words(rng, (size_t)(c.n + c.tnb), 2);
    std::vector<BN_ULONG> r(4 * (size_t)c.n, 0xdead), t(8 * (size_t)c.n);
    bn_mul_part_recursive(r.data(), a.data(), b.data(), c.n, c.tna, c.tnb, t.data());
    EXPECT_EQ(hex(from_words(r.data(), r.size())), hex(mul(from_words(a.data(), a.size()),
                                                           from_words(b.data(), b.size()))));
  }
}

TEST_F(BnMul, SignsAliasingAndZero) {
  BN a, b, r, zero;
  auto aw = random_words(rng, 20, 0), bw = random_words(rng, 20, 0);
  a.set_words(aw.data(), 20);
  b.set_words(bw.data(), 20);
  Ref want = mul(a.ref(), b.ref());
  a->neg = 1;
  ASSERT_EQ(bn_mul_impl(r, a, b, ctx), 1);
  EXPECT_EQ(r->neg, 1);
  b->neg = 1;
  ASSERT_EQ(bn_mul_impl(r, a, b, ctx), 1);
  EXPECT_EQ(r->neg, 0);
  EXPECT_EQ(hex(r.ref()), hex(want));
  ASSERT_EQ(bn_mul_impl(a, a, b, ctx), 1);  // the result may be an operand
  EXPECT_EQ(hex(a.ref()), hex(want));
  ASSERT_EQ(bn_mul_impl(r, zero, b, ctx), 1);
  EXPECT_EQ(r->width, 0);
  EXPECT_EQ(r->neg, 0);
}

TEST_F(BnMul, ModularProductAndSquare) {
  BN a, b, m, r;
  bn_set_u64(a, 3);
  a->neg = 1;
  bn_set_u64(b, 5);
  bn_set_u64(m, 7);
  ASSERT_EQ(bn_mod_mul(r, a, b, m, ctx), 1);  // -15 mod 7
  ASSERT_EQ(r->width, 1);
  EXPECT_EQ(r->words[0], 6u);
  ASSERT_EQ(bn_mod_sqr(r, a, m, ctx), 1);
  EXPECT_EQ(r->words[0], 2u);
  ASSERT_EQ(bn_mod_mul(m, a, b, m, ctx), 1);  // the modulus as the result
  EXPECT_EQ(m->words[0], 6u);

  for (int iter = 0; iter < 20; iter++) {
    size_t n = 1 + rng() % 20;
    auto mw = random_words(rng, n, 0), aw = random_words(rng, n + 2, 1);
    m.set_words(mw.data(), n);
    a.set_words(aw.data(), n + 2);
    b.set_words(mw.data(), n);
    SCOPED_TRACE(n);
    ASSERT_EQ(bn_mod_mul(r, a, b, m, ctx), 1);
    EXPECT_EQ(hex(r.ref()), hex(mod(mul(a.ref(), b.ref()), m.ref())));
    ASSERT_EQ(bn_mod_mul(r, a, a, m, ctx), 1);
    EXPECT_EQ(hex(r.ref()), hex(mod(mul(a.ref(), a.ref()), m.ref())));
  }
}

}  // namespace
