// The extensions checked against OpenSSL's libcrypto as an independent
// implementation (host only).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/sha512.h"
#include "ed25519_internal.h"
#include "ext_test_util.h"

namespace {

using ext_test::to_hex;

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // An empty vector may have a null data pointer, so RAND_bytes is called only for n > 0.
  if (n) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

std::vector<uint8_t> ossl_digest(const EVP_MD* md, const std::vector<uint8_t>& m) {
  std::vector<uint8_t> out(EVP_MD_get_size(md));
  unsigned len = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &len, md, nullptr);
  return out;
}

TEST(OracleSha512, EveryLengthAroundThePaddingBoundaries) {
  // Lengths 0..400 cover 111/112 pending bytes and several whole blocks.
  for (size_t len = 0; len <= 400; len++) {
    SCOPED_TRACE(len);
    const auto m = random_bytes(len);
    sha512_state s;
    uint8_t out[64];
    sha512_init(&s);
    sha512_update(&s, m.data(), m.size());
    sha512_final_impl(out, 64, &s);
    ASSERT_EQ(to_hex(out, 64), to_hex(ossl_digest(EVP_sha512(), m)));
    // SHA-384 shares the state type and the update function with SHA-512. Its init must reset
    // everything left by the run above, and only the first 48 bytes of out are compared.
    sha384_init(&s);
    sha512_update(&s, m.data(), m.size());
    FLX_sha384_final(out, &s);
    ASSERT_EQ(to_hex(out, 48), to_hex(ossl_digest(EVP_sha384(), m)));
  }
}

TEST(OracleEd25519, RandomSeedsAndMessages) {
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE(i);
    const auto seed = random_bytes(32);
    // Lengths run from 0 to 199 * 7 = 1393 bytes, so messages end at varied places within a
    // 128-byte block.
    const auto msg = random_bytes(static_cast<size_t>(i) * 7);
    uint8_t pub[32], priv[64], sig[64];
    ed25519_seed_to_keypair(pub, priv, seed.data());
    ed25519_make_signature(sig, msg.data(), msg.size(), priv);

    // unique_ptr frees the key even when an ASSERT below returns from the test early.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32),
        EVP_PKEY_free);
    ASSERT_TRUE(key);
    uint8_t want_pub[32];
    size_t pub_len = sizeof(want_pub);
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), want_pub, &pub_len), 1);
    ASSERT_EQ(to_hex(pub, 32), to_hex(want_pub, 32));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    uint8_t want_sig[64];
    size_t sig_len = sizeof(want_sig);
    // Ed25519 hashes inside the signature scheme, so no digest is named here and the message goes
    // in with one EVP_DigestSign call.
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    ASSERT_EQ(EVP_DigestSign(ctx.get(), want_sig, &sig_len, msg.data(), msg.size()), 1);
    ASSERT_EQ(to_hex(sig, 64), to_hex(want_sig, 64));
  }
}

// Little-endian bytes <-> BIGNUM.
BIGNUM* le_to_bn(const uint8_t* p, size_t n) { return BN_lebin2bn(p, static_cast<int>(n), nullptr); }

TEST(OracleEd25519, ScalarArithmeticModL) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* L = nullptr;
  // BN_hex2bn reads big-endian digits, unlike the little-endian byte arrays, and allocates L
  // because the pointer is null.
  BN_hex2bn(&L, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
  // in is taken by value because the reduction overwrites it. The expected value has to be
  // computed first, and is padded to 32 bytes to match the fixed width.
  auto check_reduce = [&](std::vector<uint8_t> in) {
    BIGNUM* want = le_to_bn(in.data(), 64);
    BN_mod(want, want, L, ctx);
    ed25519_scalar_reduce(in.data());
    uint8_t w[32];
    BN_bn2lebinpad(want, w, 32);
    EXPECT_EQ(to_hex(in.data(), 32), to_hex(w, 32));
    BN_free(want);
  };
  // 2^512 - 1, the largest 64-byte input.
  check_reduce(std::vector<uint8_t>(64, 0xff));
  check_reduce(std::vector<uint8_t>(64, 0x00));
  {
    std::vector<uint8_t> l_bytes(64, 0);  // exactly L reduces to 0
    BN_bn2lebinpad(L, l_bytes.data(), 64);
    check_reduce(l_bytes);
  }
  for (int i = 0; i < 500; i++) check_reduce(random_bytes(64));

  for (int i = 0; i < 500; i++) {
    SCOPED_TRACE(i);
    auto a = random_bytes(32), b = random_bytes(32), c = random_bytes(32);
    // The signing inputs: a and c reduced, b a clamped secret scalar; the
    // all-ones cases stress the carries.
    if (i == 0) std::fill(b.begin(), b.end(), 0xff);
    // Clearing the top four bits keeps a and c below 2^252, and so below L, with no division. b
    // stays below 2^255, and is 2^255 - 1 when i is 0.
    a[31] &= 0x0f;
    c[31] &= 0x0f;
    b[31] &= 0x7f;
    BIGNUM *ba = le_to_bn(a.data(), 32), *bb = le_to_bn(b.data(), 32), *bc = le_to_bn(c.data(), 32);
    BIGNUM* want = BN_new();
    BN_mul(want, ba, bb, ctx);
    BN_add(want, want, bc);
    BN_mod(want, want, L, ctx);
    uint8_t w[32], got[32];
    BN_bn2lebinpad(want, w, 32);
    ed25519_scalar_muladd(got, a.data(), b.data(), c.data());
    ASSERT_EQ(to_hex(got, 32), to_hex(w, 32));
    BN_free(ba);
    BN_free(bb);
    BN_free(bc);
    BN_free(want);
  }
  BN_free(L);
  BN_CTX_free(ctx);
}

}  // namespace
