// GCM against the NIST GCMVS vectors (through the GCM layer for 128- and
// 192-bit keys and through the AEAD interface for AES-256-GCM), and the
// properties of the streaming interface.

#include <gtest/gtest.h>

#include "crypto/cipher.h"
#include "crypto/gcm.h"
#include "sym/testdata/sym_vectors.h"
#include "sym/testdata/test_util.h"

namespace {

// Runs GCM over published vectors and over generated patterns, where one way of processing a
// message must match another. The fixture holds just the key; seal and open build a new context
// per message, so one fixture serves many messages. Both pass data through feed, which cuts it
// into steps. The kernel argument overrides the choice made by aes_ctr_set_key, with 0 forcing the
// split path. open returns the computed tag instead of judging it, so the tests compare it
// themselves. Tests of limits and call order drive the context directly.
struct gcm_fixture {
  gcm_key key;
  explicit gcm_fixture(const bytes &k, uint32_t kernel = 4) {
    std::memset(&key, 0, sizeof(key));
    aes_ctr_set_key(&key, k.data(), k.size());
    key.kernel = kernel;
  }
  // Seals with the given split sizes of AAD and payload (0 = in one piece).
  void seal(const bytes &iv, const bytes &aad, const bytes &pt, bytes *ct, bytes *tag,
            size_t aad_step = 0, size_t pt_step = 0) const {
    gcm_context ctx;
    gcm_set_iv(&key, &ctx, iv.data(), iv.size());
    feed(aad.size(), aad_step, [&](size_t off, size_t n) {
      ASSERT_EQ(gcm_aad(&key, &ctx, aad.data() + off, n), 1);
    });
    ct->assign(pt.size(), 0);
    feed(pt.size(), pt_step, [&](size_t off, size_t n) {
      ASSERT_EQ(gcm_crypt(&key, &ctx, pt.data() + off, ct->data() + off, n), 1);
    });
    tag->assign(16, 0);
    gcm_tag(&key, &ctx, tag->data());
  }
  void open(const bytes &iv, const bytes &aad, const bytes &ct, bytes *pt, bytes *tag,
            size_t pt_step = 0) const {
    gcm_context ctx;
    gcm_set_iv(&key, &ctx, iv.data(), iv.size());
    ASSERT_EQ(gcm_aad(&key, &ctx, aad.data(), aad.size()), 1);
    pt->assign(ct.size(), 0);
    feed(ct.size(), pt_step, [&](size_t off, size_t n) {
      ASSERT_EQ(gcm_decrypt(&key, &ctx, ct.data() + off, pt->data() + off, n), 1);
    });
    tag->assign(16, 0);
    gcm_tag(&key, &ctx, tag->data());
  }
  template <typename F>
  static void feed(size_t total, size_t step, F f) {
    // An empty input still gets one call with n = 0, so the zero-length case of each GCM function
    // is exercised. A failed ASSERT in the callback leaves only the callback, and the loop goes
    // on.
    if (step == 0) step = total ? total : 1;
    size_t off = 0;
    do {
      size_t n = total - off < step ? total - off : step;
      f(off, n);
      off += n;
    } while (off < total);
  }
};

TEST(Gcm, NistVectors) {
  for (const auto &v : kGcmVectors) {
    SCOPED_TRACE(v.tag);
    bytes k = hex(v.key), iv = hex(v.iv), pt = hex(v.pt), aad = hex(v.aad), ct = hex(v.ct),
          tag = hex(v.tag);
    if (k.size() != 32) {
      gcm_fixture f(k);
      bytes out, t;
      f.seal(iv, aad, pt, &out, &t);
      EXPECT_EQ(out, ct);
      // Vectors may carry shortened tags, so only the leading tag.size() bytes of the full 16 are
      // compared.
      EXPECT_EQ(to_hex(t.data(), tag.size()), to_hex(tag));
      f.open(iv, aad, ct, &out, &t);
      EXPECT_EQ(out, pt);
      EXPECT_EQ(to_hex(t.data(), tag.size()), to_hex(tag));
      continue;
    }
    // AES-256: through the AEAD interface, with the vector's tag length.
    aead_ctx ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    // The tag length is fixed at set-up, so seal appends exactly tag.size() bytes and open expects
    // as many.
    ASSERT_EQ(aead_setup(&ctx, aes_256_gcm_aead_method(), k.data(), k.size(), tag.size()), 1);
    bytes sealed(pt.size() + 16);
    size_t len = 0;
    ASSERT_EQ(aead_seal(&ctx, sealed.data(), &len, sealed.size(), iv.data(), iv.size(),
                        pt.data(), pt.size(), aad.data(), aad.size()),
              1);
    ASSERT_EQ(len, pt.size() + tag.size());
    bytes want = ct;
    want.insert(want.end(), tag.begin(), tag.end());
    EXPECT_EQ(to_hex(sealed.data(), len), to_hex(want));
    // One spare byte keeps the buffer non-empty when the plaintext is empty.
    bytes opened(pt.size() + 1);
    ASSERT_EQ(EVP_AEAD_CTX_open(&ctx, opened.data(), &len, opened.size(), iv.data(), iv.size(),
                                want.data(), want.size(), aad.data(), aad.size()),
              1);
    EXPECT_EQ(to_hex(opened.data(), len), to_hex(pt));
    aead_release(&ctx);
  }
}

TEST(Gcm, SplitCallsMatchOneCall) {
  const bytes k = pattern(16, 1), iv = pattern(12, 2), aad = pattern(53, 3);
  const bytes pt = pattern(301, 4);
  gcm_fixture f(k);
  bytes ct, tag;
  f.seal(iv, aad, pt, &ct, &tag);
  // Neither length is a multiple of 16: 301 is 18 blocks and 13 bytes, 53 is 3 blocks and 5 bytes.
  // A step of 100 leaves 4 bytes pending; the next call completes that block with 12, does 5 whole
  // blocks and leaves 8.
  for (size_t pt_step : {1, 15, 16, 17, 100, 64, 65}) {
    for (size_t aad_step : {1, 7, 16, 17}) {
      SCOPED_TRACE(testing::Message() << pt_step << " " << aad_step);
      bytes ct2, tag2, pt2, tag3;
      f.seal(iv, aad, pt, &ct2, &tag2, aad_step, pt_step);
      EXPECT_EQ(ct2, ct);
      EXPECT_EQ(tag2, tag);
      f.open(iv, aad, ct, &pt2, &tag3, pt_step);
      EXPECT_EQ(pt2, pt);
      EXPECT_EQ(tag3, tag);
    }
  }
}

TEST(Gcm, EmptyAadCallWhileABlockIsPending) {
  const bytes k = pattern(32, 5), iv = pattern(12, 6), aad = pattern(20, 7), pt = pattern(40, 8);
  gcm_fixture f(k);
  bytes ct, tag;
  f.seal(iv, aad, pt, &ct, &tag);
  gcm_context ctx;
  gcm_set_iv(&f.key, &ctx, iv.data(), iv.size());
  ASSERT_EQ(gcm_aad(&f.key, &ctx, aad.data(), 5), 1);
  // With 5 bytes pending, an empty call must keep the count at 5 and not multiply by H. The 15
  // bytes after it then complete the block with 11 and leave 4.
  ASSERT_EQ(gcm_aad(&f.key, &ctx, aad.data() + 5, 0), 1);
  ASSERT_EQ(gcm_aad(&f.key, &ctx, aad.data() + 5, 15), 1);
  bytes ct2(pt.size()), tag2(16);
  ASSERT_EQ(gcm_crypt(&f.key, &ctx, pt.data(), ct2.data(), pt.size()), 1);
  gcm_tag(&f.key, &ctx, tag2.data());
  EXPECT_EQ(ct2, ct);
  EXPECT_EQ(tag2, tag);
}

TEST(Gcm, SplitPathMatchesFusedKernels) {
  // The CTR + GHASH path in 3072-byte chunks and the fused kernels agree,
  // across a chunk boundary and with a partial tail.
  const bytes k = pattern(32, 9), iv = pattern(12, 10), aad = pattern(33, 11);
  // 3072 fills exactly one chunk and 3088 spills one block into a second; 7000 takes three chunks
  // and then an 8-byte tail.
  for (size_t n : {16, 48, 64, 3072, 3088, 7000}) {
    SCOPED_TRACE(n);
    const bytes pt = pattern(n, 12);
    gcm_fixture fused(k, 4), split(k, 0);
    bytes c1, t1, c2, t2, p2, t3;
    fused.seal(iv, aad, pt, &c1, &t1);
    split.seal(iv, aad, pt, &c2, &t2);
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(t1, t2);
    split.open(iv, aad, c1, &p2, &t3);
    EXPECT_EQ(p2, pt);
    EXPECT_EQ(t3, t1);
  }
}

TEST(Gcm, AadAfterPayloadIsRefused) {
  gcm_fixture f(pattern(16, 13));
  const bytes iv = pattern(12, 14);
  gcm_context ctx;
  gcm_set_iv(&f.key, &ctx, iv.data(), iv.size());
  uint8_t in = 1, out;
  ASSERT_EQ(gcm_crypt(&f.key, &ctx, &in, &out, 1), 1);
  // One payload byte makes msg_len non-zero, which is enough to close the AAD phase.
  EXPECT_EQ(gcm_aad(&f.key, &ctx, &in, 1), 0);
}

TEST(Gcm, EmptyMessageTagIsTheMaskedJ0) {
  const bytes k = pattern(24, 15), iv = pattern(12, 16);
  gcm_fixture f(k);
  bytes ct, tag;
  // With no AAD and no payload the length block is zero too, so the hash stays 0 and the tag is
  // the mask alone: the encryption of the IV followed by a counter word of 1.
  f.seal(iv, {}, {}, &ct, &tag);
  bytes j0 = iv;
  j0.insert(j0.end(), {0, 0, 0, 1});
  uint8_t want[16];
  aes_armv8_encrypt_block(j0.data(), want, &f.key.key);
  EXPECT_EQ(to_hex(tag), to_hex(want, 16));
}

TEST(Gcm, CounterWrapKeepsTheFirstTwelveBytes) {
  const bytes k = pattern(16, 17), iv = pattern(12, 18);
  for (uint32_t kernel : {4u, 0u}) {
    SCOPED_TRACE(kernel);
    gcm_fixture f(k, kernel);
    gcm_context ctx;
    gcm_set_iv(&f.key, &ctx, iv.data(), iv.size());
    // Set after gcm_set_iv, which would otherwise overwrite it. The seven blocks use the words
    // 0xfffffffd, 0xfffffffe, 0xffffffff, 0, 1, 2 and 3, so the wrap falls inside the first group
    // of four in the fused kernel, and the 5-byte tail uses 3.
    ctx.counter_block[12] = ctx.counter_block[13] = ctx.counter_block[14] = 0xff;
    ctx.counter_block[15] = 0xfd;
    const bytes pt = pattern(16 * 6 + 5, 19);
    bytes ct(pt.size());
    ASSERT_EQ(gcm_crypt(&f.key, &ctx, pt.data(), ct.data(), pt.size()), 1);
    for (size_t j = 0; j < 7; j++) {
      bytes cb = iv;
      const uint32_t word = 0xfffffffdu + (uint32_t)j;
      cb.insert(cb.end(), {(uint8_t)(word >> 24), (uint8_t)(word >> 16), (uint8_t)(word >> 8),
                           (uint8_t)word});
      uint8_t ks[16];
      aes_armv8_encrypt_block(cb.data(), ks, &f.key.key);
      for (size_t i = 0; i < 16 && 16 * j + i < pt.size(); i++) {
        EXPECT_EQ(ct[16 * j + i], pt[16 * j + i] ^ ks[i]);
      }
    }
  }
}

TEST(Gcm, LengthLimits) {
  gcm_fixture f(pattern(16, 20));
  const bytes iv = pattern(12, 21);
  uint8_t buf[32] = {0}, out[32];
  gcm_context ctx;
  gcm_set_iv(&f.key, &ctx, iv.data(), iv.size());
  // Setting the length by hand reaches the limit without processing that much data. 17 bytes
  // exceed it by one; the refusal leaves msg_len alone, so 16 then fit exactly and one more byte
  // is refused, also when decrypting.
  ctx.msg_len = GCM_MAX_MSG_LEN - 16;
  std::memset(out, 0x5a, sizeof(out));
  EXPECT_EQ(gcm_crypt(&f.key, &ctx, buf, out, 17), 0);
  EXPECT_EQ(out[0], 0x5a);  // untouched
  EXPECT_EQ(gcm_crypt(&f.key, &ctx, buf, out, 16), 1);
  EXPECT_EQ(gcm_decrypt(&f.key, &ctx, buf, out, 1), 0);

  gcm_set_iv(&f.key, &ctx, iv.data(), iv.size());
  ctx.aad_len = GCM_MAX_AAD_LEN - 1;
  EXPECT_EQ(gcm_aad(&f.key, &ctx, buf, 2), 0);
  EXPECT_EQ(gcm_aad(&f.key, &ctx, buf, 1), 1);
  // The sum wraps to 0, which is below any limit, so only the comparison with the old length can
  // refuse it.
  ctx.aad_len = ~uint64_t{0};
  EXPECT_EQ(gcm_aad(&f.key, &ctx, buf, 1), 0);  // wraps
}

}  // namespace
