// Big numbers: representation, comparison, word kernels, shifts, division,
// modular add/sub and the pool of temporaries.

#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "core/bn_test_util.h"
#include "crypto/bn.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "internal/mem_testing.h"

using namespace bntest;

namespace {

// An error left on the queue fails the test, so a test that provokes one has to take it off with
// error_queue_get, which also checks the exact code.
class Bn : public ::testing::Test {
 protected:
  void SetUp() override { error_queue_clear(); }
  void TearDown() override {
    // A failed ASSERT can leave a test while allocations are still being refused; without this
    // reset the following tests would fail as well.
    flx_mem_testing_fail_after(-1);
    EXPECT_EQ(error_queue_get(), 0u) << "unexpected error left on the queue";
    error_queue_clear();
  }
};

// The width comes from the number of bytes, not from the value: nine bytes make two words, and
// eight zero bytes make one word that still counts as zero.
TEST_F(Bn, Bin2BnKeepsLeadingZeroWords) {
  const uint8_t nine[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
  bignum *b = BN_bin2bn(nine, 9, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->flags, BN_FLG_MALLOCED);
  ASSERT_EQ(b->width, 2);
  EXPECT_EQ(b->words[0], 0u);
  EXPECT_EQ(b->words[1], 1u);

  const uint8_t zeros[8] = {0};
  ASSERT_EQ(BN_bin2bn(zeros, 8, b), b);
  EXPECT_EQ(b->width, 1);
  EXPECT_EQ(b->words[0], 0u);
  EXPECT_TRUE(BN_is_zero(b));
  EXPECT_EQ(bn_num_bits(b), 0u);

  ASSERT_EQ(BN_bin2bn(zeros, 0, b), b);
  EXPECT_EQ(b->width, 0);

  // The last eight bytes form the low word and the three left over the high one. 0xaa has its top
  // bit set, so the length is 64 + 24 = 88 bits.
  const uint8_t v[11] = {0xaa, 0xbb, 0xcc, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(BN_bin2bn(v, sizeof(v), b), b);
  ASSERT_EQ(b->width, 2);
  EXPECT_EQ(b->words[0], 0x0102030405060708u);
  EXPECT_EQ(b->words[1], 0xaabbccu);
  EXPECT_EQ(bn_num_bits(b), 88u);
  EXPECT_EQ(BN_num_bytes(b), 11u);
  bn_free(b);
}

TEST_F(Bn, WordsToBigEndianRoundTrip) {
  std::mt19937_64 rng(1);
  for (size_t len = 0; len <= 40; len++) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> in(len);
    for (auto &x : in) x = (uint8_t)rng();
    // A non-zero first byte makes the value exactly len bytes long, which the second conversion
    // below relies on to be a tight fit.
    if (len > 0) in[0] |= 1;
    bignum *b = BN_bin2bn(in.data(), len, nullptr);
    ASSERT_NE(b, nullptr);
    // The 0xee filling shows that the five leading zeros are really written and not just left over
    // from the allocation.
    std::vector<uint8_t> out(len + 5, 0xee);
    bn_words_to_big_endian(out.data(), out.size(), b->words, (size_t)b->width);
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(out[i], 0);
    if (len) {
      EXPECT_EQ(0, std::memcmp(out.data() + 5, in.data(), len));
    }
    // Exactly the length of the value: no padding.
    bn_words_to_big_endian(out.data(), len, b->words, (size_t)b->width);
    if (len) {
      EXPECT_EQ(0, std::memcmp(out.data(), in.data(), len));
    }
    bn_free(b);
  }
}

TEST(BnDeath, WordsToBigEndianRefusesValueTooLong) {
  const BN_ULONG w[2] = {0x0102, 0x1};
  uint8_t out[8];
  // w[1] = 1 sets bit 64, so the value needs nine bytes and the buffer has eight. The refusal ends
  // the process, hence the death test.
  EXPECT_EXIT(bn_words_to_big_endian(out, sizeof(out), w, 2), ::testing::ExitedWithCode(127),
              "fits_in_bytes");
}

TEST_F(Bn, CompareWords) {
  struct {
    std::vector<BN_ULONG> a, b;
    int want;
  } cases[] = {
      {{}, {}, 0},
      {{0, 0}, {}, 0},
      {{5}, {5, 0, 0}, 0},
      {{5}, {5, 0, 1}, -1},
      {{0, 0, 1}, {~0ull, ~0ull}, 1},
      {{1, 2}, {2, 1}, 1},      // the higher word decides
      {{2, 1}, {1, 2}, -1},
      {{~0ull, 7}, {0, 7}, 1},
      {{0, 7}, {~0ull, 7}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.size() << " vs " << c.b.size() << " want " << c.want);
    EXPECT_EQ(bn_cmp_words_ct(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.want);
    // Swapping the operands must negate the result, which also puts the longer array on the other
    // side.
    EXPECT_EQ(bn_cmp_words_ct(c.b.data(), c.b.size(), c.a.data(), c.a.size()), -c.want);
  }
}

TEST_F(Bn, CompareSigned) {
  BN x, y, zero, negzero;
  bn_set_u64(x, 5);
  bn_set_u64(y, 7);
  // A null pointer sorts after a number, and two null pointers are equal.
  EXPECT_EQ(bn_cmp(nullptr, x), 1);
  EXPECT_EQ(bn_cmp(x, nullptr), -1);
  EXPECT_EQ(bn_cmp(nullptr, nullptr), 0);
  EXPECT_EQ(bn_cmp(x, y), -1);
  y->neg = 1;
  EXPECT_EQ(bn_cmp(x, y), 1);
  x->neg = 1;
  EXPECT_EQ(bn_cmp(x, y), 1);  // -5 > -7
  // A negative zero is made by hand here. It compares below plain zero because the sign counts
  // even when the magnitudes are equal.
  negzero->neg = 1;
  EXPECT_EQ(bn_cmp(negzero, zero), -1);
  EXPECT_EQ(bn_cmp(zero, zero), 0);
}

TEST_F(Bn, ExpandLimitsAndStaticWords) {
  BN b;
  // A refused size leaves the number as it was, still without storage.
  EXPECT_EQ(bn_expand_words(b, 0x800000), 0);
  EXPECT_EQ(error_queue_get(), 0x03000066u);
  EXPECT_EQ(b->capacity, 0);

  BN_ULONG storage[2] = {1, 2};
  bignum s = {storage, 2, 2, 0, BN_FLG_STATIC_DATA};
  // Static words cannot be replaced by a larger array, so growth fails, while a request within the
  // two words present succeeds.
  EXPECT_EQ(bn_expand_words(&s, 3), 0);
  EXPECT_EQ(error_queue_get(), 0x0300006au);
  EXPECT_EQ(bn_expand_words(&s, 2), 1);
  bignum empty_static = {nullptr, 0, 0, 0, BN_FLG_STATIC_DATA};
  // Storing 3 needs one word, so the setter meets the same refusal through its own attempt to
  // grow.
  EXPECT_EQ(bn_set_u64(&empty_static, 3), 0);
  EXPECT_EQ(error_queue_get(), 0x0300006au);
  bn_free(&s);  // static words stay
  EXPECT_EQ(storage[1], 2u);

  // Growing keeps the value and zero-fills the rest.
  bn_set_u64(b, 0x1234);
  ASSERT_EQ(bn_expand_words(b, 9), 1);
  EXPECT_EQ(b->capacity, 9);
  EXPECT_EQ(b->width, 1);
  EXPECT_EQ(b->words[0], 0x1234u);
  for (int i = 1; i < 9; i++) EXPECT_EQ(b->words[i], 0u);

  // A failed growth must keep the old array: the capacity of 9 and the value are checked again
  // after the refusal.
  flx_mem_testing_fail_after(0);
  EXPECT_EQ(bn_expand_words(b, 20), 0);
  flx_mem_testing_fail_after(-1);
  EXPECT_EQ(error_queue_get(), 0x0e000041u);
  EXPECT_EQ(b->capacity, 9);
  EXPECT_EQ(b->words[0], 0x1234u);
}

TEST_F(Bn, Predicates) {
  BN b;
  EXPECT_TRUE(BN_is_zero(b));
  EXPECT_FALSE(BN_is_odd(b));
  EXPECT_FALSE(bn_is_one(b));
  // High zero words do not change the value, so a three-word 1 is still one.
  const BN_ULONG one_wide[3] = {1, 0, 0};
  b.set_words(one_wide, 3);
  EXPECT_TRUE(bn_is_one(b));
  EXPECT_TRUE(BN_is_odd(b));
  b->neg = 1;
  EXPECT_FALSE(bn_is_one(b));
  EXPECT_TRUE(BN_is_negative(b));
  // This is 2^64 + 1: a low word of 1 is not enough when a higher word is set.
  const BN_ULONG not_one[2] = {1, 1};
  b.set_words(not_one, 2);
  EXPECT_FALSE(bn_is_one(b));
}

TEST_F(Bn, AddSubWordsCarry) {
  std::mt19937_64 rng(2);
  for (size_t n = 0; n <= 9; n++) {
    for (int style = 0; style < 3; style++) {
      SCOPED_TRACE(testing::Message() << n << " words, style " << style);
      auto a = random_words(rng, n, style), b = random_words(rng, n, style);
      std::vector<BN_ULONG> r(n);
      BN_ULONG c = bn_add_words_asm(r.data(), a.data(), b.data(), n);
      Ref sum = add(from_words(a.data(), n), from_words(b.data(), n));
      // The carry becomes the top word, so the comparison covers the full sum of n + 1 words.
      r.push_back(c);
      EXPECT_EQ(hex(from_words(r.data(), n + 1)), hex(sum));

      // In place: r = a - b with the borrow.
      std::vector<BN_ULONG> d = a;
      BN_ULONG borrow = bn_sub_words_asm(d.data(), d.data(), b.data(), n);
      Ref ra = from_words(a.data(), n), rb = from_words(b.data(), n);
      // The borrow is 1 exactly when a < b, and the words then hold a - b + 2^(64n). With one
      // word, 3 - 5 gives 2^64 - 2 and a borrow.
      EXPECT_EQ(borrow, cmp(ra, rb) < 0 ? 1u : 0u);
      if (!borrow) EXPECT_EQ(hex(from_words(d.data(), n)), hex(sub(ra, rb)));
      else EXPECT_EQ(hex(from_words(d.data(), n)),
                     hex(sub(add(ra, shl(from_u64(1), 64 * n)), rb)));
    }
  }
}

TEST_F(Bn, AddSubU64) {
  struct {
    uint64_t v;
    int neg;
    bool add;
    uint64_t w;
    std::vector<BN_ULONG> want;
    int want_neg;
  } cases[] = {
      {0, 0, true, 5, {5}, 0},
      {0, 0, false, 5, {5}, 1},
      {~0ull, 0, true, 1, {0, 1}, 0},    // carry grows a word
      {3, 1, true, 5, {2}, 0},           // -3 + 5
      {7, 1, true, 5, {2}, 1},           // -7 + 5
      {5, 1, true, 5, {}, 0},            // -5 + 5 is a non-negative zero
      {3, 0, false, 5, {2}, 1},          // 3 - 5
      {7, 1, false, 5, {12}, 1},         // -7 - 5
      {~0ull, 1, false, 1, {0, 1}, 1},   // -(2^64 - 1) - 1
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << (c.add ? " + " : " - ") << c.w);
    BN b;
    bn_set_u64(b, c.v);
    b->neg = c.neg;
    ASSERT_EQ(c.add ? bn_add_u64(b, c.w) : bn_sub_u64(b, c.w), 1);
    // The width is compared exactly, so a result must neither keep a zero top word nor lose a
    // carry: -5 + 5 has width 0, and 2^64 - 1 + 1 has width 2.
    ASSERT_EQ(b->width, (int)c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(b->words[i], c.want[i]);
    EXPECT_EQ(b->neg, c.want_neg);
  }
  // Borrow across words, with the top word dropped.
  BN b;
  // The value is 2^64 + 3. Taking 5 away leaves 2^64 - 2, which fits in one word.
  const BN_ULONG w[2] = {3, 1};
  b.set_words(w, 2);
  ASSERT_EQ(bn_sub_u64(b, 5), 1);
  ASSERT_EQ(b->width, 1);
  EXPECT_EQ(b->words[0], ~0ull - 1);
  // A non-minimal width is trimmed first.
  const BN_ULONG padded[3] = {3, 0, 0};
  // Three words wide but worth only 3, which is less than 5: the result has to be -2, not a borrow
  // running through the zero words.
  b.set_words(padded, 3);
  ASSERT_EQ(bn_sub_u64(b, 5), 1);
  EXPECT_EQ(b->width, 1);
  EXPECT_EQ(b->words[0], 2u);
  EXPECT_EQ(b->neg, 1);
}

TEST_F(Bn, SubUnsigned) {
  BN a, b, r;
  // a is 2^128 and b is 1, so the borrow has to cross two zero words.
  const BN_ULONG aw[3] = {0, 0, 1}, bw[2] = {1, 0};
  a.set_words(aw, 3);
  b.set_words(bw, 2);
  b->neg = 1;  // signs are ignored
  ASSERT_EQ(bn_sub_unsigned_fixed_width(r, a, b), 1);
  // The fixed-width form keeps all three words although 2^128 - 1 needs two; bn_sub_unsigned below
  // trims its result, down to no words for a - a.
  EXPECT_EQ(r->width, 3);
  EXPECT_EQ(r->neg, 0);
  EXPECT_EQ(hex(r.ref()), hex(sub(a.ref(), from_u64(1))));
  ASSERT_EQ(bn_sub_unsigned(r, a, a), 1);
  EXPECT_EQ(r->width, 0);

  // |a| < |b|, by the common words or by a wider b.
  EXPECT_EQ(bn_sub_unsigned(r, b, a), 0);
  EXPECT_EQ(error_queue_get(), 0x03000064u);
  // 2^192 exceeds a by its fourth word alone, since the three words they have in common are not
  // larger.
  const BN_ULONG wide[4] = {0, 0, 0, 1};
  BN c;
  c.set_words(wide, 4);
  EXPECT_EQ(bn_sub_unsigned(r, a, c), 0);
  EXPECT_EQ(error_queue_get(), 0x03000064u);
  // A wider b with zero extra words is fine; r may be b.
  const BN_ULONG bwide[5] = {1, 0, 0, 0, 0};
  c.set_words(bwide, 5);
  ASSERT_EQ(bn_sub_unsigned(c, a, c), 1);
  EXPECT_EQ(hex(c.ref()), hex(sub(a.ref(), from_u64(1))));
}

TEST_F(Bn, ShiftsMatchReference) {
  std::mt19937_64 rng(3);
  // Multiples of 64 move whole words with no shift inside a word. They need their own path,
  // because shifting a 64-bit word by the complementary 64 is undefined in C++.
  for (int shift : {0, 1, 13, 63, 64, 65, 127, 128, 200}) {
    for (size_t n : {0, 1, 2, 5}) {
      SCOPED_TRACE(testing::Message() << n << " words by " << shift);
      auto w = random_words(rng, n, 0);
      BN a, r;
      a.set_words(w.data(), n);
      Ref ra = a.ref();
      // Only a non-zero value gets the sign, so no negative zero enters the comparisons.
      a->neg = !is_zero(ra);
      ASSERT_EQ(bn_shift_left(r, a, shift), 1);
      EXPECT_EQ(hex(r.ref()), hex(shl(ra, shift)));
      EXPECT_EQ(r->neg, a->neg);
      EXPECT_EQ(r->width, bn_minimal_width(r));
      ASSERT_EQ(bn_shift_right(r, a, shift), 1);
      Ref want = shr(ra, shift);
      EXPECT_EQ(hex(r.ref()), hex(want));
      // A value shifted out entirely becomes a plain zero: a negative one-word number moved right
      // by 200 bits must lose its sign.
      EXPECT_EQ(r->neg, is_zero(want) ? 0 : a->neg);
      // In place.
      ASSERT_EQ(bn_shift_left(a, a, shift), 1);
      EXPECT_EQ(hex(a.ref()), hex(shl(ra, shift)));
      ASSERT_EQ(bn_shift_right(a, a, shift), 1);
      // The left shift grows the number instead of dropping high bits, so shifting back restores
      // the original.
      EXPECT_EQ(hex(a.ref()), hex(ra));
    }
  }
  BN a, r;
  bn_set_u64(a, 7);
  ASSERT_EQ(bn_shift_right1(r, a), 1);
  EXPECT_EQ(r->words[0], 3u);
  // A negative count is an error, not a shift in the other direction.
  EXPECT_EQ(bn_shift_left(r, a, -1), 0);
  EXPECT_EQ(error_queue_get(), 0x0300006du);
  EXPECT_EQ(bn_shift_right(r, a, -1), 0);
  EXPECT_EQ(error_queue_get(), 0x0300006du);
}

TEST_F(Bn, DivisionMatchesReference) {
  std::mt19937_64 rng(4);
  Ctx ctx;
  // Shared by the iterations, so a short result must also replace what a longer one left behind.
  BN q, r;
  for (int iter = 0; iter < 600; iter++) {
    // The numerator has 0 to 25 words and the divisor 1 to 12, so empty numerators and numerators
    // shorter than the divisor occur too.
    size_t dn = 1 + rng() % 12, nn = rng() % 26;
    int style = (int)(rng() % 3);
    auto nw = random_words(rng, nn, style);
    auto dw = random_words(rng, dn, style == 2 ? 0 : style);
    if (iter % 5 == 0 && nn >= dn) {
      // The numerator's top words equal the divisor's: the digit 2^64 - 1
      // path and the add-back correction.
      for (size_t i = 0; i < dn; i++) nw[nn - dn + i] = dw[i];
    }
    // This rules out a zero divisor and keeps its width at dn words. A top word of 1 to 3 has at
    // least 62 leading zero bits, so normalizing it takes a long shift.
    if (dw.back() == 0) dw.back() = 1 + rng() % 3;
    BN num, div;
    num.set_words(nw.data(), nn);
    div.set_words(dw.data(), dn);
    SCOPED_TRACE(testing::Message() << hex(num.ref()) << " / " << hex(div.ref()));
    ASSERT_EQ(BN_div(q, r, num, div, ctx), 1);
    Ref wq, wr;
    divmod(num.ref(), div.ref(), &wq, &wr);
    EXPECT_EQ(hex(q.ref()), hex(wq));
    EXPECT_EQ(hex(r.ref()), hex(wr));
    // Both outputs must come back without zero top words.
    EXPECT_EQ(q->width, bn_minimal_width(q));
    EXPECT_EQ(r->width, bn_minimal_width(r));
  }
}

TEST_F(Bn, DivisionSignsAliasingAndErrors) {
  Ctx ctx;
  struct {
    // Division truncates toward zero and the remainder takes the numerator's sign: -7 / 2 is -3
    // with -1 left over, and -3 x 2 - 1 = -7.
    int64_t n, d, q, r;
  } cases[] = {{-7, 2, -3, -1}, {7, -2, -3, 1}, {-7, -2, 3, -1}, {7, 2, 3, 1},
               {-6, 3, -2, 0},  {3, 7, 0, 3},   {0, 5, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " / " << c.d);
    BN n, d, q, r;
    bn_set_u64(n, (uint64_t)(c.n < 0 ? -c.n : c.n));
    n->neg = c.n < 0;
    bn_set_u64(d, (uint64_t)(c.d < 0 ? -c.d : c.d));
    d->neg = c.d < 0;
    ASSERT_EQ(BN_div(q, r, n, d, ctx), 1);
    auto value = [](const bignum *b) {
      int64_t v = b->width ? (int64_t)b->words[0] : 0;
      return b->neg ? -v : v;
    };
    EXPECT_EQ(value(q), c.q);
    EXPECT_EQ(value(r), c.r);
    // value() maps a negative zero to 0, so the sign of an empty result needs its own check.
    EXPECT_EQ(q->neg && q->width == 0, false);
    EXPECT_EQ(r->neg && r->width == 0, false);
  }
  // -7 mod 2 = 1.
  BN n, d, r;
  bn_set_u64(n, 7);
  n->neg = 1;
  bn_set_u64(d, 2);
  // The truncated remainder is -1, and adding the divisor 2 makes it 1.
  ASSERT_EQ(bn_mod_nonnegative(r, n, d, ctx), 1);
  EXPECT_EQ(r->words[0], 1u);
  EXPECT_EQ(r->neg, 0);

  // Outputs may be the inputs; a divisor of 128 bits shifts a whole word.
  std::mt19937_64 rng(5);
  auto nw = random_words(rng, 6, 0);
  const BN_ULONG dw[2] = {rng(), (BN_ULONG)1 << 63};
  BN num, div;
  num.set_words(nw.data(), 6);
  div.set_words(dw, 2);
  Ref wq, wr;
  // The reference result is taken first, because the call below overwrites both of its inputs.
  divmod(num.ref(), div.ref(), &wq, &wr);
  ASSERT_EQ(BN_div(num, div, num, div, ctx), 1);
  EXPECT_EQ(hex(num.ref()), hex(wq));
  EXPECT_EQ(hex(div.ref()), hex(wr));

  BN zero, q;
  // Two zero words: the divisor must be recognized as zero by value, not by an empty width.
  const BN_ULONG zw[2] = {0, 0};
  zero.set_words(zw, 2);
  EXPECT_EQ(BN_div(q, r, n, zero, ctx), 0);
  EXPECT_EQ(error_queue_get(), 0x03000069u);
  // Both outputs are optional, and the division still succeeds without them.
  EXPECT_EQ(BN_div(nullptr, nullptr, n, d, ctx), 1);
}

TEST_F(Bn, ModAddSubConstantTimeKeepModulusWidth) {
  std::mt19937_64 rng(6);
  Ctx ctx;
  for (size_t n : {1, 2, 4, 9}) {
    for (int iter = 0; iter < 40; iter++) {
      auto mw = random_words(rng, n, (int)(iter % 2));
      // A non-zero top word makes n the true width of the modulus.
      mw[n - 1] |= 1;
      BN m, a, b, r;
      m.set_words(mw.data(), n);
      Ref rm = m.ref();
      Ref ra = mod(from_words(random_words(rng, n, 1).data(), n), rm);
      // The first round pairs m - 1 with 1, so the sum is exactly m and must wrap to 0 instead of
      // staying at m.
      Ref rb = iter == 0 ? sub(rm, from_u64(1)) : mod(from_words(random_words(rng, n, 0).data(), n), rm);
      if (iter == 0) ra = from_u64(1);  // (m - 1) + 1 = 0
      a.set(ra);
      b.set(rb);
      SCOPED_TRACE(testing::Message() << hex(ra) << ", " << hex(rb) << " mod " << hex(rm));
      ASSERT_EQ(bn_mod_add_ct(r, a, b, m, ctx), 1);
      // The result keeps the width of the modulus even when it is 0, so the width reveals nothing
      // about the value.
      EXPECT_EQ(r->width, (int)n);
      EXPECT_EQ(hex(r.ref()), hex(mod(add(ra, rb), rm)));
      ASSERT_EQ(bn_mod_sub_ct(r, a, b, m, ctx), 1);
      EXPECT_EQ(r->width, (int)n);
      // Adding m before subtracting b keeps the reference from going below zero when a < b.
      EXPECT_EQ(hex(r.ref()), hex(mod(sub(add(ra, rm), rb), rm)));
      // In place.
      ASSERT_EQ(bn_mod_add_ct(a, a, b, m, ctx), 1);
      EXPECT_EQ(hex(a.ref()), hex(mod(add(ra, rb), rm)));
    }
  }
}

TEST_F(Bn, ReduceOnce) {
  // The modulus is 2^64 + 5.
  const BN_ULONG m[2] = {5, 1};
  struct {
    // carry stands for a word above a. At most one m is subtracted: in the last case the result,
    // 2^128 + 2 - m, is still larger than m.
    BN_ULONG a[2], carry, want[2];
  } cases[] = {
      {{4, 1}, 0, {4, 1}},           // below m
      {{5, 1}, 0, {0, 0}},           // equal to m
      {{4, 2}, 0, {~0ull, 0}},          // borrow across the words
      {{2, 0}, 1, {~0ull - 2, ~0ull - 1}},  // 2^128 + 2 - m
  };
  for (const auto &c : cases) {
    BN_ULONG r[2], tmp[2], in[2] = {c.a[0], c.a[1]};
    bn_reduce_once(r, c.a, c.carry, m, 2);
    EXPECT_EQ(r[0], c.want[0]);
    EXPECT_EQ(r[1], c.want[1]);
    // The in-place form overwrites its input, so it works on a copy and gets tmp as scratch space;
    // both forms must agree.
    bn_reduce_once_in_place(in, c.carry, m, tmp, 2);
    EXPECT_EQ(in[0], c.want[0]);
    EXPECT_EQ(in[1], c.want[1]);
  }
}

TEST_F(Bn, CtxPoolRecyclesTemporaries) {
  BN_CTX *ctx = bn_ctx_new();
  ASSERT_NE(ctx, nullptr);
  bn_ctx_start(ctx);
  // The first frame allocates the array of marks, with room for 32.
  EXPECT_EQ(ctx->marks_capacity, 32u);
  bignum *t[4];
  for (auto &x : t) {
    x = bn_ctx_take(ctx);
    ASSERT_NE(x, nullptr);
    // Each temporary is left with a value and a sign, to prove below that one taken again starts
    // as a non-negative zero.
    bn_set_u64(x, 99);
    x->neg = 1;
  }
  EXPECT_EQ(ctx->pool->capacity, 8u);  // the fourth entry doubled 4 to 8
  EXPECT_EQ(ctx->used, 4u);
  bn_ctx_end(ctx);
  // Ending the frame gives its temporaries back to the pool without freeing them, so pointers from
  // it must not be used afterwards.
  EXPECT_EQ(ctx->used, 0u);
  bn_ctx_start(ctx);
  for (auto &x : t) {
    bignum *again = bn_ctx_take(ctx);
    // The pool hands out its entries in the same order as before, so the same four pointers
    // return.
    EXPECT_EQ(again, x);
    EXPECT_EQ(again->width, 0);
    EXPECT_EQ(again->neg, 0);
    EXPECT_GE(again->capacity, 1);  // the words are kept for reuse
  }
  bn_ctx_end(ctx);

  // Frames nest; the mark array grows by half once 32 are open.
  for (int i = 0; i < 40; i++) {
    bn_ctx_start(ctx);
    ASSERT_NE(bn_ctx_take(ctx), nullptr);
  }
  // Half of 32 is 16, and 48 marks are enough for the 40 open frames.
  EXPECT_EQ(ctx->marks_capacity, 48u);
  for (int i = 0; i < 40; i++) bn_ctx_end(ctx);
  EXPECT_EQ(ctx->used, 0u);
  BN_CTX_free(ctx);
  BN_CTX_free(nullptr);
}

TEST_F(Bn, CtxFailedFrameReportsOnce) {
  BN_CTX *ctx = bn_ctx_new();
  ASSERT_NE(ctx, nullptr);
  // The first frame needs memory for its marks, so refusing the very next allocation makes the
  // start fail.
  flx_mem_testing_fail_after(0);
  bn_ctx_start(ctx);
  flx_mem_testing_fail_after(-1);
  EXPECT_EQ(error_queue_get(), 0x0e000041u);  // from the allocator
  // bn_ctx_start reports nothing to its caller. The failure is kept in the context and comes out
  // at the next bn_ctx_take.
  EXPECT_TRUE(ctx->error);
  EXPECT_EQ(bn_ctx_take(ctx), nullptr);
  EXPECT_EQ(error_queue_get(), 0x03000074u);
  // The second attempt fails quietly: one failed frame puts one context error on the queue,
  // however many temporaries are asked for.
  EXPECT_EQ(bn_ctx_take(ctx), nullptr);
  EXPECT_EQ(error_queue_get(), 0u);
  // The end still has to be paired with the start that failed, so callers can clean up the same
  // way on success and on failure.
  bn_ctx_end(ctx);
  BN_CTX_free(ctx);  // frames were never balanced: allowed after an error
}

TEST_F(Bn, AllocationFailuresFailTheOperation) {
  // Every allocation in turn refused: the operation returns 0 (or null)
  // with an error queued, its context is still released cleanly (frames
  // balanced or the context marked failed), and once enough memory is
  // allowed it gives the right answer.
  std::mt19937_64 rng(7);
  const Ref p256 = from_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // Doubling and adding 1 makes the modulus odd, as Montgomery exponentiation requires.
  const Ref m = add(shl(from_words(random_words(rng, 4, 0).data(), 4), 1), from_u64(1));
  const Ref x = from_words(random_words(rng, 32, 0).data(), 32);
  const Ref y = from_words(random_words(rng, 31, 0).data(), 31);
  const Ref base = mod(x, m), e = from_words(random_words(rng, 2, 0).data(), 2);
  // Reducing a square modulo the prime guarantees a root. The check squares the answer, because
  // either of the two roots may come back.
  const Ref sq = mod(mul(x, x), p256);
  // The inputs exist before any allocation is refused.
  BN bx(x), by(y), bbase(base), be(e), bm(m), bsq(sq), bp(p256), bq;
  struct op {
    const char *name;
    std::function<bool(BN_CTX *, BN &)> run;
    std::function<bool(const Ref &)> check;  // on the result, after success
  };
  const op ops[] = {
      {"division",
       [&](BN_CTX *c, BN &out) { return BN_div(bq, out, bx, by, c) == 1; },
       [&](const Ref &r) { return cmp(r, mod(x, y)) == 0; }},
      {"product",
       [&](BN_CTX *c, BN &out) { return bn_mul_impl(out, bx, by, c) == 1; },
       [&](const Ref &r) { return cmp(r, mul(x, y)) == 0; }},
      {"exponentiation",
       [&](BN_CTX *c, BN &out) { return BN_mod_exp_mont(out, bbase, be, bm, c, nullptr) == 1; },
       [&](const Ref &r) { return cmp(r, mod_exp(base, e, m)) == 0; }},
      {"square root",
       [&](BN_CTX *c, BN &out) { return bn_mod_square_root(out, bsq, bp, c) == out.b; },
       [&](const Ref &r) { return cmp(mod(mul(r, r), p256), sq) == 0; }},
  };
  for (const op &o : ops) {
    bool done = false;
    // One more allocation is allowed each time, moving the failure a step further until the
    // operation succeeds. The limit of 400 stops the loop if it never does.
    for (long allowed = 0; allowed < 400 && !done; allowed++) {
      SCOPED_TRACE(testing::Message() << o.name << ", " << allowed << " allocations allowed");
      BN out;
      // A new context for each attempt has no temporaries left from the last one, so the operation
      // has to ask for its memory again.
      BN_CTX *c = bn_ctx_new();
      ASSERT_NE(c, nullptr);
      flx_mem_testing_fail_after(allowed);
      bool ok = o.run(c, out);
      // Allocation works again before the checks, and before the next round creates its context,
      // which must succeed.
      flx_mem_testing_fail_after(-1);
      if (ok) {
        EXPECT_TRUE(o.check(out.ref()));
        done = true;
      } else {
        EXPECT_NE(error_queue_get(), 0u);
        // One failure may queue several errors; the rest are dropped so the next attempt starts
        // with an empty queue.
        error_queue_clear();
      }
      // Freeing is a check in itself: a context with temporaries still in use and no error
      // recorded would end the process.
      BN_CTX_free(c);
    }
    EXPECT_TRUE(done) << o.name;
  }
}

TEST(BnDeath, CtxMisuseIsFatal) {
  // Ending a frame when none is open stops the process instead of letting the depth fall below
  // zero.
  EXPECT_EXIT(
      {
        BN_CTX *ctx = bn_ctx_new();
        bn_ctx_end(ctx);
      },
      ::testing::ExitedWithCode(127),
      "Assert fail: st->depth > 0 \\(bn_ctx: BN_STACK_pop: [0-9]+\\)");
  // The frame is still open and holds one temporary, and no error excuses it, so freeing the
  // context is fatal.
  EXPECT_EXIT(
      {
        BN_CTX *ctx = bn_ctx_new();
        bn_ctx_start(ctx);
        bn_ctx_take(ctx);
        BN_CTX_free(ctx);
      },
      ::testing::ExitedWithCode(127), "ctx->used == 0 \\|\\| ctx->error");
}

}  // namespace
