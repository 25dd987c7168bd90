// Helpers shared by the extension tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ext_test {

// Takes digits in pairs, high nibble first. An odd last digit is dropped: "abc" gives the one byte
// 0xab. The input must hold hex digits only.
inline std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return out;
}

// Digits come out in lowercase, so expected strings compared with the result must be lowercase
// too.
inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

}  // namespace ext_test
