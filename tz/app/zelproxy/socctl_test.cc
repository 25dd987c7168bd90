// socctl smc, mailbox, block and mic against a booted SoC: a monitor call,
// relayed commands and block requests show up decoded.

#include <gtest/gtest.h>

#include "socctl_suite.h"
#include "test_fragments.h"

namespace {

// Drives a booted system through text commands and checks what they print. The suite boots once
// from the listed fragments and its tests share that system, so logs and counters can carry over
// from one test to the next. Checks on logs therefore search for a piece of text, while checks on
// a block or microphone command's own answer compare the whole output.
class ZelproxySocctl : public socctl_test::SocctlSuite {
 protected:
  static void SetUpTestSuite() {
    boot(delivery_test::fragments({"zel-dolvane.json", "kennary.json", "qiv.json", "morvath.json",
                                   "morvath-hw.json", "sternwold.json", "zelproxy.json"},
                                  {"morvath", "zelproxy"}));
  }
};

TEST_F(ZelproxySocctl, MonitorCallsAndMailboxCommandsDecoded) {
  // SET_PROTECTION(0, 0x15, 1) as a main-processor app.
  socctl_test::Result r = run(
      "send com.ostrell.keslin.kernel.smc "
      "1020008200000000" "0000000000000000" "1500000000000000" "0100000000000000"
      " --cpu main --uuid 7a656c70-726f-7879-0000-0000000000aa");
  ASSERT_EQ(r.code, 0) << r.out;
  // The words were given least significant byte first, so 10200082 in the request shows in the log
  // as fid 0x82002010, and 15000000 as 0x15.
  r = run("smc log");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("call 1 7a656c70-726f-7879-0000-0000000000aa fid=0x82002010 SET_PROTECTION "
                       "args=0x0,0x15,0x1 result=0x0"),
            std::string::npos)
      << r.out;
  r = run("smc state");
  EXPECT_NE(r.out.find("protection 0x15=1"), std::string::npos) << r.out;

  // One remote-provisioning operation through zelproxy as dolvane.
  r = run("send com.ostrell.keslin.zel.yqp 010000002000000002000000 --cpu main "
          "--uuid 646f6c76-616e-6500-4d41-494e00000001");
  ASSERT_EQ(r.code, 0) << r.out;
  r = run("mailbox");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("0x54 YQP"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("com.ostrell.zel.otp"), std::string::npos) << r.out;
  // The single value is the reply's length, 72 bytes here; the relay refuses a response with any
  // other number of values.
  EXPECT_NE(r.out.find("Ok (0) values=1 first=72"), std::string::npos) << r.out;
}

TEST_F(ZelproxySocctl, BlocksAsTheNormalWorld) {
  socctl_test::Result r = run("block kru query");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "status: 0 (ok)\nstate: 0 (no firmware)\n");
  r = run("block dsp on");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "status: -31 (bad state)\n");
  r = run("block rux config");
  EXPECT_EQ(r.out, "status: -1 (coprocessor failure)\n");
  r = run("mailbox");
  EXPECT_NE(r.out.find("0x33 KRU_CTRL"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Ok (0) sub-op=0 values=1 first=0"), std::string::npos) << r.out;
  // The configuration command is in the log although the request ended in -1, so the failure is
  // not one of a command that was never sent.
  EXPECT_NE(r.out.find("0x5d RUX_GET_IMG_CFG"), std::string::npos) << r.out;
  EXPECT_NE(run("block kru reset").code, 0);
}

TEST_F(ZelproxySocctl, MicrophoneSwitch) {
  socctl_test::Result r = run("mic off");
  ASSERT_EQ(r.code, 0) << r.out;
  // The count runs on within the shared system, so the exact 1 and 2 hold only while no other test
  // in this suite switches the microphone.
  EXPECT_EQ(r.out, "status: 0\nmic=off switches=1\n");
  r = run("mic on");
  EXPECT_EQ(r.out, "status: 0\nmic=on switches=2\n");
  EXPECT_NE(run("mic loud").code, 0);
}

}  // namespace
