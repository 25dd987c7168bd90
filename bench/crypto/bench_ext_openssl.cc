/*
 * Wraps OpenSSL's EVP calls for SHA-512, Ed25519 and ECDSA in plain functions, with keys handed
 * out as opaque structs that the caller passes back. ec_generate prepares one signing and one
 * verifying context, which ec_sign and ec_verify reuse, while ed25519_sign initialises its context
 * again on each call. The random source at the end is separate from these and draws on RAND_bytes.
 */
#include "bench_ext_openssl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "clients/rng.h"

namespace bench_ossl {

void sha512(const uint8_t* data, size_t len, uint8_t out[64]) {
  unsigned out_len = 0;
  EVP_Digest(data, len, out, &out_len, EVP_sha512(), nullptr);
}

void ed25519_public_from_seed(const uint8_t seed[32], uint8_t pub[32]) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(key, pub, &len);
  EVP_PKEY_free(key);
}

struct Ed25519Key {
  EVP_PKEY* pkey;
  EVP_MD_CTX* ctx;
};

Ed25519Key* ed25519_new(const uint8_t seed[32]) {
  return new Ed25519Key{EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32),
                        EVP_MD_CTX_new()};
}

void ed25519_free(Ed25519Key* key) {
  EVP_MD_CTX_free(key->ctx);
  EVP_PKEY_free(key->pkey);
  delete key;
}

void ed25519_sign(Ed25519Key* key, const uint8_t* msg, size_t len, uint8_t sig[64]) {
  size_t sig_len = 64;
  // The digest argument is null because Ed25519 does its own hashing of the message.
  EVP_DigestSignInit(key->ctx, nullptr, nullptr, nullptr, key->pkey);
  EVP_DigestSign(key->ctx, sig, &sig_len, msg, len);
}

// Signing and verifying have a context each, because an EVP_PKEY_CTX is initialised for one
// operation at a time.
struct EcKey {
  EVP_PKEY* pkey;
  EVP_PKEY_CTX* sign_ctx;
  EVP_PKEY_CTX* verify_ctx;
};

EcKey* ec_generate(const char* curve) {
  EcKey* k = new EcKey{EVP_EC_gen(curve), nullptr, nullptr};
  k->sign_ctx = EVP_PKEY_CTX_new(k->pkey, nullptr);
  EVP_PKEY_sign_init(k->sign_ctx);
  k->verify_ctx = EVP_PKEY_CTX_new(k->pkey, nullptr);
  EVP_PKEY_verify_init(k->verify_ctx);
  return k;
}

void ec_free(EcKey* key) {
  EVP_PKEY_CTX_free(key->sign_ctx);
  EVP_PKEY_CTX_free(key->verify_ctx);
  EVP_PKEY_free(key->pkey);
  delete key;
}

std::vector<uint8_t> ec_private(const EcKey* key) {
  // Starting from null makes OpenSSL allocate the number, which then has to be freed here.
  BIGNUM* priv = nullptr;
  EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
  // BN_num_bytes leaves out leading zero bytes, so a P-256 scalar below 2^248 gives at most 31
  // bytes.
  std::vector<uint8_t> d(static_cast<size_t>(BN_num_bytes(priv)));
  BN_bn2bin(priv, d.data());
  BN_clear_free(priv);
  return d;
}

std::vector<uint8_t> ec_sign(const EcKey* key, const uint8_t* digest, size_t len) {
  // Room for the longest DER form on P-384: two integers of 2 + 49 bytes and a 2-byte header make
  // 104. out goes in as the capacity and comes back as the length.
  std::vector<uint8_t> der(160);
  size_t out = der.size();
  EVP_PKEY_sign(key->sign_ctx, der.data(), &out, digest, len);
  der.resize(out);
  return der;
}

int ec_verify(const EcKey* key, const uint8_t* digest, size_t len,
              const std::vector<uint8_t>& der) {
  // 1 means the signature matches, 0 that it does not, and a negative value another error.
  return EVP_PKEY_verify(key->verify_ctx, der.data(), der.size(), digest, len);
}

}  // namespace bench_ossl

// The OS random-number service does not run beside the benchmarks; the
// library's DRBG is seeded from OpenSSL's generator instead. This is the one
// seed source of bench_crypto.
int keslin_rng_secure_rand(void* buf, size_t len) {
  return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) == 1 ? 0 : -1;
}
