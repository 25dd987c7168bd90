// CKDF (SP 800-108 counter mode, AES-CMAC PRF, 32-bit counter before the
// fixed input, no separator or length field). NIST's CAVS counter-mode vectors
// for that construction (testdata/), known answers computed with OpenSSL 3.0's
// KBKDF (mode counter, use-l 0, use-separator 0); on the host also random
// cases against OpenSSL's KBKDF and CMAC in this process.

#include "hwkey_ckdf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#ifdef CKDF_TEST_OPENSSL
#include <openssl/cmac.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Ckdf, KnownAnswers) {
  const Bytes fixed = hex("48736671706363586375");
  struct Case {
    const char* key;
    size_t len;
    const char* out;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", 16, "9c23fb87f9334ada17df303c3b1b1ab1"},
      {"000102030405060708090a0b0c0d0e0f", 40,
       "9c23fb87f9334ada17df303c3b1b1ab17fe8e9e067c386978c19293af62ad4e1e7dece49cd86326b"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 32,
       "98f2da0f433050b1dc9b7b3a73dca6f4157f2e43259d327fd08e46b565d8b0da"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 40,
       "98f2da0f433050b1dc9b7b3a73dca6f4157f2e43259d327fd08e46b565d8b0da6a022ea478fc8d96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.len));
    Bytes key = hex(c.key), out(c.len);
    ASSERT_EQ(CKDF(out.data(), out.size(), key.data(), key.size(), fixed.data(), fixed.size()), 0);
    EXPECT_EQ(out, hex(c.out));
  }
}

// The CAVS sections whose construction is CKDF's: AES-128 and AES-256 CMAC,
// the counter before the fixed input data, 32 bits wide. The fixed input data
// goes to CKDF as it stands; L is in bits.
TEST(Ckdf, NistCavsCounterModeVectors) {
  std::ifstream in(CKDF_TESTDATA "/KBKDF-CTR-CMAC-AES-before-r32.txt");
  ASSERT_TRUE(in) << CKDF_TESTDATA;
  std::map<std::string, size_t> done;
  std::map<std::string, std::string> v;  // the section's and the vector's fields
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') line = line.substr(1, line.size() - 2);
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '\t' || eq == std::string::npos) continue;
    const size_t end = line.find_last_not_of(' ', eq - 1) + 1;
    v[line.substr(0, end)] = line.substr(line.find_first_not_of(' ', eq + 1));
    if (line.compare(0, end, "KO") != 0) continue;
    SCOPED_TRACE(v["PRF"] + " COUNT=" + v["COUNT"]);
    ASSERT_EQ(v["CTRLOCATION"], "BEFORE_FIXED");
    ASSERT_EQ(v["RLEN"], "32_BITS");
    const Bytes key = hex(v["KI"]), fixed = hex(v["FixedInputData"]), want = hex(v["KO"]);
    ASSERT_EQ(key.size(), v["PRF"] == "CMAC_AES128" ? 16u : v["PRF"] == "CMAC_AES256" ? 32u : 0u);
    ASSERT_EQ(fixed.size(), std::stoul(v["FixedInputDataByteLen"]));
    ASSERT_EQ(want.size() * 8, std::stoul(v["L"]));
    Bytes out(want.size());
    ASSERT_EQ(CKDF(out.data(), out.size(), key.data(), key.size(), fixed.data(), fixed.size()), 0);
    EXPECT_EQ(out, want);
    done[v["PRF"]]++;
  }
  EXPECT_EQ(done, (std::map<std::string, size_t>{{"CMAC_AES128", 40}, {"CMAC_AES256", 40}}));
}

TEST(Ckdf, LengthsAndSecretSizes) {
  const Bytes fixed = hex("00");
  Bytes key(32, 0x11), out(8, 0xaa);
  // Nothing wanted: nothing written.
  EXPECT_EQ(CKDF(out.data(), 0, key.data(), 32, fixed.data(), fixed.size()), 0);
  EXPECT_EQ(out, Bytes(8, 0xaa));
  // Only AES-128 and AES-256 keys.
  for (size_t len : {0u, 15u, 24u, 33u}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(CKDF(out.data(), out.size(), key.data(), len, fixed.data(), fixed.size()), 1);
    EXPECT_EQ(out, Bytes(8, 0xaa));
  }
  // A cut block is the start of the whole one.
  Bytes whole(16), part(5);
  ASSERT_EQ(CKDF(whole.data(), 16, key.data(), 16, fixed.data(), 1), 0);
  ASSERT_EQ(CKDF(part.data(), 5, key.data(), 16, fixed.data(), 1), 0);
  EXPECT_EQ(part, Bytes(whole.begin(), whole.begin() + 5));
}

#ifdef CKDF_TEST_OPENSSL
Bytes openssl_kbkdf(const Bytes& key, const Bytes& fixed, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  int no = 0;
  const char* cipher = key.size() == 16 ? "AES-128-CBC" : "AES-256-CBC";
  OSSL_PARAM p[] = {
      OSSL_PARAM_construct_utf8_string("mode", (char*)"counter", 0),
      OSSL_PARAM_construct_utf8_string("mac", (char*)"CMAC", 0),
      OSSL_PARAM_construct_utf8_string("cipher", (char*)cipher, 0),
      OSSL_PARAM_construct_octet_string("key", (void*)key.data(), key.size()),
      OSSL_PARAM_construct_octet_string("info", (void*)fixed.data(), fixed.size()),
      OSSL_PARAM_construct_int("use-l", &no),
      OSSL_PARAM_construct_int("use-separator", &no),
      OSSL_PARAM_construct_end()};
  Bytes out(len);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), p), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(Ckdf, AgainstOpenSSL) {
  for (int i = 0; i < 40; i++) {
    Bytes key(i % 2 ? 16 : 32), fixed(1 + i * 7 % 60);
    RAND_bytes(key.data(), (int)key.size());
    RAND_bytes(fixed.data(), (int)fixed.size());
    const size_t len = 1 + (size_t)i * 13 % 100;
    SCOPED_TRACE(i);
    Bytes out(len);
    ASSERT_EQ(CKDF(out.data(), len, key.data(), key.size(), fixed.data(), fixed.size()), 0);
    EXPECT_EQ(out, openssl_kbkdf(key, fixed, len));
  }
  // 16 bytes from a 16-byte secret: AES-128-CMAC over 00 00 00 01 || fixed.
  Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"), fixed = hex("6bc1bee22e409f96");
  Bytes msg = hex("00000001");
  msg.insert(msg.end(), fixed.begin(), fixed.end());
  Bytes mac(16);
  size_t mac_len = 0;
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* mc = EVP_MAC_CTX_new(m);
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("cipher", (char*)"AES-128-CBC", 0),
                    OSSL_PARAM_construct_end()};
  ASSERT_EQ(EVP_MAC_init(mc, key.data(), key.size(), p), 1);
  EVP_MAC_update(mc, msg.data(), msg.size());
  EVP_MAC_final(mc, mac.data(), &mac_len, mac.size());
  EVP_MAC_CTX_free(mc);
  EVP_MAC_free(m);
  Bytes out(16);
  ASSERT_EQ(CKDF(out.data(), 16, key.data(), 16, fixed.data(), fixed.size()), 0);
  EXPECT_EQ(out, mac);
}
#endif

}  // namespace
