#pragma once

// Output side of the runtime: one OutputStream per serialisation, over the
// caller's array, which has exactly the message's computed size. Each field
// write first makes room for up to kSlopBytes; near the end of the array the
// writes land in the stream's slop buffer and are copied into the array on
// the next call. A write that would pass the end sets had_error_ and goes to
// the slop buffer only, so Finish reports a position that does not match.

#include <cstdint>
#include <cstring>
#include <string>

#include "quilpack/wire_format.h"

namespace quilpack {

class MessageLite;

// Global default for deterministic output (only map fields would change,
// and the schemas have none).
inline constexpr bool kDefaultSerializationDeterministic = false;

class OutputStream {
 public:
  static constexpr int kSlopBytes = 16;

  OutputStream(uint8_t* data, int32_t size);
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // First write position.
  uint8_t* Start() { return start_; }
  // Position in the caller's array after everything written, or null after an error.
  uint8_t* Finish(uint8_t* ptr);
  bool had_error() const { return had_error_; }
  bool IsSerializationDeterministic() const { return is_serialization_deterministic_; }

  // Room for one field (at most kSlopBytes) at the returned position.
  uint8_t* EnsureSpace(uint8_t* ptr) { return ptr < end_ ? ptr : EnsureSpaceSlow(ptr); }

  uint8_t* WriteRaw(const void* data, size_t n, uint8_t* ptr);

  uint8_t* WriteVarintField(uint32_t tag, uint64_t value, uint8_t* ptr) {
    ptr = EnsureSpace(ptr);
    return WriteVarint(value, WriteVarint(tag, ptr));
  }
  uint8_t* WriteBytesField(uint32_t tag, const std::string& s, uint8_t* ptr) {
    ptr = EnsureSpace(ptr);
    ptr = WriteVarint(s.size(), WriteVarint(tag, ptr));
    return WriteRaw(s.data(), s.size(), ptr);
  }
  // Tag, the nested message's cached size, then its fields.
  uint8_t* WriteMessageField(uint32_t tag, const MessageLite& msg, uint8_t* ptr);

 private:
  uint8_t* EnsureSpaceSlow(uint8_t* ptr);
  uint8_t* Error();
  // Slop mode: copies what was written to the slop buffer into the array.
  bool FlushSlop(uint8_t* ptr);

  uint8_t* end_;        // fast writes may start before this
  uint8_t* array_end_;  // end of the caller's array
  uint8_t* pending_;    // slop mode: where the slop bytes go; null otherwise
  uint8_t* start_;
  bool had_error_ = false;
  bool is_serialization_deterministic_ = kDefaultSerializationDeterministic;
  uint8_t slop_[2 * kSlopBytes];
};

}  // namespace quilpack
