// OpenSSL's ECDSA for the extension benchmarks, behind plain functions (its
// headers clash with the library's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench_ossl {

void sha512(const uint8_t* data, size_t len, uint8_t out[64]);

// Public key of an Ed25519 seed, through a fresh key object.
void ed25519_public_from_seed(const uint8_t seed[32], uint8_t pub[32]);
struct Ed25519Key;
Ed25519Key* ed25519_new(const uint8_t seed[32]);
void ed25519_free(Ed25519Key* key);
void ed25519_sign(Ed25519Key* key, const uint8_t* msg, size_t len, uint8_t sig[64]);

struct EcKey;
// curve: "P-256" or "P-384".
EcKey* ec_generate(const char* curve);
void ec_free(EcKey* key);
std::vector<uint8_t> ec_private(const EcKey* key);
// DER signature of a digest.
std::vector<uint8_t> ec_sign(const EcKey* key, const uint8_t* digest, size_t len);
int ec_verify(const EcKey* key, const uint8_t* digest, size_t len,
              const std::vector<uint8_t>& der);

}  // namespace bench_ossl
