// The CBOR writer (RFC 8949) behind every structure the boot certificate
// chain returns: certificates, DICE artifacts, COSE keys and signatures.
//
// A writer is a buffer, its size and a cursor. The cursor counts the bytes
// the encoding needs so far, whether or not they fit, so a writer with a null
// buffer and size 0 measures an encoding without writing it. A write happens
// only when all of its bytes fit; nothing is ever written at or past size.
// SIZE_MAX in the cursor marks an arithmetic overflow and stays once set.
#pragma once

#include <cstddef>
#include <cstdint>

struct CborOut {
  uint8_t* buffer;  // may be null
  size_t size;
  size_t cursor;
};

enum : uint8_t {
  CBOR_MAJOR_UINT = 0,
  CBOR_MAJOR_NINT = 1,
  CBOR_MAJOR_BSTR = 2,
  CBOR_MAJOR_TSTR = 3,
  CBOR_MAJOR_ARRAY = 4,
  CBOR_MAJOR_MAP = 5,
  CBOR_MAJOR_TAG = 6,
  CBOR_MAJOR_SIMPLE = 7,
};

// True when the cursor overflowed or ran past the size.
bool CborOutOverflowed(const CborOut* out);

// Advances the cursor by len; returns where those bytes go when the buffer
// holds them all, else null.
uint8_t* cbor_reserve(size_t len, CborOut* out);

// The initial byte and argument of one data item (major 0-7); the argument
// takes 0, 1, 2, 4 or 8 more bytes, most significant first.
void cbor_put_header(uint8_t major, uint64_t argument, CborOut* out);

void cbor_put_uint(uint64_t value, CborOut* out);
// Any signed value: negative ones as major 1 with argument -1 - value.
void cbor_put_int(int64_t value, CborOut* out);
void cbor_put_bstr(const uint8_t* data, size_t len, CborOut* out);
void cbor_put_tstr(const char* text, size_t len, CborOut* out);
// A NUL-terminated text.
void cbor_put_tstr_z(const char* text, CborOut* out);
void cbor_put_array(uint64_t count, CborOut* out);
void cbor_put_map(uint64_t pairs, CborOut* out);
void cbor_put_tag(uint64_t tag, CborOut* out);
void cbor_put_null(CborOut* out);
// Bytes that are already CBOR (a whole certificate into an array).
void cbor_put_encoded(const uint8_t* data, size_t len, CborOut* out);
