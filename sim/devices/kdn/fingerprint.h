#pragma once

// How key material is shown outside the SoC (device state, socctl, tests):
// "sha256:" and the first 8 bytes of its SHA-256 in hex, never the bytes.

#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace socsim::kdn {

inline std::string fingerprint(const uint8_t* bytes, size_t len) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(bytes, len, d);
  char h[17] = {};
  for (int i = 0; i < 8; i++) snprintf(h + 2 * i, 3, "%02x", d[i]);
  return std::string("sha256:") + h;
}

template <typename Bytes>
std::string fingerprint(const Bytes& b) {
  return fingerprint(b.data(), b.size());
}

}  // namespace socsim::kdn
