/*
 * Turns values into CBOR items by funnelling them through cbor_reserve, which moves the cursor and
 * decides whether there is room; bytes are stored only through the pointer it returns. Callers can
 * chain writes without checking each one and test CborOutOverflowed once at the end, when the
 * cursor also tells the size needed.
 */
#include "cbor.h"

#include <cstring>

bool CborOutOverflowed(const CborOut* out) {
  return out->cursor == SIZE_MAX || out->cursor > out->size;
}

uint8_t* cbor_reserve(size_t len, CborOut* out) {
  if (out->cursor == SIZE_MAX) return nullptr;
  // The comparison includes equality because a sum of exactly SIZE_MAX would look like the
  // overflow mark: cursor 2 with len SIZE_MAX - 2 counts as overflow.
  if (len >= SIZE_MAX - out->cursor) {
    out->cursor = SIZE_MAX;
    return nullptr;
  }
  uint8_t* at = nullptr;
  // The cursor test comes first so that size - cursor cannot wrap once an earlier write has run
  // past the end.
  if (out->buffer != nullptr && out->cursor <= out->size && len <= out->size - out->cursor) {
    at = out->buffer + out->cursor;
  }
  out->cursor += len;
  return at;
}

void cbor_put_header(uint8_t major, uint64_t argument, CborOut* out) {
  size_t extra;  // argument bytes after the initial byte
  uint8_t info;
  if (argument <= 23) {
    extra = 0;
    info = static_cast<uint8_t>(argument);
  } else if (argument <= 0xff) {
    extra = 1;
    info = 24;
  } else if (argument <= 0xffff) {
    extra = 2;
    info = 25;
  } else if (argument <= 0xffffffffu) {
    extra = 4;
    info = 26;
  } else {
    extra = 8;
    info = 27;
  }
  uint8_t* at = cbor_reserve(1 + extra, out);
  if (at == nullptr) return;
  at[0] = static_cast<uint8_t>(major << 5 | info);
  for (size_t i = 0; i < extra; i++) {
    // The low byte goes last: 1000 is 0x03e8, so at[2] gets e8 and at[1] gets 03, after the
    // initial byte 19.
    at[extra - i] = static_cast<uint8_t>(argument >> (8 * i));
  }
}

void cbor_put_uint(uint64_t value, CborOut* out) { cbor_put_header(CBOR_MAJOR_UINT, value, out); }

void cbor_put_int(int64_t value, CborOut* out) {
  if (value >= 0) {
    cbor_put_header(CBOR_MAJOR_UINT, static_cast<uint64_t>(value), out);
  } else {
    // -1 - value, without overflow for INT64_MIN.
    cbor_put_header(CBOR_MAJOR_NINT, ~static_cast<uint64_t>(value), out);
  }
}

void cbor_put_encoded(const uint8_t* data, size_t len, CborOut* out) {
  uint8_t* at = cbor_reserve(len, out);
  // An empty string may come with null data, which memcpy must not be given.
  if (at != nullptr && len != 0) std::memcpy(at, data, len);
}

void cbor_put_bstr(const uint8_t* data, size_t len, CborOut* out) {
  cbor_put_header(CBOR_MAJOR_BSTR, len, out);
  cbor_put_encoded(data, len, out);
}

void cbor_put_tstr(const char* text, size_t len, CborOut* out) {
  cbor_put_header(CBOR_MAJOR_TSTR, len, out);
  cbor_put_encoded(reinterpret_cast<const uint8_t*>(text), len, out);
}

void cbor_put_tstr_z(const char* text, CborOut* out) { cbor_put_tstr(text, std::strlen(text), out); }

void cbor_put_array(uint64_t count, CborOut* out) { cbor_put_header(CBOR_MAJOR_ARRAY, count, out); }

void cbor_put_map(uint64_t pairs, CborOut* out) { cbor_put_header(CBOR_MAJOR_MAP, pairs, out); }

void cbor_put_tag(uint64_t tag, CborOut* out) { cbor_put_header(CBOR_MAJOR_TAG, tag, out); }

void cbor_put_null(CborOut* out) {
  uint8_t* at = cbor_reserve(1, out);
  if (at != nullptr) *at = 0xf6;
}
