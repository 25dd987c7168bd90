// The two software builds of the layer derivation and their certificates.
// Byte-level agreement with an independent implementation is the Python
// check's (dice_verify_test.py); these cover sizes, results and edge cases.
#include "dice_sw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "ext_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A valid P-384 scalar for the leaf key.
const char kLeafScalar[] =
    "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5";

// Sizes by which the COSE_Sign1 of a certificate exceeds its Sig_structure:
// both share the payload and its header; the Sig_structure adds "Signature1"
// (11) and an empty aad (1), the COSE_Sign1 an empty map (1) and the
// signature with its 2-byte header.
constexpr size_t kEd25519Growth = (1 + 64 + 2) - (11 + 1);
constexpr size_t kEs384Growth = (1 + 96 + 2) - (11 + 1);

class DiceSw : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&artifacts, 0x5c, sizeof(artifacts));
    const Bytes d = ext_test::hex(kLeafScalar);
    std::copy(d.begin(), d.end(), artifacts.private_key);
    for (size_t i = 0; i < 64; i++) {
      in.code_hash[i] = static_cast<uint8_t>(i);
      in.auth_hash[i] = static_cast<uint8_t>(0x80 + i);
    }
    in.config_type = DICE_CONFIG_TYPE_DESCRIPTOR;
    in.config_desc = &kEmptyMap;
    in.config_desc_size = 1;
    in.mode = DICE_MODE_NORMAL;
    std::memset(seed_a, 0x0a, sizeof(seed_a));
    std::memset(seed_b, 0x0b, sizeof(seed_b));
  }

  using Build = std::function<int(size_t, uint8_t*, size_t*)>;
  Build build_a() {
    return [this](size_t cap, uint8_t* buf, size_t* len) {
      return dice_es384::dice_build_cert(&artifacts, seed_a, &in, cap, buf, len);
    };
  }
  Build build_b() {
    return [this](size_t cap, uint8_t* buf, size_t* len) {
      return dice_ed25519::dice_build_cert(seed_b, seed_a, &in, cap, buf, len);
    };
  }

  static constexpr uint8_t kEmptyMap = 0xa0;
  zel_dice_artifacts artifacts;
  dice_input_values in = {};
  uint8_t seed_a[32], seed_b[32];
};

// Below the COSE_Sign1 size (around the Sig_structure size too) the needed
// size comes back and nothing past the capacity is touched; at it the
// certificate is written.
TEST_F(DiceSw, CertificateCapacityTable) {
  struct Case {
    const char* name;
    Build build;
    size_t growth;
  } cases[] = {{"es384", build_a(), kEs384Growth}, {"ed25519", build_b(), kEd25519Growth}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t needed = 0;
    ASSERT_EQ(c.build(0, nullptr, &needed), DICE_BUFFER_TOO_SMALL);
    const size_t sig_structure = needed - c.growth;
    for (size_t cap : {size_t{1}, sig_structure - 1, sig_structure, sig_structure + 1, needed - 1,
                       needed, needed + 1}) {
      SCOPED_TRACE(cap);
      Bytes buf(cap + 8, 0xee);
      size_t len = 0;
      const int rc = c.build(cap, buf.data(), &len);
      EXPECT_TRUE(std::all_of(buf.begin() + cap, buf.end(), [](uint8_t b) { return b == 0xee; }));
      EXPECT_EQ(len, needed);
      EXPECT_EQ(rc, cap < needed ? DICE_BUFFER_TOO_SMALL : DICE_OK);
      if (rc == DICE_OK) {
        EXPECT_EQ(buf[0], 0x84);
      }
    }
  }
}

TEST_F(DiceSw, InvalidConfigTypeBeforeAnyWork) {
  in.config_type = 2;
  uint8_t cert[1024];
  size_t len = 99;
  EXPECT_EQ(build_a()(sizeof(cert), cert, &len), DICE_INVALID_INPUT);
  EXPECT_EQ(len, 0u);
  len = 99;
  EXPECT_EQ(build_b()(sizeof(cert), cert, &len), DICE_INVALID_INPUT);
  EXPECT_EQ(len, 0u);

  uint8_t cdi[32] = {}, next_attest[32], next_seal[32];
  std::memset(next_attest, 0x99, 32);
  EXPECT_EQ(dice_es384::dice_layer_derive(&artifacts, cdi, cdi, &in, sizeof(cert), cert, &len,
                                          next_attest, next_seal),
            DICE_INVALID_INPUT);
  EXPECT_EQ(dice_ed25519::dice_layer_derive(cdi, cdi, &in, 0, nullptr, nullptr, next_attest,
                                            next_seal),
            DICE_INVALID_INPUT);
  EXPECT_EQ(next_attest[0], 0x99) << "worked on an invalid configuration";
}

