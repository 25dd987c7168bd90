/*
 * Checks SHA-512 and SHA-384 hashing against published digests, then the streaming state behind
 * them. Two helpers hash a whole string through init, update and final; the known-answer test
 * compares their hex with a shared table, and the split test uses one as its reference. The
 * remaining tests drive the state directly to reach the bit counter, the digest method table and
 * the fatal assertions.
 */
#include "crypto/sha512.h"

#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext_test_util.h"

namespace {

using ext_test::to_hex;

// The digest length goes straight to the final step, which takes it from the caller and does not
// look at the state's md_len.
std::string sha512_hex(const std::string& m) {
  sha512_state s;
  sha512_init(&s);
  EXPECT_EQ(sha512_update(&s, m.data(), m.size()), 0);
  uint8_t out[64];
  sha512_final_impl(out, 64, &s);
  return to_hex(out, 64);
}

// Must start with sha384_init: FLX_sha384_final asserts the md_len of 48 that it stores.
std::string sha384_hex(const std::string& m) {
  sha512_state s;
  sha384_init(&s);
  EXPECT_EQ(sha512_update(&s, m.data(), m.size()), 0);
  uint8_t out[48];
  EXPECT_EQ(FLX_sha384_final(out, &s), 0);
  return to_hex(out, 48);
}

// FIPS 180-4 example messages (NIST CSRC examples) and the one-million-'a'
// long message.
struct Vector {
  const char* name;
  std::string msg;
  const char* sha512;
  const char* sha384;
};

// Other tests pick "abc" as index 1, so keep the order. The 896-bit message is 112 bytes: with the
// 0x80 byte it passes offset 112, where the length field starts, so padding takes a second block.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"empty", "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
       "63b931bd47417a81a538327af927da3e",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"abc", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"896-bit",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909",
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {"million-a", std::string(1000000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
       "eb009c5c2c49aa2e4eadb217ad8cc09b",
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
  };
  return v;
}

TEST(Sha512, KnownAnswers) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(sha512_hex(v.msg), v.sha512);
    EXPECT_EQ(sha384_hex(v.msg), v.sha384);
  }
}

// Three updates cut 300 bytes at a and b. With a = 63 and b = 128, the second update brings
// exactly the 65 bytes the buffer has room for, so it is compressed and left empty.
TEST(Sha512, AnySplitEqualsOneShot) {
  std::string m;
  for (int i = 0; i < 300; i++) m += static_cast<char>(i * 7 + 3);
  const std::string want = sha512_hex(m);
  for (size_t a = 0; a <= m.size(); a += 7) {
    for (size_t b = a; b <= m.size(); b += 13) {
      SCOPED_TRACE(testing::Message() << a << "," << b);
      sha512_state s;
      sha512_init(&s);
      sha512_update(&s, m.data(), a);
      sha512_update(&s, m.data() + a, 0);
      sha512_update(&s, m.data() + a, b - a);
      sha512_update(&s, m.data() + b, m.size() - b);
      uint8_t out[64];
      sha512_final_impl(out, 64, &s);
      ASSERT_EQ(to_hex(out, 64), want);
    }
  }
}

// The early return for length 0 comes before the data pointer is used, so null is accepted here.
TEST(Sha512, ZeroLengthUpdateLeavesStateUnchanged) {
  sha512_state s;
  sha512_init(&s);
  sha512_update(&s, "abcde", 5);
  sha512_state before;
  std::memcpy(&before, &s, sizeof(s));
  EXPECT_EQ(sha512_update(&s, nullptr, 0), 0);
  EXPECT_EQ(std::memcmp(&before, &s, sizeof(s)), 0);
}

TEST(Sha512, BitCountCarriesIntoHighWord) {
  sha512_state s;
  sha512_init(&s);
  s.length_low = ~uint64_t{0} - 7;  // 2^64 - 8 bits absorbed
  // One byte adds 8 bits: 2^64 - 8 + 8 wraps to 0, and the carry goes to the high word.
  sha512_update(&s, "x", 1);
  EXPECT_EQ(s.length_low, 0u);
  EXPECT_EQ(s.length_high, 1u);
}

TEST(Sha512, Sha384ThroughFinalImplMatchesSha384Final) {
  sha512_state a, b;
  sha384_init(&a);
  sha512_update(&a, "abc", 3);
  // Copied before either final call, because finalizing pads and compresses inside the state
  // itself.
  std::memcpy(&b, &a, sizeof(a));
  uint8_t x[48], y[48];
  sha512_final_impl(x, 48, &a);
  FLX_sha384_final(y, &b);
  EXPECT_EQ(std::memcmp(x, y, 48), 0);
  EXPECT_EQ(to_hex(x, 48), vectors()[1].sha384);
}

TEST(Sha512, DigestMethod) {
  const digest_method* md = sha512_digest_method();
  EXPECT_EQ(md, sha512_digest_method());
  EXPECT_EQ(md->type_id, 674u);
  EXPECT_EQ(md->md_size, 64u);
  EXPECT_EQ(md->block_size, 128u);
  EXPECT_EQ(md->ctx_size, sizeof(sha512_state));
  digest_ctx ctx = {};
  ASSERT_EQ(EVP_DigestInit_ex(&ctx, md), 1);
  digest_update(&ctx, "ab", 2);
  digest_update(&ctx, "c", 1);
  uint8_t out[64];
  uint32_t len = 0;
  ASSERT_EQ(EVP_DigestFinal_ex(&ctx, out, &len), 1);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(to_hex(out, 64), vectors()[1].sha512);
  EVP_MD_CTX_cleanup(&ctx);
}

TEST(Sha512DeathTest, MisuseAborts) {
  sha512_state s;
  sha512_init(&s);
  uint8_t out[64];
  // Each statement runs in a child process, so the state here stays as initialized, with md_len
  // 64.
  EXPECT_EXIT(FLX_sha384_final(out, &s), testing::ExitedWithCode(127), "md_len == FLX_SHA384_DIGEST_LEN");
  // 20 is below the 64-byte limit but leaves 4 modulo 8, so only the whole-word check can stop it.
  EXPECT_EXIT(sha512_final_impl(out, 20, &s), testing::ExitedWithCode(127), "md_len % 8 == 0");
}

}  // namespace
