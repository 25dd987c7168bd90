// socctl qiv: the chip's state, framed calls decoded, production and the
// debug answer set, keys shown only as digests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

#include "chip_test_util.h"
#include "socctl_suite.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using socctl_test::Result;

class QivSocctl : public socctl_test::SocctlSuite {
 protected:
  // One boot serves the whole suite, so chip state carries over from step to step. Both settings
  // start at 0, which the first step relies on.
  static void SetUpTestSuite() {
    boot(R"({"values": {"qiv.production": "0", "qiv.debug_allowed": "0"},
      "services": {"QivChip": {"call_clients": "6d6f7276-6174-6800-5a45-4c0000000001"}}})");
  }
};

const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The same 32 bytes as kKeyHex, 00 to 1f, so the expected digest is computed rather than written
// out.
std::string key_digest() {
  qiv_sim_test::Bytes k;
  for (int i = 0; i < 32; i++) k.push_back((uint8_t)i);
  return qiv_sim_test::digest(k);
}

// The steps run in order on one chip and build on each other. The key is "none" until the calls
// that carry it have run, and the same "call 2 25" that first gives error_code 0 gives 2 once
// production is set. In its body, 0a is the tag of field 1 with wire type 2, and 20 is the length,
// 32. The production reply is empty while false, because false is not written, and becomes 18 01
// (field 3, value 1) when true.
TEST_F(QivSocctl, StateCallsAndSettings) {
  struct {
    std::string args;
    int code;
    std::vector<std::string> shows;
  } steps[] = {
      {"qiv state", 0, {"production: no\n", "secure debug allowed: no\n", "coprocessor key: none\n"}},
      {std::string("qiv call 0 23 ") + kKeyHex + " --max-reply 32", 0,
       {"relay status: 0\n", "app status: 0\n", "key echo: " + key_digest() + "\n"}},
      {"qiv call 1 0", 0, {"app status: 0\n", "body (0 bytes):\n", "production: false\n"}},
      {std::string("qiv call 2 25 0a20") + kKeyHex, 0, {"error_code: 0\n"}},
      {"qiv state", 0, {"coprocessor key: " + key_digest() + "\n", "preshared secret: " + key_digest() + "\n"}},
      {"qiv call 0 19 --max-reply 1", 0, {"body (1 bytes): 00\n", "secure debug: refused\n"}},
      {"qiv set --production --debug 1", 0, {"production: yes\n", "secure debug allowed: yes\n"}},
      {"qiv call 1 0", 0, {"body (2 bytes): 18 01\n", "production: true\n"}},
      {"qiv call 0 19 --max-reply 1", 0, {"secure debug: allowed\n"}},
      {std::string("qiv call 2 25 0a20") + kKeyHex, 0, {"error_code: 2\n"}},
      {"qiv call 7 0", 0, {"app status: 257\n"}},
      {"qiv call 1 0 --uuid 11111111-2222-3333-4444-555555555555", 1, {"socctl: no reply"}},
      {"qiv call 1 0 zz", 2, {"not a hex string"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args);
    Result r = run(s.args);
    EXPECT_EQ(r.code, s.code) << r.out;
    for (const auto& text : s.shows) EXPECT_THAT(r.out, HasSubstr(text));
    // These are bytes 10 to 13 of the key, so any output holding the raw key in hex would match.
    EXPECT_THAT(r.out, Not(HasSubstr("0a0b0c0d"))) << "never the key";
  }
  // ASSERT, because the next check means nothing unless the fault was really set.
  ASSERT_EQ(run("fault qiv.link_down 1").code, 0);
  EXPECT_THAT(run("qiv call 1 0").out, HasSubstr("relay status: -20\n"));
  // Without a value the command clears the switch, so the chip can be reached again below.
  ASSERT_EQ(run("fault qiv.link_down").code, 0);
  // Production cannot be undone; the debug answer can.
  run("value qiv.production 0");
  run("qiv set --debug 0");
  Result st = run("qiv state");
  EXPECT_THAT(st.out, HasSubstr("production: yes\n"));
  EXPECT_THAT(st.out, HasSubstr("secure debug allowed: no\n"));
}

}  // namespace
