// socctl: boots the simulated SoC of a profile and leaves it running, sends
// one message to a port as the normal world or as a chosen identity, lists
// the apps and prints an app's log.
//
// The SoC is found through its run directory: --run-dir, else
// $SOCSIM_RUN_DIR, else /tmp/socsim-<uid>.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"

namespace fs = std::filesystem;
using socsim::client::Sim;

namespace {

constexpr uint32_t kMaxReply = 64 * 1024;

fs::path default_run_dir() {
  if (const char *env = getenv("SOCSIM_RUN_DIR"); env && *env) return env;
  return fs::path("/tmp") / ("socsim-" + std::to_string(getuid()));
}

fs::path control_path(const fs::path &run_dir) { return run_dir / "ctl" / "control.sock"; }

std::unique_ptr<Sim> connect_sim(const fs::path &run_dir) {
  return Sim::connect(control_path(run_dir));
}

bool running(const fs::path &run_dir) {
  try {
    auto sim = connect_sim(run_dir);
    sim->request({{"op", "stats"}});
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

int cmd_boot(const fs::path &run_dir, const std::string &profile, const std::string &state_dir) {
  if (running(run_dir)) {
    fprintf(stderr, "socctl: a SoC is already running in %s\n", run_dir.c_str());
    return 1;
  }
  fs::create_directories(run_dir);
  fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
  const char *exe = getenv("SOCSIM_EXE");
  std::string socsim = exe && *exe ? exe : SOCCTL_SOCSIM_EXE;
  std::vector<std::string> args = {socsim, "--run-dir", run_dir.string()};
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
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (null >= 0) dup2(null, 0);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "socctl: the simulator ended at start-up; see %s\n", out.c_str());
      return 1;
    }
    if (fs::exists(control_path(run_dir)) && running(run_dir)) {
      printf("SoC running (pid %d), control socket %s\n", pid, control_path(run_dir).c_str());
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fprintf(stderr, "socctl: the simulator did not come up; see %s\n", out.c_str());
  kill(pid, SIGTERM);
  return 1;
}

bool parse_hex(const std::string &text, std::vector<uint8_t> *out) {
  std::string digits;
  for (char ch : text) {
    if (isxdigit(static_cast<unsigned char>(ch))) {
      digits += ch;
    } else if (!isspace(static_cast<unsigned char>(ch)) && ch != ':') {
      return false;
    }
  }
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

int cmd_send(const fs::path &run_dir, const std::string &port, const std::string &hex,
             const std::string &cpu_name, const std::string &uuid_text, uint32_t timeout_ms) {
  std::vector<uint8_t> msg;
  if (!parse_hex(hex, &msg)) {
    fprintf(stderr, "socctl: not a hex string: %s\n", hex.c_str());
    return 2;
  }
  socsim::Uuid uuid{};
  if (!uuid_text.empty() && !socsim::parse_uuid(uuid_text, &uuid)) {
    fprintf(stderr, "socctl: not a uuid: %s\n", uuid_text.c_str());
    return 2;
  }
  socsim::Cpu cpu = cpu_name == "zel" ? socsim::Cpu::kZel : socsim::Cpu::kMain;

  auto sim = connect_sim(run_dir);
  auto client = sim->attach(cpu, uuid, "", "socctl");
  client->use();

  // Wait (bounded) for the port, so a request right after boot finds it; a
  // name that never appears is an error here.
  if (!sim->wait_port(cpu, port, timeout_ms)) {
    fprintf(stderr, "socctl: no port %s on the %s CPU\n", port.c_str(), cpu_name.c_str());
    return 1;
  }
  long chan = keslin_connect(port.c_str(), 0);
  if (chan < 0) {
    fprintf(stderr, "socctl: connect to %s failed (%ld)\n", port.c_str(), chan);
    return 1;
  }
  int rc = kipc_send1(static_cast<handle_t>(chan), msg.data(), static_cast<uint32_t>(msg.size()));
  if (rc == ERR_CHANNEL_CLOSED) {
    // A refused connection may be closed before the request goes out.
    fprintf(stderr, "socctl: the service closed the channel (before the request)\n");
    return 1;
  }
  if (rc < 0) {
    fprintf(stderr, "socctl: send failed (%d)\n", rc);
    return 1;
  }
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  long w = keslin_wait(static_cast<handle_t>(chan), &ev, timeout_ms);
  if (w < 0) {
    fprintf(stderr, "socctl: no reply (%ld)\n", w);
    return 1;
  }
  if (!(ev.event & IPC_HANDLE_POLL_MSG)) {
    fprintf(stderr, "socctl: the service closed the channel (events 0x%x)\n", ev.event);
    return 1;
  }
  std::vector<uint8_t> reply(kMaxReply);
  int n = kipc_recv1(static_cast<handle_t>(chan), 0, reply.data(), kMaxReply);
  if (n < 0) {
    fprintf(stderr, "socctl: receive failed (%d)\n", n);
    return 1;
  }
  for (int i = 0; i < n; i++) printf("%02x", reply[i]);
  printf("\n");
  keslin_close(static_cast<handle_t>(chan));
  return 0;
}

int cmd_apps(const fs::path &run_dir) {
  auto sim = connect_sim(run_dir);
  printf("%-24s %-5s %-12s %s\n", "APP", "CPU", "STATE", "CODE");
  const nlohmann::json answer = sim->request({{"op", "apps"}});
  for (const auto &a : answer["apps"]) {
    std::string state = a.value("state", "");
    std::string code = (state == "exited" || state == "killed") ? std::to_string(a.value("code", 0)) : "-";
    printf("%-24s %-5s %-12s %s\n", a.value("name", "").c_str(), a.value("cpu", "").c_str(),
           state.c_str(), code.c_str());
  }
  return 0;
}

int cmd_log(const fs::path &run_dir, const std::string &app) {
  auto sim = connect_sim(run_dir);
  std::string text = sim->log(app);
  fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int cmd_shutdown(const fs::path &run_dir) {
  auto sim = connect_sim(run_dir);
  sim->request({{"op", "shutdown"}});
  // The simulator removes its socket when it has ended.
  for (int i = 0; i < 500 && fs::exists(control_path(run_dir)) && running(run_dir); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App cli{"socctl: boot the simulated SoC and talk to its ports"};
  cli.require_subcommand(1);
  std::string run_dir = default_run_dir().string();
  cli.add_option("--run-dir", run_dir, "run directory of the SoC")->capture_default_str();

  std::string profile, state_dir;
  auto *boot = cli.add_subcommand("boot", "start the SoC of a profile and leave it running");
  boot->add_option("profile", profile, "SoC profile (default: the built-in one)");
  boot->add_option("--state-dir", state_dir, "persistent state directory");

  std::string port, hex, cpu = "main", uuid;
  uint32_t timeout_ms = 5000;
  auto *send = cli.add_subcommand("send", "send one message and print the reply in hex");
  send->add_option("port", port, "port name")->required();
  send->add_option("hex", hex, "message bytes in hex")->required();
  send->add_option("--cpu", cpu, "CPU of the sender")->check(CLI::IsMember({"main", "zel"}));
  send->add_option("--uuid", uuid, "identity of the sender (default: the normal world)");
  send->add_option("--timeout", timeout_ms, "reply wait in ms")->capture_default_str();

  auto *apps = cli.add_subcommand("apps", "list the apps and how each ended");
  std::string app;
  auto *log = cli.add_subcommand("log", "print an app's log");
  log->add_option("app", app, "app name (socsim: the simulator's own)")->required();
  auto *shutdown = cli.add_subcommand("shutdown", "shut the SoC down");

  CLI11_PARSE(cli, argc, argv);
  signal(SIGPIPE, SIG_IGN);
  try {
    if (*boot) return cmd_boot(run_dir, profile, state_dir);
    if (*send) return cmd_send(run_dir, port, hex, cpu, uuid, timeout_ms);
    if (*apps) return cmd_apps(run_dir);
    if (*log) return cmd_log(run_dir, app);
    if (*shutdown) return cmd_shutdown(run_dir);
  } catch (const std::exception &e) {
    fprintf(stderr, "socctl: %s\n", e.what());
    return 1;
  }
  return 2;
}
