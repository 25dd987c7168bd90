// SHA-256 and the digest interface against the NIST SHAVS and FIPS 180-4
// examples, fed at every split, plus the digest contexts' life cycle.

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "crypto/sha256.h"
#include "internal/mem_testing.h"
#include "sym/testdata/sym_vectors.h"
#include "sym/testdata/test_util.h"

namespace {

// Hashes the same messages by several routes and demands one digest: direct() drives a
// sha256_state in chunks of a chosen size, and via_digest() goes through a digest context bound to
// the SHA-256 method. Published digests anchor both routes, and the split test then takes the
// one-shot result of direct() as its reference. The Digest tests follow a context through init,
// update, final, restart, copy and cleanup, and compare hash_state pointers to see when its block
// is kept or separate.
std::string direct(const bytes &msg, size_t step) {
  sha256_state st;
  sha256_init(&st);
  // Step 0 means the whole message in one update. An empty message skips the loop, so its digest
  // comes from init and final alone.
  if (step == 0) step = msg.size() ? msg.size() : 1;
  for (size_t off = 0; off < msg.size(); off += step) {
    sha256_update(&st, msg.data() + off, std::min(step, msg.size() - off));
  }
  uint8_t md[32];
  sha256_final_impl(md, st.md_len, &st);
  return to_hex(md, 32);
}

std::string via_digest(const bytes &msg) {
  digest_ctx ctx = {};
  EXPECT_EQ(EVP_DigestInit_ex(&ctx, sha256_digest_method()), 1);
  digest_update(&ctx, msg.data(), msg.size());
  uint8_t md[32];
  uint32_t len = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(&ctx, md, &len), 1);
  EXPECT_EQ(len, 32u);
  EVP_MD_CTX_cleanup(&ctx);
  return to_hex(md, 32);
}

TEST(Sha256, NistVectorsOneShotBytewiseAndThroughTheDigestInterface) {
  for (const auto &v : kSha256Vectors) {
    const bytes msg = hex(v.msg);
    SCOPED_TRACE(msg.size());
    EXPECT_EQ(direct(msg, 0), v.md);
    EXPECT_EQ(direct(msg, 1), v.md);
    // Steps of 63 bytes shift the buffer fill each time: the first leaves 63 bytes, the second
    // completes the block with one byte and leaves 62.
    EXPECT_EQ(direct(msg, 63), v.md);
    EXPECT_EQ(via_digest(msg), v.md);
  }
}

