/*
 * Exercises private scalar import, point multiplication, public point handling and fixed-width
 * output, with P-384 as the main curve and P-256 as the mismatching one. Inputs start as hex or
 * big-endian bytes, become bignums or keys through the helpers of ec_test_keys.h, and results are
 * compared as affine hex, because one point has many Jacobian forms. Failures are checked by
 * return value and by the exact list of queued error codes, oldest first. The error queue is state
 * shared by all calls, so a test clears or drains it before the call whose codes it compares.
 */
#include "crypto/ec_key_ext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/ecdsa.h"
#include "ec_test_keys.h"

namespace {

using namespace ext_test;

// P-384 generator (FIPS 186-4 D.1.2.4).
const char kP384Gx[] =
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7";
const char kP384Gy[] =
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f";

// The buffer has the length of the order, so the result keeps any leading zero bytes and can be
// edited bytewise by the tests below.
std::vector<uint8_t> order_bytes(const ec_group* group) {
  const bignum* n = EC_GROUP_get0_order(group);
  std::vector<uint8_t> out(ec_order_len(group));
  bn_words_to_big_endian(out.data(), out.size(), n->words, static_cast<size_t>(n->width));
  return out;
}

// Big-endian decrement with borrow, on a copy. Bytes 01 00 become 00 ff: the zero wraps to ff and
// the loop goes on, the 01 becomes 00 and stops it. An all-zero input would wrap to all ff.
std::vector<uint8_t> minus_one(std::vector<uint8_t> v) {
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i]--) break;
  }
  return v;
}

// x || y of a point, 48 bytes each.
std::string affine_hex(const ec_group* group, const ec_point* p) {
  // Zero-length input to BN_bin2bn gives an allocated number of value zero, used here as an output
  // slot.
  BnPtr x(BN_bin2bn(nullptr, 0, nullptr)), y(BN_bin2bn(nullptr, 0, nullptr));
  EXPECT_EQ(ec_point_get_affine_xy(group, p, x.get(), y.get(), nullptr), 1);
  // Two halves of 48 bytes fit a 384-bit field; padding keeps the string at 192 digits even when a
  // coordinate has leading zeros.
  uint8_t out[96];
  EXPECT_EQ(bn_to_bytes_padded(out, 48, x.get()), 1);
  EXPECT_EQ(bn_to_bytes_padded(out + 48, 48, y.get()), 1);
  return to_hex(out, 96);
}

TEST(EcKey, PrivateScalarRange) {
  const ec_group* group = ec_group_p384();
  const auto n = order_bytes(group);
  BnPtr neg = bn_from_hex("01");
  neg->neg = 1;
  // 49 bytes with a zero top byte still fits; a non-zero 7th word does not.
  std::vector<uint8_t> wide(56, 0);
  // The value is 5 in a 7-word input, one word more than the order has. It must be accepted, since
  // size is judged by value and not by storage width.
  wide[55] = 5;
  std::vector<uint8_t> too_wide(56, 0);
  // Byte 0 is the top byte of the seventh word, so this value cannot be cut to six words without
  // changing it.
  too_wide[0] = 1;
  struct Case {
    const char* name;
    bignum* bn;
    int ok;
    // Expected codes, innermost cause first. A negative number leaves three: one from the bignum
    // layer, then one from each level above it.
    std::vector<uint32_t> errors;
  };
  BnPtr zero = bn_from_hex(""), at_n = bn_from_bytes(n), below_n = bn_from_bytes(minus_one(n)),
        wide_bn = bn_from_bytes(wide), too_wide_bn = bn_from_bytes(too_wide);
  Case cases[] = {
      {"zero", zero.get(), 0, {pack(15, 113)}},
      {"n", at_n.get(), 0, {pack(15, 133), pack(15, 113)}},
      {"negative", neg.get(), 0, {pack(3, 109), pack(15, 133), pack(15, 113)}},
      {"word above the order's width", too_wide_bn.get(), 0,
       {pack(3, 102), pack(15, 133), pack(15, 113)}},
      {"n - 1", below_n.get(), 1, {}},
      {"wide but small", wide_bn.get(), 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key for each case, so a non-null private_key afterwards can only come from this
    // call.
    KeyPtr key = new_key(group);
    error_queue_clear();
    EXPECT_EQ(ec_key_set_private_bn(key.get(), c.bn), c.ok);
    EXPECT_EQ(drain_errors(), c.errors);
    EXPECT_EQ(key->private_key != nullptr, c.ok == 1);
  }
  KeyPtr no_group(ec_key_new());
  // n - 1 was accepted above, which leaves the absent group as the sole reason to fail.
  EXPECT_EQ(ec_key_set_private_bn(no_group.get(), below_n.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 114)});
}

