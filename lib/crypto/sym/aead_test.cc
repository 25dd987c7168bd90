// The AEAD interface: set-up, tag lengths, buffer rules, aliasing and the
// rejection of tampered input.

#include <gtest/gtest.h>

#include "crypto/cipher.h"
#include "sym/testdata/test_util.h"

namespace {

// The plaintext is 50 bytes, three AES blocks and two bytes over, so sealing also covers a partial
// last block.
struct Aead : testing::Test {
  aead_ctx ctx;
  bytes key = pattern(32, 1), nonce = pattern(12, 2), ad = pattern(13, 3), pt = pattern(50, 4);
  void SetUp() override {
    error_queue_clear();
    // Leaves ctx.aead null, so TearDown can release a context that a test never set up or failed
    // to set up.
    std::memset(&ctx, 0, sizeof(ctx));
  }
  void TearDown() override { aead_release(&ctx); }
  void setup(size_t tag_len = 0) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(aead_setup(&ctx, aes_256_gcm_aead_method(), key.data(), key.size(), tag_len), 1);
  }
  // Allocates for the longest tag and then shrinks to the reported length, so the size of the
  // result shows the tag length in use.
  bytes seal() {
    bytes out(pt.size() + 16);
    size_t len = 0;
    EXPECT_EQ(aead_seal(&ctx, out.data(), &len, out.size(), nonce.data(), nonce.size(),
                        pt.data(), pt.size(), ad.data(), ad.size()),
              1);
    out.resize(len);
    return out;
  }
};

TEST_F(Aead, KeyLengthMustMatchTheMethod) {
  // aes_gcm_aead_init would take 16 bytes; the refusal comes from the method's fixed key length in
  // aead_setup.
  EXPECT_EQ(aead_setup(&ctx, aes_256_gcm_aead_method(), key.data(), 16, 0), 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 120));
  EXPECT_EQ(ctx.aead, nullptr);
}

TEST_F(Aead, TagLengths) {
  setup(0);
  EXPECT_EQ(seal().size(), pt.size() + 16);
  aead_release(&ctx);

  setup(12);
  const bytes sealed = seal();
  ASSERT_EQ(sealed.size(), pt.size() + 12);
  bytes out(pt.size());
  size_t len;
  // Sealed input is 62 bytes here; open takes off the 12-byte tag and returns 50.
  EXPECT_EQ(EVP_AEAD_CTX_open(&ctx, out.data(), &len, out.size(), nonce.data(), nonce.size(),
                              sealed.data(), sealed.size(), ad.data(), ad.size()),
            1);
  EXPECT_EQ(out, pt);
  aead_release(&ctx);

  // One above the longest tag, so init itself fails and aead_setup must clear the method pointer.
  EXPECT_EQ(aead_setup(&ctx, aes_256_gcm_aead_method(), key.data(), key.size(), 17), 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 116));
  EXPECT_EQ(ctx.aead, nullptr);
}

TEST_F(Aead, SealNeedsRoomForTheTag) {
  setup();
  // 65 bytes hold the ciphertext but leave 15 for a 16-byte tag, so the refusal comes from
  // seal_scatter. The non-zero fill makes the clearing of the buffer visible.
  bytes out(pt.size() + 15, 0x77);
  size_t len = 99;
  EXPECT_EQ(aead_seal(&ctx, out.data(), &len, out.size(), nonce.data(), nonce.size(), pt.data(),
                      pt.size(), ad.data(), ad.size()),
            0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 103));
  EXPECT_EQ(out, bytes(out.size(), 0));
  EXPECT_EQ(len, 0u);
  // With 49 bytes even the ciphertext does not fit, and aead_seal refuses before it reaches the
  // method.
  EXPECT_EQ(aead_seal(&ctx, out.data(), &len, pt.size() - 1, nonce.data(), nonce.size(),
                      pt.data(), pt.size(), ad.data(), ad.size()),
            0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 103));
}

