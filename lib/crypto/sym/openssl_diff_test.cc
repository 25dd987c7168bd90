// Differential tests against OpenSSL's libcrypto on random inputs of random
// lengths: AES-256-GCM, AES-CBC with padding, SHA-256, HMAC-SHA-256, HKDF
// expand, AES-CMAC and the CTR-DRBG (which also re-derives the committed
// DRBG table).

#include <gtest/gtest.h>

#include <random>

#include "crypto/cipher.h"
#include "crypto/cmac.h"
#include "crypto/drbg.h"
#include "crypto/hmac.h"
#include "crypto/sha256.h"
#include "sym/testdata/drbg_vectors.h"
#include "sym/testdata/openssl_oracle.h"
#include "sym/testdata/test_util.h"

namespace {

// Feeds the same random inputs to the library and to the OpenSSL wrappers in namespace oracle, and
// demands identical bytes. Keys, messages, lengths and chunk sizes all come from this one
// generator with its fixed seed, so a run of the same tests repeats exactly, while an added or
// removed draw shifts the inputs of everything after it. The stateful DRBG comparison keeps two
// generators in lockstep, so each operation on one side needs its twin on the other.
std::mt19937 &rng() {
  static std::mt19937 r(20261221);
  return r;
}
bytes random_bytes(size_t n) {
  bytes b(n);
  for (auto &x : b) x = (uint8_t)rng()();
  return b;
}
// The bound is inclusive: random_len(80) yields 0 to 80, and random_len(1) is a coin toss.
size_t random_len(size_t max) { return rng()() % (max + 1); }

TEST(OpenSslDiff, AesGcmSealAndOpen) {
  for (int round = 0; round < 200; round++) {
    // Every fifth round takes a nonce of 1 to 41 bytes. GCM uses a 12-byte nonce directly in its
    // first counter block but hashes other lengths with GHASH, so both derivations are covered.
    const bytes key = random_bytes(32), nonce = random_bytes(round % 5 == 0 ? 1 + random_len(40) : 12);
    // The first 100 rounds stay within 80 bytes, where partial 16-byte blocks dominate; the later
    // ones can reach 3000 and exercise long runs.
    const bytes pt = random_bytes(random_len(round < 100 ? 80 : 3000)), ad = random_bytes(random_len(70));
    SCOPED_TRACE(testing::Message() << pt.size() << " " << ad.size() << " " << nonce.size());
    const bytes want = oracle::aes_256_gcm_seal(key, nonce, pt, ad);

    aead_ctx ctx = {};
    ASSERT_EQ(aead_setup(&ctx, aes_256_gcm_aead_method(), key.data(), 32, 0), 1);
    bytes got(pt.size() + 16);
    size_t len = 0;
    ASSERT_EQ(aead_seal(&ctx, got.data(), &len, got.size(), nonce.data(), nonce.size(), pt.data(),
                        pt.size(), ad.data(), ad.size()),
              1);
    EXPECT_EQ(got, want);
    bytes back(pt.size());
    // Opens OpenSSL's ciphertext instead of our own, so a mistake shared by our seal and open
    // could not hide.
    ASSERT_EQ(EVP_AEAD_CTX_open(&ctx, back.data(), &len, back.size(), nonce.data(), nonce.size(),
                                want.data(), want.size(), ad.data(), ad.size()),
              1);
    EXPECT_EQ(back, pt);
    aead_release(&ctx);
  }
}

TEST(OpenSslDiff, AesCbcPaddedDecryption) {
  for (int round = 0; round < 100; round++) {
    const bool aes256 = round % 2 == 0;
    const bytes key = random_bytes(aes256 ? 32 : 16), iv = random_bytes(16);
    const bytes pt = random_bytes(random_len(200));
    SCOPED_TRACE(pt.size());
    const bytes ct = oracle::aes_cbc_encrypt_padded(key, iv, pt);

    cipher_ctx *ctx = cipher_ctx_new();
    ASSERT_EQ(EVP_CipherInit_ex(ctx, aes256 ? aes_256_cbc_method() : aes_128_cbc_method(),
                                nullptr, key.data(), iv.data(), 0),
              1);
    bytes out(ct.size() + 16);
    int total = 0;
    size_t off = 0;
    while (off < ct.size()) {
      // Chunks of 1 to 41 bytes fall across block boundaries, so an update may write fewer or more
      // bytes than it was given. Output is therefore placed by total, not by off.
      int step = (int)std::min<size_t>(1 + random_len(40), ct.size() - off), got = 0;
      ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data() + total, &got, ct.data() + off, step), 1);
      total += got;
      off += (size_t)step;
    }
    int got = 0;
    // Padding can only be removed once the last block is known. For a 32-byte plaintext the
    // ciphertext is 48 bytes, and total + got must come back to 32.
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + total, &got), 1);
    out.resize((size_t)(total + got));
    EXPECT_EQ(out, pt);
    cipher_ctx_cleanup(ctx);
  }
}

