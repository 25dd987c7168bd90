// OpenSSL's side of the symmetric benchmarks (public libcrypto API). Each
// call sets up its context as an app would for one operation.

#include "bench_sym_openssl.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

namespace bench_sym_ossl {

// Writes len bytes of ciphertext to out and the tag to its own buffer. Only 12 nonce bytes are
// read, which is the default IV length of GCM in OpenSSL.
void aes256gcm_seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *in,
                    size_t len, uint8_t *out, uint8_t tag[16]) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce);
  int n = 0;
  EVP_EncryptUpdate(c, out, &n, in, (int)len);
  // out + n is evaluated before the call overwrites n. GCM adds no bytes here, but this step
  // computes the tag, so it has to come before the tag is fetched.
  EVP_EncryptFinal_ex(c, out + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
}

void aes256cbc_decrypt(const uint8_t key[32], const uint8_t iv[16], const uint8_t *in,
                       size_t len, uint8_t *out) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
  // Without this the last block would be checked for padding and shortened. With it, len must be a
  // multiple of 16.
  EVP_CIPHER_CTX_set_padding(c, 0);
  int n = 0;
  EVP_DecryptUpdate(c, out, &n, in, (int)len);
  EVP_DecryptFinal_ex(c, out + n, &n);
  EVP_CIPHER_CTX_free(c);
}

void sha256(const uint8_t *in, size_t len, uint8_t out[32]) { SHA256(in, len, out); }

void hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *in, size_t len,
                 uint8_t out[32]) {
  unsigned int n = 0;
  HMAC(EVP_sha256(), key, (int)key_len, in, len, out, &n);
}

void hkdf_sha256_expand(const uint8_t *prk, size_t prk_len, const uint8_t *info,
                        size_t info_len, uint8_t *out, size_t out_len) {
  EVP_PKEY_CTX *k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(k);
  // Expand-only makes prk the HMAC key as it stands, skipping the extract step.
  EVP_PKEY_CTX_set_hkdf_mode(k, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY);
  EVP_PKEY_CTX_set_hkdf_md(k, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(k, prk, (int)prk_len);
  EVP_PKEY_CTX_add1_hkdf_info(k, info, (int)info_len);
  // out_len goes in as the wanted length. It is a by-value parameter, so the caller does not see
  // what OpenSSL writes back.
  EVP_PKEY_derive(k, out, &out_len);
  EVP_PKEY_CTX_free(k);
}

}  // namespace bench_sym_ossl
