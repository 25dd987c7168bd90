// socctl's otp and sysstate commands against a running SoC with sternwold.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_soc.h"

using namespace sternwold_test;

namespace {

// Runs the socctl executable against a simulated SoC and checks the text it prints, so wording and
// number formats matter. The helper points the tool at the SoC's run directory, folds stderr into
// the returned text and drops the exit status. The test keeps one SoC throughout: the key, the
// programmed fuse and the boot data carry over from step to step, so the order of calls matters.
std::string socctl(Soc& soc, const std::string& args) {
  const std::string cmd = std::string(SOCCTL_EXE) + " --run-dir " + soc.sim().run_dir().string() + " " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

TEST(SternwoldSocctl, ShowsProgramsAndCallsWithoutShowingTheKey) {
  Soc soc;
  std::string show = socctl(soc, "otp show");
  EXPECT_NE(show.find("committed versions: NS_AP 5 S_AP 3\n"), std::string::npos) << show;
  EXPECT_NE(show.find("CM status: 0x00000263 0x00000263 (provisioned 0, ready for provision 1)\n"),
            std::string::npos) << show;
  EXPECT_NE(show.find("black key: absent\n"), std::string::npos) << show;
  EXPECT_NE(show.find("flag 1 (provisioning allowed): 1\n"), std::string::npos) << show;

  EXPECT_EQ(socctl(soc, "otp call read_fuse_devinfo"), "read_fuse_devinfo: OTP_ERR_NOT_BINDED (597)\n");
  EXPECT_EQ(socctl(soc, "otp call read_check_soc_fuse_condition"),
            "read_check_soc_fuse_condition: NO_ERROR (0) code=0x0 value=0x00000000\n");
  EXPECT_EQ(socctl(soc, "otp call read_chip_id --mock"), "read_chip_id: NO_ERROR (0) value=0x00000e145354574c\n");
  EXPECT_EQ(socctl(soc, "otp call fuse_rom_patch"), "fuse_rom_patch: ERR_NOT_SUPPORTED (-24)\n");

  const std::string key = "c0ffee0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
  EXPECT_EQ(socctl(soc, "otp call write_fuse_black_key " + key + "00112233445566778899aabbccddeeff"),
            "write_fuse_black_key: NO_ERROR (0)\n");
  show = socctl(soc, "otp show") + socctl(soc, "otp read 0x2d00 8") + socctl(soc, "device otp");
  EXPECT_NE(show.find("black key: present\n"), std::string::npos) << show;
  EXPECT_NE(show.find("0x2d00: key row"), std::string::npos) << show;
  // Both byte orders are searched: the key's first bytes c0 ff ee 01, printed as a little-endian
  // word, would read 01eeffc0.
  EXPECT_EQ(show.find("c0ffee"), std::string::npos) << show;
  EXPECT_EQ(show.find("eeffc0"), std::string::npos) << show;

  // Bit address 0xc48 is bit 8 of the word at 0xc40: 0x263 | 0x100 = 0x363, which also raises flag
  // 4.
  EXPECT_EQ(socctl(soc, "otp program 0xc48"), "0x0c48: NO_ERROR\n");
  EXPECT_EQ(socctl(soc, "sysstate 4"), "flag 4: 1\n");
  EXPECT_EQ(socctl(soc, "otp read 0xc40"), "0x0c40: 0x00000363\n");
  EXPECT_EQ(socctl(soc, "otp bootdata 0xa8a 07"), "");
  EXPECT_EQ(socctl(soc, "sysstate 2"), "flag 2: 7\n");
  EXPECT_EQ(socctl(soc, "sysstate 9"), "flag 9: refused (-8)\n");
  // Kept last, because read_chip_id is refused once boot_done has succeeded.
  EXPECT_EQ(socctl(soc, "otp call boot_done"), "boot_done: NO_ERROR (0)\n");
  EXPECT_EQ(socctl(soc, "otp call read_chip_id"), "read_chip_id: ERR_BAD_STATE (-31)\n");
}

}  // namespace
