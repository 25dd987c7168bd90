// Tests of the elliptic-curve layer against published values (FIPS 186-4 /
// SEC 2 curve parameters, RFC 5903 ECDH vectors) and against a plain
// double-and-add on the generic method.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "crypto/ec.h"
#include "crypto/ec_key.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "ec/ec_internal.h"
#include "ec/ec_test_util.h"
#include "ec/p256_kernels.h"
#include "clients/rng.h"
#include "internal/mem_testing.h"

using namespace ec_test;

namespace {

// Takes one entry off the shared error queue; the tests read 0 as an empty queue. Calling it
// twice, with a reason and then 0, shows that a failure left exactly one entry. Tests clear the
// queue first wherever an earlier step may have left something on it.
uint32_t pop_error() { return error_queue_get(); }

}  // namespace

// The OS random-number service does not run in this test process; the
// library's DRBG is seeded from this counter pattern instead.
int keslin_rng_secure_rand(void *buf, size_t len) {
  // The counter outlives the call, so each request continues the byte sequence where the last one
  // stopped: 13, 180, 91 and so on, modulo 256. Because 167 is odd, 256 consecutive bytes are all
  // different. The output is repeatable, but what a given caller receives depends on how many
  // bytes were drawn before it.
  static uint8_t counter = 0;
  uint8_t *b = static_cast<uint8_t *>(buf);
  for (size_t i = 0; i < len; i++) b[i] = (uint8_t)(counter++ * 167 + 13);
  return 0;
}

