#pragma once

// The privileged control socket: newline-separated JSON requests and replies
// on a stream socket in a 0700 directory, for the simulator's own user only.

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace socsim {

class Soc;

class ControlServer {
 public:
  explicit ControlServer(Soc& soc) : soc_(soc) {}
  ~ControlServer();
  bool start(const std::filesystem::path& path, std::string* error);
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  nlohmann::json handle(const nlohmann::json& req, int* fd_out);

  Soc& soc_;
  int listen_fd_ = -1;
  std::filesystem::path path_;
  std::thread accept_thread_;
  std::mutex mu_;
  std::set<int> clients_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace socsim
