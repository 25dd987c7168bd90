// AES-CMAC against the SP 800-38B examples, fed at every split, and the
// context life cycle (including a context that lives inside another record).

#include <gtest/gtest.h>

#include "crypto/cmac.h"
#include "internal/mem_testing.h"
#include "sym/testdata/sym_vectors.h"
#include "sym/testdata/test_util.h"

namespace {

const cipher_method *method_for(size_t key_len) {
  return key_len == 16 ? aes_128_cbc_method() : aes_256_cbc_method();
}

bytes mac(cmac_ctx *ctx, const bytes &msg, size_t split) {
  EXPECT_EQ(CMAC_Update(ctx, msg.data(), split), 1);
  EXPECT_EQ(CMAC_Update(ctx, msg.data() + split, msg.size() - split), 1);
  bytes tag(16);
  EXPECT_EQ(CMAC_Final(ctx, tag.data()), 1);
  return tag;
}

TEST(Cmac, Sp80038bExamplesAtEverySplit) {
  cmac_ctx *ctx = cmac_ctx_new();
  ASSERT_NE(ctx, nullptr);
  for (const auto &v : kCmacVectors) {
    const bytes key = hex(v.key), msg = hex(v.msg);
    ASSERT_EQ(cmac_start(ctx, key.data(), key.size(), method_for(key.size())), 1);
    for (size_t split = 0; split <= msg.size(); split++) {
      SCOPED_TRACE(testing::Message() << v.tag << " split " << split);
      EXPECT_EQ(to_hex(mac(ctx, msg, split)), v.tag);
      ASSERT_EQ(cmac_reset(ctx), 1);
    }
  }
  cmac_ctx_release(ctx);
  cmac_ctx_release(nullptr);
}

TEST(Cmac, OneByteUpdatesHoldTheLastBlockBack) {
  const bytes key = hex(kCmacVectors[0].key);
  cmac_ctx *ctx = cmac_ctx_new();
  ASSERT_EQ(cmac_start(ctx, key.data(), key.size(), aes_128_cbc_method()), 1);
  for (size_t n : {16, 17, 32, 40}) {
    SCOPED_TRACE(n);
    const bytes msg = pattern(n, (uint32_t)n);
    const bytes whole = mac(ctx, msg, 0);
    ASSERT_EQ(cmac_reset(ctx), 1);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(CMAC_Update(ctx, &msg[i], 1), 1);
    EXPECT_EQ(ctx->block_used, n % 16 == 0 ? 16u : n % 16);
    bytes tag(16);
    ASSERT_EQ(CMAC_Final(ctx, tag.data()), 1);
    EXPECT_EQ(tag, whole);
    ASSERT_EQ(cmac_reset(ctx), 1);
  }
  cmac_ctx_release(ctx);
}

TEST(Cmac, KeyMustFitTheMethod) {
  error_queue_clear();
  cmac_ctx *ctx = cmac_ctx_new();
  const bytes key = pattern(32, 1);
  EXPECT_EQ(cmac_start(ctx, key.data(), 24, aes_256_cbc_method()), 0);
  EXPECT_EQ(cmac_start(ctx, key.data(), 32, aes_128_cbc_method()), 0);
  EXPECT_EQ(error_queue_peek_last(), 0u);
  // A failure of the cipher layer comes back with that layer's error.
  flx_mem_testing_fail_after(0);
  EXPECT_EQ(cmac_start(ctx, key.data(), 32, aes_256_cbc_method()), 0);
  flx_mem_testing_fail_after(-1);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(14, 65));
  cmac_ctx_release(ctx);
}

TEST(Cmac, BlockAboveTheAesBlockSizeStopsTheApp) {
  // A method whose blocks would overrun the 16-byte CMAC buffers is a
  // programming error; the stop names the bound that was broken.
  cipher_method wide = *aes_128_cbc_method();
  wide.block_size = 32;
  cmac_ctx ctx = {};
  ctx.cctx.cipher = &wide;
  uint8_t out[32] = {0};
  const uint8_t in[40] = {0};
  const char *want = "Assert fail: block_size <= AES_BLOCK_SIZE \\(";
  EXPECT_EXIT(CMAC_Update(&ctx, in, sizeof(in)), testing::ExitedWithCode(127), want);
  EXPECT_EXIT(CMAC_Final(&ctx, out), testing::ExitedWithCode(127), want);
}

TEST(Cmac, EmbeddedContextIsWipedWithoutBeingFreed) {
  // A CMAC context inside another record: the wipe releases the cipher state
  // and clears subkeys and key schedule, but frees nothing else.
  struct holder {
    uint32_t before;
    cmac_ctx cmac;
    uint32_t after;
  } h = {};
  h.before = 0x11111111;
  h.after = 0x22222222;
  const bytes key = pattern(16, 2);
  ASSERT_EQ(cmac_start(&h.cmac, key.data(), key.size(), aes_128_cbc_method()), 1);
  const bytes tag = mac(&h.cmac, pattern(20, 3), 7);
  cmac_ctx_wipe(&h.cmac);
  const cmac_ctx zero = {};
  EXPECT_EQ(std::memcmp(&h.cmac, &zero, sizeof(zero)), 0);
  EXPECT_EQ(h.before, 0x11111111u);
  EXPECT_EQ(h.after, 0x22222222u);
  // It can be started again.
  ASSERT_EQ(cmac_start(&h.cmac, key.data(), key.size(), aes_128_cbc_method()), 1);
  EXPECT_EQ(mac(&h.cmac, pattern(20, 3), 0), tag);
  cmac_ctx_wipe(&h.cmac);
}

}  // namespace
