// The IECS key schedule and AEAD step beside the independent Python
// implementation (iecs_oracle.py, python3-cryptography): same keys, nonce,
// ciphertext and tag for the same Z1, Z2, header and receiver key; every
// authenticated byte refused when changed; the curve check.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "iecs.h"
#include "iecs_test_util.h"

using Bytes = std::vector<uint8_t>;
using namespace iecs_test;

namespace {

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = (uint8_t)rng();
  return b;
}

TEST(IecsKdf, SealMatchesTheIndependentScheduleAndOpens) {
  std::mt19937 rng(7);
  for (size_t len : {0u, 1u, 15u, 16u, 100u, 1876u}) {
    SCOPED_TRACE(len);
    Bytes z1 = random_bytes(rng, 32), z2 = random_bytes(rng, 32);
    Bytes recv = random_bytes(rng, 64), clear = random_bytes(rng, len);
    Bytes cg(IECS_OVERHEAD + len, 0);
    Bytes head = random_bytes(rng, IECS_AAD_SIZE);
    std::memcpy(cg.data(), head.data(), head.size());
    cg[0] = cg[65] = 4;
    iecs_put_le32(cg.data() + IECS_CG_LEN, (uint32_t)len);
    ASSERT_EQ(iecs_seal_body(cg.data(), cg.size(), clear.data(), clear.size(), z1.data(),
                             z2.data(), recv.data()),
              0);
    auto out = split(oracle({"schedule", to_hex(z1), to_hex(z2),
                             to_hex(Bytes(cg.begin(), cg.begin() + IECS_AAD_SIZE)),
                             to_hex(recv), to_hex(clear)}));
    ASSERT_EQ(out.size(), 4u);
    uint8_t k_enc[32], k_iv[32];
    ASSERT_EQ(iecs_derive_keys(cg.data(), z1.data(), z2.data(), recv.data(), k_enc, k_iv), 0);
    EXPECT_EQ(to_hex(Bytes(k_enc, k_enc + 32)), out[0]);
    EXPECT_EQ(to_hex(Bytes(k_iv, k_iv + 32)), out[1]);
    EXPECT_EQ(to_hex(Bytes(cg.begin() + IECS_CG_NONCE, cg.begin() + IECS_CG_TEXT)), out[2]);
    EXPECT_EQ(to_hex(Bytes(cg.begin() + IECS_CG_TEXT, cg.end())), out[3]);

    Bytes back(len + 1, 0xee);
    ASSERT_EQ(iecs_open_body(cg.data(), len, back.data(), back.size(), z1.data(), z2.data(),
                             recv.data()),
              0);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + len), clear);

    // Every authenticated byte counts: counter, L, the reserved word (part
    // of the salt), keys, nonce, ciphertext, tag; a failed open leaves
    // nothing of the cleartext behind.
    for (size_t at : {1ul, 70ul, 130ul, 137ul, 139ul, 142ul, 143ul, 150ul, 156ul + len,
                      cg.size() - 1}) {
      if (at >= cg.size()) continue;
      SCOPED_TRACE(at);
      Bytes bad = cg;
      bad[at] ^= 0x01;
      std::fill(back.begin(), back.end(), 0xee);
      EXPECT_EQ(iecs_open_body(bad.data(), len, back.data(), back.size(), z1.data(), z2.data(),
                               recv.data()),
                ERR_CHECKSUM_FAIL);
      EXPECT_EQ(back, Bytes(back.size(), 0));
    }
  }
}

TEST(IecsKdf, LabelsAndCurveCheck) {
  uint8_t pubkeys[IECS_PUBKEYS_SIZE], info[IECS_KDF_INFO_SIZE];
  for (size_t i = 0; i < sizeof(pubkeys); i++) pubkeys[i] = (uint8_t)i;
  build_label(info, IECS_LABEL_IVGEN, pubkeys);
  EXPECT_EQ(0, std::memcmp(info, "\002IVgen", 7));
  EXPECT_EQ(0, std::memcmp(info + 7, pubkeys, sizeof(pubkeys)));
  EXPECT_EQ(info[137], 0xff);

  // The generator of P-256 (SEC 2) is on the curve; y + 1, an all-zero key
  // and x = p are not.
  Bytes g = from_hex(
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  EXPECT_EQ(iecs_check_on_curve(g.data()), 0);
  Bytes off = g;
  off[63] ^= 0x01;
  EXPECT_EQ(iecs_check_on_curve(off.data()), ERR_INVALID_ARGS);
  EXPECT_EQ(iecs_check_on_curve(Bytes(64, 0).data()), ERR_INVALID_ARGS);
  Bytes p = from_hex(
      "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  EXPECT_EQ(iecs_check_on_curve(p.data()), ERR_INVALID_ARGS);
}

}  // namespace
