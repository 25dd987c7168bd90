// socctl sss wrap against a booted SoC: the black key it prints is the one
// the test library's routine gives, and the key shows only as a fingerprint.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socsim/client.h"
#include "tools/socctl/socctl_suite.h"

namespace {

// The SoC is booted once for the whole suite, with a root secret and sss_rk_src contents but no
// app: wrapping needs only the device and its memories.
class SssSocctl : public socctl_test::SocctlSuite {
 protected:
  static void SetUpTestSuite() {
    boot(R"({
      "values": {"sss.root_secret": "556ae09e2bc76235d5c7780d04a899251ac99c502c4c21f40116e11698661ea6"},
      "devices": [{"name": "sss_main", "model": "sss", "cpu": "main", "size": "0x10000"}],
      "memories": [{"name": "sss_rk_src", "size": 4096, "hex": "00000000cafef00d12345678"}]
    })");
  }
};

TEST_F(SssSocctl, WrapPrintsTheDevicesBlackKeyAndOnlyAFingerprintOfTheKey) {
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  auto r = run("sss wrap " + key);
  ASSERT_EQ(r.code, 0) << r.out;
  // Looks for the key exactly as it was passed, all 64 lower-case digits in a row.
  EXPECT_EQ(r.out.find(key), std::string::npos);
  EXPECT_NE(r.out.find("key: sha256:"), std::string::npos);
  // Connects to the same running SoC, so the expected black key comes from the same root secret
  // and sss_rk_src bytes as the printed one.
  auto sim = socsim::client::Sim::connect(run_dir_ + "/ctl/control.sock");
  std::vector<uint8_t> k;
  for (size_t i = 0; i < key.size(); i += 2) k.push_back((uint8_t)std::stoul(key.substr(i, 2), nullptr, 16));
  std::vector<uint8_t> black = socsim::client::sss_black_key(*sim, "sss_main", k);
  std::string hex;
  for (uint8_t b : black) {
    char h[3];
    snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  EXPECT_NE(r.out.find("black key: " + hex), std::string::npos) << r.out;

  // Two failures must give a non-zero exit code: a key of two bytes instead of 32, and a good key
  // for a device the profile lacks.
  EXPECT_NE(run("sss wrap 0011").code, 0);
  EXPECT_NE(run("sss wrap " + key + " --device nosuch").code, 0);
}

}  // namespace
