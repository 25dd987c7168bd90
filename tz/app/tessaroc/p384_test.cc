/*
 * Tests the P-384 functions against known facts of the curve and against each other, without a
 * second library. Fixed scalars must give points known in advance, scalars outside the range must
 * be refused, and a good signature must stop verifying once the message, the signature or the key
 * is changed.
 */
#include "p384.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ext_test_util.h"

namespace {

using ext_test::hex;
using Bytes = std::vector<uint8_t>;

// The P-384 generator and order (FIPS 186-4, D.1.2.4).
const char kGx[] =
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7";
const char kGy[] =
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f";
const char kN[] =
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973";

// Scalars are big-endian, so index 47 is the lowest byte and scalar_of(1) is the number 1.
Bytes scalar_of(uint8_t last) {
  Bytes d(48, 0);
  d[47] = last;
  return d;
}

TEST(P384, PublicKeyOfOneIsTheGenerator) {
  uint8_t pub[96];
  ASSERT_EQ(P384DerivePublicKey(pub, scalar_of(1).data()), 1);
  EXPECT_EQ(Bytes(pub, pub + 48), hex(kGx));
  EXPECT_EQ(Bytes(pub + 48, pub + 96), hex(kGy));
}

TEST(P384, ScalarsOutsideTheRangeAreRefused) {
  const Bytes n = hex(kN);
  Bytes n_minus_1 = n;
  // The order ends in 0x73, so the last byte becomes 0x72 and no borrow is needed.
  n_minus_1[47]--;
  uint8_t pub[96], sig[96];
  const uint8_t msg[] = {1, 2, 3};
  // The refused values are 0, n itself and 2^384 - 1, which lies above n.
  for (const Bytes& d : {scalar_of(0), n, Bytes(48, 0xff)}) {
    EXPECT_EQ(P384DerivePublicKey(pub, d.data()), 0);
    EXPECT_EQ(P384Sign(sig, msg, sizeof(msg), d.data()), 0);
  }
  EXPECT_EQ(P384DerivePublicKey(pub, n_minus_1.data()), 1);
  // (n - 1) G = -G: the generator's x.
  EXPECT_EQ(Bytes(pub, pub + 48), hex(kGx));
}

TEST(P384, SignaturesVerifyAndTamperingIsRejected) {
  Bytes d(48);
  // The first byte is 7, which keeps d below n, whose first byte is 0xff.
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(0x31 * i + 7);
  uint8_t pub[96];
  ASSERT_EQ(P384DerivePublicKey(pub, d.data()), 1);
  Bytes msg(300);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i);

  uint8_t sig[96], sig2[96];
  ASSERT_EQ(P384Sign(sig, msg.data(), msg.size(), d.data()), 1);
  ASSERT_EQ(P384Sign(sig2, msg.data(), msg.size(), d.data()), 1);
  EXPECT_NE(std::memcmp(sig, sig2, 96), 0) << "the nonce repeats";
  EXPECT_EQ(P384Verify(msg.data(), msg.size(), sig, pub), 1);
  EXPECT_EQ(P384Verify(msg.data(), msg.size(), sig2, pub), 1);

  Bytes other = msg;
  other[100] ^= 1;
  EXPECT_EQ(P384Verify(other.data(), other.size(), sig, pub), 0);
  // These are the first and last bytes of r, then the first and last bytes of s.
  for (size_t at : {size_t{0}, size_t{47}, size_t{48}, size_t{95}}) {
    SCOPED_TRACE(at);
    uint8_t bad[96];
    std::memcpy(bad, sig, 96);
    bad[at] ^= 0x10;
    EXPECT_EQ(P384Verify(msg.data(), msg.size(), bad, pub), 0);
  }
  // The generator is a valid public key but the wrong one, unlike off_curve below, which fails as
  // a point.
  uint8_t generator[96];
  ASSERT_EQ(P384DerivePublicKey(generator, scalar_of(1).data()), 1);
  EXPECT_EQ(P384Verify(msg.data(), msg.size(), sig, generator), 0);
  uint8_t off_curve[96];
  std::memcpy(off_curve, pub, 96);
  off_curve[95] ^= 1;
  EXPECT_EQ(P384Verify(msg.data(), msg.size(), sig, off_curve), 0);
}

}  // namespace
