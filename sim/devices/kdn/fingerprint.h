#pragma once

// How bytes are shown outside the SoC (device state, socctl, tests): in hex,
// and key material only as its fingerprint, "sha256:" and the first 8 bytes
// of its SHA-256 in hex.

#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace socsim::kdn {

inline std::string to_hex(const uint8_t* bytes, size_t len) {
  std::string s;
  char h[3];
  for (size_t i = 0; i < len; i++) {
    snprintf(h, sizeof h, "%02x", bytes[i]);
    s += h;
  }
  return s;
}

inline std::string fingerprint(const uint8_t* bytes, size_t len) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(bytes, len, d);
  return "sha256:" + to_hex(d, 8);
}

template <typename Bytes>
std::string fingerprint(const Bytes& b) {
  return fingerprint(b.data(), b.size());
}

}  // namespace socsim::kdn