TEST_F(Aead, TamperedInputIsRejectedAndOutputErased) {
  setup();
  const bytes sealed = seal();
  // Every byte position of ciphertext and tag, and the additional data.
  for (size_t pos = 0; pos <= sealed.size(); pos++) {
    SCOPED_TRACE(pos);
    bytes bad = sealed, bad_ad = ad;
    if (pos < sealed.size()) {
      // Flips one bit and moves it along with the position; position 10 flips bit 2.
      bad[pos] ^= (uint8_t)(1u << (pos % 8));
    } else {
      bad_ad[0] ^= 1;
    }
    // Larger than the 50-byte plaintext, so the check below also covers bytes that decryption
    // would not have written.
    bytes out(sealed.size(), 0x33);
    size_t len = 7;
    EXPECT_EQ(EVP_AEAD_CTX_open(&ctx, out.data(), &len, out.size(), nonce.data(), nonce.size(),
                                bad.data(), bad.size(), bad_ad.data(), bad_ad.size()),
              0);
    EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 101));
    EXPECT_EQ(out, bytes(out.size(), 0));
    EXPECT_EQ(len, 0u);
  }
  // Shorter than a tag.
  bytes out(16);
  size_t len;
  // 15 bytes cannot hold the 16-byte tag, so open refuses before decrypting anything.
  EXPECT_EQ(EVP_AEAD_CTX_open(&ctx, out.data(), &len, out.size(), nonce.data(), nonce.size(),
                              sealed.data(), 15, ad.data(), ad.size()),
            0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 101));
}

TEST_F(Aead, InPlaceWorksAndPartialOverlapIsRefused) {
  setup();
  const bytes sealed = seal();
  bytes buf(pt.size() + 16);
  std::memcpy(buf.data(), pt.data(), pt.size());
  size_t len;
  // Output and input start at the same address, which buffers_alias lets through; the result must
  // equal the one sealed into a separate buffer.
  ASSERT_EQ(aead_seal(&ctx, buf.data(), &len, buf.size(), nonce.data(), nonce.size(), buf.data(),
                      pt.size(), ad.data(), ad.size()),
            1);
  EXPECT_EQ(buf, sealed);
  ASSERT_EQ(EVP_AEAD_CTX_open(&ctx, buf.data(), &len, buf.size(), nonce.data(), nonce.size(),
                              buf.data(), buf.size(), ad.data(), ad.size()),
            1);
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + (long)len), pt);

  // One byte more than the sealed size, so an output shifted by one still has its full 66 bytes
  // and overlap is the only reason left to refuse.
  bytes big(pt.size() + 17);
  std::memcpy(big.data(), pt.data(), pt.size());
  EXPECT_EQ(aead_seal(&ctx, big.data() + 1, &len, big.size() - 1, nonce.data(), nonce.size(),
                      big.data(), pt.size(), ad.data(), ad.size()),
            0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 115));
  bytes sealed_copy(sealed.size() + 1);
  std::memcpy(sealed_copy.data(), sealed.data(), sealed.size());
  EXPECT_EQ(EVP_AEAD_CTX_open(&ctx, sealed_copy.data() + 1, &len, sealed.size(), nonce.data(),
                              nonce.size(), sealed_copy.data(), sealed.size(), ad.data(),
                              ad.size()),
            0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 115));
}

TEST_F(Aead, NonceLengths) {
  setup();
  // Lengths other than the method's nonce_length of 12 must round-trip too; the seal and open
  // paths reject only an empty nonce.
  for (size_t n : {1, 8, 12, 16, 60}) {
    SCOPED_TRACE(n);
    nonce = pattern(n, (uint32_t)n);
    const bytes sealed = seal();
    bytes out(pt.size());
    size_t len;
    EXPECT_EQ(EVP_AEAD_CTX_open(&ctx, out.data(), &len, out.size(), nonce.data(), nonce.size(),
                                sealed.data(), sealed.size(), ad.data(), ad.size()),
              1);
    EXPECT_EQ(out, pt);
  }
  bytes out(pt.size() + 16);
  size_t len;
  EXPECT_EQ(aead_seal(&ctx, out.data(), &len, out.size(), nonce.data(), 0, pt.data(), pt.size(),
                      ad.data(), ad.size()),
            0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 111));
  // The failed seal left this buffer all zeros, which is no valid message. The nonce check runs
  // before any tag work, so the nonce error is the one expected.
  EXPECT_EQ(EVP_AEAD_CTX_open(&ctx, out.data(), &len, out.size(), nonce.data(), 0, out.data(),
                              out.size(), ad.data(), ad.size()),
            0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 111));
}

TEST_F(Aead, ReleaseLeavesNoKeyMaterial) {
  setup();
  aead_release(&ctx);
  // Compares the whole record, method pointer and tag length included, not just the key state.
  const bytes zero(sizeof(ctx), 0);
  EXPECT_EQ(std::memcmp(&ctx, zero.data(), sizeof(ctx)), 0);
}

}  // namespace
