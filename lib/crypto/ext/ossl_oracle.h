// OpenSSL's ECDSA as an independent reference for the tests, behind an
// interface of plain bytes (its headers clash with the library's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ossl_oracle {

using Bytes = std::vector<uint8_t>;

struct EcKey;  // an OpenSSL key pair

// curve: "P-256" or "P-384".
EcKey* ec_generate(const char* curve);
void ec_free(EcKey* key);
Bytes ec_private(const EcKey* key);             // big-endian, minimal length
Bytes ec_public_uncompressed(const EcKey* key);  // 04 || x || y
// Signs a digest; r || s, each half bytes.
Bytes ec_sign(const EcKey* key, const Bytes& digest, size_t half);
// 1 when r || s verifies.
int ec_verify(const EcKey* key, const Bytes& digest, const Bytes& fixed);
// (-e / d) mod n, as half big-endian bytes.
Bytes neg_e_over_d(const Bytes& e, const Bytes& d, const Bytes& n, size_t half);
Bytes random_bytes(size_t n);

}  // namespace ossl_oracle
