/*
 * Starts or connects to a simulator and drives it over a Unix socket with one JSON object per
 * line. The simulator runs in this process or as a forked child, and in both cases start retries
 * the control socket until it answers. The other operations build a request and pass it to
 * request, which waits for the reply and turns a failure into an exception. Attaching also
 * receives a file descriptor, which becomes a Client. Destroying a Sim that was started here shuts
 * the simulator down and then removes its run directory.
 */
#include "socsim/client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "fdmsg.h"
#include "keslin/shim.h"
#include "socsim/simulator.h"

namespace socsim::client {

using nlohmann::json;

Client::Client(keslin_shim_conn* conn, Cpu cpu, const Uuid& uuid)
    : conn_(conn), cpu_(cpu), uuid_(uuid) {}
// The connection belongs to this object and is detached exactly once, here.
Client::~Client() { keslin_shim_detach(conn_); }
void Client::use() { keslin_shim_use(conn_); }

Uuid make_uuid(uint8_t tag) {
  Uuid u{};
  // Bytes count up from tag and wrap from 255 to 0, so different tags give different ids.
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(tag + i);
  return u;
}

// Sends the key as hex text to the device's wrap command and decodes the hex reply. The byte 0xa7,
// for example, travels as "a7".
std::vector<uint8_t> sss_black_key(Sim& sim, const std::string& device,
                                   const std::vector<uint8_t>& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : key) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  std::string out = sim.device_control(device, "wrap", hex);
  std::vector<uint8_t> black;
  // The bound i + 1 makes sure two digits are there; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < out.size(); i += 2)
    black.push_back(static_cast<uint8_t>(std::stoul(out.substr(i, 2), nullptr, 16)));
  return black;
}

std::unique_ptr<Sim> Sim::start(const StartOptions& o) {
  std::unique_ptr<Sim> sim(new Sim);
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/socsim-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  sim->run_dir_ = tmpl;
  // Set straight after the directory is created, so that the destructor removes it if a later step
  // throws.
  sim->own_dir_ = true;
  sim->control_path_ = sim->run_dir_ / "ctl" / "control.sock";
  std::string profile;
  if (!o.profile_json.empty()) {
    json p = json::parse(o.profile_json);
    if (o.include_default) p["include_default"] = true;
    profile = (sim->run_dir_ / "test-profile.json").string();
    // The temporary stream closes at the end of this statement, so the profile is fully written
    // before the simulator is started with its path.
    std::ofstream(profile) << p.dump(2);
  }
  if (o.in_process) {
    SimOptions so;
    so.profile_path = profile;
    so.run_dir = sim->run_dir_;
    so.state_dir = o.state_dir;
    so.autostart = o.autostart;
    so.clock_scale = o.clock_scale;
    sim->in_process_ = std::make_unique<Simulator>(so);
    std::string err;
    if (!sim->in_process_->start(&err)) throw std::runtime_error("socsim: " + err);
  } else {
    std::vector<std::string> args = {SOCSIM_EXE, "--run-dir", sim->run_dir_.string(),
                                     "--clock-scale", std::to_string(o.clock_scale)};
    if (!profile.empty()) args.insert(args.end(), {"--profile", profile});
    if (!o.state_dir.empty()) args.insert(args.end(), {"--state-dir", o.state_dir.string()});
    if (!o.autostart) args.push_back("--no-autostart");
    // The pointers refer to the strings in args, so args must not change after this. The list and
    // the log path are built before the fork, leaving the child little to do before execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = (sim->run_dir_ / "socsim.out").string();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves no simulator behind
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        // Standard output and standard error both go to the log file, which is read back below if
        // the child exits early.
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execv(argv[0], argv.data());
      // Reached only when execv fails. Unlike exit, _exit does not run the exit handlers or flush
      // the stream buffers inherited from the parent.
      _exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    // From here on the destructor ends and reaps the child, even if the wait below throws.
    sim->pid_ = pid;
  }
  // Wait for the control socket.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    try {
      sim->open_control();
      break;
    } catch (const std::exception&) {
      int st;
      // A child that has already exited will never open the socket, so its output is reported at
      // once instead of after 20 seconds. Clearing pid_ matters because the process is now reaped
      // and its id may be reused.
      if (sim->pid_ && waitpid(sim->pid_, &st, WNOHANG) == sim->pid_) {
        sim->pid_ = 0;
        std::ifstream in(sim->run_dir_ / "socsim.out");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        throw std::runtime_error("socsim did not start: " + text);
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("socsim control socket did not appear");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return sim;
}

// Joins a simulator that is already running, without taking over its process or directory. The run
// directory is two levels above the socket: for /x/ctl/control.sock it is /x.
std::unique_ptr<Sim> Sim::connect(const std::filesystem::path& control_socket) {
  std::unique_ptr<Sim> sim(new Sim);
  sim->control_path_ = control_socket;
  sim->run_dir_ = control_socket.parent_path().parent_path();
  sim->open_control();
  return sim;
}

void Sim::open_control() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, control_path_.c_str(), sizeof sa.sun_path - 1);
  // The leading :: selects the system call, since Sim has its own connect. On failure the
  // descriptor is closed and fd_ is left alone, so start can simply try again.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot connect to " + control_path_.string());
  }
  fd_ = fd;
}

