#pragma once

// A test suite that drives socctl: boots a SoC from a profile in a private
// run directory once per suite, runs socctl commands against it (stdout and
// stderr together, with the exit status) and shuts it down at the end.
// SOCCTL_EXE names the socctl binary.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace socctl_test {

struct Result {
  int code;
  std::string out;
};

class SocctlSuite : public testing::Test {
 protected:
  // Writes the profile and boots it; call from SetUpTestSuite.
  static void boot(const std::string& profile_json) {
    char tmpl[] = "/tmp/socctl-test-XXXXXX";
    run_dir_ = mkdtemp(tmpl);
    profile_ = run_dir_ + ".json";
    std::ofstream(profile_) << profile_json;
    Result r = run("boot " + profile_);
    ASSERT_EQ(r.code, 0) << r.out;
  }
  static void TearDownTestSuite() {
    run("shutdown");
    std::filesystem::remove_all(run_dir_);
    std::filesystem::remove(profile_);
  }

  // Runs socctl with the suite's run directory.
  static Result run(const std::string& args) {
    std::string cmd = std::string(SOCCTL_EXE) + " --run-dir " + run_dir_ + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  static inline std::string run_dir_, profile_;
};

}  // namespace socctl_test
