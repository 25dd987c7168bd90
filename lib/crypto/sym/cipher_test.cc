// The cipher interface over AES-CBC: NIST vectors through the updates at
// every split, PKCS#7 padding removal, and the error states.

#include <gtest/gtest.h>

#include "crypto/cipher.h"
#include "internal/mem_testing.h"
#include "sym/testdata/sym_vectors.h"
#include "sym/testdata/test_util.h"

namespace {

// Each test gets a fresh cipher context from the fixture and drives it through set-up, updates
// and, for decryption, the final step. One group of tests compares output with known answers or
// with ciphertext made directly by the AES kernel; the other provokes errors and checks the return
// value together with the packed error code. Set-up must come before any update, and a set-up call
// with no method is how the tests rewind a context or bring it back after a failure.
const cipher_method *method_for(size_t key_len) {
  return key_len == 16 ? aes_128_cbc_method() : aes_256_cbc_method();
}

struct Cipher : testing::Test {
  cipher_ctx *ctx = nullptr;
  void SetUp() override {
    error_queue_clear();
    ctx = cipher_ctx_new();
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override { cipher_ctx_cleanup(ctx); }

  // Runs the whole input through updates of `step` bytes (0: one update).
  bytes run(bool encrypt, const bytes &in, size_t step, bool finish) {
    // The 32 spare bytes leave room beyond the input length for block-sized output.
    bytes out(in.size() + 32);
    int total = 0;
    size_t off = 0;
    // Empty input gets a step of 1, but the loop then makes no update at all.
    if (step == 0) step = in.size() ? in.size() : 1;
    while (off < in.size()) {
      // Starting got at -1 makes a call that never writes its length visible: total would shrink
      // by one.
      int n = (int)std::min(step, in.size() - off), got = -1;
      int ok = encrypt ? EVP_EncryptUpdate(ctx, out.data() + total, &got, in.data() + off, n)
                       : EVP_DecryptUpdate(ctx, out.data() + total, &got, in.data() + off, n);
      EXPECT_EQ(ok, 1);
      total += got;
      off += (size_t)n;
    }
    if (finish) {
      int got = -1;
      EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + total, &got), 1);
      total += got;
    }
    out.resize((size_t)total);
    return out;
  }

  // Decrypts one block-aligned message with padding on; returns 1 or 0.
  int decrypt_padded(const bytes &key, const bytes &iv, const bytes &pt, bytes *out) {
    aes_key enc;
    aes_armv8_set_encrypt_key(key.data(), 256, &enc);
    // The kernel takes a writable chaining value, so it gets a copy and iv stays intact for the
    // decryption below.
    bytes ct(pt.size()), chain = iv;
    aes_armv8_cbc_encrypt(pt.data(), ct.data(), pt.size(), &enc, chain.data(), 1);
    EXPECT_EQ(EVP_CipherInit_ex(ctx, aes_256_cbc_method(), nullptr, key.data(), iv.data(), 0), 1);
    out->assign(ct.size() + 16, 0);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_DecryptUpdate(ctx, out->data(), &n1, ct.data(), (int)ct.size()), 1);
    int ok = EVP_DecryptFinal_ex(ctx, out->data() + n1, &n2);
    // n2 starts at 0, so a failed final step that writes no length leaves just the bytes from the
    // update.
    out->resize((size_t)(n1 + n2));
    return ok;
  }
};

TEST_F(Cipher, NistCbcVectorsAtEverySplit) {
  for (const auto &v : kAesCbcVectors) {
    bytes k = hex(v.key), iv = hex(v.iv), pt = hex(v.pt), ct = hex(v.ct);
    if (k.size() == 24) continue;  // no AES-192 method
    // The steps cover one single update (0), single bytes, whole blocks, and sizes that straddle
    // block edges: with 17, the first update leaves one byte over for the next.
    for (size_t step : {0, 1, 5, 16, 17, 31, 33}) {
      SCOPED_TRACE(testing::Message() << v.ct << " step " << step);
      ASSERT_EQ(EVP_CipherInit_ex(ctx, method_for(k.size()), nullptr, k.data(), iv.data(), 1), 1);
      EXPECT_EQ(run(true, pt, step, false), ct);
      // The encryption moved the chaining value on, so decryption has to be given the IV again.
      ASSERT_EQ(EVP_CipherInit_ex(ctx, method_for(k.size()), nullptr, k.data(), iv.data(), 0), 1);
      // The vectors carry no padding; with removal on, the final step would judge the last
      // plaintext bytes as padding.
      cipher_ctx_set_padding(ctx, 0);
      EXPECT_EQ(run(false, ct, step, true), pt);
    }
  }
}

TEST_F(Cipher, PaddingRemoval) {
  const bytes key = pattern(32, 1), iv = pattern(16, 2);
  // The tail overwrites the end of a 32-byte message, and stripped is how many bytes a successful
  // decryption must drop. For 04 04 04 04, bytes 28 to 31 are set and 28 bytes come back.
  struct padding_case {
    const char *name;
    uint8_t tail[16];
    int tail_len;  // bytes of the last block set from tail
    int ok;
    size_t stripped;
  };
  // A valid last byte lies between 1 and 16, and that many bytes at the end must all hold the same
  // value. So 00 and 0x11 (17) fail on range, and the last two cases fail although their final
  // byte is a plausible 4.
  const padding_case cases[] = {
      {"01", {0x01}, 1, 1, 1},
      {"whole block of 10", {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}, 16, 1, 16},
      {"04 04 04 04", {4, 4, 4, 4}, 4, 1, 4},
      {"00", {0x00}, 1, 0, 0},
      {"11", {0x11}, 1, 0, 0},
      {"04 with a wrong first byte", {5, 4, 4, 4}, 4, 0, 0},
      {"04 with a wrong middle byte", {4, 4, 3, 4}, 4, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes pt = pattern(32, 3);
    std::memcpy(&pt[32 - c.tail_len], c.tail, (size_t)c.tail_len);
    bytes out;
    EXPECT_EQ(decrypt_padded(key, iv, pt, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, bytes(pt.begin(), pt.end() - (long)c.stripped));
    } else {
      // All the bad paddings must give the same error, whichever byte was wrong.
      EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 101));
    }
  }
}

