#pragma once

// A simulated SoC with sternwold's profile fragment for the integration
// tests: the fuse image and values can be changed per test, clients attach as
// a secure app or as the normal world, and helpers speak the system-state and
// kidl framings and read the controller's access log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"
#include "test_bytes.h"

namespace sternwold_test {

using dolvane_test::Bytes;
using dolvane_test::cat;
using dolvane_test::le32;
using nlohmann::json;
using socsim::Cpu;
using socsim::client::Sim;

inline Bytes le64(uint64_t v) { return cat({le32((uint32_t)v), le32((uint32_t)(v >> 32))}); }
inline uint32_t rd32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  memcpy(&v, b.data() + at, 4);
  return v;
}
inline uint64_t rd64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  memcpy(&v, b.data() + at, 8);
  return v;
}

constexpr char kApp[] = "sternwold";
constexpr char kSysState[] = "com.ostrell.keslin.system-state";
constexpr char kBootDone[] = "com.ostrell.keslin.boot_done.kidl";
constexpr char kOtp[] = "com.ostrell.keslin.otp_manager.kidl";
constexpr char kOtpMock[] = "com.ostrell.keslin.otp_manager.mock.kidl";

// The profile fragment as the default SoC carries it.
inline json fragment() {
  std::ifstream in(STERNWOLD_PROFILE);
  return json::parse(in);
}

inline json& otp_device(json& profile) {
  for (json& d : profile["devices"])
    if (d["name"] == "otp") return d;
  throw std::runtime_error("no otp device");
}

// What a client got back: the bytes, or nothing and the channel closed.
struct Answer {
  bool replied = false;
  bool closed = false;
  Bytes data;
};

struct SocOptions {
  json profile = fragment();
  bool autostart = true;
  std::filesystem::path state_dir;
};

class Soc {
 public:
  explicit Soc(SocOptions o = SocOptions{}) {
    sim_ = Sim::start({.profile_json = o.profile.dump(), .autostart = o.autostart,
                       .clock_scale = 1.0, .state_dir = o.state_dir});
    secure_ = sim_->attach(Cpu::kMain, socsim::client::make_uuid(0x5e), kApp, "secure-app");
    ns_ = sim_->attach_normal_world();
    if (o.autostart) wait_ports();
  }

  void wait_ports() {
    for (const char* p : {kSysState, kBootDone, kOtp, kOtpMock})
      ASSERT_TRUE(sim_->wait_port(Cpu::kMain, p)) << p << "\n" << sim_->log(kApp);
  }

  Sim& sim() { return *sim_; }
  socsim::client::Client& secure() { return *secure_; }
  socsim::client::Client& ns() { return *ns_; }
  std::string log() { return sim_->log(kApp); }
  std::string otp_state() { return sim_->device_state("otp"); }

  // One message on a fresh channel; waits for the reply or the hang-up. The
  // ports exist once the constructor returned (a missing one fails at once).
  Answer exchange(socsim::client::Client& who, const char* port, const Bytes& msg) {
    who.use();
    Answer a;
    long ch = keslin_connect(port, 0);
    if (ch < 0) {
      a.closed = true;
      return a;
    }
    const handle_t chan = (handle_t)ch;
    int sent = kipc_send1(chan, msg.data(), (uint32_t)msg.size());
    if (sent < 0) {
      a.closed = true;
      keslin_close(chan);
      return a;
    }
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    long w = keslin_wait(chan, &ev, 30000);
    if (w == 0 && (ev.event & IPC_HANDLE_POLL_MSG)) {
      uint8_t buf[512];
      int n = kipc_recv1(chan, 0, buf, sizeof buf);
      if (n >= 0) {
        a.replied = true;
        a.data.assign(buf, buf + n);
      }
    } else if (w == 0 && (ev.event & IPC_HANDLE_POLL_HUP)) {
      a.closed = true;
    } else {
      ADD_FAILURE() << port << ": no reply and no hang-up (" << w << ", 0x" << std::hex << ev.event << ")";
    }
    keslin_close(chan);
    return a;
  }

  // A kidl call as the normal world: {cmd, reserved, body}.
  Answer kidl(const char* port, uint32_t cmd, const Bytes& body = Bytes(1, 0), uint32_t reserved = 0) {
    return exchange(*ns_, port, cat({le32(cmd), le32(reserved), body}));
  }
  // rc of a kidl call that must be answered with {cmd | 1, 0, rc, ...}.
  int32_t rc(const char* port, uint32_t cmd, const Bytes& body = Bytes(1, 0)) {
    Answer a = kidl(port, cmd, body);
    EXPECT_TRUE(a.replied) << port << " cmd " << cmd;
    if (!a.replied || a.data.size() < 12) return INT32_MIN;
    EXPECT_EQ(rd32(a.data, 0), cmd | 1);
    EXPECT_EQ(rd32(a.data, 4), 0u);
    return (int32_t)rd32(a.data, 8);
  }

  // A system-state query as the secure app.
  Answer flag_query(uint32_t flag) { return exchange(*secure_, kSysState, cat({le32(2), le32(0), le32(flag)})); }
  uint64_t flag(uint32_t id) {
    Answer a = flag_query(id);
    EXPECT_EQ(a.data.size(), 24u) << "flag " << id << "\n" << log();
    return a.data.size() == 24 ? rd64(a.data, 16) : ~0ull;
  }

  // Bytes of the AP SRAM (the ROM heap is its first page), through the
  // secure client's copy of sternwold's window 24.
  void write_sram(uint32_t offset, const Bytes& bytes) {
    if (!sram_) {
      secure_->use();
      void* va = nullptr;
      ASSERT_EQ(keslin_mmap(&va, 0x10000,
                            KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                                KESLIN_MMAP_FLAG_PROT_WRITE,
                            24),
                0);
      sram_ = static_cast<uint8_t*>(va);
    }
    memcpy(sram_ + offset, bytes.data(), bytes.size());
  }

  // Starts a fresh access log of the controller.
  void start_log() { sim_->set_value("otp.access_log", "t" + std::to_string(++log_token_)); }
  // Bit addresses the program commands of the log named.
  std::vector<uint32_t> programmed() {
    std::vector<uint32_t> out;
    std::istringstream in(otp_state());
    std::string line;
    char rw, cpu[8];
    unsigned off, v;
    while (std::getline(in, line))
      if (sscanf(line.c_str(), "%c %7s 0x%x=0x%x", &rw, cpu, &off, &v) == 4 && rw == 'W' &&
          off == 0x118 && (v & 0x80000000u))
        out.push_back(v & 0x7fff);
    return out;
  }

 private:
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> secure_, ns_;
  uint8_t* sram_ = nullptr;
  int log_token_ = 0;
};

// A state directory of its own for a test, removed at the end.
struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("sternwold-" + std::to_string(getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace sternwold_test