namespace {

// One built-in curve with its expected constants. The numbers are upper-case hex padded to the
// full field length, since they are compared as text: P-521 values have 132 digits and begin with
// 00 or 01. The single bits value is checked against both the order and the field, which have the
// same bit length on these curves.
struct curve_vector {
  const ec_group *(*get)(void);
  const char *description;
  int type_id;
  unsigned bits;
  size_t oid_len;
  const char *p, *n, *gx, *gy;
};

// FIPS 186-4 appendix D.1.2.
const curve_vector kCurves[] = {
    {ec_group_p224, "NIST P-224", 713, 224, 5,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34"},
    {ec_group_p256, "NIST P-256", 415, 256, 8,
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"},
    {ec_group_p384, "NIST P-384", 715, 384, 5,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000"
     "FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196A"
     "CCC52973",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E38"
     "72760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C"
     "90EA0E5F"},
    {ec_group_p521, "NIST P-521", 716, 521, 5,
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC01"
     "48F709A5D03BB5C9B8899C47AEBB6FB71E91386409",
     "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1D"
     "C127A2FFA8DE3348B3C1856A429BF97E7E31C2E5BD66",
     "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550"
     "B9013FAD0761353C7086A272C24088BE94769FD16650"},
};

// Turns n words, least significant first, into exactly len big-endian bytes and then hex. The
// fixed length matters because the result is compared as text: P-224 fills four 64-bit words (32
// bytes) but is written as 28 bytes, and P-521 fills nine words (72 bytes) but is written as 66.
// len must not exceed EC_MAX_BYTES, the size of the local buffer.
std::string words_hex(const BN_ULONG *w, size_t n, size_t len) {
  uint8_t b[EC_MAX_BYTES];
  bn_words_to_big_endian(b, len, w, n);
  return to_hex(b, len);
}

}  // namespace

// Compares each group's constants with the table through text, then checks the links inside the
// group: the generator satisfies the curve equation, points back to its own group, and has a Z
// equal to one in the field's internal form.
TEST(EcGroup, BuiltInCurveParameters) {
  for (const auto &c : kCurves) {
    SCOPED_TRACE(c.description);
    const ec_group *g = c.get();
    size_t len = ec_group_field_len(g);
    EXPECT_STREQ(c.description, g->description);
    EXPECT_EQ(c.type_id, g->type_id);
    EXPECT_EQ(c.bits, ec_group_order_bits(g));
    EXPECT_EQ(c.bits, ec_group_field_bits(g));
    EXPECT_EQ(c.oid_len, g->oid_len);
    EXPECT_EQ(c.p, words_hex(g->field.N.words, ec_field_width(g), len));
    EXPECT_EQ(c.n, words_hex(EC_GROUP_get0_order(g)->words, ec_order_width(g), len));
    EXPECT_EQ(std::string(c.gx) + c.gy, affine_hex(g, &g->generator.coords));
    EXPECT_EQ(1, ec_point_on_curve(g, &g->generator.coords));
    EXPECT_EQ(g, g->generator.group);
    EXPECT_TRUE(g->a_is_minus_3 && g->has_order && g->field_exceeds_order);
    // The generator's Z is the field's one: plain 1 for P-224, R mod p else.
    uint8_t one[EC_MAX_BYTES];
    size_t one_len;
    // felem_to_bytes leaves the internal form, so the last byte is 1 on each curve, however the
    // field stores its elements. The raw words are looked at separately below.
    g->method->felem_to_bytes(g, one, &one_len, &g->generator.coords.Z);
    EXPECT_EQ(1, one[one_len - 1]);
    // Both words are needed to tell the forms apart. For P-256, R mod p is 2^224 - 2^192 - 2^96 +
    // 1, whose lowest word is also 1; only the second word, 0xffffffff00000000, shows that it is
    // not a plain 1.
    bool plain_one = g->generator.coords.Z.words[0] == 1 && g->generator.coords.Z.words[1] == 0;
    EXPECT_EQ(g == ec_group_p224(), plain_one);
  }
}

// The getters hand out one shared object per curve, so pointer equality holds and releasing it
// must change nothing. Comparison follows the memcmp habit: 0 means the same group, 1 a different
// one.
TEST(EcGroup, SingletonsCompareAndRelease) {
  const ec_group *p256 = ec_group_p256();
  EXPECT_EQ(p256, ec_group_p256());
  EXPECT_EQ(0, ec_group_compare(p256, p256));
  EXPECT_EQ(1, ec_group_compare(p256, ec_group_p384()));
  // A bitwise copy, pointers included, so the later memcmp notices a change to any field of the
  // shared group. Two releases without a matching acquire must still leave it usable, and a null
  // group is accepted.
  ec_group snapshot;
  std::memcpy(&snapshot, p256, sizeof(snapshot));
  ec_group_release(p256);
  ec_group_release(p256);
  ec_group_release(nullptr);
  EXPECT_EQ(0, std::memcmp(&snapshot, p256, sizeof(snapshot)));
  EXPECT_EQ(1, ec_point_on_curve(p256, &p256->generator.coords));
}

// Exercises the small field helpers at 0, 1 and -1, where a missing final reduction would show.
// The helpers work on the internal form, so the constants come from ec_felem_one and the group's
// own a, not from literal words.
TEST(EcFelem, HelpersAtTheEdges) {
  for (const ec_group *g : all_groups()) {
    SCOPED_TRACE(g->description);
    const ec_felem *one = ec_felem_one(g);
    ec_felem t = g->a, zero = {}, r;
    // Adding one three times to a must reach zero, as -3 + 3 = 0. The output is also the first
    // operand, so this covers in-place addition and the wrap from p to 0 as well.
    for (int i = 0; i < 3; i++) ec_felem_add(g, &t, &t, one);
    EXPECT_TRUE(ec_felem_equal(g, &t, &zero));  // a = -3
    // The negative of zero has to be zero again. Computing p - 0 without a special case would give
    // p, a second representation of the same value.
    ec_felem_neg(g, &r, &zero);
    EXPECT_TRUE(ec_felem_equal(g, &r, &zero));
    ec_felem minus_one;
    ec_felem_neg(g, &minus_one, one);
    ec_felem_add(g, &r, &minus_one, one);
    EXPECT_TRUE(ec_felem_equal(g, &r, &zero));
    ec_felem_sub(g, &r, &zero, one);
    EXPECT_TRUE(ec_felem_equal(g, &r, &minus_one));
    // -1 is p - 1 as bytes.
    uint8_t b[EC_MAX_BYTES];
    size_t len;
    g->method->felem_to_bytes(g, b, &len, &minus_one);
    // pm1 is the plain integer p - 1, built without the field code, so the comparison checks both
    // the negation and the conversion out of the internal form. onew is an ordinary 1 here, not
    // the field's one.
    BN_ULONG pm1[EC_MAX_WORDS], onew[EC_MAX_WORDS] = {1};
    bn_sub_words_asm(pm1, g->field.N.words, onew, ec_field_width(g));
    EXPECT_EQ(words_hex(pm1, ec_field_width(g), len), to_hex(b, len));
    // (p - 1)^2 = 1 and (p - 1) * 1 = p - 1 through the method's field.
    g->method->felem_sqr(g, &r, &minus_one);
    EXPECT_TRUE(ec_felem_equal(g, &r, one));
    g->method->felem_mul(g, &r, &minus_one, one);
    EXPECT_TRUE(ec_felem_equal(g, &r, &minus_one));
    // The zero test returns a mask, not a boolean: 0 for a zero element. ec_felem_select takes
    // such a mask, where all ones picks its first operand and 0 the second, so callers must pass a
    // full word and not 1.
    EXPECT_EQ(0u, ec_felem_non_zero_mask(g, &zero));
    ec_felem_select(g, &r, ~(BN_ULONG)0, one, &zero);
    EXPECT_TRUE(ec_felem_equal(g, &r, one));
    ec_felem_select(g, &r, 0, one, &zero);
    EXPECT_TRUE(ec_felem_equal(g, &r, &zero));
  }
}

// The specialised field multiplications (P-224's 56-bit limbs, P-256's
// kernels) against the generic Montgomery multiplication, on values that
// stress carries and the final reductions.
TEST(EcFelem, SpecialisedFieldMatchesGenericAtTheEdges) {
  for (const ec_group *g : {ec_group_p224(), ec_group_p256()}) {
    SCOPED_TRACE(g->description);
    // The twin is the same curve driven by the generic method. Its elements may be stored
    // differently from those of g, so each input is loaded separately into both groups and results
    // are compared only as bytes.
    generic_twin twin(g);
    const ec_group *t = twin.get();
    size_t w = ec_field_width(g), len = ec_group_field_len(g);
    const BN_ULONG *p = g->field.N.words;
    // Plain values, as big-endian bytes of the field length.
    std::vector<bytes> values;
    // Adds a value given as words, least significant first, with the missing upper words zero.
    // Values must stay below p, because felem_from_bytes is asserted to accept them.
    auto add_words = [&](std::initializer_list<BN_ULONG> ws) {
      BN_ULONG v[EC_MAX_WORDS] = {};
      size_t i = 0;
      for (BN_ULONG x : ws) v[i++] = x;
      bytes b(len);
      bn_words_to_big_endian(b.data(), len, v, w);
      values.push_back(b);
    };
    // Adds p - k. Small k sit on the edge of the final reduction. For P-224, p - 1 ends in 96 zero
    // bits and p - 2 in 96 one bits, so neighbouring values already have very different carry
    // patterns.
    auto add_p_minus = [&](BN_ULONG k) {
      BN_ULONG v[EC_MAX_WORDS] = {}, kk[EC_MAX_WORDS] = {k};
      bn_sub_words_asm(v, p, kk, w);
      bytes b(len);
      bn_words_to_big_endian(b.data(), len, v, w);
      values.push_back(b);
    };
    add_words({0});
    add_words({1});
    add_words({2});
    add_words({~(BN_ULONG)0});                        // 2^64 - 1
    add_words({0, 0xffffffff});                       // around 2^96
    add_words({~(BN_ULONG)0, 0xffffffff});            // 2^96 - 1
    add_words({0, 0, 1});                             // 2^128
    add_words({0x00ffffffffffffff, 0x00ffffffffffffff, 0x00ffffffffffffff});
    for (BN_ULONG k : {1u, 2u, 3u, 0x100u, 0xffffffffu}) add_p_minus(k);
    test_rng rng(21);
    for (int i = 0; i < 6; i++) {
      ec_scalar r = rng.scalar(g);  // below n < p
      bytes b(len);
      bn_words_to_big_endian(b.data(), len, r.words, w);
      values.push_back(b);
    }
    // Each ordered pair is multiplied, which with 8 fixed values, 5 next to p and 6 random ones
    // makes 19 * 19 = 361 products per curve. Both operand orders are covered, and the diagonal
    // also serves the squaring check.
    for (const bytes &a : values) {
      for (const bytes &b : values) {
        ec_felem fa, fb, ta, tb, r1, r2;
        ASSERT_EQ(1, g->method->felem_from_bytes(g, &fa, a.data(), len));
        ASSERT_EQ(1, g->method->felem_from_bytes(g, &fb, b.data(), len));
        ASSERT_EQ(1, t->method->felem_from_bytes(t, &ta, a.data(), len));
        ASSERT_EQ(1, t->method->felem_from_bytes(t, &tb, b.data(), len));
        // P-256 is tested by calling its kernel directly, not through the method table. The kernel
        // fills just a p256_felem, so r1 is cleared first to leave no stale data in the words
        // above it.
        if (g == ec_group_p256()) {
          p256_felem k;
          p256_mont_mul(k, fa.words, fb.words);
          std::memset(&r1, 0, sizeof(r1));
          std::memcpy(r1.words, k, sizeof(k));
        } else {
          g->method->felem_mul(g, &r1, &fa, &fb);
        }
        ec_mont_felem_mul(t, &r2, &ta, &tb);
        uint8_t o1[EC_MAX_BYTES], o2[EC_MAX_BYTES];
        size_t l1, l2;
        g->method->felem_to_bytes(g, o1, &l1, &r1);
        t->method->felem_to_bytes(t, o2, &l2, &r2);
        ASSERT_EQ(to_hex(o2, l2), to_hex(o1, l1)) << to_hex(a.data(), len) << " * "
                                                  << to_hex(b.data(), len);
        // Equal contents, not equal positions, select this branch. o2 still holds the generic
        // product a * a, so the separate squaring routine is held to the same expected bytes.
        if (a == b) {
          if (g == ec_group_p256()) {
            p256_felem k;
            p256_mont_sqr(k, fa.words);
            std::memcpy(r1.words, k, sizeof(k));
          } else {
            g->method->felem_sqr(g, &r1, &fa);
          }
          g->method->felem_to_bytes(g, o1, &l1, &r1);
          ASSERT_EQ(to_hex(o2, l2), to_hex(o1, l1)) << to_hex(a.data(), len) << "^2";
        }
      }
    }
  }
}

// RFC 5903 section 8: the initiator's i and g^i, the responder's r and g^r
// and the shared g^ir. For P-521 only the x coordinates of the responder's
// values are used.
TEST(EcMul, Rfc5903EcdhVectors) {
  // gi holds x and y joined together, while the responder's point is split into grx and gry so
  // that y can be left out. girx is the x coordinate of the shared point.
  struct vec {
    const ec_group *(*get)(void);
    const char *i, *gi, *r, *grx, *gry, *girx;
  };
  const vec vectors[] = {
      {ec_group_p256, "C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433",
       "DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180"
       "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3",
       "C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53",
       "D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63",
       "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB",
       "D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE"},
      {ec_group_p384,
       "099F3C7034D4A2C699884D73A375A67F7624EF7C6B3C0F160647B67414DCE655E35B538041E649EE3FAEF896"
       "783AB194",
       "667842D7D180AC2CDE6F74F37551F55755C7645C20EF73E31634FE72B4C55EE6DE3AC808ACB4BDB4C88732AE"
       "E95F41AA9482ED1FC0EEB9CAFC4984625CCFC23F65032149E0E144ADA024181535A0F38EEB9FCFF3C2C947DA"
       "E69B4C634573A81C",
       "41CB0779B4BDB85D47846725FBEC3C9430FAB46CC8DC5060855CC9BDA0AA2942E0308312916B8ED2960E4BD5"
       "5A7448FC",
       "E558DBEF53EECDE3D3FCCFC1AEA08A89A987475D12FD950D83CFA41732BC509D0D1AC43A0336DEF96FDA41D0"
       "774A3571",
       "DCFBEC7AACF3196472169E838430367F66EEBE3C6E70C416DD5F0C68759DD1FFF83FA40142209DFF5EAAD96D"
       "B9E6386C",
       "11187331C279962D93D604243FD592CB9D0A926F422E47187521287E7156C5C4D603135569B9E9D09CF5D4A2"
       "70F59746"},
      {ec_group_p521,
       "0037ADE9319A89F4DABDB3EF411AACCCA5123C61ACAB57B5393DCE47608172A095AA85A30FE1C2952C6771D9"
       "37BA9777F5957B2639BAB072462F68C27A57382D4A52",
       "0015417E84DBF28C0AD3C278713349DC7DF153C897A1891BD98BAB4357C9ECBEE1E3BF42E00B8E380AEAE57C"
       "2D107564941885942AF5A7F4601723C4195D176CED3E017CAE20B6641D2EEB695786D8C946146239D099E18E"
       "1D5A514C739D7CB4A10AD8A788015AC405D7799DC75E7B7D5B6CF2261A6A7F1507438BF01BEB6CA3926F9582",
       "0145BA99A847AF43793FDD0E872E7CDFA16BE30FDC780F97BCCC3F078380201E9C677D600B343757A3BDBF2A"
       "3163E4C2F869CCA7458AA4A4EFFC311F5CB151685EB9",
       "00D0B3975AC4B799F5BEA16D5E13E9AF971D5E9B984C9F39728B5E5739735A219B97C356436ADC6E95BB0352"
       "F6BE64A6C2912D4EF2D0433CED2B6171640012D9460F",
       "",
       "01144C7D79AE6956BC8EDB8E7C787C4521CB086FA64407F97894E5E6B2D79B04D1427E73CA4BAA240A347868"
       "59810C06B3C715A3A8CC3151F2BEE417996D19F3DDEA"},
  };
  for (const auto &v : vectors) {
    const ec_group *g = v.get();
    SCOPED_TRACE(g->description);
    // Both sides of the exchange are computed. r * (i * G) takes a point straight from mul_base,
    // and i * (published r * G) takes one loaded from its affine coordinates, so mul sees two
    // kinds of input and must give the same x.
    ec_scalar i = scalar_from_hex(v.i), r = scalar_from_hex(v.r);
    ec_jacobian gi, gr, shared;
    g->method->mul_base(g, &gi, &i);
    EXPECT_EQ(v.gi, affine_hex(g, &gi));
    g->method->mul_base(g, &gr, &r);
    EXPECT_EQ(v.grx, x_hex(g, &gr));
    g->method->mul(g, &shared, &gi, &r);
    EXPECT_EQ(v.girx, x_hex(g, &shared));
    // The initiator's side needs the peer's complete point, so it runs only for vectors that carry
    // a y coordinate.
    if (*v.gry) {
      ec_jacobian peer = point_from_hex(g, std::string(v.grx) + v.gry);
      g->method->mul(g, &shared, &peer, &i);
      EXPECT_EQ(v.girx, x_hex(g, &shared));
    }
  }
}

namespace {

// Scalars that reach the edges of the recodings: 0, 1, 2, n - 1, n - 2,
// long runs of ones and of zeros, and random values.
std::vector<ec_scalar> edge_scalars(const ec_group *g, size_t random_count, uint64_t seed) {
  std::vector<ec_scalar> out = {small_scalar(0), small_scalar(1), small_scalar(2),
                                order_minus(g, 1), order_minus(g, 2)};
  size_t w = ec_order_width(g);
  ec_scalar ones_low = {}, top_run = {}, sparse = {};
  // Half the words are all ones: 2^128 - 1 for the four-word orders, and 2^256 - 1 for P-521,
  // where 9 / 2 rounds down to 4. A long run of ones makes a signed-digit recoding pass a carry
  // through many windows.
  for (size_t i = 0; i < w / 2; i++) ones_low.words[i] = ~(BN_ULONG)0;  // half ones
  top_run = order_minus(g, 1);
  // Clearing the low words of n - 1 can only make it smaller, so the value stays below n while
  // keeping the highest bits of the order.
  for (size_t i = 0; i < w / 2; i++) top_run.words[i] = 0;  // top bits of n, zero run below
  // Sets the bit just below the top bit of the order, together with bit 0. For P-256 that is (256
  // - 2) % 64 = 62 in word 3, so bit 254; for P-521 it is 519 % 64 = 7 in word 8, so bit 519.
  // Everything between is zero, giving a long stretch of empty windows.
  sparse.words[w - 1] = (BN_ULONG)1 << ((ec_group_order_bits(g) - 2) % 64);
  sparse.words[0] = 1;
  out.push_back(ones_low);
  out.push_back(top_run);
  out.push_back(sparse);
  test_rng rng(seed);
  for (size_t i = 0; i < random_count; i++) out.push_back(rng.scalar(g));
  return out;
}

}  // namespace

// The reference is a plain double-and-add on the generic twin, and the curve's own method is
// compared with it through affine text, since Jacobian results may differ in Z. Three paths are
// held to it: the fixed-base form, the general form on the generator, and the general form on
// another point.
TEST(EcMul, ConstantTimeMultiplicationsMatchDoubleAndAdd) {
  for (const ec_group *g : all_groups()) {
    SCOPED_TRACE(g->description);
    generic_twin twin(g);
    const ec_group *t = twin.get();
    test_rng rng(7);
    ec_scalar pk = rng.scalar(g);
    ec_jacobian p, p_twin;
    g->method->mul_base(g, &p, &pk);
    // The base point is computed again inside the twin instead of being copied from p, because the
    // two groups need not share an internal representation.
    reference_mul(t, &p_twin, &t->generator.coords, &pk);
    for (const ec_scalar &k : edge_scalars(g, 6, 99)) {
      SCOPED_TRACE(to_hex(reinterpret_cast<const uint8_t *>(k.words), 72));
      ec_jacobian want_g, want_p, got;
      reference_mul(t, &want_g, &t->generator.coords, &k);
      reference_mul(t, &want_p, &p_twin, &k);
      g->method->mul_base(g, &got, &k);
      EXPECT_EQ(affine_hex(t, &want_g), affine_hex(g, &got));
      g->method->mul(g, &got, &g->generator.coords, &k);
      EXPECT_EQ(affine_hex(t, &want_g), affine_hex(g, &got));
      g->method->mul(g, &got, &p, &k);
      EXPECT_EQ(affine_hex(t, &want_p), affine_hex(g, &got));
      // The scalar list includes 0, whose product is infinity. The curve check accepts infinity,
      // so it can run for each scalar without an exception.
      EXPECT_EQ(1, ec_point_on_curve(g, &got));
    }
  }
}

// Multiples whose results are known without a reference: 0 gives infinity, which is recognised by
// Z = 0 and has no affine form, 1 gives G, and n - 1 gives -G.
TEST(EcMul, ZeroOneAndMinusOne) {
  for (const ec_group *g : all_groups()) {
    SCOPED_TRACE(g->description);
    ec_scalar zero = small_scalar(0), one = small_scalar(1), nm1 = order_minus(g, 1);
    ec_jacobian r;
    g->method->mul_base(g, &r, &zero);
    EXPECT_EQ(0u, ec_felem_non_zero_mask(g, &r.Z));
    // The queue is emptied first so that the entry popped next must come from get_affine. Null
    // output pointers are accepted, here for a failing conversion and at the end of the loop for a
    // successful one.
    error_queue_clear();
    EXPECT_EQ(0, g->method->get_affine(g, &r, nullptr, nullptr));
    EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_POINT_AT_INFINITY), pop_error());
    g->method->mul(g, &r, &g->generator.coords, &zero);
    EXPECT_EQ(0u, ec_felem_non_zero_mask(g, &r.Z));
    g->method->mul_base(g, &r, &one);
    EXPECT_EQ(1, ec_points_equal(g, &r, &g->generator.coords));
    // (n - 1) G = -G: the same x, y = p - Gy.
    g->method->mul_base(g, &r, &nm1);
    ec_jacobian neg_g = g->generator.coords;
    ec_felem_neg(g, &neg_g.Y, &neg_g.Y);
    EXPECT_EQ(1, ec_points_equal(g, &r, &neg_g));
    EXPECT_EQ(1, g->method->get_affine(g, &r, nullptr, nullptr));
  }
}

