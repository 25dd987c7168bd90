// Differential tests of the curve arithmetic against OpenSSL's libcrypto:
// curve parameters, scalar multiplications of the generator and of random
// points, the public double multiplication and the point encodings, over
// random and edge-case scalars on every curve.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/ec.h"
#include "crypto/mem.h"
#include "ec/ec_internal.h"
#include "ec/ec_openssl_oracle.h"
#include "ec/ec_test_util.h"

using namespace ec_test;

namespace {

// Feeds the same inputs to both libraries and compares hex strings of the resulting bytes, so a
// mismatch prints readably. Both tests walk kCurves and reach the arithmetic through each group's
// method table. encoding_of and scalar_bytes translate points and scalars into the oracle's
// formats, and the oracle also supplies the random scalars and points.
struct curve {
  const ec_group *(*get)(void);
  int iterations;
};

// The random rounds shrink as the curves grow. They come on top of 13 fixed scalars, so P-521 runs
// 53 in total.
const curve kCurves[] = {
    {ec_group_p224, 200},
    {ec_group_p256, 200},
    {ec_group_p384, 100},
    {ec_group_p521, 40},
};

std::string hex_of(const bytes &b) { return to_hex(b.data(), b.size()); }

// Our point as its uncompressed encoding, empty for infinity.
bytes encoding_of(const ec_group *g, const ec_jacobian *p) {
  // Infinity has no affine coordinates to encode, so it is caught first and returned as the empty
  // vector the oracle also uses.
  if (!ec_felem_non_zero_mask(g, &p->Z)) return {};
  ec_point *pt = ec_point_new(g);
  pt->coords = *p;
  uint8_t *out = nullptr;
  size_t n = ec_point_to_octets(g, pt, EC_FORM_UNCOMPRESSED, &out);
  bytes b(out, out + n);
  crypto_free(out);
  ec_point_free(pt);
  return b;
}

bytes scalar_bytes(const ec_group *g, const ec_scalar &k) {
  // Whole words, not the order's byte length: a 521-bit order gives 72 bytes. The extra leading
  // zeros do not change the big-endian value.
  size_t n = 8 * ec_order_width(g);
  bytes b(n);
  bn_words_to_big_endian(b.data(), n, k.words, ec_order_width(g));
  return b;
}

}  // namespace

TEST(EcOpenssl, CurveParametersMatch) {
  for (const auto &c : kCurves) {
    const ec_group *g = c.get();
    SCOPED_TRACE(g->description);
    ec_oracle::curve_params want = ec_oracle::params(g->type_id);
    size_t len = ec_group_field_len(g);
    // Fatal on mismatch, because the comparisons below all write into a buffer of this length.
    ASSERT_EQ(want.p.size(), len);
    bytes b(len);
    bn_words_to_big_endian(b.data(), len, g->field.N.words, ec_field_width(g));
    EXPECT_EQ(hex_of(want.p), hex_of(b));
    bn_words_to_big_endian(b.data(), len, g->order.N.words, ec_order_width(g));
    EXPECT_EQ(hex_of(want.n), hex_of(b));
    size_t n;
    // a and b are stored in the method's own element form, so they go through its conversion,
    // unlike the modulus and order, which are plain words.
    g->method->felem_to_bytes(g, b.data(), &n, &g->a);
    EXPECT_EQ(hex_of(want.a), hex_of(b));
    g->method->felem_to_bytes(g, b.data(), &n, &g->b);
    EXPECT_EQ(hex_of(want.b), hex_of(b));
    EXPECT_EQ(hex_of(want.generator), hex_of(encoding_of(g, &g->generator.coords)));
    EXPECT_EQ(hex_of(want.oid), to_hex(g->oid, g->oid_len));
  }
}

