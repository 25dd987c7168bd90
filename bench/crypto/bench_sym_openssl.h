// OpenSSL's side of the symmetric benchmarks, behind plain functions (its
// headers clash with the library's).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench_sym_ossl {

// Each runs one operation on prepared inputs.
void aes256gcm_seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *in,
                    size_t len, uint8_t *out, uint8_t tag[16]);
void aes256cbc_decrypt(const uint8_t key[32], const uint8_t iv[16], const uint8_t *in,
                       size_t len, uint8_t *out);
void sha256(const uint8_t *in, size_t len, uint8_t out[32]);
void hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *in, size_t len,
                 uint8_t out[32]);
void hkdf_sha256_expand(const uint8_t *prk, size_t prk_len, const uint8_t *info,
                        size_t info_len, uint8_t *out, size_t out_len);

}  // namespace bench_sym_ossl