// Checks the variable-time and batched forms against sums built from single constant-time products
// and additions. The points themselves come from random multiples of G, so they are on the curve
// and normally have Z different from one.
TEST(EcMul, PublicAndBatchMultiplicationsMatchSums) {
  for (const ec_group *g : all_groups()) {
    SCOPED_TRACE(g->description);
    const ec_method *m = g->method;
    test_rng rng(3);
    ec_jacobian pts[4];
    ec_scalar ks[4];
    for (auto &pt : pts) {
      ec_scalar k = rng.scalar(g);
      m->mul_base(g, &pt, &k);
    }
    for (auto &k : ks) k = rng.scalar(g);
    // Each pair is (scalar for G, scalar for the point). Beyond two random scalars, the cases drop
    // one term at a time by making it zero, and the last computes G + (n - 1)P = G - P.
    ec_scalar cases[][2] = {{rng.scalar(g), rng.scalar(g)},
                            {small_scalar(0), rng.scalar(g)},
                            {rng.scalar(g), small_scalar(0)},
                            {small_scalar(1), order_minus(g, 1)}};
    for (auto &c : cases) {
      ec_jacobian a, b, want, got;
      m->mul_base(g, &a, &c[0]);
      m->mul(g, &b, &pts[0], &c[1]);
      m->add(g, &want, &a, &b);
      // A method offers either a single-point public multiplication or just the batch form. In the
      // second case a batch of one point does the same job, but it can fail and so reports
      // success, which has to be checked.
      if (m->mul_public != nullptr) {
        m->mul_public(g, &got, &c[0], &pts[0], &c[1]);
      } else {
        ASSERT_EQ(1, m->mul_public_batch(g, &got, &c[0], &pts[0], &c[1], 1));
      }
      EXPECT_EQ(affine_hex(g, &want), affine_hex(g, &got));
    }
    // A method without the batch entry has none of the functions tested below called, so the loop
    // moves on to the next curve. The calls after this point depend on this check.
    if (m->mul_public_batch == nullptr) continue;

    // Generic method only: the batch forms.
    ec_jacobian sum = {}, part, got;
    for (int i = 0; i < 4; i++) {
      m->mul(g, &part, &pts[i], &ks[i]);
      m->add(g, &sum, &sum, &part);
    }
    ASSERT_EQ(1, m->mul_public_batch(g, &got, nullptr, pts, ks, 4));  // heap tables
    EXPECT_EQ(affine_hex(g, &sum), affine_hex(g, &got));
    // An empty batch is valid and gives infinity. The null first scalar means that there is no
    // generator term, in this call and in the four-point one above.
    ASSERT_EQ(1, m->mul_public_batch(g, &got, nullptr, pts, ks, 0));
    EXPECT_EQ(0u, ec_felem_non_zero_mask(g, &got.Z));

    ec_jacobian two;
    m->mul(g, &two, &pts[0], &ks[0]);
    m->mul(g, &part, &pts[1], &ks[1]);
    m->add(g, &two, &two, &part);
    // mul_batch takes two point and scalar pairs plus an optional third, passed as a null pair
    // when absent. The variable two grows from two terms to three so that both uses are compared
    // with the matching sum.
    m->mul_batch(g, &got, &pts[0], &ks[0], &pts[1], &ks[1], nullptr, nullptr);
    EXPECT_EQ(affine_hex(g, &two), affine_hex(g, &got));
    m->mul(g, &part, &pts[2], &ks[2]);
    m->add(g, &two, &two, &part);
    m->mul_batch(g, &got, &pts[0], &ks[0], &pts[1], &ks[1], &pts[2], &ks[2]);
    EXPECT_EQ(affine_hex(g, &two), affine_hex(g, &got));
    // 3G + (n - 3)G = nG, so the terms cancel to infinity. The same point appears twice, which
    // also makes the sum meet equal or opposite intermediate points.
    ec_scalar three = small_scalar(3), nm3 = order_minus(g, 3);
    m->mul_batch(g, &got, &g->generator.coords, &three, &g->generator.coords, &nm3, nullptr,
                 nullptr);
    EXPECT_EQ(0u, ec_felem_non_zero_mask(g, &got.Z));

    // Combs.
    ec_precomp comb_g, comb_p;
    ASSERT_EQ(1, m->init_precomp(g, &comb_g, &g->generator.coords));
    ASSERT_EQ(1, m->init_precomp(g, &comb_p, &pts[3]));
    // The field bits divided by five, rounded up: 384 gives 388 / 5 = 77 and 521 gives 525 / 5 =
    // 105. The scalar 2^stride has its only bit at the start of the second fifth, for P-384 bit 13
    // of word 1, so it tests the step from one row of the comb to the next.
    size_t stride = (ec_group_field_bits(g) + 4) / 5;
    ec_scalar pow_s = {};
    pow_s.words[stride / 64] = (BN_ULONG)1 << (stride % 64);
    for (const ec_scalar &k : {small_scalar(1), small_scalar(2), pow_s, order_minus(g, 1), ks[0]}) {
      ec_jacobian want;
      m->mul_base(g, &want, &k);
      m->mul_precomp(g, &got, &comb_g, &k, nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(affine_hex(g, &want), affine_hex(g, &got));
    }
    // All three slots are used, with the generator's comb in two of them. The expected value is
    // ks[0] G + ks[1] pts[3] + ks[2] G, so a table may be shared between terms of one call.
    m->mul_precomp(g, &got, &comb_g, &ks[0], &comb_p, &ks[1], &comb_g, &ks[2]);
    ec_jacobian want;
    m->mul_base(g, &want, &ks[0]);
    m->mul(g, &part, &pts[3], &ks[1]);
    m->add(g, &want, &want, &part);
    m->mul_base(g, &part, &ks[2]);
    m->add(g, &want, &want, &part);
    EXPECT_EQ(affine_hex(g, &want), affine_hex(g, &got));
    ec_jacobian inf = {};
    error_queue_clear();
    // A comb cannot be built on infinity. comb_p may be overwritten here because nothing reads it
    // afterwards.
    EXPECT_EQ(0, m->init_precomp(g, &comb_p, &inf));
    EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_POINT_AT_INFINITY), pop_error());
  }
}

