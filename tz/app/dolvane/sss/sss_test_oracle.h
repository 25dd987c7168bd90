/*
 * Computes with OpenSSL what the engine driver should produce, so tests can compare two separate
 * implementations. The AES helpers choose the cipher from the key length, and the PRF oracle
 * rebuilds the MAC key from the root secret and the same SSS_KM_USER_KEY words the driver uses.
 * For RSA, make_rsa supplies a modulus for the driver to encrypt under, and ossl_oaep_decrypt
 * opens the result with the private half.
 */
#pragma once

// OpenSSL oracles of the engine driver's tests: AES-GCM and AES-CBC, the PRF
// as the engine model documents it, RSA keys and OAEP decryption.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>

#include "sss_km_user_key.h"
#include "zel/app/dolvane/test_bytes.h"
#include "zel/app/dolvane/test_kdn_oracle.h"
#include "zel/app/dolvane/test_ossl.h"

namespace dolvane_test {

// AES-GCM with OpenSSL: ciphertext, and the 16-byte tag in *tag.
inline Bytes ossl_gcm(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt, Bytes* tag) {
  // Any length other than 16 or 24 selects AES-256, so the key must then hold 32 bytes.
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_gcm()
                        : key.size() == 24 ? EVP_aes_192_gcm()
                                           : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  // No IV length is set, so OpenSSL reads its GCM default of 12 bytes from iv.
  EVP_EncryptInit_ex(x, c, nullptr, key.data(), iv.data());
  int l = 0;
  // A null output marks the data as AAD, which must go in before any plaintext.
  if (!aad.empty()) EVP_EncryptUpdate(x, nullptr, &l, aad.data(), (int)aad.size());
  Bytes ct(pt.size() + 16);
  if (!pt.empty()) EVP_EncryptUpdate(x, ct.data(), &l, pt.data(), (int)pt.size());
  // Completes the tag, so it has to precede the GET_TAG call.
  EVP_EncryptFinal_ex(x, ct.data() + pt.size(), &l);
  tag->resize(16);
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  EVP_CIPHER_CTX_free(x);
  ct.resize(pt.size());
  return ct;
}

inline Bytes ossl_cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool enc) {
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cbc()
                        : key.size() == 24 ? EVP_aes_192_cbc()
                                           : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(x, c, nullptr, key.data(), iv.data(), enc);
  // Without padding the output is as long as the input, which must be a multiple of 16 bytes, and
  // decryption holds back no last block, so no final call is needed.
  EVP_CIPHER_CTX_set_padding(x, 0);
  Bytes out(in.size());
  int l = 0;
  EVP_CipherUpdate(x, out.data(), &l, in.data(), (int)in.size());
  EVP_CIPHER_CTX_free(x);
  return out;
}

// The PRF as the model documents it: AES-256-CMAC under
// HMAC(root secret, "user key" || 0 || user key) over each input block.
inline Bytes prf_oracle(const std::string& root_hex, const Bytes& data, const Bytes& label,
                 size_t out_len) {
  const uint32_t words[8] = {SSS_KM_USER_KEY_W0, SSS_KM_USER_KEY_W1, SSS_KM_USER_KEY_W2,
                             SSS_KM_USER_KEY_W3, SSS_KM_USER_KEY_W4, SSS_KM_USER_KEY_W5,
                             SSS_KM_USER_KEY_W6, SSS_KM_USER_KEY_W7};
  Bytes user;
  for (uint32_t w : words) user = cat({user, le32(w)});
  const char label_user[] = "user key";
  // sizeof counts the terminating NUL, which supplies the zero byte between the label and the user
  // key.
  Bytes mac_key = ossl_hmac(EVP_sha256(), hex(root_hex),
                            cat({Bytes(label_user, label_user + sizeof label_user), user}));
  Bytes out;
  // Each CMAC gives 16 bytes: for out_len 40, counters 1 to 3 give 48, cut to 40 below. Every
  // block ends with the length in bits, 320 here, as 40 01 00 00. The one-byte counter keeps
  // out_len to 4,080 at most.
  for (uint8_t counter = 1; out.size() < out_len; counter++) {
    Bytes block = cat({Bytes{counter}, data, Bytes{0}, label, le32((uint32_t)(out_len * 8))});
    out = cat({out, cmac(mac_key, block)});
  }
  out.resize(out_len);
  return out;
}

// Owns pkey; a copy would free it twice, so pass it by reference or through the unique_ptr.
struct RsaKey {
  EVP_PKEY* pkey = nullptr;
  Bytes n;
  ~RsaKey() { EVP_PKEY_free(pkey); }
};

inline std::unique_ptr<RsaKey> make_rsa(int bits) {
  auto k = std::make_unique<RsaKey>();
  k->pkey = EVP_RSA_gen(bits);
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  k->n.resize(bits / 8);
  // Pads on the left with zeros to the full big-endian width, 256 bytes for 2048 bits.
  BN_bn2binpad(n, k->n.data(), (int)k->n.size());
  BN_free(n);
  return k;
}

inline Bytes ossl_oaep_decrypt(EVP_PKEY* pkey, const Bytes& ct) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_decrypt_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha256());
  size_t n = ct.size();
  Bytes out(n);
  // A failed decryption returns an empty result; on success n shrinks from the buffer size to the
  // message length.
  if (EVP_PKEY_decrypt(c, out.data(), &n, ct.data(), ct.size()) <= 0) n = 0, out.clear();
  EVP_PKEY_CTX_free(c);
  out.resize(n);
  return out;
}

}  // namespace dolvane_test
