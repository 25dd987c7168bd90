/*
 * Builds the byte strings that tests compare or send, from hex text, integers and characters. The
 * helpers return new vectors, so calls nest freely, as when words() joins le32() results through
 * cat().
 */
#pragma once

// Byte-string helpers shared by the service and driver tests.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace dolvane_test {

using Bytes = std::vector<uint8_t>;

#ifdef DOLVANE_PROFILE_DIR
// The app's profile fragment, as the tests boot it.
inline std::string profile_text() {
  std::ifstream in(std::string(DOLVANE_PROFILE_DIR) + "/zel-dolvane.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
#endif

inline Bytes hex(const std::string& s) {
  Bytes b;
  // Takes two digits at a time and drops an odd last one, so "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back((uint8_t)strtoul(s.substr(i, 2).c_str(), nullptr, 16));
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
inline Bytes be32(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }

inline Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes out;
  for (uint32_t w : ws) out = cat({out, le32(w)});
  return out;
}

inline Bytes pad4(Bytes b) {
  // Rounds the size up to a multiple of 4 with zero bytes: 5 becomes 8, while 8 stays 8.
  b.resize((b.size() + 3) & ~size_t(3));
  return b;
}

// The explicit length lets a caller include the terminating zero, as str("aes", 4) does.
inline Bytes str(const char* s, size_t n) { return Bytes(s, s + n); }

}  // namespace dolvane_test
