#pragma once

// In-process stand-in for the keslin system calls, for unit tests of code
// built on them. It keeps a small kernel model (handle sets with their
// entries, message queues per channel, pending connections per port), records
// every call, and lets a test script the result of the next call of any
// system call by name. keslin_exit ends the process with _exit.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kipc/ipc_types.h"

namespace kfake {

struct Call {
  std::string name;          // "connect", "hset_ctrl", "close", ...
  std::vector<long> args;    // integer arguments in order
  std::string text;          // port or interrupt name, where there is one
};

struct HsetEntry {
  uint32_t mask;
  void *cookie;
};

struct Port {
  std::string name;
  uint32_t queue_len;
  size_t max_size;
  uint32_t flags;
  std::deque<uuid_t> pending;  // connections waiting to be accepted
};

struct Msg {
  uint32_t id;
  std::vector<uint8_t> data;
};

struct State {
  std::vector<Call> calls;
  // Scripted results by call name, consumed one per call: a value is returned
  // (and the call has no other effect) instead of the model's result; an
  // empty entry lets that call run on the model.
  std::map<std::string, std::deque<std::optional<long>>> script;

  handle_t next_handle = 10;
  std::map<handle_t, Port> ports;
  std::map<handle_t, std::map<handle_t, HsetEntry>> hsets;
  std::map<handle_t, std::deque<Msg>> queues;  // messages waiting on channels
  std::map<handle_t, std::vector<std::vector<uint8_t>>> sent;
  std::map<handle_t, std::vector<std::vector<uint8_t>>> written;
  std::vector<handle_t> closed;
  uint32_t next_msg_id = 1;

  // Events returned by keslin_wait in order: {handle, bits}; the cookie is
  // the handle's current entry in the waited-on handle set. Once empty, waits
  // return wait_end.
  std::deque<std::pair<handle_t, uint32_t>> events;
  long wait_end = ERR_CANCELLED;
};

// Fresh state for each test.
State &state();
void reset();

// Makes the call of `name` after the next `skip` ones return `rc` without
// effect (skip 0: the next call).
void script(const std::string &name, long rc, int skip = 0);

// Model helpers.
void queue_msg(handle_t chan, const std::vector<uint8_t> &data);
void queue_connection(handle_t port, const uuid_t &peer);
void queue_event(handle_t handle, uint32_t bits);
handle_t port_handle(const std::string &name);  // -1 when not created
const HsetEntry *hset_entry(handle_t hset, handle_t handle);
// Calls of one name, in order.
std::vector<Call> calls_of(const std::string &name);
int count_calls(const std::string &name);
// Runs the handler registered for `handle` in `hset` with the given event.
void fire(handle_t hset, handle_t handle, uint32_t bits);

}  // namespace kfake