// Follows the same random scalars through both methods: first k G, then k2 times that point, then
// the combined public form k G + k2 P. The first comparison is an assertion because the later
// steps take its two results as their base points.
TEST(EcMul, SpecialisedMethodsMatchGenericMethod) {
  for (const ec_group *g : {ec_group_p224(), ec_group_p256()}) {
    SCOPED_TRACE(g->description);
    generic_twin twin(g);
    const ec_group *t = twin.get();
    test_rng rng(11);
    for (int i = 0; i < 12; i++) {
      ec_scalar k = rng.scalar(g), k2 = rng.scalar(g);
      ec_jacobian a, b;
      g->method->mul_base(g, &a, &k);
      t->method->mul_base(t, &b, &k);
      ASSERT_EQ(affine_hex(t, &b), affine_hex(g, &a));
      // a and b are reused as outputs below, so the base points are saved first. Each copy stays
      // with its own group, as the coordinates are not interchangeable.
      ec_jacobian pa = a, pb = b;
      g->method->mul(g, &a, &pa, &k2);
      t->method->mul(t, &b, &pb, &k2);
      EXPECT_EQ(affine_hex(t, &b), affine_hex(g, &a));
      g->method->mul_public(g, &a, &k, &pa, &k2);
      ASSERT_EQ(1, t->method->mul_public_batch(t, &b, &k, &pb, &k2, 1));
      EXPECT_EQ(affine_hex(t, &b), affine_hex(g, &a));
    }
  }
}

// Addition has to notice the inputs for which the ordinary Jacobian formula fails. With P = Q both
// coordinate differences are zero and the formula would yield Z = 0, infinity instead of 2P; with
// one input at infinity its Z = 0 would wipe out the other point.
TEST(EcPoint, AdditionEdgeCases) {
  for (const ec_group *g : all_groups()) {
    SCOPED_TRACE(g->description);
    const ec_method *m = g->method;
    const ec_jacobian G = g->generator.coords;
    ec_jacobian inf = {}, r, d, copy = G, neg = G;
    m->dbl(g, &d, &G);
    m->add(g, &r, &G, &copy);  // equal inputs, different objects
    EXPECT_EQ(1, ec_points_equal(g, &r, &d));
    r = G;
    // Output and both inputs are one object here. An implementation that stored a result
    // coordinate before it had finished reading the inputs would pass the previous check and fail
    // this one.
    m->add(g, &r, &r, &r);  // fully aliased
    EXPECT_EQ(1, ec_points_equal(g, &r, &d));
    m->add(g, &r, &G, &inf);
    EXPECT_EQ(1, ec_points_equal(g, &r, &G));
    m->add(g, &r, &inf, &G);
    EXPECT_EQ(1, ec_points_equal(g, &r, &G));
    m->add(g, &r, &inf, &inf);
    EXPECT_EQ(0u, ec_felem_non_zero_mask(g, &r.Z));
    ec_felem_neg(g, &neg.Y, &neg.Y);
    // G + (-G) has equal x but opposite y, so it must give infinity and must not be taken for the
    // doubling case, which also has equal x.
    m->add(g, &r, &G, &neg);
    EXPECT_EQ(0u, ec_felem_non_zero_mask(g, &r.Z));
    m->dbl(g, &r, &inf);
    EXPECT_EQ(0u, ec_felem_non_zero_mask(g, &r.Z));
    // Infinity equals only itself and counts as being on the curve, so code that must reject it
    // needs a separate check of Z.
    EXPECT_EQ(1, ec_points_equal(g, &inf, &inf));
    EXPECT_EQ(0, ec_points_equal(g, &inf, &G));
    EXPECT_EQ(1, ec_point_on_curve(g, &inf));
  }
}

TEST(EcPoint, AffineConversionOfAnyRepresentative) {
  for (const ec_group *g : all_groups()) {
    SCOPED_TRACE(g->description);
    const ec_method *m = g->method;
    // (X l^2, Y l^3, Z l) for l = 5.
    ec_felem l = *ec_felem_one(g), l2, l3;
    for (int i = 0; i < 4; i++) ec_felem_add(g, &l, &l, ec_felem_one(g));
    m->felem_sqr(g, &l2, &l);
    m->felem_mul(g, &l3, &l2, &l);
    ec_jacobian rep = g->generator.coords;
    m->felem_mul(g, &rep.X, &rep.X, &l2);
    m->felem_mul(g, &rep.Y, &rep.Y, &l3);
    m->felem_mul(g, &rep.Z, &rep.Z, &l);
    EXPECT_EQ(affine_hex(g, &g->generator.coords), affine_hex(g, &rep));
    EXPECT_EQ(1, ec_points_equal(g, &rep, &g->generator.coords));
    EXPECT_EQ(1, ec_point_on_curve(g, &rep));
    // Copying X into Y breaks the curve equation while keeping Z = 5, which shows that the check
    // uses all three coordinates and does not assume Z = 1.
    rep.Y = rep.X;
    EXPECT_EQ(0, ec_point_on_curve(g, &rep));
  }
  // Batch conversion on the generic method.
  const ec_group *g = ec_group_p384();
  ec_jacobian in[3] = {g->generator.coords, {}, g->generator.coords};
  ec_affine out[3];
  // The fill pattern makes writes visible: a batch of zero points succeeds and leaves the first
  // output byte at 0x5a.
  std::memset(out, 0x5a, sizeof(out));
  EXPECT_EQ(1, ec_mont_to_affine_batch(g, out, in, 0));
  EXPECT_EQ(0x5a, reinterpret_cast<uint8_t *>(out)[0]);
  error_queue_clear();
  // The middle point is infinity, and Z = 0 has no inverse, so the whole batch is refused although
  // its neighbours are valid. Replacing that entry with 2G below makes the same array acceptable.
  EXPECT_EQ(0, ec_mont_to_affine_batch(g, out, in, 3));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_POINT_AT_INFINITY), pop_error());
  ec_mont_point_dbl(g, &in[1], &in[0]);
  ASSERT_EQ(1, ec_mont_to_affine_batch(g, out, in, 3));
  // Each batch result is compared with a single conversion of the same point. Entries 0 and 2 are
  // the same point around a different one, so a mix-up of the per-point inverses would show.
  for (int i = 0; i < 3; i++) {
    ec_felem x, y;
    ASSERT_EQ(1, ec_mont_get_affine(g, &in[i], &x, &y));
    EXPECT_TRUE(ec_felem_equal(g, &x, &out[i].X));
    EXPECT_TRUE(ec_felem_equal(g, &y, &out[i].Y));
  }
}

