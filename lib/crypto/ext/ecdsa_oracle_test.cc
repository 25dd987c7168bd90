// ECDSA against OpenSSL's libcrypto (host only): signatures made here verify
// there and the other way round, over many random keys and messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/ecdsa.h"
#include "crypto/mem.h"
#include "ec_test_keys.h"
#include "ossl_oracle.h"

namespace {

using namespace ext_test;
using ossl_oracle::Bytes;

struct Curve {
  const char* name;
  const ec_group* (*group)();
  size_t digest_len;
};
const Curve kCurves[] = {
    {"P-256", ec_group_p256, 32},
    {"P-384", ec_group_p384, 48},
};

// An OpenSSL key pair and the same key imported here.
struct KeyPair {
  std::unique_ptr<ossl_oracle::EcKey, decltype(&ossl_oracle::ec_free)> ossl{nullptr,
                                                                             ossl_oracle::ec_free};
  KeyPtr ours;
};

KeyPair make_pair(const Curve& c) {
  KeyPair kp;
  kp.ossl.reset(ossl_oracle::ec_generate(c.name));
  kp.ours = key_from_private(c.group(), ossl_oracle::ec_private(kp.ossl.get()));
  // Both compute the same public key.
  uint8_t* pub = nullptr;
  const size_t len = ec_key_public_to_octets(kp.ours.get(), EC_FORM_UNCOMPRESSED, &pub, nullptr);
  EXPECT_EQ(to_hex(pub, len), to_hex(ossl_oracle::ec_public_uncompressed(kp.ossl.get())));
  crypto_free(pub);
  return kp;
}

TEST(EcdsaOracle, SignaturesCrossVerify) {
  for (const auto& c : kCurves) {
    const size_t half = ec_order_len(c.group());
    for (int i = 0; i < 40; i++) {
      SCOPED_TRACE(testing::Message() << c.name << " key " << i);
      KeyPair kp = make_pair(c);
      for (int m = 0; m < 3; m++) {
        // Digests of the curve's size, and a 64-byte one that gets cut.
        const Bytes dg = ossl_oracle::random_bytes(m == 2 ? 64 : c.digest_len);
        Bytes sig(2 * half);
        size_t len = 0;
        ASSERT_EQ(ecdsa_sign_digest(dg.data(), dg.size(), sig.data(), &len, sig.size(),
                                    kp.ours.get()),
                  1);
        ASSERT_EQ(len, sig.size());
        EXPECT_EQ(ossl_oracle::ec_verify(kp.ossl.get(), dg, sig), 1);

        const Bytes theirs = ossl_oracle::ec_sign(kp.ossl.get(), dg, half);
        EXPECT_EQ(ecdsa_verify_digest(dg.data(), dg.size(), theirs.data(), theirs.size(),
                                      kp.ours.get()),
                  1);
        Bytes bad = theirs;
        bad.back() ^= 1;
        EXPECT_EQ(ecdsa_verify_digest(dg.data(), dg.size(), bad.data(), bad.size(), kp.ours.get()),
                  0);
      }
    }
  }
  error_queue_clear();
}

// With r = -e / d (mod n), u1 G + u2 Q = s^-1 (e + r d) G is the point at
// infinity for every s: such a signature is refused.
TEST(EcdsaOracle, ResultAtInfinityIsRejected) {
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.name);
    KeyPair kp = make_pair(c);
    const ec_group* group = c.group();
    const size_t half = ec_order_len(group);
    Bytes n(half);
    bn_words_to_big_endian(n.data(), half, EC_GROUP_get0_order(group)->words,
                           static_cast<size_t>(EC_GROUP_get0_order(group)->width));
    const Bytes dg(c.digest_len, 0x11);
    const Bytes r = ossl_oracle::neg_e_over_d(dg, ossl_oracle::ec_private(kp.ossl.get()), n, half);
    for (int s : {1, 2, 12345}) {
      Bytes sig = r;
      sig.resize(2 * half, 0);
      sig[2 * half - 1] = static_cast<uint8_t>(s);
      sig[2 * half - 2] = static_cast<uint8_t>(s >> 8);
      error_queue_clear();
      EXPECT_EQ(ecdsa_verify_digest(dg.data(), dg.size(), sig.data(), sig.size(), kp.ours.get()),
                0);
      EXPECT_EQ(drain_errors(), std::vector<uint32_t>{pack(26, 100)});
      EXPECT_NE(ossl_oracle::ec_verify(kp.ossl.get(), dg, sig), 1);
    }
  }
}

}  // namespace
