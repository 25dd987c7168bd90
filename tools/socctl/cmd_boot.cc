// socctl boot / shutdown: start the SoC of a profile and leave it running;
// shut it down again.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "socctl.h"

namespace fs = std::filesystem;

namespace {

// Tests for a live simulator by a full request and reply, since a socket file may outlive its
// process. Any exception, from the connection or from the request, counts as not running.
bool running(const socctl::Context& ctx) {
  try {
    ctx.connect()->request({{"op", "stats"}});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Starts the simulator as a detached child, then polls until it answers on its control socket or
// ends. Returns 0 once it answers and 1 on the failures handled here.
int boot(const socctl::Context& ctx, const std::string& profile, const std::string& state_dir) {
  const fs::path& run_dir = ctx.run_dir;
  // An existing directory is checked before running() connects to a socket inside it, so another
  // user's directory is refused without contact.
  if (fs::exists(run_dir)) ctx.check_owned();
  if (running(ctx)) {
    fprintf(stderr, "socctl: a SoC is already running in %s\n", run_dir.c_str());
    return 1;
  }
  fs::create_directories(run_dir);
  // Checked again because the directory may not have existed at the first check. The mode is
  // narrowed to the owner after ownership is settled.
  ctx.check_owned();
  fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
  const char* exe = getenv("SOCSIM_EXE");
  // An unset or empty SOCSIM_EXE selects the built-in path.
  std::string socsim = exe && *exe ? exe : SOCCTL_SOCSIM_EXE;
  std::vector<std::string> args = {socsim, "--run-dir", run_dir.string()};
  // Absolute paths keep their meaning whatever working directory the simulator uses.
  if (!profile.empty()) args.insert(args.end(), {"--profile", fs::absolute(profile).string()});
  if (!state_dir.empty()) args.insert(args.end(), {"--state-dir", fs::absolute(state_dir).string()});

  fs::path out = run_dir / "socsim.out";
  pid_t pid = fork();
  if (pid < 0) {
    perror("socctl: fork");
    return 1;
  }
  if (pid == 0) {
    // Detach from the terminal and from socctl: the SoC keeps running.
    setsid();
    // O_CLOEXEC closes these two descriptors at the exec, while the copies made by dup2() do not
    // inherit the flag and stay open as the simulator's standard streams.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (null >= 0) dup2(null, 0);
    std::vector<char*> argv;
    // The pointers refer into args, which stays unchanged until the exec; execv() needs the null
    // entry at the end.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv() fails. _exit() skips the exit handlers and stdio buffers copied from
    // the parent, and the parent's waitpid() then reports the early end.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    // Without this poll, a simulator that dies at once, say on a bad profile, would cost the full
    // 20 seconds.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "socctl: the simulator ended at start-up; see %s\n", out.c_str());
      return 1;
    }
    // The socket file can appear before the simulator serves requests, so the file test just
    // spares useless connections and running() decides.
    if (fs::exists(ctx.control_path()) && running(ctx)) {
      printf("SoC running (pid %d), control socket %s\n", pid, ctx.control_path().c_str());
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fprintf(stderr, "socctl: the simulator did not come up; see %s\n", out.c_str());
  // A simulator that is too slow is told to end, so that a failed boot does not leave one behind
  // in the run directory.
  kill(pid, SIGTERM);
  return 1;
}

socctl::Command setup_boot(CLI::App& root) {
  struct Opts {
    std::string profile, state_dir;
  };
  auto o = std::make_shared<Opts>();
  CLI::App* sub = root.add_subcommand("boot", "start the SoC of a profile and leave it running");
  sub->add_option("profile", o->profile, "SoC profile (default: the built-in one)");
  sub->add_option("--state-dir", o->state_dir, "persistent state directory");
  return {sub, [o](socctl::Context& ctx) { return boot(ctx, o->profile, o->state_dir); }};
}

socctl::Command setup_shutdown(CLI::App& root) {
  CLI::App* sub = root.add_subcommand("shutdown", "shut the SoC down");
  return {sub, [](socctl::Context& ctx) {
            // Throws when no simulator can be reached, so the wait below starts after an accepted
            // request. That wait is bounded at 500 steps of 10 ms, about 5 seconds, and lets a
            // caller delete the run directory afterwards.
            ctx.connect()->request({{"op", "shutdown"}});
            // The simulator removes its socket when it has ended (it stops
            // taking connections a moment before that).
            for (int i = 0; i < 500 && fs::exists(ctx.control_path()); i++)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return 0;
          }};
}

}  // namespace

SOCCTL_COMMAND(setup_boot);
SOCCTL_COMMAND(setup_shutdown);
