// The driver inside an app of the simulated SoC (sss_selftest; the 64-bit
// build under qemu in the ARM integration runs): its results against the
// known answers and the OpenSSL oracles.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "sim/devices/sss/sss.h"  // the engine model: black keys
#include "socsim/client.h"
#include "sss_test_oracle.h"

using namespace dolvane_test;

namespace {

// Holds 70 hex digits, 35 bytes; the test below uses only the first 64 digits, which make the
// 32-byte root secret.
constexpr char kRoot[] = "3c4b5a69788796a5b4c3d2e1f0001122334455667788990f1e2d8899aabbccddeeff00";

// Lets a Bytes value go straight to the model library's pointer-and-length routine.
std::string to_hex(const Bytes& b) { return socsim::sss::to_hex(b.data(), b.size()); }

// Builds the inputs on the host, hands them to the app as arguments, then compares each line the
// app prints with a fixed answer or an OpenSSL result. The root secret and the sss_rk_src bytes go
// into both the profile and the host's calculations, so changing one side alone breaks the black
// and prf checks.
TEST(SssSelftest, TheDriverInAnAppMatchesTheOracles) {
  const std::string root = std::string(kRoot).substr(0, 64);
  const Bytes rk_src = hex("00000000deadbeef01020304");
  // Sixty bytes match KM_DERIVE_LEN_VALUE, the fifteen words of KM_DERIVE_IN. Bytes 4 to 11 of
  // sss_rk_src, de ad be ef 01 02 03 04, fill the first eight and the other 52 stay zero.
  Bytes derive_in(60, 0);
  memcpy(derive_in.data(), rk_src.data() + 4, 8);
  // Must stay equal to the plain GCM key in sss_selftest.cc: the black run is expected to give the
  // same ciphertext and tag as the plain one.
  Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes black = socsim::sss::make_black_key(socsim::sss::km_root_key(hex(root), derive_in.data()),
                                            key.data());
  auto rsa = make_rsa(2048);
  Bytes msg = {'s', 'i', 'g', 'n', 'e', 'd'}, sig(256);
  size_t sig_len = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, rsa->pkey);
  // EVP_DigestSign hashes msg itself, while the app takes a finished hash, so the digest is
  // computed again separately below. With an RSA key the default padding is PKCS #1 v1.5, the
  // scheme the app verifies.
  EVP_DigestSign(md, sig.data(), &sig_len, msg.data(), msg.size());
  EVP_MD_CTX_free(md);
  Bytes hash = ossl_digest(EVP_sha256(), msg);