// Ends a forked simulator without a shutdown request, as in a crash. It is reaped here and both
// pid_ and fd_ are reset, so the destructor does not signal it again; the run directory stays
// until then.
void Sim::kill_hard() {
  if (!pid_) throw std::runtime_error("kill_hard: no spawned simulator");
  kill(pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  pid_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Sim::~Sim() {
  if (pid_ || in_process_) {
    // The simulator may be gone or may never have been reached. Failures are swallowed because an
    // exception must not leave a destructor.
    try {
      request({{"op", "shutdown"}});
    } catch (...) {
    }
  }
  if (fd_ >= 0) close(fd_);
  if (pid_) {
    int st;
    // Allows up to 1000 waits of 10 ms, about ten seconds, for a normal exit. If the loop reaps
    // the child, the next waitpid returns an error instead of 0 and the kill is skipped.
    for (int i = 0; i < 1000 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid_, &st, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
  }
  // Destroyed before the run directory is removed, since the simulator was given that directory to
  // work in.
  in_process_.reset();
  if (own_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(run_dir_, ec);
  }
}

// Sends one line and blocks until one full reply line has arrived. A descriptor received on
// success belongs to the caller, and fd_out holds -1 if none came.
json Sim::request(const json& req, int* fd_out) {
  if (fd_out) *fd_out = -1;
  // Register writes of this process's clients land before the request.
  keslin_shim_sync_all();
  std::string text = req.dump() + "\n";
  if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("control socket closed");
  size_t nl;
  // A reply may arrive in several parts. Bytes after the newline stay in rbuf_ for the next call.
  while ((nl = rbuf_.find('\n')) == std::string::npos) {
    char buf[65536];
    iovec iov{buf, sizeof buf};
    int fds[keslin_wire::kMaxFds];
    unsigned nfds = 0;
    ssize_t n = keslin_wire::recv_fds(fd_, &iov, 1, fds, &nfds);
    for (unsigned i = 0; i < nfds; ++i) {
      // The first descriptor goes to the caller if one was asked for; the others are closed so
      // they do not leak.
      if (fd_out && *fd_out < 0) *fd_out = fds[i];
      else close(fds[i]);
    }
    if (n <= 0) throw std::runtime_error("control socket closed");
    rbuf_.append(buf, static_cast<size_t>(n));
  }
  json reply = json::parse(rbuf_.substr(0, nl));
  rbuf_.erase(0, nl + 1);
  if (!reply.value("ok", false)) {
    // The caller gets an exception and no result, so the descriptor has to be closed here.
    if (fd_out && *fd_out >= 0) close(*fd_out);
    throw std::runtime_error("socsim: " + reply.value("error", std::string("failed")));
  }
  return reply;
}

std::unique_ptr<Client> Sim::attach(Cpu cpu, const Uuid& uuid, const std::string& windows_of,
                                    const std::string& name) {
  int fd;
  request({{"op", "attach"}, {"cpu", cpu_name(cpu)}, {"uuid", uuid_string(uuid)},
           {"windows_of", windows_of}, {"name", name}},
          &fd);
  // request set fd to -1 beforehand, so a negative value means that the reply carried no
  // descriptor.
  if (fd < 0) throw std::runtime_error("socsim: attach gave no connection");
  keslin_shim_conn* conn = keslin_shim_attach(fd);
  if (!conn) throw std::runtime_error("socsim: attached connection did not answer");
  auto c = std::make_unique<Client>(conn, cpu, uuid);
  c->use();
  return c;
}

void Sim::set_fault(const std::string& name, const std::string& value) {
  request({{"op", "fault"}, {"name", name}, {"value", value}});
}
void Sim::set_value(const std::string& key, const std::string& value) {
  request({{"op", "value"}, {"key", key}, {"value", value}});
}
std::string Sim::value(const std::string& key) {
  // The same operation as set_value; leaving out the value makes it a read.
  return request({{"op", "value"}, {"key", key}})["value"].get<std::string>();
}
// The three clock calls share one operation: without a further key it reads the time, with step_ns
// or scale it changes the clock.
int64_t Sim::now_ns() { return request({{"op", "clock"}})["now_ns"].get<int64_t>(); }
void Sim::step_ns(int64_t ns) { request({{"op", "clock"}, {"step_ns", ns}}); }
void Sim::set_clock_scale(double scale) { request({{"op", "clock"}, {"scale", scale}}); }

static AppStatus to_status(const json& j) {
  AppStatus s;
  s.name = j.at("name").get<std::string>();
  s.state = j.at("state").get<std::string>();
  s.code = j.at("code").get<int>();
  s.pid = j.at("pid").get<int>();
  s.starts = j.at("starts").get<int>();
  // The one optional key: a missing timed_wait counts as false, while any of the others missing
  // throws.
  s.timed_wait = j.value("timed_wait", false);
  return s;
}

std::vector<AppStatus> Sim::apps() {
  std::vector<AppStatus> out;
  json reply = request({{"op", "apps"}});
  for (auto& a : reply["apps"]) out.push_back(to_status(a));
  return out;
}

bool Sim::wait_timed_wait(const std::string& app, int64_t timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The state is checked before the time, so even a timeout of 0 makes one check. An unknown app
  // throws from status instead of returning false.
  do {
    if (status(app).timed_wait) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

AppStatus Sim::status(const std::string& app) {
  // Fetches the whole app list on each call, so the result is a snapshot that may already be out
  // of date.
  for (auto& s : apps())
    if (s.name == app) return s;
  throw std::runtime_error("socsim: no app " + app);
}

AppStatus Sim::wait_exit(const std::string& app, int64_t timeout_ms) {
  // The waiting is left to the simulator: this is a single request that blocks until its reply
  // comes, unlike the polling in wait_timed_wait.
  return to_status(request({{"op", "wait_app"}, {"app", app}, {"timeout_ms", timeout_ms}})["app"]);
}
void Sim::start_app(const std::string& app) { request({{"op", "start"}, {"app", app}}); }
void Sim::stop_app(const std::string& app) { request({{"op", "stop"}, {"app", app}}); }
void Sim::restart_app(const std::string& app) { request({{"op", "restart"}, {"app", app}}); }
std::string Sim::log(const std::string& app) {
  return request({{"op", "log"}, {"app", app}})["text"].get<std::string>();
}
std::string Sim::device_state(const std::string& name) {
  return request({{"op", "device"}, {"name", name}})["state"].get<std::string>();
}
std::string Sim::device_control(const std::string& name, const std::string& cmd,
                                const std::string& arg) {
  return request({{"op", "device_control"}, {"name", name}, {"cmd", cmd}, {"arg", arg}})["result"]
      .get<std::string>();
}
uint64_t Sim::reboot() { return request({{"op", "reboot"}})["boot_count"].get<uint64_t>(); }
json Sim::stats() { return request({{"op", "stats"}})["stats"]; }
bool Sim::wait_port(Cpu cpu, const std::string& name, int64_t timeout_ms) {
  try {
    request({{"op", "wait_port"}, {"cpu", cpu_name(cpu)}, {"name", name}, {"timeout_ms", timeout_ms}});
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace socsim::client
