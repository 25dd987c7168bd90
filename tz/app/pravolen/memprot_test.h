#pragma once

// A simulated SoC with the memory-protection apps for their integration
// tests: the apps' profile fragments (started at boot), a normal-world and a
// secure client, one request per fresh channel, and the monitor calls and
// camera register writes made since a mark.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"
#include "test_bytes.h"
#include "test_fragments.h"

namespace memprot_test {

using dolvane_test::Bytes;
using dolvane_test::words;
using nlohmann::json;
using socsim::Cpu;
using socsim::client::Client;
using socsim::client::Sim;

constexpr char kSmcPort[] = "com.ostrell.keslin.kernel.smc";
constexpr char kLdfwPort[] = "com.ostrell.keslin.kernel.ldfw";

inline json fragment(const std::string& name) {
  std::ifstream in(std::string(DELIVERY_PROFILE_DIR) + "/" + name + ".json");
  return json::parse(in);
}

inline uint32_t rd32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  memcpy(&v, b.data() + at, 4);
  return v;
}

// One monitor call as the service logged it.
struct SmcCall {
  uint64_t fid, arg[3];
  bool operator==(const SmcCall&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const SmcCall& c) {
  return os << std::hex << "{0x" << c.fid << ", " << c.arg[0] << ", 0x" << c.arg[1] << ", "
            << c.arg[2] << "}" << std::dec;
}
inline SmcCall protection_call(uint64_t id, uint64_t on) { return {0x82002010, {0, id, on}}; }

struct RegWrite {
  uint32_t offset, value;
  bool operator==(const RegWrite&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const RegWrite& w) {
  return os << std::hex << "0x" << w.offset << "=0x" << w.value << std::dec;
}

// What a client got back: the bytes, or nothing and the channel closed.
struct Answer {
  bool replied = false;
  bool closed = false;
  Bytes data;
};

class Soc {
 public:
  // Boots the profile fragments `files` ("pravolen.json"); their apps start
  // at boot unless `autostart` is false.
  explicit Soc(std::initializer_list<const char*> files, bool autostart = true) {
    std::set<std::string> started;
    for (const char* f : files) {
      const std::string app = std::string(f).substr(0, strlen(f) - 5);
      if (app == "pravolen") cameras_ = true;
      if (autostart) started.insert(app);
    }
    const std::string profile = delivery_test::fragments(files, started);
    sim_ = Sim::start({.profile_json = profile, .autostart = autostart, .clock_scale = 1.0});
    ns_ = sim_->attach_normal_world();
    secure_ = sim_->attach(Cpu::kMain, socsim::client::make_uuid(0x5e), "", "secure-app");
  }

  Sim& sim() { return *sim_; }
  Client& ns() { return *ns_; }
  Client& secure() { return *secure_; }

  // One message on a fresh channel; waits for the reply or the hang-up.
  Answer exchange(Client& who, const char* port, const Bytes& msg) {
    who.use();
    Answer a;
    long ch = keslin_connect(port, IPC_CONNECT_WAIT_FOR_PORT);
    if (ch < 0) {
      a.closed = true;
      return a;
    }
    const handle_t chan = (handle_t)ch;
    if (kipc_send1(chan, msg.data(), (uint32_t)msg.size()) < 0) {
      a.closed = true;
    } else {
      a = await(chan);
    }
    keslin_close(chan);
    return a;
  }
  Answer await(handle_t chan) {
    Answer a;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    long w = keslin_wait(chan, &ev, 20000);
    if (w == 0 && (ev.event & IPC_HANDLE_POLL_MSG)) {
      uint8_t buf[64];
      int n = kipc_recv1(chan, 0, buf, sizeof buf);
      a.replied = n >= 0;
      if (n >= 0) a.data.assign(buf, buf + n);
    } else if (w == 0 && (ev.event & IPC_HANDLE_POLL_HUP)) {
      a.closed = true;
    } else {
      ADD_FAILURE() << "no reply and no hang-up (" << w << ", 0x" << std::hex << ev.event << ")";
    }
    return a;
  }

  // Marks the monitor calls and camera writes so far; the next reads give
  // what came since.
  void mark() {
    smc_mark_ = smc_count();
    if (cameras_)
      for (const char* name : {"cam_fe", "cam_mcfp", "cam_rgbp", "cam_yuvp", "cam_mcsc"})
        write_marks_[name] = writes_of(name).size();
  }
  std::vector<SmcCall> smc_calls() {
    std::vector<SmcCall> out;
    std::istringstream in(sim_->device_state(kSmcPort));
    std::string line;
    while (std::getline(in, line)) {
      unsigned long long seq, fid, a0, a1, a2;
      if (sscanf(line.c_str(), "call %llu %*s fid=0x%llx %*s args=0x%llx,0x%llx,0x%llx", &seq, &fid,
                 &a0, &a1, &a2) == 5 &&
          seq > smc_mark_)
        out.push_back({fid, {a0, a1, a2}});
    }
    return out;
  }
  // Writes to the camera block `device` since the mark (the first call
  // marks the block).
  std::vector<RegWrite> writes(const std::string& device) {
    auto all = writes_of(device);
    auto it = write_marks_.try_emplace(device, 0).first;
    return {all.begin() + (long)std::min(it->second, all.size()), all.end()};
  }
  std::string log(const std::string& app) { return sim_->log(app); }

 private:
  uint64_t smc_count() {
    unsigned long long n = 0;
    sscanf(sim_->device_state(kSmcPort).c_str(), "calls=%llu", &n);
    return n;
  }
  std::vector<RegWrite> writes_of(const std::string& device) {
    std::vector<RegWrite> out;
    std::istringstream in(sim_->device_state(device));
    std::string line;
    while (std::getline(in, line)) {
      unsigned off, v;
      if (sscanf(line.c_str(), "W 0x%x=0x%x", &off, &v) == 2) out.push_back({off, v});
    }
    return out;
  }

  std::unique_ptr<Sim> sim_;
  std::unique_ptr<Client> ns_, secure_;
  uint64_t smc_mark_ = 0;
  bool cameras_ = false;
  std::map<std::string, size_t> write_marks_;
};

// Counts the lines of `log` that contain `text`.
inline int count(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

}  // namespace memprot_test