// The two scalar inversions differ in their input form. scalar_inv_montgomery takes aR and returns
// a^-1 R, while scalar_to_montgomery_inv_vartime takes plain a and returns a^-1 R. Passing the
// wrong form gives a wrong result with no error.
TEST(EcMont, ReduceAndScalarInversions) {
  for (const ec_group *g : all_groups()) {
    SCOPED_TRACE(g->description);
    const ec_method *m = g->method;
    size_t wn = ec_order_width(g);
    // R mod n: the Montgomery form of 1 modulo n.
    ec_scalar r_mod_n = {}, one = small_scalar(1), out;
    // A Montgomery product divides by R, so 1 * R^2 * R^-1 leaves R mod n. This value is the
    // expected answer wherever a scalar times its inverse should be 1.
    bn_mont_mul_small(r_mod_n.words, one.words, g->order.RR.words, wn, &g->order);
    ASSERT_EQ(1, m->scalar_to_montgomery_inv_vartime(g, &out, &one));
    EXPECT_EQ(0, std::memcmp(out.words, r_mod_n.words, wn * 8));
    error_queue_clear();
    ec_scalar zero = {};
    // Zero is treated differently by the two functions: the variable-time one returns 0 and queues
    // no error, while the other has no failure result and maps zero to zero. Callers must handle
    // the zero scalar themselves.
    EXPECT_EQ(0, m->scalar_to_montgomery_inv_vartime(g, &out, &zero));
    EXPECT_EQ(0u, pop_error());
    m->scalar_inv_montgomery(g, &out, &zero);
    EXPECT_EQ(0, std::memcmp(out.words, zero.words, wn * 8));
    m->scalar_inv_montgomery(g, &out, &r_mod_n);
    EXPECT_EQ(0, std::memcmp(out.words, r_mod_n.words, wn * 8));
    // a^-1 a = 1 in Montgomery form, both inversions.
    test_rng rng(5);
    for (int i = 0; i < 4; i++) {
      ec_scalar a = rng.scalar(g), am, inv, prod;
      bn_mont_mul_small(am.words, a.words, g->order.RR.words, wn, &g->order);
      m->scalar_inv_montgomery(g, &inv, &am);
      // With am = aR and inv = a^-1 R, the product is a^-1 R * aR * R^-1 = R mod n. The same am
      // serves both checks, since both inverses come out in Montgomery form.
      bn_mont_mul_small(prod.words, inv.words, am.words, wn, &g->order);
      EXPECT_EQ(0, std::memcmp(prod.words, r_mod_n.words, wn * 8));
      ASSERT_EQ(1, m->scalar_to_montgomery_inv_vartime(g, &inv, &a));
      bn_mont_mul_small(prod.words, inv.words, am.words, wn, &g->order);
      EXPECT_EQ(0, std::memcmp(prod.words, r_mod_n.words, wn * 8));
    }
    if (m->felem_reduce == nullptr) continue;
    // p p - 1 reduces to p - 1.
    size_t w = ec_field_width(g);
    BN_ULONG wide[2 * EC_MAX_WORDS] = {}, onew[2 * EC_MAX_WORDS] = {1};
    for (size_t i = 0; i < w; i++) {
      BN_ULONG carry = 0;
      for (size_t j = 0; j < w; j++) {
        // Schoolbook product of p with itself. The sum cannot overflow 128 bits: (2^64 - 1)^2 +
        // 2(2^64 - 1) = 2^128 - 1. The last carry of row i is stored, not added, because no
        // earlier row has reached word i + w.
        unsigned __int128 t = (unsigned __int128)g->field.N.words[i] * g->field.N.words[j] +
                              wide[i + j] + carry;
        wide[i + j] = (BN_ULONG)t;
        carry = (BN_ULONG)(t >> 64);
      }
      wide[i + w] = carry;
    }
    bn_sub_words_asm(wide, wide, onew, 2 * w);
    ec_felem red, minus_one;
    // The result is compared with the field's own -1, so felem_reduce must deliver its output in
    // the internal representation and not as a plain integer.
    m->felem_reduce(g, &red, wide, 2 * w);
    ec_felem_neg(g, &minus_one, ec_felem_one(g));
    EXPECT_TRUE(ec_felem_equal(g, &red, &minus_one));
  }
}

// The comparison asks whether a point's affine x, reduced modulo n, equals r. It matches the
// generator's own value, rejects that value with its lowest bit flipped, and never matches
// infinity, not even for r = 0.
TEST(EcMont, XCoordinateComparison) {
  for (const ec_group *g : all_groups()) {
    SCOPED_TRACE(g->description);
    const ec_method *m = g->method;
    ec_scalar r;
    ASSERT_EQ(1, ec_x_coordinate_mod_order(g, &r, &g->generator.coords));
    EXPECT_EQ(1, m->cmp_x_coordinate(g, &g->generator.coords, &r));
    r.words[0] ^= 1;
    EXPECT_EQ(0, m->cmp_x_coordinate(g, &g->generator.coords, &r));
    ec_jacobian inf = {};
    ec_scalar zero = {};
    EXPECT_EQ(0, m->cmp_x_coordinate(g, &inf, &zero));

    // A point whose x lies in [n, p): x = n + k for the first k that gives
    // a point, so r = x mod n = k.
    BN_CTX *ctx = bn_ctx_new();
    ec_point *pt = ec_point_new(g);
    bignum *x = BN_bin2bn(nullptr, 0, nullptr);
    bool found = false;
    // x = n + k stays below p for these small k, and roughly every second x belongs to a point, so
    // 64 tries are ample. Starting from a fresh copy of n each time keeps k the exact remainder.
    // Failed attempts may leave errors, which are cleared after the loop.
    for (BN_ULONG k = 0; k < 64 && !found; k++) {
      ASSERT_NE(nullptr, bn_copy(x, EC_GROUP_get0_order(g)));
      ASSERT_EQ(1, bn_add_u64(x, k));
      if (ec_point_decompress(g, pt, x, 0, ctx)) {
        found = true;
        ec_scalar rk = small_scalar(k);
        // Here the true x is n + k while r is k. A comparison that tried r alone would say no; the
        // second candidate r + n, still below p, has to be tried too.
        EXPECT_EQ(1, m->cmp_x_coordinate(g, &pt->coords, &rk));
        ec_scalar xs;
        ASSERT_EQ(1, ec_x_coordinate_mod_order(g, &xs, &pt->coords));
        EXPECT_EQ(0, std::memcmp(xs.words, rk.words, sizeof(xs.words)));
        // A Jacobian representative with Z != 1 as well.
        ec_jacobian d;
        m->dbl(g, &d, &pt->coords);
        ec_scalar rd;
        ASSERT_EQ(1, ec_x_coordinate_mod_order(g, &rd, &d));
        EXPECT_EQ(1, m->cmp_x_coordinate(g, &d, &rd));
      }
    }
    error_queue_clear();
    EXPECT_TRUE(found);
    bn_free(x);
    ec_point_free(pt);
    BN_CTX_free(ctx);
  }
}

// Checks the signed-digit recoding in which d[j] has weight 2^j. For a given bit count the digits
// run from index 0 up to and including that count, so 384 bits need 385 entries; the array is
// larger than that.
TEST(EcMont, WidthFourNafDigits) {
  const ec_group *g = ec_group_p384();
  int8_t d[530];
  ec_scalar one = small_scalar(1), k31 = small_scalar(31);
  ec_compute_wNAF(g, d, &one, 384);
  EXPECT_EQ(1, d[0]);
  for (int j = 1; j <= 384; j++) ASSERT_EQ(0, d[j]) << j;
  // The low five bits of 31 are all ones, so it becomes -1 at index 0 and leaves 32, which is a
  // single 1 at index 5. Two nonzero digits replace five one bits.
  ec_compute_wNAF(g, d, &k31, 384);
  EXPECT_EQ(-1, d[0]);
  EXPECT_EQ(1, d[5]);
  for (int j : {1, 2, 3, 4, 6, 7}) EXPECT_EQ(0, d[j]);
  // The same scalar with a bit count of 5 is written as 15 + 16 instead of -1 + 32. Near the top a
  // positive digit is used, which keeps the highest nonzero digit at index 4 and the recoding one
  // digit shorter.
  ec_compute_wNAF(g, d, &k31, 5);
  EXPECT_EQ(15, d[0]);
  EXPECT_EQ(1, d[4]);
  // Any scalar: digits odd and in [-15, 15], summing back to the scalar.
  test_rng rng(2);
  for (const ec_scalar &k : {order_minus(g, 1), rng.scalar(g)}) {
    ec_compute_wNAF(g, d, &k, 384);
    ec_scalar sum = {};
    for (int j = 384; j >= 0; j--) {
      // Adding sum to itself doubles it, so walking from the top digit down rebuilds the scalar by
      // Horner's rule. Seven words give one spare above the six of P-384, because the running
      // value can pass 2^384 before a negative digit brings it back.
      bn_add_words_asm(sum.words, sum.words, sum.words, 7);
      ASSERT_TRUE(d[j] == 0 || ((d[j] & 1) && d[j] > -16 && d[j] < 16));
      ec_scalar dig = small_scalar((BN_ULONG)(d[j] < 0 ? -d[j] : d[j]));
      if (d[j] < 0) {
        bn_sub_words_asm(sum.words, sum.words, dig.words, 7);
      } else {
        bn_add_words_asm(sum.words, sum.words, dig.words, 7);
      }
    }
    EXPECT_EQ(0, std::memcmp(sum.words, k.words, 6 * 8));
  }
}

// ---- Encodings ----

TEST(EcEncoding, GeneratorRoundTrips) {
  // Decodes G, encodes it in both forms, and decodes the compressed form again. ec_point_to_octets
  // allocates the buffer and returns its length, so the test frees out before each reuse. The
  // decoder accepts a null context.
  for (const auto &c : kCurves) {
    const ec_group *g = c.get();
    SCOPED_TRACE(c.description);
    size_t len = ec_group_field_len(g);
    bytes enc = hex(std::string("04") + c.gx + c.gy);
    ec_point *p = ec_point_new(g);
    ASSERT_EQ(1, ec_point_from_octets(g, p, enc.data(), enc.size(), nullptr));
    EXPECT_EQ(1, ec_points_equal(g, &p->coords, &g->generator.coords));
    uint8_t *out = nullptr;
    ASSERT_EQ(1 + 2 * len, ec_point_to_octets(g, p, EC_FORM_UNCOMPRESSED, &out));
    EXPECT_EQ(to_hex(enc.data(), enc.size()), to_hex(out, 1 + 2 * len));
    crypto_free(out);
    ASSERT_EQ(1 + len, ec_point_to_octets(g, p, EC_FORM_COMPRESSED, &out));
    bytes gy = hex(c.gy);
    // The compressed prefix is 2 plus the lowest bit of y. For P-256, Gy ends in F5, which is odd,
    // so the prefix is 3.
    EXPECT_EQ(2 + (gy.back() & 1), out[0]);
    EXPECT_EQ(c.gx, to_hex(out + 1, len));
    // Both parities of the compressed form: G and -G.
    ec_point *q = ec_point_new(g);
    ASSERT_EQ(1, ec_point_from_octets(g, q, out, 1 + len, nullptr));
    EXPECT_EQ(1, ec_points_equal(g, &q->coords, &g->generator.coords));
    // Flipping the lowest bit swaps prefixes 2 and 3 and so asks for the other square root. The
    // roots y and p - y have opposite parity because p is odd, hence the result is -G.
    out[0] ^= 1;
    ASSERT_EQ(1, ec_point_from_octets(g, q, out, 1 + len, nullptr));
    ec_jacobian neg = g->generator.coords;
    ec_felem_neg(g, &neg.Y, &neg.Y);
    EXPECT_EQ(1, ec_points_equal(g, &q->coords, &neg));
    crypto_free(out);
    ec_point_free(q);
    ec_point_free(p);
  }
  const ec_group *g = ec_group_p256();
  EXPECT_EQ(33u, ec_point_encoded_len(g, 2));
  EXPECT_EQ(65u, ec_point_encoded_len(g, 4));
}

