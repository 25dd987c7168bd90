#pragma once

// The code a block runs, as its model shows it: SHA-256 in hex.

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "../kdn/fingerprint.h"

namespace socsim {

inline std::string code_digest(const std::vector<uint8_t>& code) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(code.data(), code.size(), d);
  return kdn::to_hex(d, sizeof d);
}

}  // namespace socsim
