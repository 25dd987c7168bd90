#pragma once

// A test suite that drives socctl against a SoC it boots in a private run
// directory: boot() in SetUpTestSuite, shutdown() in TearDownTestSuite, run()
// for each command (stdout and stderr together).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

struct SocctlResult {
  int code;
  std::string out;
};

class SocctlSuite : public testing::Test {
 protected:
  // Writes the profile beside a new run directory and boots it; `extra` goes
  // on the boot command line ("{run}" stands for the run directory).
  static void boot(const std::string &profile_json, std::string extra = "") {
    char tmpl[] = "/tmp/socctl-test-XXXXXX";
    run_dir_ = mkdtemp(tmpl);
    profile_ = run_dir_ + ".json";
    std::ofstream(profile_) << profile_json;
    for (size_t at; (at = extra.find("{run}")) != std::string::npos;) extra.replace(at, 5, run_dir_);
    SocctlResult r = run("boot " + profile_ + (extra.empty() ? "" : " " + extra));
    ASSERT_EQ(r.code, 0) << r.out;
  }
  static void shutdown() {
    run("shutdown");
    std::filesystem::remove_all(run_dir_);
    std::filesystem::remove(profile_);
  }
  static SocctlResult run(const std::string &args) {
    std::string cmd = std::string(SOCCTL_EXE) + " --run-dir " + run_dir_ + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  static inline std::string run_dir_, profile_;
};
