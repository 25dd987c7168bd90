// Division, products, modular exponentiation, square roots and Jacobi
// symbols against OpenSSL's BN as an independent implementation (host
// only).

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/bn_openssl_oracle.h"
#include "core/bn_test_util.h"
#include "crypto/bn.h"
#include "crypto/err.h"

using namespace bntest;

namespace {

std::string shex(const bignum *b) { return (b->neg && !BN_is_zero(b) ? "-" : "") + hex(from_bn(b)); }

class BnOpenssl : public Fixture {
 protected:
  void random_bn(BN &b, size_t words, int style) {
    auto w = random_words(rng, words, style);
    b.set_words(w.data(), words);
  }
};

TEST_F(BnOpenssl, DivisionAndProducts) {
  for (int iter = 0; iter < 400; iter++) {
    size_t dn = 1 + rng() % 40, nn = rng() % 90;
    int style = (int)(rng() % 3);
    BN n, d, q, r, p;
    random_bn(n, nn, style);
    random_bn(d, dn, style == 2 ? 1 : style);
    if (BN_is_zero(d)) bn_set_u64(d, 3);
    n->neg = (int)(rng() & 1);
    d->neg = (int)(rng() & 1);
    SCOPED_TRACE(testing::Message() << nn << " / " << dn << " words, style " << style);
    std::string wq, wr;
    bnoracle::div(shex(n), shex(d), &wq, &wr);
    ASSERT_EQ(BN_div(q, r, n, d, ctx), 1);
    EXPECT_EQ(shex(q), wq);
    EXPECT_EQ(shex(r), wr);
    ASSERT_EQ(bn_mul_impl(p, n, d, ctx), 1);
    EXPECT_EQ(shex(p), bnoracle::mul(shex(n), shex(d)));
    ASSERT_EQ(bn_square(p, n, ctx), 1);
    EXPECT_EQ(shex(p), bnoracle::sqr(shex(n)));
  }
}

TEST_F(BnOpenssl, ModExp) {
  // Widths that take each kernel path, exponents of every window width,
  // and a 4096-bit case.
  const struct {
    size_t mod_words, exp_words;
  } shapes[] = {{1, 1}, {2, 1}, {3, 4}, {4, 4}, {5, 2}, {7, 11}, {8, 8}, {9, 9},
                {12, 3}, {16, 16}, {24, 24}, {31, 5}, {32, 32}, {33, 33}, {64, 64}};
  for (const auto &s : shapes) {
    for (int style = 0; style < 3; style++) {
      SCOPED_TRACE(testing::Message() << s.mod_words << "-word modulus, " << s.exp_words
                                      << "-word exponent, style " << style);
      BN m, a, e, r;
      random_bn(m, s.mod_words, style);
      m->words[0] |= 1;
      if (m->words[s.mod_words - 1] == 0) m->words[s.mod_words - 1] = 5;
      random_bn(a, s.mod_words, style == 2 ? 0 : style);
      ASSERT_EQ(BN_div(nullptr, a, a, m, ctx), 1);
      random_bn(e, s.exp_words, style);
      ASSERT_EQ(BN_mod_exp_mont(r, a, e, m, ctx, nullptr), 1);
      EXPECT_EQ(shex(r), bnoracle::mod_exp(shex(a), shex(e), shex(m)));
    }
  }
}

TEST_F(BnOpenssl, SquareRootsModuloRandomPrimes) {
  // Random primes until each method is seen: p = 3 mod 4, p = 5 mod 8 and
  // Tonelli-Shanks (2^e | p - 1, e >= 3).
  for (int bits : {64, 127, 192, 256, 521}) {
    bool seen[3] = {false, false, false};
    for (int tries = 0; tries < 200 && !(seen[0] && seen[1] && seen[2]); tries++) {
      BN p;
      p.set(from_hex(bnoracle::prime(bits)));
      unsigned e = 1;
      while (!((p->words[e / 64] >> (e % 64)) & 1)) e++;
      int method = e == 1 ? 0 : e == 2 ? 1 : 2;
      if (seen[method]) continue;
      // Tonelli-Shanks tries 2..21 for a non-residue before it draws random
      // candidates, which need the OS random-number service (tested with
      // the simulator); keep to primes with a small non-residue here.
      if (method == 2) {
        bool small = false;
        for (int q = 2; q <= 21 && !small; q++) {
          small = bnoracle::kronecker(hex(from_u64((uint64_t)q)), shex(p)) == -1;
        }
        if (!small) continue;
      }
      seen[method] = true;
      for (int iter = 0; iter < 6; iter++) {
        SCOPED_TRACE(testing::Message() << bits << " bits, e = " << e << ", iteration " << iter);
        BN a, r, sq, y;
        random_bn(a, (size_t)p->width + 1, 0);
        sq.set(from_hex(bnoracle::mod_sqr(shex(a), shex(p))));
        ASSERT_EQ(bn_mod_square_root(r, sq, p, ctx), r.b);
        EXPECT_EQ(bnoracle::mod_sqr(shex(r), shex(p)), shex(sq));
        random_bn(y, (size_t)p->width, 0);
        EXPECT_EQ(bn_jacobi(y, p, ctx), bnoracle::kronecker(shex(y), shex(p)));
      }
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]) << bits;
  }
}

}  // namespace
