// socsim: boots the simulated SoC of a profile and serves it until a control
// client asks for "shutdown" (or SIGINT/SIGTERM).

#include <signal.h>
#include <sys/prctl.h>
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <thread>

#include "socsim/simulator.h"

int main(int argc, char** argv) {
  socsim::SimOptions opt;
  std::string run_dir, state_dir;
  bool no_autostart = false;
  CLI::App cli{"socsim: the simulated SoC"};
  cli.add_option("--profile", opt.profile_path, "SoC profile (default: the built-in one)");
  cli.add_option("--run-dir", run_dir, "directory for the control socket and logs");
  cli.add_option("--state-dir", state_dir, "persistent state (default: <run-dir>/state)");
  cli.add_option("--clock-scale", opt.clock_scale, "virtual ns per real ns");
  cli.add_flag("--no-autostart", no_autostart, "start no app");
  CLI11_PARSE(cli, argc, argv);
  opt.run_dir = run_dir;
  opt.state_dir = state_dir;
  opt.autostart = !no_autostart;
  opt.adopt_orphans = true;
  // Apps run as this user: they must not read this process's memory or
  // descriptors through /proc or ptrace.
  prctl(PR_SET_DUMPABLE, 0);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  socsim::Simulator sim(opt);
  std::string error;
  if (!sim.start(&error)) {
    fprintf(stderr, "socsim: %s\n", error.c_str());
    return 1;
  }
  printf("socsim: control socket %s\n", sim.control_path().c_str());
  fflush(stdout);
  std::thread sig([&] {
    int s;
    sigwait(&set, &s);
    sim.request_shutdown();
  });
  sig.detach();
  sim.wait_for_shutdown();
  return 0;
}