// With no certificate argument the leaf key is never touched (an invalid one
// does not matter); asked for a certificate, it fails and the next CDIs are
// wiped.
TEST_F(DiceSw, CapacityZeroMeansNoKeyWork) {
  std::memset(artifacts.private_key, 0, sizeof(artifacts.private_key));
  std::memset(&in, 0, sizeof(in));
  uint8_t cdi[32] = {}, next_attest[32] = {}, next_seal[32] = {};
  ASSERT_EQ(dice_es384::dice_layer_derive(&artifacts, cdi, cdi, &in, 0, nullptr, nullptr,
                                          next_attest, next_seal),
            DICE_OK);
  const Bytes zeros(32, 0);
  EXPECT_NE(Bytes(next_attest, next_attest + 32), zeros);
  EXPECT_NE(Bytes(next_seal, next_seal + 32), zeros);
  EXPECT_NE(Bytes(next_attest, next_attest + 32), Bytes(next_seal, next_seal + 32));

  uint8_t cert[1024];
  size_t len = 0;
  EXPECT_EQ(dice_es384::dice_layer_derive(&artifacts, cdi, cdi, &in, sizeof(cert), cert, &len,
                                          next_attest, next_seal),
            DICE_PLATFORM_ERROR);
  EXPECT_EQ(Bytes(next_attest, next_attest + 32), zeros);
  EXPECT_EQ(Bytes(next_seal, next_seal + 32), zeros);

  // A capacity too small: the needed size, and the CDIs wiped as well.
  uint8_t cdi_b[32] = {1};
  EXPECT_EQ(dice_ed25519::dice_layer_derive(cdi_b, cdi_b, &in, 0, nullptr, &len, next_attest,
                                            next_seal),
            DICE_BUFFER_TOO_SMALL);
  EXPECT_GT(len, 200u);
  EXPECT_EQ(Bytes(next_attest, next_attest + 32), zeros);
}

TEST_F(DiceSw, CertIdsHaveTheTopBitCleared) {
  int top_set_before = 0;
  for (int i = 0; i < 64; i++) {
    uint8_t seed[32], pub[32], priv[64], id[DICE_ID_SIZE];
    for (int j = 0; j < 32; j++) seed[j] = static_cast<uint8_t>(i * 31 + j);
    ed25519_seed_to_keypair(pub, priv, seed);
    ASSERT_EQ(dice_ed25519::dice_derive_cert_id(nullptr, pub, sizeof(pub), id), DICE_OK);
    char hex_id[DICE_ID_HEX_SIZE] = {};
    dice_id_to_hex(id, sizeof(id), hex_id, DICE_ID_HEX_SIZE - 1);
    EXPECT_GE(hex_id[0], '0');
    EXPECT_LE(hex_id[0], '7');
    EXPECT_EQ(std::strlen(hex_id), 40u);
    uint8_t full[DICE_ID_SIZE];
    ASSERT_EQ(dice_hkdf_derive(DICE_ID_SIZE, pub, sizeof(pub), DICE_ID_SALT, DICE_SALT_SIZE,
                               reinterpret_cast<const uint8_t*>("ID"), 2, full),
              DICE_OK);
    top_set_before += full[0] >> 7;
    EXPECT_EQ(full[0] & 0x7f, id[0]);
    EXPECT_EQ(std::memcmp(full + 1, id + 1, DICE_ID_SIZE - 1), 0);
  }
  EXPECT_GT(top_set_before, 0) << "no key exercised the clearing";
}

// Equal seeds: the software chain's self-signed certificate names one id as
// issuer and subject.
TEST_F(DiceSw, EqualSeedsGiveIssuerEqualToSubject) {
  uint8_t cert[1024];
  size_t len = 0;
  ASSERT_EQ(dice_ed25519::dice_build_cert(seed_a, seed_a, &in, sizeof(cert), cert, &len), DICE_OK);
  const std::string s(reinterpret_cast<const char*>(cert), len);
  const size_t iss = s.find("\x01\x78\x28");
  const size_t sub = s.find("\x02\x78\x28");
  ASSERT_NE(iss, std::string::npos);
  ASSERT_NE(sub, std::string::npos);
  EXPECT_EQ(s.substr(iss + 3, 40), s.substr(sub + 3, 40));

  uint8_t other[1024];
  size_t other_len = 0;
  ASSERT_EQ(dice_ed25519::dice_build_cert(seed_b, seed_a, &in, sizeof(other), other, &other_len),
            DICE_OK);
  const std::string o(reinterpret_cast<const char*>(other), other_len);
  EXPECT_NE(o.substr(o.find("\x01\x78\x28") + 3, 40), o.substr(o.find("\x02\x78\x28") + 3, 40));
}

}  // namespace
