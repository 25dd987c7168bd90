#pragma once

// morvath in the simulator for the hardware-manager tests: the SoC profile
// (the default fragments morvath needs, the fuse controller, and a patch of
// values, faults and fuse words per test), one port client as the mailbox
// delivery presents it, a page shared with one command, and the test
// script's answers.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"

namespace hwtest {

using nlohmann::json;
using socsim::Cpu;
using socsim::client::Sim;
using Bytes = std::vector<uint8_t>;

inline json fragment(const std::string& name) {
  std::ifstream in(std::string(MORVATH_PROFILE_DIR) + "/" + name);
  return json::parse(in);
}

// zel-dolvane, morvath (started), morvath's hardware blocks, the discrete
// chip and the fuse controller; `values` are merged into the profile's values, `fuses` are
// the fuse controller's "fuse_words".
inline std::string profile(const json& values = json::object(),
                           const json& fuses = json::object()) {
  json p = {{"values", json::object()}, {"devices", json::array()}, {"apps", json::array()},
            {"memories", json::array()}};
  for (const char* f : {"zel-dolvane.json", "morvath.json", "morvath-hw.json", "qiv.json"}) {
    json j = fragment(f);
    for (auto& [k, v] : j.items()) {
      if (v.is_object()) p[k].update(v);
      else for (auto& e : v) p[k].push_back(e);
    }
  }
  json st = fragment("sternwold.json");
  for (auto& d : st["devices"])
    if (d["name"] == "otp") {
      for (auto& [k, v] : fuses.items()) d["fuse_words"][k] = v;
      p["devices"].push_back(d);
    }
  for (auto& a : p["apps"])
    if (a["name"] == "morvath") a["autostart"] = true;
  p["values"].update(values);
  return p.dump();
}

inline std::string client_uuid(const std::string& port) {
  return fragment("morvath.json")["values"]["morvath.client_uuid." + port];
}

struct Reply {
  bool answered = false;
  uint32_t cmd = 0, status = 0xffff, valc = 0;
  uint32_t vals[13] = {};
};

// One channel to a morvath port, with a chosen identity ("" the normal
// world).
class PortClient {
 public:
  PortClient(Sim& sim, const std::string& port, const std::string& uuid) {
    socsim::Uuid id{};
    if (!uuid.empty()) socsim::parse_uuid(uuid, &id);
    client_ = sim.attach(Cpu::kZel, id, "", "mbox");
    client_->use();
    connected = kipc_connect(&chan_, port.c_str());
  }
  ~PortClient() {
    client_->use();
    keslin_close(chan_);
  }
  int connected = 0;
  // Routes this thread's system calls through this client.
  void use() { client_->use(); }

  // Sends {lead, cmd, argc, args} (64 bytes) with an optional memory handle
  // and waits for the reply; `wait_ms` bounds the (real-time) wait.
  Reply call(uint32_t cmd, std::vector<uint32_t> args, handle_t mem = INVALID_IPC_HANDLE,
             uint32_t wait_ms = 20000) {
    send(cmd, args, mem);
    return reply(wait_ms);
  }
  void send(uint32_t cmd, std::vector<uint32_t> args, handle_t mem = INVALID_IPC_HANDLE,
            uint32_t lead = 0) {
    client_->use();
    uint32_t w[16] = {lead, cmd, (uint32_t)args.size()};
    for (size_t i = 0; i < args.size() && i < 13; i++) w[3 + i] = args[i];
    ipc_iovec_t iov = {w, sizeof w};
    ipc_msg_t m = {1, &iov, mem == INVALID_IPC_HANDLE ? 0u : 1u, &mem};
    EXPECT_EQ(keslin_send_msg(chan_, &m), 64);
  }
  Reply reply(uint32_t wait_ms = 20000) {
    client_->use();
    Reply r;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait(chan_, &ev, wait_ms) < 0 || !(ev.event & IPC_HANDLE_POLL_MSG)) return r;
    uint32_t buf[16];
    if (kipc_recv1(chan_, 64, buf, 64) != 64) return r;
    r.answered = true;
    r.cmd = buf[0];
    r.status = buf[1];
    r.valc = buf[2];
    memcpy(r.vals, buf + 3, sizeof r.vals);
    return r;
  }

 private:
  std::unique_ptr<socsim::client::Client> client_;
  handle_t chan_ = INVALID_IPC_HANDLE;
};

// A page shared with morvath; a fresh memory handle for each command. Pages
// are never unmapped: the shim keeps a shared page's backing by address, and
// a new page at a reused address would be handed out with the old backing.
struct Page {
  uint8_t* p = (uint8_t*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A memory handle of this page for `port`'s client.
  handle_t handle(PortClient& port) {
    port.use();
    long h = keslin_memref_create(p, 4096, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
    EXPECT_GE(h, 0);
    return (handle_t)h;
  }
  void put(uint32_t off, const Bytes& b) {
    if (!b.empty()) memcpy(p + off, b.data(), b.size());
  }
  Bytes get(uint32_t off, uint32_t n) const { return Bytes(p + off, p + off + n); }
};

// One answer of the test script (hex on its standard output).
inline std::string script(const std::string& args) {
  std::string cmd = std::string(MORVATH_PYTHON) + " " + MORVATH_FWIMAGE + " " + args;
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char b[4096];
  size_t n;
  while (f && (n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  if (f) pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline Bytes unhex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}
inline std::string hex(const Bytes& b) {
  std::string s;
  char t[3];
  for (uint8_t x : b) {
    snprintf(t, sizeof t, "%02x", x);
    s += t;
  }
  return s;
}

}  // namespace hwtest
