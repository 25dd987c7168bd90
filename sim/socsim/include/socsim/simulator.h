#pragma once

// The simulated SoC as a library: tests may run it in-process, the socsim
// executable wraps it. Everything is reached through the control socket
// (socsim_client), so a test speaks to an in-process simulator and to a
// spawned one alike.

#include <filesystem>
#include <memory>
#include <string>

namespace socsim {

struct SimOptions {
  // Profile file; empty: the built-in default (sim/profiles/default.d).
  std::string profile_path;
  // Directory for the control socket, logs and the profile copy; created with
  // mode 0700. Empty: a new temporary directory (removed on destruction).
  std::filesystem::path run_dir;
  // Persistent state; empty: <run_dir>/state.
  std::filesystem::path state_dir;
  bool autostart = true;     // start the profile's autostart apps
  double clock_scale = 1.0;  // virtual ns per real ns
  // Adopt the orphans of apps (child subreaper) and reap them, so that a
  // process an app started stays known as the app's however it detaches.
  // For a simulator that owns its process (the socsim executable); an
  // in-process simulator leaves the host process alone.
  bool adopt_orphans = false;
};

class Soc;

class Simulator {
 public:
  explicit Simulator(SimOptions options);
  ~Simulator();  // stops every app and thread
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Loads the profile, builds the SoC, opens the control socket and starts
  // the autostart apps. False with a message on failure.
  bool start(std::string* error);
  std::filesystem::path control_path() const;
  std::filesystem::path run_dir() const;
  // Blocks until a control client asks for "shutdown".
  void wait_for_shutdown();
  // Ends wait_for_shutdown (safe from any thread).
  void request_shutdown();

 private:
  std::unique_ptr<Soc> soc_;
};

}  // namespace socsim
