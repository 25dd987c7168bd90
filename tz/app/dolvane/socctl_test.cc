// socctl hwkey against a booted SoC: a key slot, a version-1 and a
// versioned derivation decoded, keys only as fingerprints.

#include <gtest/gtest.h>

#include "socctl_suite.h"
#include "test_fragments.h"

namespace {

// Runs socctl hwkey commands against one simulated SoC, booted once for the suite from the listed
// fragments, and checks the exit code and printed text of each command. The exit code is 0 for a
// reply with status ok and 3 for the two refusals tried here.
class HwkeySocctl : public socctl_test::SocctlSuite {
 protected:
  static void SetUpTestSuite() {
    boot(delivery_test::fragments({"zel-dolvane.json", "qiv.json", "morvath.json",
                                   "morvath-hw.json", "sternwold.json", "zelproxy.json",
                                   "dolvane.json", "dolvane-hw.json"},
                                  {"morvath", "zelproxy", "dolvane"}));
  }
};

TEST_F(HwkeySocctl, SlotsAndDerivationsDecoded) {
  socctl_test::Result r = run(
      "hwkey slot com.ostrell.keslin.sealmot.kak --uuid 6b657973-746f-7265-0000-000000000001");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("cmd: 0x1 op_id: 1 status: 0 (ok)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("key: 32 bytes sha256:"), std::string::npos) << r.out;
  // Another client: not found, exit status 3.
  r = run("hwkey slot com.ostrell.keslin.sealmot.kak");
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_NE(r.out.find("status: 5 (not found)"), std::string::npos) << r.out;

  // Twenty hex digits are 10 bytes of input, and the derived key is expected at the same length.
  r = run("hwkey derive 00112233445566778899");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("kdf_version: 1\nkey: 10 bytes sha256:"), std::string::npos) << r.out;

  // A refused request still prints a decoded reply: the version comes back as 300, the key length
  // as 0 although 16 was asked for.
  r = run("hwkey derive-versioned 0011 --version 300 --key-length 16");
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_NE(r.out.find("status: 2 (invalid)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rollback_version: 300 key_length: 0"), std::string::npos) << r.out;
}

}  // namespace