  // The four arguments follow the order main reads them: black key, modulus, signature, hash.
  // Window 24 is the register window the driver's offsets refer to.
  std::string profile = R"({
    "values": {"sss.root_secret": ")" + root + R"("},
    "devices": [{"name": "sss_main", "model": "sss", "cpu": "main", "size": "0x10000"}],
    "memories": [{"name": "sss_rk_src", "size": 4096, "hex": ")" + to_hex(rk_src) + R"("},
                 {"name": "spare", "size": 4096}],
    "apps": [{"name": "sss-selftest", "binary": "tz/app/dolvane/sss/sss_selftest", "cpu": "main",
              "uuid": "73737373-656c-6674-0000-000000000001", "autostart": false,
              "args": [")" + to_hex(black) + R"(", ")" + to_hex(rsa->n) + R"(", ")" + to_hex(sig) +
                        R"(", ")" + to_hex(hash) + R"("],
              "windows": [{"id": 24, "device": "sss_main"}, {"id": 25, "memory": "sss_rk_src"},
                          {"id": 23, "memory": "spare"}]}]
  })";
  auto sim = socsim::client::Sim::start({.profile_json = profile, .autostart = false});
  sim->start_app("sss-selftest");
  auto st = sim->wait_exit("sss-selftest", 120000);
  ASSERT_EQ(st.state, "exited") << sim->log("sss-selftest");
  EXPECT_EQ(st.code, 0);

  // Maps the first word of each log line to the words after it, so "cbc 32 7649..." becomes
  // lines["cbc"] = {"32", "7649..."}. A repeated first word keeps its last line.
  std::map<std::string, std::vector<std::string>> lines;
  std::istringstream in(sim->log("sss-selftest"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    std::vector<std::string> v;
    while (words >> w) v.push_back(w);
    if (!v.empty()) lines[v[0]] = std::vector<std::string>(v.begin() + 1, v.end());
  }
  const std::string gcm_ct =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f662";
  const std::string gcm_tag = "76fc6ece0f4e1768cddf8853bb2d551b";
  EXPECT_EQ(lines["init"], std::vector<std::string>{"0"});
  // The first word is the driver's return value, here the 60 bytes of plaintext; the tag is not
  // counted. If the line is absent, operator[] yields an empty vector and the comparison fails.
  EXPECT_EQ(lines["gcm"], (std::vector<std::string>{"60", gcm_ct, gcm_tag}));
  EXPECT_EQ(lines["cbc"], (std::vector<std::string>{
                              "32", "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"}));
  Bytes label(16);
  for (int i = 0; i < 16; i++) label[i] = (uint8_t)(0x40 + i);
  EXPECT_EQ(lines["prf"], (std::vector<std::string>{
                              "0", to_hex(prf_oracle(root, {'s', 'e', 'l', 'f', 't', 'e', 's', 't'},
                                                     label, 40))}));
  EXPECT_EQ(lines["black"], (std::vector<std::string>{"60", gcm_ct, gcm_tag}));
  // Stops the test here if a word is absent, since both elements are indexed below.
  ASSERT_EQ(lines["oaep"].size(), 2u);
  EXPECT_EQ(lines["oaep"][0], "0");
  // The OAEP seed is random, so the ciphertext differs from run to run and can be checked only by
  // decrypting it back to the 32 bytes of 0x5c.
  EXPECT_EQ(ossl_oaep_decrypt(rsa->pkey, hex(lines["oaep"][1])), Bytes(32, 0x5c));
  EXPECT_EQ(lines["verify"], std::vector<std::string>{"0"});
}

// Checks that a status bit which never arrives ends in an error code and a log message, with the
// app still exiting normally.
TEST(SssSelftest, AKeyManagerTimeOutEndsWithinSeconds) {
  // 16,777,215 reads of a stuck KM_STATUS in place, twice (the load, then
  // the destroy after it).
  std::string profile = R"({
    "devices": [{"name": "sss_main", "model": "sss", "cpu": "main", "size": "0x10000"}],
    "memories": [{"name": "sss_rk_src", "size": 4096}, {"name": "spare", "size": 4096}],
    "apps": [{"name": "sss-selftest", "binary": "tz/app/dolvane/sss/sss_selftest", "cpu": "main",
              "uuid": "73737373-656c-6674-0000-000000000001", "autostart": false,
              "args": ["prf-only", "-", "-", "-"],
              "windows": [{"id": 24, "device": "sss_main"}, {"id": 25, "memory": "sss_rk_src"},
                          {"id": 23, "memory": "spare"}]}]
  })";
  auto sim = socsim::client::Sim::start({.profile_json = profile, .autostart = false});
  // Mask 0x1 is KM_STATUS_DONE. The fault is set before start_app, so it already holds when the
  // driver first touches the engine.
  sim->set_fault("sss_main.stuck0.KM_STATUS", "0x1");
  auto t0 = std::chrono::steady_clock::now();
  sim->start_app("sss-selftest");
  auto st = sim->wait_exit("sss-selftest", 120000);
  // Includes the app's start and the wait for its exit, so the 60-second bound below covers more
  // than the polling itself.
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(st.state, "exited") << sim->log("sss-selftest");
  std::string log = sim->log("sss-selftest");
  EXPECT_NE(log.find("prf -13"), std::string::npos) << log;
  EXPECT_NE(log.find("timeout when waiting for KM status 0x1"), std::string::npos) << log;
  EXPECT_LT(s, 60.0);
  printf("key-manager time-out (twice 16,777,215 reads): %.2f s\n", s);
}

}  // namespace