TEST(EcKey, PublicKeyOfScalarOneIsTheGenerator) {
  const ec_group* group = ec_group_p384();
  // The boot chain's sequence: private key, point multiplication, x || y.
  KeyPtr key = new_key(group);
  // 1 G = G, so the expected coordinates are the published generator and need no second
  // implementation to compute them.
  BnPtr one = bn_from_hex("01");
  ASSERT_EQ(ec_key_set_private_bn(key.get(), one.get()), 1);
  ec_point* p = ec_point_new(group);
  ASSERT_EQ(ec_point_mul_bn(group, p, &key->private_key->bignum, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(affine_hex(group, p), std::string(kP384Gx) + kP384Gy);
  ec_point_free(p);
}

TEST(EcKey, PointMultiplicationReducesOutOfRangeScalars) {
  const ec_group* group = ec_group_p384();
  auto n_plus_2 = order_bytes(group);
  // The extra leading zero byte leaves room for a carry out of the top byte of n.
  n_plus_2.insert(n_plus_2.begin(), 0);
  // The carry starts as the addend 2 and then serves as the real carry. A byte ff would give
  // 0x101: 01 is stored and 1 moves on to the next byte.
  for (size_t i = n_plus_2.size(), carry = 2; i-- > 0 && carry;) {
    const unsigned v = n_plus_2[i] + carry;
    n_plus_2[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  BnPtr big = bn_from_bytes(n_plus_2), two = bn_from_hex("02");
  BnPtr minus_n_plus_2 = bn_from_bytes(minus_one(minus_one(order_bytes(group))));
  minus_n_plus_2->neg = 1;  // -(n - 2) = 2 (mod n)
  ec_scalar reduced;
  // n + 2 is not below n, so the strict conversion refuses it and the fallback reduces it to 2.
  ASSERT_EQ(ec_bn_to_scalar_reduced(group, &reduced, big.get(), nullptr), 1);
  EXPECT_EQ(reduced.words[0], 2u);
  ec_point *want = ec_point_new(group), *got = ec_point_new(group);
  ASSERT_EQ(ec_point_mul_bn(group, want, two.get(), nullptr, nullptr, nullptr), 1);
  for (bignum* s : {big.get(), minus_n_plus_2.get()}) {
    // An unrelated entry is planted to show that the fallback empties the whole queue, not just
    // the codes of its own failed first try.
    error_queue_put(FLX_LIB_EC, 1, "earlier", 1);
    ASSERT_EQ(ec_point_mul_bn(group, got, s, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(affine_hex(group, got), affine_hex(group, want));
    EXPECT_EQ(error_queue_get(), 0u);  // the reduction path clears the queue
  }
  // g_scalar G + p_scalar P with P = 2G: 3 G + 5 (2G) = 13 G.
  BnPtr three = bn_from_hex("03"), five = bn_from_hex("05"), thirteen = bn_from_hex("0d");
  ASSERT_EQ(ec_point_mul_bn(group, got, three.get(), want, five.get(), nullptr), 1);
  ec_point* g13 = ec_point_new(group);
  ASSERT_EQ(ec_point_mul_bn(group, g13, thirteen.get(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(affine_hex(group, got), affine_hex(group, g13));
  // p_scalar P alone, written over P itself.
  ASSERT_EQ(ec_point_mul_bn(group, want, nullptr, want, five.get(), nullptr), 1);
  // 5 (2G) = 10 G, hence the scalar 0x0a. The product above must not overwrite its input point
  // before it has finished reading it.
  ASSERT_EQ(ec_point_mul_bn(group, g13, bn_from_hex("0a").get(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(affine_hex(group, want), affine_hex(group, g13));

  error_queue_clear();
  // A point and its scalar come together or not at all, and at least one product is needed. These
  // calls give a point without scalar, a scalar without point, and nothing; each queues one code.
  EXPECT_EQ(ec_point_mul_bn(group, got, nullptr, want, nullptr, nullptr), 0);
  EXPECT_EQ(ec_point_mul_bn(group, got, two.get(), nullptr, two.get(), nullptr), 0);
  EXPECT_EQ(ec_point_mul_bn(group, got, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(drain_errors(), (std::vector<uint32_t>{pack(15, 67), pack(15, 67), pack(15, 67)}));
  ec_point* other = ec_point_new(ec_group_p256());
  // The result point is tied to its curve as well, so even a plain generator product into a P-256
  // point is refused.
  EXPECT_EQ(ec_point_mul_bn(group, other, two.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 106)});
  ec_point_free(other);
  ec_point_free(want);
  ec_point_free(got);
  ec_point_free(g13);
}

TEST(EcKey, AffineOfInfinityFails) {
  const ec_group* group = ec_group_p384();
  // A new point that has not been assigned stands for infinity.
  ec_point* inf = ec_point_new(group);
  BnPtr x(BN_bin2bn(nullptr, 0, nullptr));
  error_queue_clear();
  EXPECT_EQ(ec_point_get_affine_xy(group, inf, x.get(), nullptr, nullptr), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 119)});
  // The point is still infinity, yet only the curve mismatch is reported: the group is compared
  // first.
  EXPECT_EQ(ec_point_get_affine_xy(ec_group_p256(), inf, x.get(), nullptr, nullptr), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 106)});
  ec_point_free(inf);
}

TEST(EcKey, SetPublicXyKeepsThePreviousKeyOnFailure) {
  const ec_group* group = ec_group_p384();
  KeyPtr key = key_from_public(group, kP384Gx, kP384Gy);
  // Address and coordinates are both kept, to tell an untouched point from one replaced by an
  // equal copy.
  const ec_point* before = key->public_key;
  const std::string before_xy = affine_hex(group, before);

  // The first 94 digits keep 47 bytes of y and the last byte 5f becomes 00, which moves the point
  // off the curve.
  BnPtr x = bn_from_hex(kP384Gx), y_bad = bn_from_hex(std::string(kP384Gy, 94) + "00");
  error_queue_clear();
  EXPECT_EQ(ec_key_set_public_xy(key.get(), x.get(), y_bad.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 120)});
  ASSERT_EQ(key->public_key, before);
  EXPECT_EQ(affine_hex(group, key->public_key), before_xy);

  // A point on the curve that does not match the private scalar: the check
  // fails and the previous (matching) point stays.
  KeyPtr pair = key_from_private(group, hex("02"));
  const std::string pair_xy = affine_hex(group, pair->public_key);
  BnPtr gy = bn_from_hex(kP384Gy);
  EXPECT_EQ(ec_key_set_public_xy(pair.get(), x.get(), gy.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 113)});
  EXPECT_EQ(affine_hex(group, pair->public_key), pair_xy);
  EXPECT_EQ(ec_key_check(pair.get()), 1);

  EXPECT_EQ(ec_key_set_public_xy(key.get(), nullptr, gy.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 67)});
}

TEST(EcKey, CheckRefusesBadPublicPoints) {
  const ec_group* group = ec_group_p384();
  KeyPtr key = key_from_private(group, hex("07"));
  EXPECT_EQ(ec_key_check(key.get()), 1);
  error_queue_clear();

  // Infinity.
  std::memset(&key->public_key->coords, 0, sizeof(key->public_key->coords));
  EXPECT_EQ(ec_key_check(key.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 119)});

  // Off the curve (Jacobian coordinates tampered).
  KeyPtr off = key_from_private(group, hex("07"));
  // One flipped bit in Y breaks the curve equation while Z stays non-zero, so this reaches the
  // curve test and not the infinity test.
  off->public_key->coords.Y.words[0] ^= 1;
  EXPECT_EQ(ec_key_check(off.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 120)});

  // A point of another curve.
  KeyPtr mixed = key_from_private(group, hex("07"));
  // The field is assigned directly, so the old point has to be freed by hand first.
  ec_point_free(mixed->public_key);
  mixed->public_key = ec_point_new(ec_group_p256());
  EXPECT_EQ(ec_key_check(mixed.get()), 0);
  // The mismatch is queued twice before the code that the off-curve case gives alone.
  EXPECT_EQ(drain_errors(), (std::vector<uint32_t>{pack(15, 106), pack(15, 106), pack(15, 120)}));

  KeyPtr empty = new_key(group);
  EXPECT_EQ(ec_key_check(empty.get()), 0);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 67)});

  // Setting a point of another curve.
  ec_point* p256 = ec_point_new(ec_group_p256());
  EXPECT_EQ(ec_key_set_public_point(key.get(), p256), 0);
  // Setting a foreign point has its own code, different from the one that the copy below reports
  // for the same mismatch.
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 130)});
  EXPECT_EQ(ec_point_copy_new(p256, group), nullptr);
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 106)});
  EXPECT_EQ(ec_point_copy_new(nullptr, group), nullptr);
  EXPECT_EQ(ec_point_copy_new(p256, nullptr), nullptr);
  // Two failing calls but a single code: one of them returns null without queuing anything.
  EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(15, 67)});
  ec_point_free(p256);
  // The key's own point (under ASan a use after free would show).
  KeyPtr own = key_from_private(group, hex("07"));
  const std::string own_xy = affine_hex(group, own->public_key);
  EXPECT_EQ(ec_key_set_public_point(own.get(), own->public_key), 1);
  EXPECT_EQ(affine_hex(group, own->public_key), own_xy);
  EXPECT_EQ(ec_key_check(own.get()), 1);
  // A null point clears the public point.
  EXPECT_EQ(ec_key_set_public_point(key.get(), nullptr), 0);
  EXPECT_EQ(key->public_key, nullptr);
}