TEST(OpenSslDiff, Sha256HmacAndHkdfExpand) {
  for (int round = 0; round < 100; round++) {
    // Keys of 0 to 150 bytes cover the empty key, keys within the 64-byte block and longer ones
    // that HMAC hashes first.
    const bytes key = random_bytes(random_len(150)), msg = random_bytes(random_len(700));
    SCOPED_TRACE(testing::Message() << key.size() << " " << msg.size());
    sha256_state st;
    sha256_init(&st);
    sha256_update(&st, msg.data(), msg.size());
    uint8_t got[32];
    sha256_final_impl(got, 32, &st);
    EXPECT_EQ(to_hex(got, 32), to_hex(oracle::sha256(msg)));
    hmac_ctx h = {};
    ASSERT_EQ(HMAC_Init_ex(&h, key.data(), key.size(), sha256_digest_method()), 1);
    hmac_update(&h, msg.data(), msg.size());
    ASSERT_EQ(hmac_finish(&h, got, nullptr), 1);
    hmac_ctx_wipe(&h);
    EXPECT_EQ(to_hex(got, 32), to_hex(oracle::hmac_sha256(key, msg)));

    const bytes prk = random_bytes(32), info = random_bytes(random_len(60));
    // Lengths of 1 to 601 bytes need up to 19 HKDF blocks, usually with a partial last one.
    const size_t len = 1 + random_len(600);
    bytes ours(len);
    ASSERT_EQ(HKDF_expand(ours.data(), len, sha256_digest_method(), prk.data(), prk.size(),
                          info.data(), info.size()),
              1);
    EXPECT_EQ(ours, oracle::hkdf_sha256_expand(prk, info, len));
  }
}

TEST(OpenSslDiff, AesCmac) {
  for (int round = 0; round < 100; round++) {
    const bool aes256 = round % 2 == 1;
    const bytes key = random_bytes(aes256 ? 32 : 16), msg = random_bytes(random_len(100));
    SCOPED_TRACE(msg.size());
    cmac_ctx *ctx = cmac_ctx_new();
    ASSERT_EQ(cmac_start(ctx, key.data(), key.size(),
                         aes256 ? aes_256_cbc_method() : aes_128_cbc_method()),
              1);
    // Either part may be empty. CMAC masks its last block with a subkey, so after a split at 16 of
    // a 32-byte message the first update cannot yet treat its block as the last.
    const size_t split = random_len(msg.size());
    ASSERT_EQ(CMAC_Update(ctx, msg.data(), split), 1);
    ASSERT_EQ(CMAC_Update(ctx, msg.data() + split, msg.size() - split), 1);
    uint8_t got[16];
    ASSERT_EQ(CMAC_Final(ctx, got), 1);
    cmac_ctx_release(ctx);
    EXPECT_EQ(to_hex(got, 16), to_hex(oracle::aes_cmac(key, msg)));
  }
}

TEST(OpenSslDiff, CtrDrbgTableAndRandomFlows) {
  // This loop runs the oracle alone: it shows that OpenSSL reproduces the table's outputs.
  for (const auto &v : kDrbgVectors) {
    oracle::ctr_drbg d(hex(v.entropy));
    const bytes a1 = hex(v.adata1), a2 = hex(v.adata2), a3 = hex(v.adata3);
    // The first output is dropped, but the call still advances the state, so out1 is the result of
    // the second request.
    d.generate(64, a1);
    EXPECT_EQ(to_hex(d.generate(64, a2)), v.out1);
    d.reseed(hex(v.reseed_entropy));
    EXPECT_EQ(to_hex(d.generate(64, a3)), v.out2);
    EXPECT_TRUE(d.ok());
  }
  for (int round = 0; round < 30; round++) {
    const bytes entropy = random_bytes(48);
    oracle::ctr_drbg d(entropy);
    ctr_drbg_state st = {};
    ctr_drbg_instantiate(&st, entropy.data());
    for (int step = 0; step < 6; step++) {
      SCOPED_TRACE(testing::Message() << round << " " << step);
      // Both sides are reseeded with the same bytes, so three requests run before the reseed and
      // three after it.
      if (step == 3) {
        const bytes e2 = random_bytes(48);
        d.reseed(e2);
        ctr_drbg_reseed(&st, e2.data());
      }
      // The last step asks for 65536 bytes, the largest single request SP 800-90A allows for this
      // generator.
      const size_t n = step == 5 ? 65536 : 1 + random_len(300);
      const bytes adata = random_len(1) ? random_bytes(32) : bytes();
      bytes ours(n);
      ASSERT_EQ(ctr_drbg_generate(&st, ours.data(), n, adata.empty() ? nullptr : adata.data(),
                                  adata.size()),
                1);
      // The oracle must generate in every step, even for a mismatch, or the two states would drift
      // apart.
      EXPECT_EQ(ours, d.generate(n, adata));
    }
    EXPECT_TRUE(d.ok());
  }
}

}  // namespace
