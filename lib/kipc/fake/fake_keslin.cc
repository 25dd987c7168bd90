/*
 * Runs the IPC system calls against one in-memory State, so code built on them can be tested in a
 * single process. Each call except keslin_exit first goes through enter, which logs it and may
 * hand back a scripted result; otherwise it works on the maps of ports, handle sets and queues.
 * Tests fill queues and events beforehand and inspect the logs of calls, sent and written data
 * afterwards. One counter supplies all new handles, so it gives no number twice between resets.
 */
#include "fake_keslin.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"

namespace kfake {

State &state() {
  static State s;
  return s;
}

void reset() { state() = State(); }

// Entries go behind those already scripted for the name, so skip counts from the end of that list.
// With an empty list, skip 2 and rc -5 store {empty, empty, -5}: two calls run on the model and
// the third returns -5.
void script(const std::string &name, long rc, int skip) {
  auto &q = state().script[name];
  for (int i = 0; i < skip; i++) q.push_back(std::nullopt);
  q.push_back(rc);
}

void queue_msg(handle_t chan, const std::vector<uint8_t> &data) {
  State &s = state();
  s.queues[chan].push_back(Msg{s.next_msg_id++, data});
}

// The port must exist already: at throws std::out_of_range for an unknown handle.
void queue_connection(handle_t port, const uuid_t &peer) {
  state().ports.at(port).pending.push_back(peer);
}

void queue_event(handle_t handle, uint32_t bits) {
  state().events.emplace_back(handle, bits);
}

handle_t port_handle(const std::string &name) {
  for (auto &[h, p] : state().ports) {
    if (p.name == name) return h;
  }
  return INVALID_IPC_HANDLE;
}

const HsetEntry *hset_entry(handle_t hset, handle_t handle) {
  auto &set = state().hsets[hset];
  auto it = set.find(handle);
  return it == set.end() ? nullptr : &it->second;
}

std::vector<Call> calls_of(const std::string &name) {
  std::vector<Call> out;
  for (auto &c : state().calls) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

int count_calls(const std::string &name) {
  return static_cast<int>(calls_of(name).size());
}

// Calls the handler directly, bypassing keslin_wait and the event queue. The cookie must point to
// a kipc_event_handler, as kipc_hset_add_entry registers it. Neither e nor h is used after proc
// starts, so the handler may remove its own entry.
void fire(handle_t hset, handle_t handle, uint32_t bits) {
  const HsetEntry *e = hset_entry(hset, handle);
  if (!e) throw std::runtime_error("fire: handle not in the handle set");
  uevent ev = {handle, bits, e->cookie};
  auto *h = static_cast<kipc_event_handler *>(e->cookie);
  h->proc(&ev, h->priv);
}

namespace {

// Records the call; returns true with *rc set when a scripted result applies.
bool enter(const char *name, std::vector<long> args, long *rc,
           const char *text = nullptr) {
  State &s = state();
  // Logged before the script is consulted, so calls that fail by script are counted too.
  s.calls.push_back(Call{name, std::move(args), text ? text : ""});
  auto it = s.script.find(name);
  if (it == s.script.end() || it->second.empty()) return false;
  std::optional<long> next = it->second.front();
  it->second.pop_front();
  // The empty entry is already consumed here, which is how skip counts down.
  if (!next) return false;
  *rc = *next;
  return true;
}

// Scatters data from offset across the buffers in order and stops when either side runs out.
// Buffers of 4 and 8 bytes with 10 bytes of data get 4 and 6, and the result is 10. The loop
// condition also keeps the subtraction below from wrapping.
size_t copy_out(const ipc_msg_t *msg, const std::vector<uint8_t> &data,
                size_t offset) {
  size_t done = 0;
  for (uint32_t i = 0; i < msg->num_iov && offset + done < data.size(); i++) {
    size_t n = std::min(msg->iov[i].iov_len, data.size() - offset - done);
    memcpy(msg->iov[i].iov_base, data.data() + offset + done, n);
    done += n;
  }
  return done;
}

// Takes the handle out of every handle set, so a later event for it finds no entry. The sent and
// written logs stay for the test to inspect.
void drop_handle(handle_t h) {
  State &s = state();
  for (auto &[hs, set] : s.hsets) set.erase(h);
  s.ports.erase(h);
  s.queues.erase(h);
}

}  // namespace
}  // namespace kfake

using namespace kfake;

extern "C" {

long keslin_port_create(const char *path, uint32_t num_recv_bufs,
                        size_t recv_buf_size, uint32_t flags) {
  long rc;
  if (enter("port_create", {(long)num_recv_bufs, (long)recv_buf_size, (long)flags},
            &rc, path))
    return rc;
  State &s = state();
  handle_t h = s.next_handle++;
  s.ports[h] = Port{path, num_recv_bufs, recv_buf_size, flags, {}};
  return h;
}

long keslin_connect(const char *path, uint32_t flags) {
  long rc;
  if (enter("connect", {(long)flags}, &rc, path)) return rc;
  return state().next_handle++;
}

long keslin_accept(handle_t port, uuid_t *peer_uuid) {
  long rc;
  if (enter("accept", {port}, &rc)) return rc;
  State &s = state();
  auto it = s.ports.find(port);
  if (it == s.ports.end()) return ERR_BAD_HANDLE;
  if (it->second.pending.empty()) return ERR_NO_MSG;
  *peer_uuid = it->second.pending.front();
  it->second.pending.pop_front();
  return s.next_handle++;
}

long keslin_close(handle_t handle) {
  long rc;
  if (enter("close", {handle}, &rc)) return rc;
  // A close with a scripted result returns earlier, so it shows in calls but not in closed.
  state().closed.push_back(handle);
  drop_handle(handle);
  return 0;
}

long keslin_handle_set_create(void) {
  long rc;
  if (enter("hset_create", {}, &rc)) return rc;
  State &s = state();
  handle_t h = s.next_handle++;
  // Indexing alone creates the empty set, which keslin_handle_set_ctrl must find.
  s.hsets[h];
  return h;
}

long keslin_handle_set_ctrl(handle_t hset, uint32_t cmd, struct uevent *evt) {
  long rc;
  // evt is read for the log before cmd is looked at, so it must be valid even for HSET_DEL.
  if (enter("hset_ctrl", {hset, (long)cmd, evt->handle, (long)evt->event}, &rc))
    return rc;
  State &s = state();
  auto hs = s.hsets.find(hset);
  if (hs == s.hsets.end()) return ERR_BAD_HANDLE;
  auto &set = hs->second;
  switch (cmd) {
    case HSET_ADD:
      if (set.count(evt->handle)) return ERR_ALREADY_EXISTS;
      set[evt->handle] = HsetEntry{evt->event, evt->cookie};
      return 0;
    case HSET_MOD:
      if (!set.count(evt->handle)) return ERR_NOT_FOUND;
      set[evt->handle] = HsetEntry{evt->event, evt->cookie};
      return 0;
    case HSET_DEL:
      if (!set.erase(evt->handle)) return ERR_NOT_FOUND;
      return 0;
  }
  return ERR_INVALID_ARGS;
}

// Does not block, and does not filter by the entry's mask: a queued event is delivered with its
// bits unchanged. The cookie is looked up now, not when the event was queued, so an HSET_MOD in
// between takes effect.
long keslin_wait(handle_t handle, struct uevent *event, uint32_t timeout_ms) {
  long rc;
  if (enter("wait", {handle, (long)timeout_ms}, &rc)) return rc;
  State &s = state();
  if (s.events.empty()) return s.wait_end;
  auto [h, bits] = s.events.front();
  s.events.pop_front();
  const HsetEntry *e = hset_entry(handle, h);
  event->handle = h;
  event->event = bits;
  event->cookie = e ? e->cookie : nullptr;
  return 0;
}

long keslin_get_msg(handle_t chan, ipc_msg_info_t *info) {
  long rc;
  if (enter("get_msg", {chan}, &rc)) return rc;
  auto &q = state().queues[chan];
  if (q.empty()) return ERR_NO_MSG;
  // The message stays in front until keslin_put_msg removes it, so a repeated call reports the
  // same id.
  info->len = static_cast<uint32_t>(q.front().data.size());
  info->id = q.front().id;
  info->num_handles = 0;
  return 0;
}

long keslin_read_msg(handle_t chan, uint32_t msg_id, uint32_t offset,
                     ipc_msg_t *msg) {
  long rc;
  if (enter("read_msg", {chan, (long)msg_id, (long)offset}, &rc)) return rc;
  for (auto &m : state().queues[chan]) {
    if (m.id == msg_id) {
      // An offset equal to the size is accepted and reads 0 bytes.
      if (offset > m.data.size()) return ERR_INVALID_ARGS;
      return static_cast<long>(copy_out(msg, m.data, offset));
    }
  }
  return ERR_INVALID_ARGS;
}

long keslin_put_msg(handle_t chan, uint32_t msg_id) {
  long rc;
  if (enter("put_msg", {chan, (long)msg_id}, &rc)) return rc;
  auto &q = state().queues[chan];
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (it->id == msg_id) {
      q.erase(it);
      return 0;
    }
  }
  return ERR_INVALID_ARGS;
}

long keslin_send_msg(handle_t chan, ipc_msg_t *msg) {
  long rc;
  if (enter("send_msg", {chan, (long)msg->num_iov, (long)msg->num_handles}, &rc))
    return rc;
  // The vectors are joined, so a header and payload from kipc_send2 appear in sent as one message.
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < msg->num_iov; i++) {
    auto *p = static_cast<const uint8_t *>(msg->iov[i].iov_base);
    data.insert(data.end(), p, p + msg->iov[i].iov_len);
  }
  long n = static_cast<long>(data.size());
  state().sent[chan].push_back(std::move(data));  // no freed copy of the bytes
  return n;
}

long keslin_write(handle_t handle, const void *buf, size_t len) {
  long rc;
  if (enter("write", {handle, (long)len}, &rc)) return rc;
  auto *p = static_cast<const uint8_t *>(buf);
  state().written[handle].emplace_back(p, p + len);
  return static_cast<long>(len);
}

long keslin_memref_create(void *addr, size_t size, uint32_t flags) {
  long rc;
  if (enter("memref_create", {(long)(uintptr_t)addr, (long)size, (long)flags}, &rc)) return rc;
  return state().next_handle++;
}

void keslin_exit(int status) {
  // _exit does not flush stdio buffers, so pending output would be lost without these calls.
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

}  // extern "C"
