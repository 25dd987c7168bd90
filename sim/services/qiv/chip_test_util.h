#pragma once

// Helpers of the tests that talk to the chip's ports, or play the relay in
// front of them, through the simulator: words and frames, identities, key
// digests as the chip's state shows them, and sending and polling messages
// on a channel of the calling thread's client.

#include <openssl/sha.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "socsim/platform.h"

namespace qiv_sim_test {

using Bytes = std::vector<uint8_t>;

inline socsim::Uuid uuid_of(const char* text) {
  socsim::Uuid u{};
  socsim::parse_uuid(text, &u);
  return u;
}

inline void put32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; i++) b->push_back((uint8_t)(v >> (8 * i)));
}

inline uint32_t get32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
  return v;
}

// Little-endian words followed by `tail`.
inline Bytes words(std::initializer_list<uint32_t> ws, const Bytes& tail = {}) {
  Bytes b;
  for (uint32_t w : ws) put32(&b, w);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// How the chip's state names a key: the first 8 bytes of its SHA-256.
inline std::string digest(const Bytes& k) {
  uint8_t d[32];
  SHA256(k.data(), k.size(), d);
  char hex[17];
  for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string("sha256:") + hex;
}

inline long send(handle_t ch, const Bytes& b) {
  ipc_iovec_t iov = {const_cast<uint8_t*>(b.data()), b.size()};
  ipc_msg_t msg = {1, &iov, 0, nullptr};
  return keslin_send_msg(ch, &msg);
}

// Tries f now and then every millisecond of real time for up to `ms`.
inline bool poll(const std::function<bool()>& f, int ms) {
  for (int i = 0;; i++) {
    if (f()) return true;
    if (i >= ms) return false;
    usleep(1000);
  }
}

// The next message of a channel (taken and released), waiting up to `ms` of
// real time for it; nullopt when none came.
inline std::optional<Bytes> next(handle_t ch, int ms = 0) {
  std::optional<Bytes> out;
  poll([&] {
    ipc_msg_info_t info;
    if (keslin_get_msg(ch, &info) != 0) return false;
    Bytes b(info.len);
    ipc_iovec_t iov = {b.data(), b.size()};
    ipc_msg_t msg = {1, &iov, 0, nullptr};
    keslin_read_msg(ch, info.id, 0, &msg);
    keslin_put_msg(ch, info.id);
    out = std::move(b);
    return true;
  }, ms);
  return out;
}

}  // namespace qiv_sim_test
