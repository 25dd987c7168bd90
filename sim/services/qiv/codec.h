#pragma once

// The chip's own reading and writing of the tag-length-value messages its
// apps exchange: fields of wire types 0 (varint), 1 (8 bytes), 2 (length
// delimited) and 5 (4 bytes). Groups, field number 0, invalid wire types,
// overlong varints and lengths past the end make a body invalid. Nothing here
// can end the simulator: every fault is a false return.

#include <cstdint>
#include <span>
#include <vector>

namespace socsim::qiv {

struct Field {
  uint32_t number = 0;
  uint8_t wire = 0;
  uint64_t varint = 0;              // wire type 0
  std::span<const uint8_t> bytes;   // wire types 1, 2 and 5
};

// Splits a body into its fields in order; false when it is not a valid body.
bool decode_fields(std::span<const uint8_t> body, std::vector<Field>* out);

// The last occurrence of field `number` with wire type `wire`, or null.
const Field* find_field(const std::vector<Field>& fields, uint32_t number, uint8_t wire);

void put_varint(std::vector<uint8_t>* out, uint64_t v);
void put_bool_field(std::vector<uint8_t>* out, uint32_t number, bool v);    // written when true
void put_enum_field(std::vector<uint8_t>* out, uint32_t number, int32_t v);  // written when non-zero
void put_bytes_field(std::vector<uint8_t>* out, uint32_t number, std::span<const uint8_t> v);

}  // namespace socsim::qiv
