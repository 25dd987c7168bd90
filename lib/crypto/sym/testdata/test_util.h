#pragma once

// Small helpers of the symmetric-primitive tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/err.h"

using bytes = std::vector<uint8_t>;

inline bytes hex(const char *s) {
  bytes out;
  const size_t n = std::strlen(s);
  for (size_t i = 0; i + 1 < n; i += 2) {
    out.push_back((uint8_t)std::stoul(std::string(s + i, 2), nullptr, 16));
  }
  return out;
}

inline std::string to_hex(const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const bytes &b) { return to_hex(b.data(), b.size()); }

// Deterministic filler for property tests.
inline bytes pattern(size_t n, uint32_t seed = 1) {
  bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    out[i] = (uint8_t)(x >> 16);
  }
  return out;
}

// The packed code of the newest error, and the queue emptied.
inline uint32_t take_last_error() {
  uint32_t code = error_queue_peek_last();
  error_queue_clear();
  return code;
}
