#pragma once

// Test-client library: start a simulator (spawned, or in this process) or
// connect to a running one, attach this process as a client with any
// identity on either CPU, and control the SoC (faults, clock, values, apps,
// logs). After Client::use(), this thread's keslin_* calls (and so the IPC
// library) go through that client's connection; a test may hold several
// clients and switch between them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "socsim/platform.h"

struct keslin_shim_conn;

namespace socsim {
class Simulator;
}

namespace socsim::client {

// One attached kernel connection.
class Client {
 public:
  explicit Client(keslin_shim_conn* conn, Cpu cpu, const Uuid& uuid);
  ~Client();  // detaches: the simulator closes the client's handles
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Routes the calling thread's keslin_* calls (and the process default)
  // through this client.
  void use();
  Cpu cpu() const { return cpu_; }
  const Uuid& uuid() const { return uuid_; }

 private:
  keslin_shim_conn* conn_;
  Cpu cpu_;
  Uuid uuid_;
};

struct AppStatus {
  std::string name;
  std::string state;  // not-started, missing, running, exited, killed
  int code = 0;       // exit status, or the signal for "killed"
  int pid = 0;
  int starts = 0;
  bool timed_wait = false;  // blocked in a wait with a deadline
};

struct StartOptions {
  std::string profile_json;      // empty: the built-in default profile
  bool include_default = false;  // merge the default profile under it
  bool autostart = true;
  double clock_scale = 1.0;
  std::filesystem::path state_dir;  // keep state across simulators
  bool in_process = false;          // run the simulator in this process
};

class Sim {
 public:
  // Throws std::runtime_error when the simulator does not come up. A spawned
  // simulator also ends (SIGTERM) when the thread that started it ends.
  static std::unique_ptr<Sim> start(const StartOptions& options = {});
  static std::unique_ptr<Sim> connect(const std::filesystem::path& control_socket);
  ~Sim();  // shuts down a simulator this object started

  // One control request; throws std::runtime_error on {"ok": false}.
  nlohmann::json request(const nlohmann::json& req, int* fd_out = nullptr);

  // Attaches a client; `windows_of` gives it the window table of that app.
  std::unique_ptr<Client> attach(Cpu cpu, const Uuid& uuid, const std::string& windows_of = "",
                                 const std::string& name = "client");
  std::unique_ptr<Client> attach_normal_world(Cpu cpu = Cpu::kMain) {
    return attach(cpu, Uuid{}, "", "normal-world");
  }

  void set_fault(const std::string& name, const std::string& value);
  void clear_fault(const std::string& name) { set_fault(name, ""); }
  void set_value(const std::string& key, const std::string& value);
  std::string value(const std::string& key);  // "" when unset
  int64_t now_ns();
  void step_ns(int64_t ns);
  void set_clock_scale(double scale);

  std::vector<AppStatus> apps();
  // Until the app is blocked in a wait with a deadline (real time, at most
  // timeout_ms): a clock step then reaches that deadline. False on time-out.
  bool wait_timed_wait(const std::string& app, int64_t timeout_ms = 20000);
  AppStatus status(const std::string& app);
  // Waits (real time) until the app has ended and been cleaned up. The
  // default bounds of the waits are generous: they return as soon as the
  // app or port gets there, and a loaded host can take seconds.
  AppStatus wait_exit(const std::string& app, int64_t timeout_ms = 30000);
  void start_app(const std::string& app);
  void stop_app(const std::string& app);
  void restart_app(const std::string& app);
  std::string log(const std::string& app);  // "socsim": the simulator's own
  std::string device_state(const std::string& name);
  // A device's own command (Device::control); throws with its error.
  std::string device_control(const std::string& name, const std::string& cmd,
                             const std::string& arg = "");
  nlohmann::json stats();
  bool wait_port(Cpu cpu, const std::string& name, int64_t timeout_ms = 30000);
  // Stops every app, keeps persistent state, renews per-boot values and
  // starts the autostart apps again; returns the new boot count.
  uint64_t reboot();
  // The spawned simulator's process (0 when it runs in this process or was
  // connected to).
  pid_t pid() const { return pid_; }
  // Ends a spawned simulator with SIGKILL: nothing is saved on the way out.
  void kill_hard();

  const std::filesystem::path& control_path() const { return control_path_; }
  const std::filesystem::path& run_dir() const { return run_dir_; }

 private:
  Sim() = default;
  void open_control();
  int fd_ = -1;
  pid_t pid_ = 0;
  std::unique_ptr<Simulator> in_process_;
  std::filesystem::path run_dir_, control_path_;
  bool own_dir_ = false;
  std::string rbuf_;
};

// The black key (48 bytes) that the SSS engine instance `device` of this
// SoC unwraps to `key` (32 bytes): its key manager's wrap under the device's
// root key (sim/devices/sss/sss.h describes the format).
std::vector<uint8_t> sss_black_key(Sim& sim, const std::string& device,
                                   const std::vector<uint8_t>& key);

// "00112233-..." from a short tag, for readable test identities.
Uuid make_uuid(uint8_t tag);

}  // namespace socsim::client
