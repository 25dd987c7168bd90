#pragma once

// Helpers of the discrete-chip client tests: byte strings, call and reply
// frames, and reading the channel traffic of the in-process fake kernel.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fake_keslin.h"
#include "qiv/client.h"

namespace qiv_test {

using Bytes = std::vector<uint8_t>;

inline Bytes le32(uint32_t v) {
  return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A reply frame {0x80000000, status, call_status} followed by body.
inline Bytes reply_frame(int32_t status, uint32_t call_status, const Bytes& body = {}) {
  return cat({le32(QIV_CALL_RSP_CMD), le32((uint32_t)status), le32(call_status), body});
}

// A reply frame of exactly len bytes: the header cut short, or followed by a
// body of len - 12 counting bytes.
inline Bytes reply_of_len(int32_t status, uint32_t call_status, size_t len) {
  Bytes body;
  for (size_t i = 12; i < len; i++) body.push_back((uint8_t)(i * 7));
  Bytes b = reply_frame(status, call_status, body);
  b.resize(len);
  return b;
}

// A call frame as the client sends it.
inline Bytes call_frame(uint32_t app_id, uint32_t params, uint32_t max_reply, const Bytes& body) {
  return cat({le32(0), le32(app_id), le32(params), le32(max_reply), body});
}

inline const std::vector<Bytes>& sent_on(handle_t chan) { return kfake::state().sent[chan]; }

inline size_t queued_on(handle_t chan) { return kfake::state().queues[chan].size(); }

}  // namespace qiv_test
