// socctl pravolen and socctl quessar against a booted SoC: the statuses
// decoded, and the camera windows and the protection table in socctl device.

#include <gtest/gtest.h>

#include "socctl_suite.h"
#include "test_fragments.h"

namespace {

// Boots one SoC for the whole suite and drives it through the socctl command line, comparing exit
// codes and printed text and then reading device state back to confirm that an accepted request
// took effect. Both tests share that SoC, so each injected fault is cleared before the next
// request that should succeed.
class MemprotSocctl : public socctl_test::SocctlSuite {
 protected:
  static void SetUpTestSuite() {
    boot(delivery_test::fragments({"pravolen.json", "quessar.json"}, {"pravolen", "quessar"}));
  }
};

TEST_F(MemprotSocctl, PravolenStatusesAndTheCameraWindows) {
  socctl_test::Result r = run("pravolen mcsc 0 on");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "ok\n");
  r = run("device cam_mcsc");
  EXPECT_NE(r.out.find("block=MCSC\nset 0xb10 enable=0x00000001\nseq 0 stream=0xffffff01\n"),
            std::string::npos) << r.out;
  r = run("device com.ostrell.keslin.kernel.smc");
  EXPECT_NE(r.out.find("protection 0x12=1\n"), std::string::npos) << r.out;

  // Arguments 14 and 3 show up as seq 3 of the cam_fe window.
  r = run("pravolen 14 3 off");
  EXPECT_EQ(r.out, "ok\n");
  r = run("device cam_fe");
  EXPECT_NE(r.out.find("seq 3 0x0000=0x0000003f 0x8000=0x0000003f 0x8030=0x00000001\n"),
            std::string::npos) << r.out;

  r = run("pravolen 7 0 on");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "ERR_INVALID_ARGS (-8)\n");
  // The injected 5 comes back as a raw monitor number, not as an ERR_ name; naming the fault again
  // without a value clears it.
  ASSERT_EQ(run("fault smc.protection_result.0x12 5").code, 0);
  r = run("pravolen MCSC 1 on");
  EXPECT_EQ(r.out, "monitor result 5\n");
  ASSERT_EQ(run("fault smc.protection_result.0x12").code, 0);
  EXPECT_NE(run("pravolen MCSC 1 maybe").code, 0);
}

TEST_F(MemprotSocctl, QuessarStatuses) {
  socctl_test::Result r = run("quessar 5 on");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_NE(run("smc state").out.find("protection 0x5=1\n"), std::string::npos);
  r = run("quessar 10 on");
  EXPECT_EQ(r.out, "ERR_INVALID_ARGS (-8)\n");
  ASSERT_EQ(run("fault smc.status -24").code, 0);
  EXPECT_EQ(run("quessar 5 off").out, "ERR_NOT_SUPPORTED (-24)\n");
  ASSERT_EQ(run("fault smc.status").code, 0);
  // The same request succeeds once the fault is gone, so the failed attempt left nothing behind
  // that blocks a retry.
  EXPECT_EQ(run("quessar 5 off").out, "ok\n");
  EXPECT_NE(run("device com.ostrell.keslin.kernel.ldfw").out.find("handles=1\n"), std::string::npos);
}

}  // namespace