TEST(Sha256, Fips180Examples) {
  const std::string abc = "abc";
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(direct(bytes(abc.begin(), abc.end()), 0),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(direct(bytes(two_blocks.begin(), two_blocks.end()), 0),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Each 4096-byte chunk is 64 whole blocks and the last one, 576 bytes, is 9, so the buffer stays
  // empty until the padding.
  EXPECT_EQ(direct(bytes(1000000, 'a'), 4096),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, EverySplitOfShortMessages) {
  // Lengths around the padding boundaries: 55 fits one final block, 56 and
  // 63 need a second, 64 leaves an empty buffer.
  for (size_t n : {55, 56, 63, 64, 65, 127, 128, 130}) {
    const bytes msg = pattern(n, (uint32_t)n);
    const std::string want = direct(msg, 0);
    // Both ends are included, so the first or the last update may be empty as well.
    for (size_t split = 0; split <= n; split++) {
      SCOPED_TRACE(testing::Message() << n << " split " << split);
      sha256_state st;
      sha256_init(&st);
      sha256_update(&st, msg.data(), split);
      sha256_update(&st, msg.data() + split, 0);  // changes nothing
      sha256_update(&st, msg.data() + split, n - split);
      uint8_t md[32];
      sha256_final_impl(md, 32, &st);
      EXPECT_EQ(to_hex(md, 32), want);
      EXPECT_EQ(st.block_fill, 0u);
      EXPECT_EQ(bytes(st.block, st.block + 64), bytes(64, 0));  // buffer wiped
    }
  }
}

TEST(Sha256, ArmBlockFunctionMatchesThePortableOne) {
#if defined(__ARM_FEATURE_SHA2)
  const bytes data = pattern(64 * 9, 3);
  uint32_t a[8], b[8];
  // Any state will do as long as both functions start from the same one. Nine blocks also check
  // that the result of one block is carried into the next.
  for (int i = 0; i < 8; i++) a[i] = b[i] = 0x01234567u * (uint32_t)(i + 1);
  sha256_block_armv8(a, data.data(), 9);
  sha256_block_generic(b, data.data(), 9);
  EXPECT_EQ(bytes((uint8_t *)a, (uint8_t *)a + 32), bytes((uint8_t *)b, (uint8_t *)b + 32));
#else
  GTEST_SKIP() << "no SHA-256 instructions on this processor";
#endif
}

TEST(Digest, FinalWithoutLengthAndRestartReusesTheState) {
  digest_ctx ctx = {};
  ASSERT_EQ(EVP_DigestInit_ex(&ctx, sha256_digest_method()), 1);
  void *state = ctx.hash_state;
  digest_update(&ctx, "abc", 3);
  uint8_t md[32];
  ASSERT_EQ(EVP_DigestFinal_ex(&ctx, md, nullptr), 1);
  EXPECT_EQ(to_hex(md, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ctx.digest, sha256_digest_method());  // stays bound
  // sha256_update ignores length 0, so this call cannot disturb the finished state.
  digest_update(&ctx, "x", 0);
  ASSERT_EQ(EVP_DigestInit_ex(&ctx, sha256_digest_method()), 1);
  // A second init with the same method must reuse the block instead of allocating another.
  EXPECT_EQ(ctx.hash_state, state);
  // Nothing but empty input follows the restart, so any remnant of "abc" would change the
  // empty-message digest expected below.
  digest_update(&ctx, "", 0);
  ASSERT_EQ(EVP_DigestFinal_ex(&ctx, md, nullptr), 1);
  EXPECT_EQ(to_hex(md, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EVP_MD_CTX_cleanup(&ctx);
}

TEST(Digest, CopyMidStream) {
  error_queue_clear();
  digest_ctx zero = {}, out = {};
  // A source without a digest has nothing to copy and must be refused, just like a null source.
  EXPECT_EQ(EVP_MD_CTX_copy_ex(&out, &zero), 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(29, 100));
  EXPECT_EQ(EVP_MD_CTX_copy_ex(&out, nullptr), 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(29, 100));

  const bytes msg = pattern(150, 4);
  digest_ctx src = {};
  ASSERT_EQ(EVP_DigestInit_ex(&src, sha256_digest_method()), 1);
  // 70 bytes leave one block compressed and 6 bytes buffered, so a correct copy must carry the
  // hash words, the bit count and the partial block.
  digest_update(&src, msg.data(), 70);
  ASSERT_EQ(EVP_MD_CTX_copy_ex(&out, &src), 1);
  // With a shared block, the two updates below would both feed the same hash.
  EXPECT_NE(out.hash_state, src.hash_state);
  digest_update(&src, msg.data() + 70, 80);
  digest_update(&out, msg.data() + 70, 80);
  uint8_t a[32], b[32];
  EVP_DigestFinal_ex(&src, a, nullptr);
  EVP_DigestFinal_ex(&out, b, nullptr);
  EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
  EXPECT_EQ(to_hex(a, 32), direct(msg, 0));
  // Copying onto a context bound to the same method keeps its block.
  void *kept = out.hash_state;
  ASSERT_EQ(EVP_DigestInit_ex(&src, sha256_digest_method()), 1);
  ASSERT_EQ(EVP_MD_CTX_copy_ex(&out, &src), 1);
  EXPECT_EQ(out.hash_state, kept);
  EVP_MD_CTX_cleanup(&src);
  EVP_MD_CTX_cleanup(&out);
}

TEST(Digest, CleanupOfAZeroContextAndAllocationFailure) {
  digest_ctx ctx = {};
  // Cleanup must accept a context that was never set up and leave it all zero.
  EXPECT_EQ(EVP_MD_CTX_cleanup(&ctx), 1);
  const digest_ctx zero = {};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);

  error_queue_clear();
  // No allocation may succeed, so the init cannot get a block for its hash state.
  flx_mem_testing_fail_after(0);
  EXPECT_EQ(EVP_DigestInit_ex(&ctx, sha256_digest_method()), 0);
  flx_mem_testing_fail_after(-1);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(14, 65));
  // A failed init must not leave the method bound without a state, so the context has to be all
  // zero still.
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

}  // namespace