TEST(EcOpenssl, ScalarMultiplicationsAndEncodingsMatch) {
  for (const auto &c : kCurves) {
    const ec_group *g = c.get();
    SCOPED_TRACE(g->description);
    const ec_method *m = g->method;
    const int nid = g->type_id;

    std::vector<ec_scalar> scalars = {small_scalar(0), small_scalar(1), small_scalar(2),
                                      order_minus(g, 1), order_minus(g, 2)};
    unsigned bits = ec_group_order_bits(g);
    // Long runs make the signed recodings carry. The run of 7 is 127, which five-bit signed
    // windows write as 4 * 32 - 1. Every value stays below n: the longest run of ones is
    // 2^(bits-1) - 1, and the others only clear bits of n - 1.
    for (unsigned run : {7u, 64u, bits / 2, bits - 1}) {
      ec_scalar ones = {}, high = order_minus(g, 1);
      for (unsigned i = 0; i < run; i++) ones.words[i / 64] |= (BN_ULONG)1 << (i % 64);
      for (unsigned i = 0; i < run; i++) high.words[i / 64] &= ~((BN_ULONG)1 << (i % 64));
      scalars.push_back(ones);  // a run of ones from the bottom
      scalars.push_back(high);  // the top of n - 1 over a run of zeros
    }
    for (int i = 0; i < c.iterations; i++) {
      scalars.push_back(scalar_from_bytes(ec_oracle::random_scalar(nid)));
    }

    ec_point *ours = ec_point_new(g);
    ec_point *dec = ec_point_new(g);
    size_t idx = 0;
    for (const ec_scalar &s : scalars) {
      SCOPED_TRACE(idx++);
      // A random point P = k G, brought over through its encodings.
      bytes k = ec_oracle::random_scalar(nid);
      bytes enc = ec_oracle::mul(nid, k, {}, {});
      ASSERT_EQ(1, ec_point_from_octets(g, ours, enc.data(), enc.size(), nullptr));
      bytes cenc = ec_oracle::encode(nid, enc, true);
      // Decoding the compressed form has to recover y from x and the parity bit, so equality with
      // the uncompressed point checks that recovery.
      ASSERT_EQ(1, ec_point_from_octets(g, dec, cenc.data(), cenc.size(), nullptr));
      EXPECT_EQ(1, ec_points_equal(g, &dec->coords, &ours->coords));
      uint8_t *out = nullptr;
      size_t n = ec_point_to_octets(g, ours, EC_FORM_COMPRESSED, &out);
      EXPECT_EQ(hex_of(cenc), to_hex(out, n));
      crypto_free(out);

      bytes sb = scalar_bytes(g, s);
      ec_jacobian got;
      // For the scalar 0 both sides yield the empty string, so infinity is compared too.
      m->mul_base(g, &got, &s);
      EXPECT_EQ(hex_of(ec_oracle::mul(nid, sb, {}, {})), hex_of(encoding_of(g, &got)));
      m->mul(g, &got, &ours->coords, &s);
      EXPECT_EQ(hex_of(ec_oracle::mul(nid, {}, enc, sb)), hex_of(encoding_of(g, &got)));

      // s G + k P, public.
      ec_scalar s2 = scalar_from_bytes(k);
      std::string want = hex_of(ec_oracle::mul(nid, sb, enc, k));
      // Methods fill different slots: P-224 sets mul_public and leaves mul_batch and
      // mul_public_batch null, so the calls in the other branch must not be made for it.
      if (m->mul_public != nullptr) {
        m->mul_public(g, &got, &s, &ours->coords, &s2);
      } else {
        ASSERT_EQ(1, m->mul_public_batch(g, &got, &s, &ours->coords, &s2, 1));
        ec_jacobian batch;
        // The same sum through the two-product form of mul_batch, with the generator passed as an
        // ordinary point.
        m->mul_batch(g, &batch, &g->generator.coords, &s, &ours->coords, &s2, nullptr, nullptr);
        EXPECT_EQ(want, hex_of(encoding_of(g, &batch)));
      }
      EXPECT_EQ(want, hex_of(encoding_of(g, &got)));
    }
    ec_point_free(ours);
    ec_point_free(dec);
  }
}