TEST(EcEncoding, InvalidInputsGiveTheirReasons) {
  // One malformed encoding and what it must cause. In this table a failure with prefix 4 leaves
  // the point set to the generator, while one with another prefix leaves the old coordinates
  // untouched.
  struct bad_case {
    const char *name;
    std::string enc;
    uint32_t reason;
    bool holds_generator;  // the point is left at the safe point
  };
  for (const auto &cv : kCurves) {
    const ec_group *g = cv.get();
    SCOPED_TRACE(g->description);
    const std::string gx = cv.gx, gy = cv.gy, p = cv.p;
    // Changes just the last hex digit, to a different one in each case, so y stays in range and
    // has the right length. The failure can then come only from the curve equation.
    std::string bad_y = gy;
    bad_y.back() = bad_y.back() == '5' ? '6' : '5';
    const bad_case cases[] = {
        {"off the curve", "04" + gx + bad_y, EC_R_POINT_IS_NOT_ON_CURVE, true},
        {"x not below p", "04" + p + gy, EC_R_DECODE_ERROR, true},
        {"y not below p", "04" + gx + p, EC_R_DECODE_ERROR, true},
        {"uncompressed too short", "04" + gx + gy.substr(2), EC_R_INVALID_ENCODING, true},
        {"uncompressed length with prefix 2", "02" + gx + gy, EC_R_INVALID_ENCODING, false},
        {"compressed length with prefix 4", "04" + gx, EC_R_INVALID_ENCODING, true},
        {"hybrid prefix 6", "06" + gx + gy, EC_R_INVALID_ENCODING, false},
        {"hybrid prefix 7", "07" + gx + gy, EC_R_INVALID_ENCODING, false},
        {"prefix 0", "00" + gx, EC_R_INVALID_ENCODING, false},
        {"compressed x = p", "02" + p, EC_R_INVALID_ENCODING, false},
        {"compressed too long", "03" + gx + "00", EC_R_INVALID_ENCODING, false},
        {"single zero byte", "00", EC_R_INVALID_ENCODING, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ec_point *pt = ec_point_new(g);
      // The fill differs from the generator, so the checks below can tell a point that was left
      // alone from one that was reset to the generator.
      std::memset(&pt->coords, 0x11, sizeof(pt->coords));
      ec_jacobian before = pt->coords;
      bytes enc = hex(c.enc);
      error_queue_clear();
      EXPECT_EQ(0, ec_point_from_octets(g, pt, enc.data(), enc.size(), nullptr));
      EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, c.reason), pop_error());
      EXPECT_EQ(0u, pop_error());
      if (c.holds_generator) {
        EXPECT_EQ(0, std::memcmp(&pt->coords, &g->generator.coords, sizeof(ec_jacobian)));
      } else {
        EXPECT_EQ(0, std::memcmp(&pt->coords, &before, sizeof(ec_jacobian)));
      }
      ec_point_free(pt);
    }
  }
  const ec_group *g = ec_group_p256();
  const std::string gx = kCurves[1].gx, gy = kCurves[1].gy;
  bytes two = hex("00");
  ec_point *pt = ec_point_new(g);
  error_queue_clear();
  EXPECT_EQ(0, ec_point_from_octets(g, pt, two.data(), 0, nullptr));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_BUFFER_TOO_SMALL), pop_error());

  // A compressed x whose right-hand side is not a square leaves only
  // (15, 107) on the queue.
  int refused = 0;
  // About half of the small x values have no point, so two refusals turn up early. The BN error
  // queued before each call must be gone after a refusal: exactly one EC reason may remain.
  for (int x = 1; x < 40 && refused < 2; x++) {
    bytes enc(33, 0);
    enc[0] = 2;
    enc[32] = (uint8_t)x;
    error_queue_put(FLX_LIB_BN, 99, __FILE__, __LINE__);  // cleared by the decoder
    if (ec_point_from_octets(g, pt, enc.data(), enc.size(), nullptr)) continue;
    refused++;
    EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_INVALID_COMPRESSED_POINT), pop_error());
    EXPECT_EQ(0u, pop_error());
  }
  EXPECT_EQ(2, refused);
  error_queue_clear();

  // A point of another curve.
  ec_point *other = ec_point_new(ec_group_p384());
  bytes enc = hex("04" + gx + gy);
  EXPECT_EQ(0, ec_point_from_octets(g, other, enc.data(), enc.size(), nullptr));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS), pop_error());
  // A pointer that is not null beforehand proves that the call itself clears the output on
  // failure, so a caller may free it or test it without having initialised it.
  uint8_t *out = reinterpret_cast<uint8_t *>(1);
  EXPECT_EQ(0u, ec_point_to_octets(g, other, 4, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS), pop_error());
  ec_point_free(other);

  // Encoding infinity or with a bad form.
  std::memset(&pt->coords, 0, sizeof(pt->coords));
  EXPECT_EQ(0u, ec_point_to_octets(g, pt, 4, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_POINT_AT_INFINITY), pop_error());
  pt->coords = g->generator.coords;
  // Only 2 and 4 are accepted as forms. 3 is a valid first byte of a compressed encoding, but it
  // is not a form a caller can request, since parity is derived from y.
  for (int form : {3, 6, 0}) {
    EXPECT_EQ(0u, ec_point_to_octets(g, pt, form, &out));
    EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_INVALID_FORM), pop_error());
  }
  ec_affine aff = {g->generator.coords.X, g->generator.coords.Y};
  // One byte short of the 1 + 2 * 32 = 65 that an uncompressed P-256 point needs. The x-coordinate
  // call below is given 31 bytes for the same reason, where 32 are needed.
  uint8_t small[64];
  EXPECT_EQ(0u, ec_point_to_bytes(g, &aff, 4, small, sizeof(small)));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_BUFFER_TOO_SMALL), pop_error());
  size_t len;
  EXPECT_EQ(0, ec_get_x_coordinate_as_bytes(g, small, &len, 31, &pt->coords));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_BUFFER_TOO_SMALL), pop_error());
  ec_point_free(pt);

  // Plain field bytes: the length must be exact.
  ec_felem f;
  bytes b33(33, 0);
  // The number is 1 and thus in range, so only the length, 33 instead of 32, can be the cause of
  // the refusal. Leading zero bytes are not skipped.
  b33[32] = 1;
  EXPECT_EQ(0, ec_felem_from_bytes_plain(g, &f, b33.data(), 33));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_DECODE_ERROR), pop_error());
  EXPECT_EQ(nullptr, ec_point_new(nullptr));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, FLX_R_MISSING_INPUT), pop_error());
}

// Random strings of the right lengths: whatever decodes is on the curve and
// encodes back to the same bytes; whatever does not leaves one error.
TEST(EcEncoding, RandomEncodingsDecodeOnlyToCurvePoints) {
  // One generator with a fixed seed runs on through all curves, so the strings are repeatable, but
  // changing the order of the groups or the number of draws changes what later curves see.
  test_rng rng(17);
  for (const ec_group *g : all_groups()) {
    SCOPED_TRACE(g->description);
    size_t len = ec_group_field_len(g);
    ec_point *pt = ec_point_new(g);
    int decoded = 0;
    for (int i = 0; i < 150; i++) {
      // One string in three is uncompressed, so 100 of the 150 are compressed. Those decode about
      // half the time, near 50, while a random x and y pair practically never lies on the curve.
      // The threshold of 20 below leaves a wide margin.
      bool compressed = i % 3 != 0;
      bytes enc(compressed ? 1 + len : 1 + 2 * len);
      for (auto &b : enc) b = (uint8_t)rng.next();
      enc[0] = compressed ? (uint8_t)(2 + (i & 1)) : 4;
      if (g == ec_group_p521()) {
        // P-521 uses 66 bytes, or 528 bits, for a 521-bit field. Without clearing the top seven
        // bits, nearly all random values would be above p and the curve equation would hardly ever
        // be tested.
        enc[1] &= 1;  // keep x (mostly) below p
        if (!compressed) enc[1 + len] &= 1;
      }
      error_queue_clear();
      if (!ec_point_from_octets(g, pt, enc.data(), enc.size(), nullptr)) {
        EXPECT_NE(0u, pop_error());
        EXPECT_EQ(0u, pop_error());
        continue;
      }
      decoded++;
      EXPECT_EQ(1, ec_point_on_curve(g, &pt->coords));
      uint8_t *out = nullptr;
      size_t n = ec_point_to_octets(g, pt, compressed ? 2 : 4, &out);
      EXPECT_EQ(to_hex(enc.data(), enc.size()), to_hex(out, n));
      crypto_free(out);
    }
    EXPECT_GT(decoded, 20);  // about half the compressed strings are points
    ec_point_free(pt);
  }
}

