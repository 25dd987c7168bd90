// Montgomery contexts, the three kernel paths, reduction, the word-array
// level and modular exponentiation, against the slow reference and against
// algebraic identities (Fermat's little theorem on known primes).

#include <random>

#include <gtest/gtest.h>

#include "core/bn_test_util.h"
#include "crypto/bn.h"
#include "crypto/err.h"
#include "internal/bn_internal.h"

using namespace bntest;

namespace {

// Known primes (hex): the NIST field primes, 2^255 - 19 and Mersenne primes.
const char kP224[] = "ffffffffffffffffffffffffffffffff000000000000000000000001";
const char kP256[] = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

Ref mersenne(size_t bits) { return sub(shl(from_u64(1), bits), from_u64(1)); }

class BnMont : public Fixture {
 protected:
  // A random odd n-word modulus with its top word non-zero; style 2 gives
  // the all-ones modulus.
  std::vector<BN_ULONG> modulus(size_t n, int style) {
    auto m = random_words(rng, n, style);
    m[0] |= 1;
    if (m[n - 1] == 0) m[n - 1] = 1;
    return m;
  }
};

struct Mont {
  bn_mont_ctx *m;
  Mont(const bignum *n, BN_CTX *ctx) : m(bn_mont_ctx_build(n, ctx)) {}
  ~Mont() { bn_mont_ctx_free(m); }
};

TEST_F(BnMont, NegInverse) {
  for (uint64_t n : {1ull, 3ull, 0xffffffffffffffc5ull, ~0ull, 0x8000000000000001ull}) {
    EXPECT_EQ(n * bn_neg_inv_mod_r_u64(n), ~0ull) << n;
  }
  for (int i = 0; i < 200; i++) {
    uint64_t n = rng() | 1;
    EXPECT_EQ(n * bn_neg_inv_mod_r_u64(n), ~0ull) << n;
  }
}

TEST_F(BnMont, ContextBuild) {
  BN n;
  bn_set_u64(n, 1);
  {
    Mont one(n, ctx);
    ASSERT_NE(one.m, nullptr);
    EXPECT_EQ(one.m->RR.width, 1);
    EXPECT_EQ(one.m->RR.words[0], 0u);
    EXPECT_EQ(one.m->n0[0], ~0ull);
  }
  bn_set_u64(n, 0xffffffffffffffc5ull);  // 2^64 - 59
  {
    Mont m(n, ctx);
    ASSERT_NE(m.m, nullptr);
    EXPECT_EQ(m.m->RR.width, 1);
    EXPECT_EQ(m.m->RR.words[0], 3481u);
    EXPECT_EQ(m.m->n0[0] * 0xffffffffffffffc5ull, ~0ull);
    EXPECT_EQ(m.m->n0[1], 0u);
  }
  // RR = R^2 mod N for assorted widths, and a context needs no BN_CTX.
  for (size_t w : {2, 3, 4, 8, 9, 17, 32}) {
    SCOPED_TRACE(w);
    auto mw = modulus(w, (int)(w % 3));
    n.set_words(mw.data(), w);
    Mont m(n, w == 3 ? nullptr : ctx.c);
    ASSERT_NE(m.m, nullptr);
    EXPECT_EQ(m.m->RR.width, (int)w);
    EXPECT_EQ(hex(from_bn(&m.m->RR)), hex(mod(shl(from_u64(1), 128 * w), n.ref())));
  }
  // A 300-word modulus whose top 44 words are zero is trimmed to 256.
  std::vector<BN_ULONG> wide(300, 0);
  auto low = modulus(256, 0);
  std::copy(low.begin(), low.end(), wide.begin());
  n.set_words(wide.data(), 300);
  {
    Mont m(n, ctx);
    ASSERT_NE(m.m, nullptr);
    EXPECT_EQ(m.m->N.width, 256);
  }
  wide[256] = 1;
  n.set_words(wide.data(), 300);
  EXPECT_EQ(bn_mont_ctx_build(n, ctx), nullptr);
  EXPECT_EQ(error_queue_get(), 0x03000066u);

  struct {
    uint64_t v;
    int neg;
    uint32_t err;
  } bad[] = {{0, 0, 0x03000069u}, {2, 0, 0x03000068u}, {3, 1, 0x0300006du}};
  for (const auto &c : bad) {
    bn_set_u64(n, c.v);
    n->neg = c.neg;
    EXPECT_EQ(bn_mont_ctx_build(n, ctx), nullptr);
    EXPECT_EQ(error_queue_get(), c.err);
  }
}

// Checks r = a b R^-1 mod N: r < N and r R = a b (mod N).
void expect_mont_product(const BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b,
                         const BN_ULONG *n, size_t num) {
  Ref rn = from_words(n, num), rr = from_words(r, num);
  EXPECT_LT(cmp(rr, rn), 0);
  EXPECT_EQ(hex(mod(shl(rr, 64 * num), rn)),
            hex(mod(mul(from_words(a, num), from_words(b, num)), rn)));
}

TEST_F(BnMont, KernelPathsAgree) {
  // Word-serial for every width; four words per pass for multiples of 4;
  // the squaring path for multiples of 8. Operands include N - 1 and
  // all-ones moduli, the largest values each path must reduce.
  for (size_t num = 2; num <= 33; num++) {
    for (int style = 0; style < 3; style++) {
      SCOPED_TRACE(testing::Message() << num << " words, style " << style);
      auto n = modulus(num, style);
      BN_ULONG n0 = bn_neg_inv_mod_r_u64(n[0]);
      Ref rn = from_words(n.data(), num);
      auto a = to_words(mod(from_words(random_words(rng, num, style).data(), num), rn), num);
      auto b = to_words(sub(rn, from_u64(1)), num);
      std::vector<BN_ULONG> r(num), r2(num), r3(num);
      bn_mul_mont_words(r.data(), a.data(), b.data(), n.data(), n0, num);
      expect_mont_product(r.data(), a.data(), b.data(), n.data(), num);
      bn_mul_mont_words(r.data(), b.data(), b.data(), n.data(), n0, num);
      expect_mont_product(r.data(), b.data(), b.data(), n.data(), num);
      if (num % 4 == 0) {
        bn_mul_mont_4x(r2.data(), a.data(), b.data(), n.data(), n0, num);
        expect_mont_product(r2.data(), a.data(), b.data(), n.data(), num);
        bn_mul_mont_4x(r2.data(), b.data(), b.data(), n.data(), n0, num);
        EXPECT_EQ(r2, r);
      }
      if (num % 8 == 0) {
        bn_sqr_mont_8x(r3.data(), b.data(), n.data(), n0, num);
        EXPECT_EQ(r3, r);
        bn_sqr_mont_8x(r3.data(), a.data(), n.data(), n0, num);
        expect_mont_product(r3.data(), a.data(), a.data(), n.data(), num);
      }
      // The dispatcher, in place: result, a and b the same array.
      std::vector<BN_ULONG> x = a;
      bn_mul_mont_asm(x.data(), x.data(), x.data(), n.data(), &n0, num);
      expect_mont_product(x.data(), a.data(), a.data(), n.data(), num);
    }
  }
  // A large width for the recursive square under the squaring path.
  auto n = modulus(64, 0);
  BN_ULONG n0 = bn_neg_inv_mod_r_u64(n[0]);
  auto a = random_words(rng, 64, 0);
  a[63] = 0;
  std::vector<BN_ULONG> r(64), r2(64);
  bn_sqr_mont_8x(r.data(), a.data(), n.data(), n0, 64);
  expect_mont_product(r.data(), a.data(), a.data(), n.data(), 64);
  bn_mul_mont_words(r2.data(), a.data(), a.data(), n.data(), n0, 64);
  EXPECT_EQ(r, r2);
}

TEST_F(BnMont, BignumLevel) {
  for (size_t num : {1, 2, 5, 8}) {
    SCOPED_TRACE(num);
    auto mw = modulus(num, 0);
    BN n;
    n.set_words(mw.data(), num);
    Mont m(n, ctx);
    ASSERT_NE(m.m, nullptr);
    Ref rn = n.ref();
    // Operands narrower than the modulus take the product-and-reduce path.
    BN a, b, r, back;
    a.set(mod(from_u64(rng()), rn));
    b.set(mod(from_words(random_words(rng, num, 0).data(), num), rn));
    ASSERT_EQ(BN_mod_mul_montgomery(r, a, b, m.m, ctx), 1);
    EXPECT_EQ(r->width, (int)num);
    auto rw = to_words(r.ref(), num), aw = to_words(a.ref(), num), bw = to_words(b.ref(), num);
    expect_mont_product(rw.data(), aw.data(), bw.data(), mw.data(), num);
    // To Montgomery form with RR and back.
    ASSERT_EQ(BN_mod_mul_montgomery(r, a, &m.m->RR, m.m, ctx), 1);
    ASSERT_EQ(bn_from_montgomery(back, r, m.m, ctx), 1);
    EXPECT_EQ(hex(back.ref()), hex(a.ref()));
    ASSERT_EQ(bn_from_montgomery(r, r, m.m, ctx), 1);  // in place
    EXPECT_EQ(hex(r.ref()), hex(a.ref()));
  }
  BN n, a, r, t;
  bn_set_u64(n, 7);
  Mont m(n, ctx);
  bn_set_u64(a, 3);
  a->neg = 1;
  EXPECT_EQ(BN_mod_mul_montgomery(r, a, a, m.m, ctx), 0);
  EXPECT_EQ(error_queue_get(), 0x0300006du);
  EXPECT_EQ(bn_from_montgomery_word(r, a, m.m), 0);
  EXPECT_EQ(error_queue_get(), 0x0300006du);
  const BN_ULONG wide[3] = {1, 0, 1};
  t.set_words(wide, 3);
  EXPECT_EQ(bn_from_montgomery_word(r, t, m.m), 0);
  EXPECT_EQ(error_queue_get(), 0x03000066u);
}

TEST_F(BnMont, WordArrayLevel) {
  for (size_t num = 1; num <= BN_SMALL_MAX_WORDS; num++) {
    SCOPED_TRACE(num);
    auto mw = modulus(num, (int)(num % 3));
    BN n;
    n.set_words(mw.data(), num);
    Mont m(n, ctx);
    ASSERT_NE(m.m, nullptr);
    Ref rn = n.ref();
    auto a = to_words(mod(from_words(random_words(rng, num, 0).data(), num), rn), num);
    auto b = to_words(sub(rn, from_u64(1)), num);
    std::vector<BN_ULONG> r(num);
    bn_mont_mul_small(r.data(), a.data(), b.data(), num, m.m);
    expect_mont_product(r.data(), a.data(), b.data(), mw.data(), num);
    std::vector<BN_ULONG> x = a;
    bn_mont_mul_small(x.data(), x.data(), x.data(), num, m.m);
    expect_mont_product(x.data(), a.data(), a.data(), mw.data(), num);

    // Reduction of a double-width array.
    std::vector<BN_ULONG> t = to_words(mul(from_words(a.data(), num), from_words(b.data(), num)), 2 * num);
    ASSERT_EQ(bn_from_mont_small(r.data(), num, t.data(), 2 * num, m.m), 1);
    expect_mont_product(r.data(), a.data(), b.data(), mw.data(), num);
    EXPECT_EQ(bn_from_mont_small(r.data(), num + 1, t.data(), 2 * num + 2, m.m), 0);
    EXPECT_EQ(error_queue_get(), 0x03000042u);
    EXPECT_EQ(bn_from_mont_small(r.data(), num, t.data(), 2 * num + 1, m.m), 0);
    EXPECT_EQ(error_queue_get(), 0x03000042u);

    // Exponentiation in Montgomery form equals the plain one, converted.
    for (unsigned ebits : {0u, 1u, 23u, 24u, 80u, 300u, 700u}) {
      SCOPED_TRACE(ebits);
      std::vector<BN_ULONG> e((ebits + 63) / 64 + 1, 0);
      for (size_t i = 0; i + 1 < e.size(); i++) e[i] = rng();
      if (ebits) {
        e[(ebits - 1) / 64] &= ebits % 64 ? (1ull << (ebits % 64)) - 1 : ~0ull;
        e[(ebits - 1) / 64] |= 1ull << ((ebits - 1) % 64);
      } else {
        e[0] = 0;
      }
      Ref ra = from_words(a.data(), num);
      // am = a R mod N; the result leaves Montgomery form by one reduction.
      auto am = to_words(mod(shl(ra, 64 * num), rn), num);
      bn_mod_exp_mont_small(r.data(), am.data(), num, e.data(), e.size(), m.m);
      std::vector<BN_ULONG> wide(2 * num, 0);
      std::copy(r.begin(), r.end(), wide.begin());
      std::vector<BN_ULONG> plain(num);
      ASSERT_EQ(bn_from_mont_small(plain.data(), num, wide.data(), 2 * num, m.m), 1);
      EXPECT_EQ(hex(from_words(plain.data(), num)),
                hex(mod_exp(ra, from_words(e.data(), e.size()), rn)));
    }
  }
}

TEST(BnMontDeath, WordArrayLevelChecksWidths) {
  BN n;
  bn_set_u64(n, 7);
  Ctx ctx;
  Mont m(n, ctx);
  BN_ULONG r[2], a[2] = {1, 0};
  EXPECT_EXIT(bn_mont_mul_small(r, a, a, 2, m.m), ::testing::ExitedWithCode(127), "");
  EXPECT_EXIT(bn_mod_exp_mont_small(r, a, 2, a, 1, m.m), ::testing::ExitedWithCode(127), "");
}

TEST_F(BnMont, WindowWidths) {
  struct {
    unsigned bits;
    int w;
  } cases[] = {{1, 1}, {23, 1}, {24, 3}, {79, 3}, {80, 4}, {239, 4},
               {240, 5}, {671, 5}, {672, 6}, {4096, 6}};
  for (const auto &c : cases) EXPECT_EQ(bn_window_bits_for_exponent_size(c.bits), c.w) << c.bits;
}

TEST_F(BnMont, ModExpMatchesReference) {
  for (size_t num : {1, 2, 3, 4, 8}) {
    for (unsigned ebits : {1u, 2u, 23u, 24u, 80u, 240u, 672u}) {
      SCOPED_TRACE(testing::Message() << num << " words, " << ebits << "-bit exponent");
      auto mw = modulus(num, (int)(ebits % 3));
      BN m, a, p, r;
      m.set_words(mw.data(), num);
      Ref rm = m.ref();
      Ref ra = mod(from_words(random_words(rng, num, 0).data(), num), rm);
      a.set(ra);
      Ref rp = shr(from_words(random_words(rng, 11, 1).data(), 11), 11 * 64 - ebits);
      if (!bit(rp, ebits - 1)) rp = add(rp, shl(from_u64(1), ebits - 1));
      p.set(rp);
      ASSERT_EQ(BN_mod_exp_mont(r, a, p, m, ctx, nullptr), 1);
      EXPECT_EQ(r->width, (int)num);
      EXPECT_EQ(hex(r.ref()), hex(mod_exp(ra, rp, rm)));
      // With a prepared context, and the exponent's sign ignored.
      Mont mont(m, ctx);
      p->neg = 1;
      ASSERT_EQ(BN_mod_exp_mont(r, a, p, m, ctx, mont.m), 1);
      EXPECT_EQ(hex(r.ref()), hex(mod_exp(ra, rp, rm)));
    }
  }
}

TEST_F(BnMont, ModExpFermatOnKnownPrimes) {
  // a^(p - 1) = 1 and a^p = a for primes whose widths take each kernel
  // path: 4 words (4x), 9 and 35 words (word-serial), 20 words (4x).
  const Ref primes[] = {from_hex(kP224), from_hex(kP256), mersenne(521), mersenne(1279),
                        mersenne(2203)};
  for (const Ref &rp : primes) {
    SCOPED_TRACE(num_bits(rp));
    BN p, a, e, r;
    p.set(rp);
    a.set(mod(from_words(random_words(rng, 40, 0).data(), 40), rp));
    e.set(sub(rp, from_u64(1)));
    ASSERT_EQ(BN_mod_exp_mont(r, a, e, p, ctx, nullptr), 1);
    EXPECT_TRUE(bn_is_one(r));
    ASSERT_EQ(BN_mod_exp_mont(r, a, p, p, ctx, nullptr), 1);
    EXPECT_EQ(bn_cmp(r, a), 0);
  }
}

TEST_F(BnMont, ModExpIdentitiesOnSquaringPathWidths) {
  // Widths that are multiples of 8 square on the dedicated path:
  // a^(x + y) = a^x a^y and (a^x)^y = a^(x y) modulo arbitrary odd moduli.
  for (size_t num : {8, 16, 32}) {
    SCOPED_TRACE(num);
    auto mw = modulus(num, 0);
    BN m, a, x, y, xy, sum, r1, r2, r3;
    m.set_words(mw.data(), num);
    a.set(mod(from_words(random_words(rng, num, 0).data(), num), m.ref()));
    Ref rx = from_words(random_words(rng, 4, 0).data(), 4);
    Ref ry = from_words(random_words(rng, 3, 1).data(), 3);
    x.set(rx);
    y.set(ry);
    sum.set(add(rx, ry));
    xy.set(mul(rx, ry));
    ASSERT_EQ(BN_mod_exp_mont(r1, a, x, m, ctx, nullptr), 1);
    ASSERT_EQ(BN_mod_exp_mont(r2, a, y, m, ctx, nullptr), 1);
    ASSERT_EQ(BN_mod_exp_mont(r3, a, sum, m, ctx, nullptr), 1);
    EXPECT_EQ(hex(r3.ref()), hex(mod(mul(r1.ref(), r2.ref()), m.ref())));
    ASSERT_EQ(BN_mod_exp_mont(r2, r1, y, m, ctx, nullptr), 1);
    ASSERT_EQ(BN_mod_exp_mont(r3, a, xy, m, ctx, nullptr), 1);
    EXPECT_EQ(bn_cmp(r2, r3), 0);
  }
}

TEST_F(BnMont, ModExpEdgeCasesAndErrors) {
  BN m, a, p, r;
  bn_set_u64(m, 1000003);
  bn_set_u64(a, 5);
  ASSERT_EQ(BN_mod_exp_mont(r, a, p, m, ctx, nullptr), 1);  // p = 0
  EXPECT_TRUE(bn_is_one(r));
  bn_set_u64(m, 1);
  bn_set_u64(a, 0);
  ASSERT_EQ(BN_mod_exp_mont(r, a, p, m, ctx, nullptr), 1);
  EXPECT_TRUE(BN_is_zero(r));
  bn_set_u64(m, 1000003);
  bn_set_u64(a, 1000002);
  bn_set_u64(p, 2);
  ASSERT_EQ(BN_mod_exp_mont(r, a, p, m, ctx, nullptr), 1);
  EXPECT_TRUE(bn_is_one(r));
  // The result may be any of the inputs.
  bn_set_u64(a, 2);
  bn_set_u64(p, 20);
  ASSERT_EQ(BN_mod_exp_mont(p, a, p, m, ctx, nullptr), 1);
  EXPECT_EQ(p->words[0], (1u << 20) % 1000003);

  struct {
    uint64_t a;
    int a_neg;
    uint64_t m;
    int m_neg;
    uint32_t err;
  } bad[] = {
      {5, 0, 1000004, 0, 0x03000068u},    // even modulus
      {5, 0, 1000003, 1, 0x0300006du},    // negative modulus
      {1000003, 0, 1000003, 0, 0x0300006bu},  // base not below the modulus
      {5, 1, 1000003, 0, 0x0300006bu},    // negative base
  };
  bn_set_u64(p, 3);
  for (const auto &c : bad) {
    SCOPED_TRACE(c.err);
    bn_set_u64(a, c.a);
    a->neg = c.a_neg;
    bn_set_u64(m, c.m);
    m->neg = c.m_neg;
    EXPECT_EQ(BN_mod_exp_mont(r, a, p, m, ctx, nullptr), 0);
    EXPECT_EQ(error_queue_get(), c.err);
  }
}

}  // namespace
