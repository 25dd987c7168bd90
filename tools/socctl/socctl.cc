// socctl: boots the simulated SoC of a profile and talks to it from the
// command line. This file is the core (options, the registry, dispatch);
// the commands live in cmd_*.cc.

#include "socctl.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace socctl {
namespace {

std::vector<Setup>& registry() {
  static std::vector<Setup> r;
  return r;
}

std::filesystem::path default_run_dir() {
  if (const char* env = getenv("SOCSIM_RUN_DIR"); env && *env) return env;
  return std::filesystem::path("/tmp") / ("socsim-" + std::to_string(getuid()));
}

}  // namespace

bool register_command(Setup setup) {
  registry().push_back(setup);
  return true;
}

// Another user's run directory or socket could hand this user's requests
// (and the kernel connections they return) to someone else.
void Context::check_owned() const {
  auto check = [](const std::filesystem::path& p, bool must_exist) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (!must_exist && errno == ENOENT) return;
      throw std::runtime_error("cannot use " + p.string() + ": " + strerror(errno));
    }
    if (S_ISLNK(st.st_mode) || st.st_uid != geteuid())
      throw std::runtime_error(p.string() + " is not this user's own (refused)");
  };
  check(run_dir, true);
  check(run_dir / "ctl", false);
  check(control_path(), false);
}

std::unique_ptr<socsim::client::Sim> Context::connect() const {
  check_owned();
  return socsim::client::Sim::connect(control_path());
}

}  // namespace socctl

int main(int argc, char** argv) {
  CLI::App cli{"socctl: boot the simulated SoC and talk to it"};
  cli.require_subcommand(1);
  socctl::Context ctx{socctl::default_run_dir()};
  std::string run_dir = ctx.run_dir.string();
  cli.add_option("--run-dir", run_dir, "run directory of the SoC")->capture_default_str();
  std::vector<socctl::Command> commands;
  for (socctl::Setup setup : socctl::registry()) commands.push_back(setup(cli));
  CLI11_PARSE(cli, argc, argv);
  ctx.run_dir = run_dir;
  signal(SIGPIPE, SIG_IGN);
  for (auto& c : commands) {
    if (!c.sub->parsed()) continue;
    try {
      return c.run(ctx);
    } catch (const std::exception& e) {
      fprintf(stderr, "socctl: %s\n", e.what());
      return 1;
    }
  }
  return 2;
}
