#pragma once

// A main-processor client's channel to one of dolvane's ports in a test
// SoC: any identity (empty: the normal world), messages with memory
// references, replies with a bound wait.

#include <sys/mman.h>

#include <memory>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "socsim/client.h"

namespace iecs_test {

// A shared-memory buffer of the client's: whole pages.
struct Shm {
  uint8_t* p = nullptr;
  size_t size = 0;
  bool write = true;
  explicit Shm(size_t pages, bool w = true) : size(pages * 4096), write(w) {
    p = (uint8_t*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
};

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
  ~Conn() {
    client->use();
    if (ch >= 0) keslin_close((handle_t)ch);
  }
  // The channel was accepted: no hang-up within `ms`.
  bool open(uint32_t ms) {
    client->use();
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    long rc = keslin_wait((handle_t)ch, &ev, ms);
    return ch >= 0 && (rc == ERR_TIMED_OUT || (rc == 0 && !(ev.event & IPC_HANDLE_POLL_HUP)));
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
  // The next reply; empty when none came within `ms` (*hup set when the
  // channel closed instead).
  std::vector<uint8_t> reply(uint32_t ms = 30000, bool* hup = nullptr) {
    client->use();
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait((handle_t)ch, &ev, ms) != 0) return {};
    if (hup) *hup = !(ev.event & IPC_HANDLE_POLL_MSG) && (ev.event & IPC_HANDLE_POLL_HUP);
    if (!(ev.event & IPC_HANDLE_POLL_MSG)) return {};
    std::vector<uint8_t> buf(4096);
    int n = kipc_recv1((handle_t)ch, 0, buf.data(), (uint32_t)buf.size());
    buf.resize(n < 0 ? 0 : n);
    return buf;
  }
  std::vector<uint8_t> call(const std::vector<uint8_t>& msg,
                            const std::vector<const Shm*>& shms = {}, bool* hup = nullptr) {
    if (send(msg, shms) != (long)msg.size()) return {};
    return reply(30000, hup);
  }
};

}  // namespace iecs_test
