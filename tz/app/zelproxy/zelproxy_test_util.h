#pragma once

// What zelproxy's tests share: little-endian words, and one client channel
// to a port of the main processor with a chosen identity ("" the normal
// world).

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "socsim/client.h"

namespace zelproxy_test {

using Bytes = std::vector<uint8_t>;

inline Bytes words(std::initializer_list<uint32_t> w, const Bytes& tail = {}) {
  Bytes out;
  for (uint32_t v : w)
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}
inline uint32_t word(const Bytes& b, size_t i) {
  uint32_t v = 0;
  if (b.size() >= 4 * i + 4) std::memcpy(&v, b.data() + 4 * i, 4);
  return v;
}

struct Conn {
  std::unique_ptr<socsim::client::Client> client;
  long ch = -1;
  Conn(socsim::client::Sim& sim, const char* uuid, const char* port) {
    socsim::Uuid id{};
    if (*uuid) socsim::parse_uuid(uuid, &id);
    client = *uuid ? sim.attach(socsim::Cpu::kMain, id) : sim.attach_normal_world();
    client->use();
    ch = keslin_connect(port, IPC_CONNECT_WAIT_FOR_PORT);
  }
  ~Conn() { close(); }
  void close() {
    client->use();
    if (ch >= 0) keslin_close((handle_t)ch);
    ch = -1;
  }
  // The channel was accepted: no hang-up within `ms` (zelproxy refuses at
  // once when it takes the connection; a refusal ends the wait early).
  bool open(uint32_t ms = 300) {
    client->use();
    if (ch < 0) return false;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    long rc = keslin_wait((handle_t)ch, &ev, ms);
    return rc == ERR_TIMED_OUT || (rc == 0 && !(ev.event & IPC_HANDLE_POLL_HUP));
  }
  // The channel was refused: it closes within `ms` without a request.
  bool refused(uint32_t ms = 10000) {
    client->use();
    if (ch < 0) return true;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    return keslin_wait((handle_t)ch, &ev, ms) == 0 && (ev.event & IPC_HANDLE_POLL_HUP);
  }
  void send(const Bytes& msg) {
    client->use();
    EXPECT_EQ(kipc_send1((handle_t)ch, msg.data(), (uint32_t)msg.size()), (int)msg.size());
  }
  // Sends `msg` and returns the reply: empty when none came, with *hup
  // when the channel closed instead.
  Bytes call(const Bytes& msg, bool* hup = nullptr, uint32_t ms = 60000) {
    send(msg);
    return reply(hup, ms);
  }
  // The next reply (empty when none came within `ms`).
  Bytes reply(bool* hup = nullptr, uint32_t ms = 60000) {
    client->use();
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait((handle_t)ch, &ev, ms) != 0) return {};
    if (hup) *hup = !(ev.event & IPC_HANDLE_POLL_MSG) && (ev.event & IPC_HANDLE_POLL_HUP);
    if (!(ev.event & IPC_HANDLE_POLL_MSG)) return {};
    Bytes buf(4096);
    int n = kipc_recv1((handle_t)ch, 0, buf.data(), (uint32_t)buf.size());
    buf.resize(n < 0 ? 0 : n);
    return buf;
  }
};

}  // namespace zelproxy_test
