#pragma once

// Input side of the runtime. One ParseContext per top-level parse. Field
// reads run on flat memory without a bounds check per byte: each read step
// takes at most kSlopBytes, and the position is checked against the current
// limit once per field (Done). The last kSlopBytes of a longer input are
// parsed from a patch buffer that holds a copy of them followed by zeros, so
// a read that starts before the end never leaves readable memory; a read
// that ends beyond the data is caught by the next Done and fails the parse.

#include <cstdint>
#include <string>

#include "quilpack/wire_format.h"

namespace quilpack {

class MessageLite;

// The runtime's default recursion limit; nothing in the system changes it.
inline constexpr int kDefaultRecursionLimit = 100;

class ParseContext {
 public:
  static constexpr int kSlopBytes = 16;

  explicit ParseContext(int depth = kDefaultRecursionLimit);
  ParseContext(const ParseContext&) = delete;
  ParseContext& operator=(const ParseContext&) = delete;

  // Sets up the context over size bytes at data; returns the start position.
  const uint8_t* Init(const uint8_t* data, int32_t size);

  // True when the current limit is reached; on an overrun also true, with
  // *ptr set to null (failure).
  bool Done(const uint8_t** ptr) {
    if (*ptr < limit_end_) return false;
    return DoneFallback(ptr);
  }

  // Tag on which a parse stopped (tag 0 or an end-group tag).
  void SetLastTag(uint32_t tag) {
    last_tag_ = tag;
    stopped_ = true;
  }
  bool stopped() const { return stopped_; }
  uint32_t last_tag() const { return last_tag_; }

  // Length-delimited bytes value into *s, replacing its content.
  const uint8_t* ReadBytes(const uint8_t* ptr, std::string* s);
  // A nested message within its length, merged into *msg.
  const uint8_t* ParseNested(const uint8_t* ptr, MessageLite* msg);
  // One unknown field with the given (already read) tag, appended to
  // *unknown in minimal form.
  const uint8_t* ParseUnknownField(uint32_t tag, std::string* unknown, const uint8_t* ptr);

  int depth() const { return depth_; }

 private:
  int64_t Offset(const uint8_t* p) const { return buf_offset_ + (p - buf_start_); }
  void UpdateLimitEnd();
  bool DoneFallback(const uint8_t** ptr);
  // Sets a limit len bytes after ptr; returns the old limit, or -1 when the
  // new limit lies beyond the current one.
  int64_t PushLimit(const uint8_t* ptr, int64_t len);
  void PopLimit(int64_t old_limit) {
    limit_ = old_limit;
    UpdateLimitEnd();
  }
  // Fails (null) when the n bytes at ptr run past the current limit.
  bool WithinLimit(const uint8_t* ptr, int64_t n) const { return Offset(ptr) + n <= limit_; }
  const uint8_t* ParseGroup(uint32_t start_tag, std::string* unknown, const uint8_t* ptr);

  const uint8_t* buf_start_ = nullptr;   // start of the buffer being parsed
  const uint8_t* buffer_end_ = nullptr;  // reads of kSlopBytes may start before this
  const uint8_t* limit_end_ = nullptr;   // min(buffer_end_, current limit)
  const uint8_t* next_chunk_ = nullptr;  // the patch buffer, while still to come
  int64_t buf_offset_ = 0;               // input offset of buf_start_
  int64_t input_size_ = 0;
  int64_t limit_ = 0;                    // input offset of the current limit
  int depth_;
  int group_depth_ = 0;
  uint32_t last_tag_ = 0;
  bool stopped_ = false;
  uint8_t patch_[2 * kSlopBytes];
};

// Tag of up to 5 bytes; null when the fifth byte still has its top bit set.
inline const uint8_t* ReadTag(const uint8_t* ptr, uint32_t* tag) {
  uint32_t b = ptr[0];
  if (b < 0x80) {
    *tag = b;
    return ptr + 1;
  }
  uint32_t res = b & 0x7F;
  for (int i = 1; i < 5; ++i) {
    b = ptr[i];
    res |= (b & 0x7F) << (7 * i);
    if (b < 0x80) {
      *tag = res;
      return ptr + i + 1;
    }
  }
  return nullptr;
}

// Varint of up to 10 bytes; null when the tenth byte has its top bit set.
inline const uint8_t* ReadVarint(const uint8_t* ptr, uint64_t* value) {
  uint64_t res = 0;
  for (int i = 0; i < 10; ++i) {
    uint64_t b = ptr[i];
    res |= (b & 0x7F) << (7 * i);
    if (b < 0x80) {
      *value = res;
      return ptr + i + 1;
    }
  }
  return nullptr;
}

// Length of up to 5 bytes, at most 0x7FFFFFEF.
inline const uint8_t* ReadLength(const uint8_t* ptr, int64_t* len) {
  uint64_t res = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t b = ptr[i];
    res |= (b & 0x7F) << (7 * i);
    if (b < 0x80) {
      *len = static_cast<int64_t>(res);
      return ptr + i + 1;
    }
  }
  uint64_t b = ptr[4];
  if (b > 7) return nullptr;
  res |= b << 28;
  if (res > 0x7FFFFFEF) return nullptr;
  *len = static_cast<int64_t>(res);
  return ptr + 5;
}

}  // namespace quilpack
