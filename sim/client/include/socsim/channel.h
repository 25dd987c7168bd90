#pragma once

// A test's channel to a port, from a client attached with a chosen identity
// ("" the normal world): accepted or refused, messages with memory
// references to the client's shared memory, replies with a bound wait.
// Test trees wrap it with the call shapes their ports speak.

#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "socsim/client.h"

namespace socsim::client {

// A shared-memory buffer of the client's: whole pages.
struct Shm {
  uint8_t* p = nullptr;
  size_t size = 0;
  bool write = true;
  explicit Shm(size_t pages, bool w = true) : size(pages * 4096), write(w) {
    p = (uint8_t*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
};

struct Channel {
  std::unique_ptr<Client> client;
  long ch = -1;
  Channel(Sim& sim, const char* uuid, const char* port, Cpu cpu = Cpu::kMain) {
    Uuid id{};
    if (*uuid) parse_uuid(uuid, &id);
    client = *uuid ? sim.attach(cpu, id) : sim.attach_normal_world();
    client->use();
    ch = keslin_connect(port, IPC_CONNECT_WAIT_FOR_PORT);
  }
  ~Channel() { close(); }
  void close() {
    client->use();
    if (ch >= 0) keslin_close((handle_t)ch);
    ch = -1;
  }
  // The channel was accepted: no hang-up within `ms` (a port refuses at
  // once when it takes the connection; a refusal ends the wait early).
  bool open(uint32_t ms) {
    client->use();
    if (ch < 0) return false;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    long rc = keslin_wait((handle_t)ch, &ev, ms);
    return rc == ERR_TIMED_OUT || (rc == 0 && !(ev.event & IPC_HANDLE_POLL_HUP));
  }
  // The channel was refused: at connect, or it closes within `ms` without a
  // request.
  bool refused(uint32_t ms) {
    client->use();
    if (ch < 0) return true;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    return keslin_wait((handle_t)ch, &ev, ms) == 0 && (ev.event & IPC_HANDLE_POLL_HUP);
  }
  // Sends the message with a memory reference per buffer (closed again once
  // sent); the send's result.
  long send(const std::vector<uint8_t>& msg, const std::vector<const Shm*>& shms = {}) {
    client->use();
    std::vector<handle_t> hs;
    for (const Shm* s : shms)
      hs.push_back((handle_t)keslin_memref_create(
          s->p, s->size, KESLIN_MEMREF_FLAG_READ | (s->write ? KESLIN_MEMREF_FLAG_WRITE : 0)));
    ipc_iovec_t iov = {const_cast<uint8_t*>(msg.data()), msg.size()};
    ipc_msg_t m = {1, &iov, (uint32_t)hs.size(), hs.data()};
    long rc = keslin_send_msg((handle_t)ch, &m);
    for (handle_t h : hs) keslin_close(h);
    return rc;
  }
  // The next reply, of at most `max` bytes; empty when none came within
  // `ms` (*hup set when the channel closed instead).
  std::vector<uint8_t> reply(uint32_t ms, bool* hup = nullptr, size_t max = 4096) {
    client->use();
    if (hup) *hup = false;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait((handle_t)ch, &ev, ms) != 0) return {};
    if (!(ev.event & IPC_HANDLE_POLL_MSG)) {
      if (hup) *hup = (ev.event & IPC_HANDLE_POLL_HUP) != 0;
      return {};
    }
    std::vector<uint8_t> buf(max);
    int n = kipc_recv1((handle_t)ch, 0, buf.data(), (uint32_t)buf.size());
    buf.resize(n < 0 ? 0 : n);
    return buf;
  }
  // Sends `msg` and returns the reply; a send that fails counts as the
  // channel closed (*hup).
  std::vector<uint8_t> call(const std::vector<uint8_t>& msg, uint32_t ms, bool* hup = nullptr,
                            size_t max = 4096) {
    if (send(msg) != (long)msg.size()) {
      if (hup) *hup = true;
      return {};
    }
    return reply(ms, hup, max);
  }
};

}  // namespace socsim::client
