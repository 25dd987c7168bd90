#pragma once

// The tag-length-value encoding: wire types, varint sizes and writers.

#include <cstddef>
#include <cstdint>

namespace quilpack {

enum WireType : uint32_t {
  WIRETYPE_VARINT = 0,
  WIRETYPE_FIXED64 = 1,
  WIRETYPE_LENGTH_DELIMITED = 2,
  WIRETYPE_START_GROUP = 3,
  WIRETYPE_END_GROUP = 4,
  WIRETYPE_FIXED32 = 5,
};

constexpr uint32_t MakeTag(uint32_t field_number, WireType type) { return (field_number << 3) | type; }
constexpr uint32_t TagFieldNumber(uint32_t tag) { return tag >> 3; }
constexpr uint32_t TagWireType(uint32_t tag) { return tag & 7; }

// Bytes a varint of the value takes: 1 below 128, one more per further 7 bits.
constexpr size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Enums travel as their signed 32-bit value sign-extended to 64 bits.
constexpr uint64_t EnumToWire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Size of a length-delimited value of n bytes (length prefix included).
constexpr uint64_t LengthDelimitedSize(uint64_t n) { return VarintSize(n) + n; }

inline uint8_t* WriteVarint(uint64_t v, uint8_t* ptr) {
  while (v >= 0x80) {
    *ptr++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *ptr++ = static_cast<uint8_t>(v);
  return ptr;
}

}  // namespace quilpack