TEST_F(Cipher, DecryptionLagsOneBlockBehind) {
  const bytes key = pattern(32, 4), iv = pattern(16, 5);
  bytes pt = pattern(32, 6);
  pt[31] = 3;
  pt[30] = 3;
  pt[29] = 3;
  aes_key enc;
  aes_armv8_set_encrypt_key(key.data(), 256, &enc);
  bytes ct(32), chain = iv;
  aes_armv8_cbc_encrypt(pt.data(), ct.data(), 32, &enc, chain.data(), 1);
  ASSERT_EQ(EVP_CipherInit_ex(ctx, aes_256_cbc_method(), nullptr, key.data(), iv.data(), 0), 1);
  bytes out(48);
  int n = 0;
  ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, ct.data(), 32), 1);
  // The second block is held back because it may be the last and carry padding.
  EXPECT_EQ(n, 16);
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + 16, &n), 1);
  // The held block loses its three padding bytes: 16 - 3 = 13, for 29 bytes in all.
  EXPECT_EQ(n, 13);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 29), bytes(pt.begin(), pt.begin() + 29));

  // Without a whole held-back block the final step fails.
  ASSERT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, -1), 1);
  // 20 bytes are one block and 4 more, so the input ends inside a block.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, ct.data(), 20), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data(), &n), 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 123));
}

TEST_F(Cipher, UnpaddedInputMustBeWholeBlocks) {
  const bytes key = pattern(16, 7), iv = pattern(16, 8), ct = pattern(20, 9);
  ASSERT_EQ(EVP_CipherInit_ex(ctx, aes_128_cbc_method(), nullptr, key.data(), iv.data(), 0), 1);
  cipher_ctx_set_padding(ctx, 0);
  bytes out(48);
  int n = 0;
  ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, ct.data(), 20), 1);
  // With padding off nothing needs holding back: the whole block comes out at once and the other 4
  // bytes wait in the buffer, where the final step rejects them.
  EXPECT_EQ(n, 16);
  EXPECT_EQ(ctx->buf_used, 4);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data(), &n), 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 106));
}

TEST_F(Cipher, FailedUpdateLocksTheContextUntilSetUpAgain) {
  const bytes key = pattern(16, 10), iv = pattern(16, 11), in = pattern(32, 12);
  ASSERT_EQ(EVP_CipherInit_ex(ctx, aes_128_cbc_method(), nullptr, key.data(), iv.data(), 1), 1);
  bytes out(64);
  int n = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), -1), 0);
  // A value that no call would produce shows that the refused update itself sets the length to 0.
  n = 99;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), 16), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 66));
  // The lock holds for the decrypting calls too, though the context was set up to encrypt.
  EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), 16), 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 66));
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data(), &n), 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 66));
  // Setting up again without a method, key or IV is enough to lift the lock.
  ASSERT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, -1), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), 16), 1);
  // The length is 2^31 - 16, a whole number of blocks, yet one more block would pass INT32_MAX.
  // The input holds just 32 bytes, so the refusal must come before any of it is read.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), INT32_MAX - 15), 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 69));
}

TEST_F(Cipher, SetUpWithoutMethodResetsTheChain) {
  const bytes key = pattern(32, 13), iv = pattern(16, 14), pt = pattern(32, 15);
  ASSERT_EQ(EVP_CipherInit_ex(ctx, aes_256_cbc_method(), nullptr, key.data(), iv.data(), 1), 1);
  const bytes first = run(true, pt, 0, false);
  // Leave a partial block buffered, then reset: the IV given before holds.
  int n;
  bytes out(64);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), 7), 1);
  ASSERT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, -1), 1);
  // Had the 7 bytes stayed, they would be put in front of the next message and change its
  // ciphertext.
  EXPECT_EQ(ctx->buf_used, 0);
  EXPECT_EQ(run(true, pt, 0, false), first);
}

TEST_F(Cipher, SetUpFailures) {
  // A new context has no earlier method to fall back on, so leaving it out is an error here.
  EXPECT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, 1), 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(30, 114));
  cipher_ctx_cleanup(nullptr);

  // No memory for the method's state: the context stays unbound.
  const bytes key = pattern(16, 16);
  // Makes the next allocation fail; the -1 below turns that off again so that the last set-up can
  // succeed.
  flx_mem_testing_fail_after(0);
  EXPECT_EQ(EVP_CipherInit_ex(ctx, aes_128_cbc_method(), nullptr, key.data(), nullptr, 1), 0);
  flx_mem_testing_fail_after(-1);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(14, 65));
  EXPECT_EQ(ctx->cipher, nullptr);
  EXPECT_EQ(ctx->cipher_state, nullptr);
  // The failed attempt leaves nothing behind that stops the same context from being set up.
  EXPECT_EQ(EVP_CipherInit_ex(ctx, aes_128_cbc_method(), nullptr, key.data(), nullptr, 1), 1);
}

}  // namespace