TEST(EcEncoding, SetAffineFromBignums) {
  const ec_group *g = ec_group_p256();
  bytes gx = hex(kCurves[1].gx), gy = hex(kCurves[1].gy), p = hex(kCurves[1].p);
  bignum *x = BN_bin2bn(gx.data(), gx.size(), nullptr);
  bignum *y = BN_bin2bn(gy.data(), gy.size(), nullptr);
  bignum *big = BN_bin2bn(p.data(), p.size(), nullptr);
  ec_point *pt = ec_point_new(g);
  EXPECT_EQ(1, ec_point_set_affine(g, pt, x, y));
  EXPECT_EQ(1, ec_points_equal(g, &pt->coords, &g->generator.coords));
  error_queue_clear();
  // Clears the point so that finding the generator after the failed call shows that the call
  // stored it there.
  std::memset(&pt->coords, 0, sizeof(pt->coords));
  EXPECT_EQ(0, ec_point_set_affine(g, pt, big, y));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_COORDINATES_OUT_OF_RANGE), pop_error());
  EXPECT_EQ(0, std::memcmp(&pt->coords, &g->generator.coords, sizeof(ec_jacobian)));
  // Swapping the coordinates keeps both below p, so the range check passes and the curve check has
  // to refuse the pair.
  EXPECT_EQ(0, ec_point_set_affine(g, pt, y, x));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE), pop_error());
  ec_point *other = ec_point_new(ec_group_p224());
  ec_jacobian before = other->coords;
  // The group mismatch is detected before the point is touched, unlike the two failures above,
  // which reset it to the generator.
  EXPECT_EQ(0, ec_point_set_affine(g, other, x, y));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS), pop_error());
  EXPECT_EQ(0, std::memcmp(&other->coords, &before, sizeof(before)));
  bignum *a = BN_bin2bn(nullptr, 0, nullptr), *b = BN_bin2bn(nullptr, 0, nullptr);
  ASSERT_EQ(1, ec_group_get_curve_ab(g, a, b));
  ASSERT_EQ(1, bn_add_u64(a, 3));
  EXPECT_EQ(0, bn_cmp(a, big));  // a = p - 3
  for (bignum *n : {x, y, big, a, b}) bn_free(n);
  ec_point_free(pt);
  ec_point_free(other);
}

// ---- Keys ----

TEST(EcKey, GenerateAndExport) {
  for (const ec_group *g : all_groups()) {
    SCOPED_TRACE(g->description);
    ec_key *key = ec_key_new();
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(4u, key->point_form);
    EXPECT_EQ(1u, key->ref_count);
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    error_queue_clear();
    EXPECT_EQ(0u, ec_key_public_to_octets(key, 4, &out, nullptr));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_MISSING_PUBLIC_KEY), pop_error());
    EXPECT_EQ(0, ec_key_generate(key));  // no group yet
    EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, FLX_R_MISSING_INPUT), pop_error());
    EXPECT_EQ(nullptr, key->private_key);

    key->group = g;
    ASSERT_EQ(1, ec_key_generate(key));
    // Taken by value, because the second generation replaces the private key and the old scalar is
    // still needed for comparison.
    const ec_scalar d = key->private_key->scalar;
    size_t wn = ec_order_width(g);
    ec_scalar zero = {};
    EXPECT_NE(0, std::memcmp(d.words, zero.words, wn * 8));
    // Together with the nonzero check this places the private scalar in the range 1 to n - 1.
    EXPECT_LT(bn_cmp_words_ct(d.words, wn, g->order.N.words, wn), 0);
    // The bignum view points into the scalar's own storage and is not a second copy. The private
    // value therefore exists once, and the bignum's words must not be freed or outlive the scalar.
    EXPECT_EQ(key->private_key->scalar.words, key->private_key->bignum.words);
    ec_jacobian want;
    // Recomputes the public point with the general multiplication on the generator, a different
    // entry point from mul_base, and compares it as a point because Z may differ.
    g->method->mul(g, &want, &g->generator.coords, &d);
    EXPECT_EQ(1, ec_points_equal(g, &want, &key->public_key->coords));

    size_t len = ec_group_field_len(g);
    ASSERT_EQ(1 + 2 * len, ec_key_public_to_octets(key, 4, &out, nullptr));
    EXPECT_EQ(4, out[0]);
    EXPECT_EQ(affine_hex(g, &want), to_hex(out + 1, 2 * len));
    crypto_free(out);
    ASSERT_EQ(1 + len, ec_key_public_to_octets(key, 2, &out, nullptr));
    EXPECT_TRUE(out[0] == 2 || out[0] == 3);
    crypto_free(out);

    // A second generation replaces the pair with a matching one.
    ASSERT_EQ(1, ec_key_generate(key));
    EXPECT_NE(0, std::memcmp(d.words, key->private_key->scalar.words, wn * 8));
    g->method->mul(g, &want, &g->generator.coords, &key->private_key->scalar);
    EXPECT_EQ(1, ec_points_equal(g, &want, &key->public_key->coords));
    // Sets a second reference by hand. The first release only lowers the count, so reading the key
    // afterwards is valid; the second drops the last reference, after which key must not be used.
    key->ref_count = 2;
    ec_key_release(key);
    EXPECT_EQ(1u, key->ref_count);
    ec_key_release(key);
  }
  ec_key_release(nullptr);
}

TEST(EcKey, RefusesGroupsWithShortOrEmptyOrders) {
  // Copies of P-256 whose order is cut to 128 bits, or to 1.
  ec_group short_order, tiny_order;
  // The bitwise copies still share pointers with the built-in group, so only fields of the copies
  // themselves are changed. Setting the width to 2 leaves the lowest two words, 128 bits, as the
  // order.
  std::memcpy(&short_order, ec_group_p256(), sizeof(short_order));
  short_order.order.N.width = 2;
  std::memcpy(&tiny_order, ec_group_p256(), sizeof(tiny_order));
  static const BN_ULONG one[1] = {1};
  tiny_order.order.N.words = const_cast<BN_ULONG *>(one);
  tiny_order.order.N.width = 1;

  ec_key *key = ec_key_new();
  ASSERT_NE(nullptr, key);
  key->group = &short_order;
  error_queue_clear();
  EXPECT_EQ(0, ec_key_generate(key));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_EC, EC_R_INVALID_GROUP_ORDER), pop_error());
  EXPECT_EQ(nullptr, key->private_key);
  EXPECT_EQ(nullptr, key->public_key);
  // The group lives on this function's stack, so it is detached before the key is released.
  key->group = nullptr;
  ec_key_release(key);

  ec_scalar k;
  // With an order of 1 the range from 1 to n - 1 is empty. The refusal comes from the number
  // layer, hence the BN library code in the error.
  EXPECT_EQ(0, ec_random_scalar(&tiny_order, &k));
  EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_BN, BN_R_EMPTY_RANGE), pop_error());
}

// Releasing a key whose method is not marked static ends the process with status 127. EXPECT_EXIT
// runs that in a child process, so the key in this process is still valid and can be given a
// static method and released normally.
TEST(EcKey, ReleaseStopsOnADynamicMethod) {
  ec_key *key = ec_key_new();
  ASSERT_NE(nullptr, key);
  const ec_key_method dynamic = {0, nullptr};
  key->method = &dynamic;
  EXPECT_EXIT(ec_key_release(key), testing::ExitedWithCode(127),
              "Assert fail: method->is_static \\(");
  const ec_key_method fixed = {1, nullptr};
  key->method = &fixed;
  ec_key_release(key);
}

// A failed generation must keep the old pair: the same two objects with the same scalar. Private
// and public parts may therefore be replaced only once everything needed has been allocated.
TEST(EcKey, AllocationFailuresLeaveObjectsUnchanged) {
  const ec_group *g = ec_group_p256();
  ec_key *key = ec_key_new();
  ASSERT_NE(nullptr, key);
  key->group = g;
  ASSERT_EQ(1, ec_key_generate(key));
  ec_wrapped_scalar *priv = key->private_key;
  ec_point *pub = key->public_key;
  ec_scalar d = priv->scalar;
  // The argument is how many allocations succeed before one fails, so 0 and 1 make the first and
  // the second fail in turn. Passing -1 switches the failures off again, which must happen before
  // later code allocates.
  for (long allowed : {0L, 1L}) {
    SCOPED_TRACE(allowed);
    error_queue_clear();
    flx_mem_testing_fail_after(allowed);
    EXPECT_EQ(0, ec_key_generate(key));
    flx_mem_testing_fail_after(-1);
    EXPECT_EQ(FLX_ERR_PACK(FLX_LIB_CRYPTO, FLX_R_ALLOC_FAILED), pop_error());
    EXPECT_EQ(priv, key->private_key);
    EXPECT_EQ(pub, key->public_key);
    EXPECT_EQ(0, std::memcmp(&d, &key->private_key->scalar, sizeof(d)));
  }
  uint8_t *out = reinterpret_cast<uint8_t *>(1);
  flx_mem_testing_fail_after(0);
  EXPECT_EQ(0u, ec_key_public_to_octets(key, 4, &out, nullptr));
  flx_mem_testing_fail_after(-1);
  EXPECT_EQ(nullptr, out);
  ec_key_release(key);

  // The public batch multiplication with more than three points takes its
  // tables from the heap.
  const ec_group *h = ec_group_p384();
  ec_jacobian pts[4] = {h->generator.coords, h->generator.coords, h->generator.coords,
                        h->generator.coords};
  ec_scalar ks[4] = {small_scalar(1), small_scalar(2), small_scalar(3), small_scalar(4)};
  ec_jacobian r;
  // Failing after 0 and after 1 successful allocations shows that the batch makes at least two and
  // reports failure at either one. The same call then succeeds, and 1 + 2 + 3 + 4 = 10 multiples
  // of G give the expected sum.
  for (long allowed : {0L, 1L}) {
    flx_mem_testing_fail_after(allowed);
    EXPECT_EQ(0, h->method->mul_public_batch(h, &r, nullptr, pts, ks, 4));
    flx_mem_testing_fail_after(-1);
  }
  error_queue_clear();
  ASSERT_EQ(1, h->method->mul_public_batch(h, &r, nullptr, pts, ks, 4));
  ec_scalar ten = small_scalar(10);
  ec_jacobian want;
  h->method->mul_base(h, &want, &ten);
  EXPECT_EQ(1, ec_points_equal(h, &r, &want));
}

