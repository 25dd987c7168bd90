/*
 * Checks HKDF_extract and HKDF_expand against RFC vectors and OpenSSL values, then at their limits
 * and on failure. The vector tests run in two steps, with the key that extract writes to prk
 * passed on to expand under an info string. Extract is also used alone, since it is one HMAC with
 * the salt as key, to test HMAC-SHA-512 and its handling of short and long keys. Tests that look
 * at the error queue clear it first, so that earlier errors can't be mistaken for theirs.
 */
#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/err.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "ext_test_util.h"
#include "internal/mem_testing.h"

namespace {

using ext_test::hex;
using ext_test::to_hex;

// Half-open: to itself is left out, so range(0xf0, 0xfa) gives 10 bytes. The counter is an int,
// which lets to be 0x100 and the last byte 0xff.
std::vector<uint8_t> range(int from, int to) {
  std::vector<uint8_t> v;
  for (int i = from; i < to; i++) v.push_back(static_cast<uint8_t>(i));
  return v;
}

// RFC 5869 appendix A, test cases 1 to 3 (SHA-256): extract, then expand.
TEST(Hkdf, Rfc5869ExtractThenExpand) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ikm, salt, info;
    const char* prk;
    const char* okm;
  } cases[] = {
      {"case 1", std::vector<uint8_t>(22, 0x0b), range(0, 13), range(0xf0, 0xfa),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e59"
       "0e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", std::vector<uint8_t>(22, 0x0b), {}, {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t prk[64];
    size_t prk_len = 0;
    // Extract takes the input key before the salt, and both as plain byte pointers, so the
    // compiler won't notice a swap. Case 3 passes a salt of length 0.
    ASSERT_EQ(HKDF_extract(prk, &prk_len, sha256_digest_method(), c.ikm.data(), c.ikm.size(),
                           c.salt.data(), c.salt.size()),
              1);
    ASSERT_EQ(prk_len, 32u);
    EXPECT_EQ(to_hex(prk, prk_len), c.prk);
    // Two hex digits make a byte, so the expected string sets the length to ask for: 84 digits in
    // case 1 request 42 bytes, more than one 32-byte HMAC output.
    std::vector<uint8_t> okm(strlen(c.okm) / 2);
    ASSERT_EQ(HKDF_expand(okm.data(), okm.size(), sha256_digest_method(), prk, prk_len,
                          c.info.data(), c.info.size()),
              1);
    EXPECT_EQ(to_hex(okm), c.okm);
  }
}

// HMAC-SHA-512 of RFC 4231: test case 1 and test case 6, whose 131-byte key
// exceeds the 128-byte block and is hashed first.
TEST(Hkdf, HmacSha512Rfc4231) {
  struct Case {
    std::vector<uint8_t> key;
    std::string msg;
    const char* tag;
  } cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3"
       "f4e4be9d914eeb61f1702e696c203a126854"},
      {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a"
       "1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    // HMAC(key, msg) is HKDF extract with the key as salt.
    uint8_t tag[64];
    size_t len = 0;
    ASSERT_EQ(HKDF_extract(tag, &len, sha512_digest_method(),
                           reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size(),
                           c.key.data(), c.key.size()),
              1);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(to_hex(tag, 64), c.tag);
  }
}

// HKDF-SHA-512 in the shape the DICE layers use it (64-byte salt, 32-byte
// input key, a label), against values computed with OpenSSL's HKDF.
TEST(Hkdf, Sha512ExtractThenExpandMatchesOpenSsl) {
  std::vector<uint8_t> salt(64), ikm(32);
  // The narrowing cast wraps mod 256, as in salt[7] = 264 - 256 = 8. No two salt bytes are equal,
  // so a misplaced byte would change the result.
  for (int i = 0; i < 64; i++) salt[i] = static_cast<uint8_t>(i * 37 + 5);
  for (int i = 0; i < 32; i++) ikm[i] = static_cast<uint8_t>(i * 11 + 200);
  uint8_t prk[64];
  size_t prk_len = 0;
  ASSERT_EQ(HKDF_extract(prk, &prk_len, sha512_digest_method(), ikm.data(), ikm.size(),
                         salt.data(), salt.size()),
            1);
  EXPECT_EQ(to_hex(prk, prk_len),
            "d3ad90623b08e922e293ee2b3fbfb6c1a2bd602ab2be82fdcd11cabcba0b5526cfbb14b290d119c01e2bbb"
            "f179412ff6d49ef765b95412b12d9c797a98d33cfc");
  struct Case {
    std::string label;
    size_t len;
    const char* okm;
  } cases[] = {
      {"CDI_Attest", 64,
       "5cb4a0e0517827f4a1b85b459e3cca94adb391fbc2f8d253671167d916bb86ddd1cb1204e62d25d2ea7fb908a8d6"
       "1968ff647b45172ec9130212f494ba89af69"},
      {"CDI_Seal", 200,
       "61ddfef117cd50d5deffe7ba18d86ab8fdca467877b8cfa6946985d2a9cac72d5e3fd3c15544058fee831330f879"
       "47d6b0094cdfbeaa46bf60e1e6a9ad902fee648516eae9b0d2c7cc83a3b811a8e38c7726949f318feb864e0a1b54"
       "7322ce7cd6e9164dcf0a2b7e5f64d101d810f15165cacc3e192f797bff0b5c1a69f55e3078ab1ce4b80ed8f357ad"
       "d640b16403cbd911e0b370f98c5727964bd64a95fb9c48379cf8741d8d3f0d4c15c9b3264db342e10bc3497204bc"
       "a6c9ff62c356efab996ea5815b7e4b50"},
  };
  // Both labels expand the same prk and enter as info. 64 bytes are exactly one SHA-512 output;
  // 200 bytes are three outputs and the first 8 bytes of a fourth.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> okm(c.len);
    ASSERT_EQ(HKDF_expand(okm.data(), okm.size(), sha512_digest_method(), prk, prk_len,
                          reinterpret_cast<const uint8_t*>(c.label.data()), c.label.size()),
              1);
    EXPECT_EQ(to_hex(okm), c.okm);
  }
}

