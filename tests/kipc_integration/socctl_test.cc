// socctl end to end: boot a SoC with the example service in a private run
// directory, send requests as the normal world and as chosen identities,
// list the apps, read a log and shut the SoC down.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "socctl_suite.h"

namespace fs = std::filesystem;

namespace {

using socctl_test::Result;

class SocctlTest : public socctl_test::SocctlSuite {
 protected:
  static void SetUpTestSuite() {
    boot(R"({
      "devices": [{"name": "td", "model": "testdev", "cpu": "zel"}],
      "apps": [
      {"name": "example-main", "binary": "tests/apps/example_service/example_service",
       "cpu": "main", "uuid": "6578616d-706c-6573-7276-000000006d61",
       "args": ["com.ostrell.keslin.example"]},
      {"name": "example-zel", "binary": "tests/apps/example_service/example_service",
       "cpu": "zel", "uuid": "6578616d-706c-6573-7276-0000000007a6",
       "args": ["com.ostrell.zel.example"]}]})");
  }
};

TEST_F(SocctlTest, SendPrintsTheReplyInHex) {
  struct Case {
    std::string args;
    int code;
    std::string out;  // expected start of the output
  } cases[] = {
      // Echo of "hi" as the normal world, on either CPU.
      {"send com.ostrell.keslin.example 010000006869", 0, "01000080000000006869\n"},
      {"send com.ostrell.zel.example '01 00 00 00 68 69' --cpu zel", 0, "01000080000000006869\n"},
      // The peer query: refused to the normal world, answered to the listed identity.
      {"send com.ostrell.keslin.example 02000000", 0, "02000080d5ffffff\n"},
      {"send com.ostrell.keslin.example 02000000 --uuid 6578616d-706c-6563-6c69-656e74000001", 0,
       "02000080000000006578616d706c65636c69656e74000001\n"},
      // An identity outside the allow-list sees its channel closed.
      {"send com.ostrell.keslin.example 02000000 --uuid 11111111-2222-3333-4444-555555555555", 1,
       "socctl: the service closed the channel"},
      // The secure port does not admit the normal world.
      {"send com.ostrell.keslin.example.secure 01000000", 1, "socctl: connect to com.ostrell.keslin.example.secure failed (-43)"},
      {"send com.ostrell.keslin.example 0100zz", 2, "socctl: not a hex string"},
      {"send com.ostrell.keslin.example 010", 2, "socctl: not a hex string"},
      {"send com.ostrell.keslin.nothing 01000000 --timeout 200", 1, "socctl: no port com.ostrell.keslin.nothing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
  }
}

TEST_F(SocctlTest, AppsAndLogs) {
  Result apps = run("apps");
  ASSERT_EQ(apps.code, 0) << apps.out;
  EXPECT_NE(apps.out.find("example-main             main  running"), std::string::npos) << apps.out;
  EXPECT_NE(apps.out.find("example-zel              zel   running"), std::string::npos) << apps.out;

  Result log = run("log example-zel");
  ASSERT_EQ(log.code, 0);
  EXPECT_NE(log.out.find("service is online on com.ostrell.zel.example"), std::string::npos) << log.out;

  EXPECT_EQ(run("boot " + profile_).code, 1) << "one SoC per run directory";
}

TEST_F(SocctlTest, RefusesARunDirectoryItsUserDoesNotOwn) {
  // Another user's directory (root can make one; anyone else finds "/"), and
  // a symbolic link to our own.
  std::string foreign = "/";
  char tmpl[] = "/tmp/socctl-foreign-XXXXXX";
  if (geteuid() == 0) {
    foreign = mkdtemp(tmpl);
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
  }
  std::string link = run_dir_ + "-link";
  fs::create_directory_symlink(run_dir_, link);
  for (const std::string &dir : {foreign, link}) {
    for (const char *cmd : {"apps", "boot"}) {
      std::string line = std::string(SOCCTL_EXE) + " --run-dir " + dir + " " + cmd + " 2>&1";
      FILE *p = popen(line.c_str(), "r");
      char buf[512] = {0};
      size_t n = fread(buf, 1, sizeof buf - 1, p);
      int status = pclose(p);
      EXPECT_EQ(WEXITSTATUS(status), 1) << line;
      EXPECT_NE(std::string(buf, n).find("is not this user's own (refused)"), std::string::npos)
          << line << ": " << buf;
    }
  }
  fs::remove(link);
  if (foreign != "/") fs::remove_all(foreign);
}

// Runs last: it reboots the SoC.
TEST_F(SocctlTest, GenericCommandsReachTheSoc) {
  struct Case {
    std::string args;
    std::string out;  // expected part of the output
  } cases[] = {
      {"value test.key v1", "v1\n"},
      {"value test.key", "v1\n"},
      {"fault td.stuck 1", ""},
      {"fault td.stuck", ""},
      {"device td", "ID=0x7e570001\n"},
      {"device nothing", ""},
      {"reboot", "boot 2\n"},
      {"log socsim", "socsim: reboot 2"},
  };
  for (const auto &c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.code, 0) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << ": " << r.out;
  }
  Result before = run("clock");
  Result after = run("clock --step-ns 5000000000");
  EXPECT_GE(std::stoll(after.out) - std::stoll(before.out), 5000000000LL) << before.out << after.out;
  // The autostart apps are back after the reboot.
  Result send = run("send com.ostrell.keslin.example 010000006869");
  EXPECT_EQ(send.out, "01000080000000006869\n");
}

}  // namespace