// ---- P-256 kernels ----

TEST(P256Kernels, SelectionAndInversionEdges) {
  p256_point table[16];
  for (int k = 0; k < 16; k++) {
    // Treats X, Y and Z as twelve consecutive words, which relies on the three four-word arrays
    // lying next to each other. Entry k holds (k + 1) * 1000 + j, so no two entries agree and none
    // is zero.
    uint64_t *w = &table[k].X[0];
    for (int j = 0; j < 12; j++) w[j] = (uint64_t)(k + 1) * 1000 + j;
  }
  p256_point out;
  p256_point zero = {};
  for (uint32_t idx : {0u, 17u, 1000u}) {
    p256_select_w5(&out, table, idx);
    EXPECT_EQ(0, std::memcmp(&out, &zero, sizeof(out))) << idx;
  }
  p256_select_w5(&out, table, 16);
  EXPECT_EQ(0, std::memcmp(&out, &table[15], sizeof(out)));
  p256_point_affine atable[64], aout, azero = {};
  for (int k = 0; k < 64; k++) {
    for (int j = 0; j < 4; j++) {
      atable[k].X[j] = (uint64_t)k * 10 + j;
      atable[k].Y[j] = (uint64_t)k * 10 + j + 4;
    }
  }
  for (uint32_t idx : {0u, 65u}) {
    p256_select_w7(&aout, atable, idx);
    EXPECT_EQ(0, std::memcmp(&aout, &azero, sizeof(aout))) << idx;
  }
  p256_select_w7(&aout, atable, 64);
  EXPECT_EQ(0, std::memcmp(&aout, &atable[63], sizeof(aout)));

  const uint64_t *n = ec_group_p256()->order.N.words;
  // Zero has no inverse, and the sevens show that a refused call leaves the first output word
  // alone. Inputs and results here are plain numbers, not Montgomery forms.
  uint64_t inv[4] = {7, 7, 7, 7}, a[4] = {0, 0, 0, 0};
  EXPECT_EQ(0, p256_mod_inverse_vartime(inv, a, n));
  EXPECT_EQ(7u, inv[0]);
  a[0] = 1;
  ASSERT_EQ(1, p256_mod_inverse_vartime(inv, a, n));
  EXPECT_TRUE(inv[0] == 1 && inv[1] == 0 && inv[2] == 0 && inv[3] == 0);
  uint64_t two64[4] = {0, 1, 0, 0};
  ASSERT_EQ(1, p256_mod_inverse_vartime(inv, two64, n));
  uint64_t prod[4], r_mod_n[4], one[4] = {1, 0, 0, 0};
  // inv * 2^64 = 1: with Montgomery products, (inv R^2 R^-1)(2^64 ...).
  p256_order_mul_mont(r_mod_n, one, ec_group_p256()->order.RR.words);  // R mod n
  p256_order_mul_mont(prod, inv, two64);  // inv 2^64 R^-1
  p256_order_mul_mont(prod, prod, ec_group_p256()->order.RR.words);  // inv 2^64
  EXPECT_EQ(0, std::memcmp(prod, one, sizeof(one)));
  uint64_t s1[4], s2[4];
  p256_order_sqr_mont(s1, r_mod_n, 1);
  p256_order_mul_mont(s2, r_mod_n, r_mod_n);
  EXPECT_EQ(0, std::memcmp(s1, s2, sizeof(s1)));
  test_rng rng(9);
  ec_scalar x = rng.scalar(ec_group_p256());
  // The last argument is the number of successive squarings, so 3 matches squaring by
  // multiplication three times over, each with its own Montgomery factor.
  p256_order_sqr_mont(s1, x.words, 3);
  p256_order_mul_mont(s2, x.words, x.words);
  p256_order_mul_mont(s2, s2, s2);
  p256_order_mul_mont(s2, s2, s2);
  EXPECT_EQ(0, std::memcmp(s1, s2, sizeof(s1)));

  // Field: x R = x, and x * 1 leaves Montgomery form.
  p256_felem fx, f1 = {1, 0, 0, 0}, res, half, twice, neg;
  std::memcpy(fx, ec_group_p256()->generator.coords.X.words, 32);
  p256_mont_mul(res, fx, kP256One);
  EXPECT_EQ(0, std::memcmp(res, fx, 32));
  p256_mod_neg(neg, f1);
  // The lowest word of p is all ones, so p - 1 ends in ...fe. f1 is a plain 1 and not kP256One;
  // negation is the same operation in either form.
  EXPECT_EQ(0xfffffffffffffffe, neg[0]);
  p256_felem zf = {0, 0, 0, 0};
  p256_mod_neg(res, zf);
  EXPECT_EQ(0, std::memcmp(res, zf, 32));
  // Halving an odd value has to add p before the shift, and doubling must undo either case
  // exactly. Since twice is then equal to fx, 3x less three times x below has to end at zero.
  p256_mod_half(half, fx);
  p256_mod_double(twice, half);
  EXPECT_EQ(0, std::memcmp(twice, fx, 32));
  p256_mod_triple(res, fx);
  p256_mod_sub(res, res, twice);  // twice = fx
  p256_mod_sub(res, res, fx);
  p256_mod_sub(res, res, fx);
  EXPECT_EQ(0, std::memcmp(res, zf, 32));
  p256_mont_mul(res, neg, neg);  // (p-1)^2 R^-1
  p256_felem sq;
  p256_mont_sqr(sq, neg);
  EXPECT_EQ(0, std::memcmp(res, sq, 32));

  // Mixed addition: b at infinity gives a; a at infinity gives (X2, Y2, 1).
  p256_point G;
  std::memcpy(G.X, ec_group_p256()->generator.coords.X.words, 32);
  std::memcpy(G.Y, ec_group_p256()->generator.coords.Y.words, 32);
  std::memcpy(G.Z, kP256One, 32);
  p256_point_affine Ga, inf_a = {};
  std::memcpy(Ga.X, G.X, 32);
  std::memcpy(Ga.Y, G.Y, 32);
  p256_point r;
  // An affine point has no Z, so infinity is written as (0, 0). With that as the second operand
  // the result must be G bit for bit, including its Z.
  p256_point_add_affine(&r, &G, &inf_a);
  EXPECT_EQ(0, std::memcmp(&r, &G, sizeof(r)));
  // zero has Z = 0 and is infinity. The sum must take the affine coordinates and set Z to
  // kP256One, the Montgomery form of 1, which is why it equals G exactly and can be compared with
  // memcmp.
  p256_point_add_affine(&r, &zero, &Ga);
  EXPECT_EQ(0, std::memcmp(&r, &G, sizeof(r)));
  p256_point_add(&r, &zero, &zero);
  EXPECT_EQ(0, std::memcmp(&r, &zero, sizeof(r)));
}

// The squaring kernel has its own product and reduction (carry chains and
// the shifted form of n's high words); values with long runs of ones and
// those next to n drive every carry, and repeated rounds must carry the
// value from one round to the next.
TEST(P256Kernels, OrderSquaringMatchesMultiplicationAtTheEdges) {
  const uint64_t *n = ec_group_p256()->order.N.words;
  const uint64_t all = ~uint64_t{0};
  // Words run from least to most significant and each value is below n. Those built from n[3] or
  // n[3] - 1 stay below it because of the top words, and n[0] is large enough to subtract 1 or 2
  // without a borrow.
  std::vector<std::array<uint64_t, 4>> values = {
      {0, 0, 0, 0},
      {1, 0, 0, 0},
      {n[0] - 1, n[1], n[2], n[3]},  // n - 1
      {n[0] - 2, n[1], n[2], n[3]},  // n - 2
      {all, all, all, n[3] - 1},
      {0, 0, 0, n[3]},
      {all, all, 0, 0},
      {0, 0, all, 0x8000000000000000ull},
      {all, 0, all, 0x7fffffffffffffffull},
  };
  test_rng rng(31);
  for (int i = 0; i < 24; i++) {
    const ec_scalar x = rng.scalar(ec_group_p256());
    values.push_back({x.words[0], x.words[1], x.words[2], x.words[3]});
  }
  for (const auto &v : values) {
    // rep squarings are compared with rep in-place multiplications, so 7 rounds give the 128th
    // power up to Montgomery factors. A single round checks the kernel alone; more rounds check
    // that each one starts from the previous result.
    for (uint64_t rep : {1u, 2u, 7u}) {
      uint64_t got[4], want[4];
      p256_order_sqr_mont(got, v.data(), rep);
      std::memcpy(want, v.data(), sizeof(want));
      for (uint64_t i = 0; i < rep; i++) p256_order_mul_mont(want, want, want);
      EXPECT_EQ(0, std::memcmp(got, want, sizeof(got)))
          << std::hex << v[3] << " " << v[2] << " " << v[1] << " " << v[0] << " rep " << rep;
    }
  }
}