TEST(EcKey, BnToBytesPadded) {
  uint8_t out[48];
  // The non-zero fill proves that the padding bytes are really written.
  std::memset(out, 0xaa, sizeof(out));
  BnPtr zero = bn_from_hex("");
  ASSERT_EQ(bn_to_bytes_padded(out, 48, zero.get()), 1);
  EXPECT_EQ(to_hex(out, 48), std::string(96, '0'));

  BnPtr v = bn_from_hex("0102030405060708090a");
  // Ten significant bytes in 12 give two leading zeros, 10 is an exact fit, and 9 would lose the
  // top byte 01.
  ASSERT_EQ(bn_to_bytes_padded(out, 12, v.get()), 1);
  EXPECT_EQ(to_hex(out, 12), "00000102030405060708090a");
  ASSERT_EQ(bn_to_bytes_padded(out, 10, v.get()), 1);
  error_queue_clear();
  EXPECT_EQ(bn_to_bytes_padded(out, 9, v.get()), 0);

  std::vector<uint8_t> b49(49, 0);
  // 1 followed by 48 zero bytes is 2^384, the smallest value that does not fit in 48 bytes.
  b49[0] = 1;
  BnPtr v49 = bn_from_bytes(b49);
  EXPECT_EQ(bn_to_bytes_padded(out, 48, v49.get()), 0);
  // Neither refusal since the last clear has queued a code, so reporting is left to the caller.
  EXPECT_EQ(error_queue_get(), 0u);
  // Leading zero bytes beyond len do not count.
  b49[0] = 0;
  b49[48] = 9;
  BnPtr v49z = bn_from_bytes(b49);
  ASSERT_EQ(bn_to_bytes_padded(out, 48, v49z.get()), 1);
  EXPECT_EQ(out[47], 9);
}

}  // namespace