TEST(Hkdf, Sha512SaltForms) {
  const auto ikm = range(0, 32);
  auto extract = [&](const std::vector<uint8_t>& salt) {
    uint8_t prk[64];
    size_t len = 0;
    EXPECT_EQ(HKDF_extract(prk, &len, sha512_digest_method(), ikm.data(), ikm.size(),
                           salt.data(), salt.size()),
              1);
    EXPECT_EQ(len, 64u);
    return to_hex(prk, 64);
  };
  // Empty salt is the default salt of 64 zero bytes.
  EXPECT_EQ(extract({}), extract(std::vector<uint8_t>(64, 0)));
  // A salt longer than the 128-byte block is hashed first.
  const auto long_salt = range(0, 200);
  sha512_state s;
  sha512_init(&s);
  sha512_update(&s, long_salt.data(), long_salt.size());
  std::vector<uint8_t> hashed(64);
  sha512_final_impl(hashed.data(), 64, &s);
  EXPECT_EQ(extract(long_salt), extract(hashed));
  // A 128-byte salt just fills the block and is used unhashed. The 127-byte one is padded with a
  // zero where the other has 0x7f, so the results must differ.
  EXPECT_NE(extract(range(0, 128)), extract(range(0, 127)));
}

TEST(Hkdf, Sha512ExpandLimits) {
  uint8_t prk[64] = {1};
  // The block counter of HKDF is one byte, so expand can give at most 255 * 64 = 16320 bytes with
  // SHA-512. The extra byte at the end shows whether the longest legal request writes past its
  // length.
  std::vector<uint8_t> out(255 * 64 + 1, 0xee);
  error_queue_clear();
  EXPECT_EQ(HKDF_expand(out.data(), 255 * 64, sha512_digest_method(), prk, 64, nullptr, 0), 1);
  EXPECT_EQ(out.back(), 0xee);
  std::vector<uint8_t> untouched(out.size(), 0xee);
  EXPECT_EQ(HKDF_expand(untouched.data(), untouched.size(), sha512_digest_method(), prk, 64,
                        nullptr, 0),
            0);
  EXPECT_EQ(error_queue_get(), FLX_ERR_PACK(FLX_LIB_HKDF, 100));
  EXPECT_EQ(untouched, std::vector<uint8_t>(out.size(), 0xee));
  EXPECT_EQ(HKDF_expand(nullptr, 0, sha512_digest_method(), prk, 64, nullptr, 0), 1);
}

TEST(Hkdf, ExtractReportsHmacFailure) {
  uint8_t prk[64];
  size_t len = 7;
  const uint8_t ikm[4] = {1, 2, 3, 4};
  error_queue_clear();
  flx_mem_testing_fail_after(0);
  const int ok = HKDF_extract(prk, &len, sha512_digest_method(), ikm, 4, ikm, 4);
  // Switched back before the expectations, so that the forced failure covers the extract call
  // alone and doesn't reach later tests.
  flx_mem_testing_fail_after(-1);
  EXPECT_EQ(ok, 0);
  // HKDF_extract sets the length only on success, so the starting value 7 must survive.
  EXPECT_EQ(len, 7u);
  uint32_t last = 0;
  // HMAC may queue errors of its own before HKDF_extract adds its entry. Draining the queue down
  // to 0 keeps the newest one in last.
  for (uint32_t c; (c = error_queue_get()) != 0;) last = c;
  EXPECT_EQ(last, FLX_ERR_PACK(FLX_LIB_HKDF, 28));
}

}  // namespace
