// OpenSSL oracle wrappers (public libcrypto API only).

#include "sym/testdata/openssl_oracle.h"

#include <openssl/cmac.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstring>

namespace oracle {

// Computes reference results with OpenSSL for the differential tests. The free functions run one
// whole operation per call and keep nothing between calls. ctr_drbg keeps a pair of generators
// alive instead: a TEST-RAND parent that hands out whatever entropy it was given, and a CTR-DRBG
// child that draws on it. New entropy must therefore reach the parent before the child is
// instantiated or reseeded, and ok records whether every child operation so far has succeeded.
bytes aes_256_gcm_seal(const bytes &key, const bytes &nonce, const bytes &pt, const bytes &ad) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The nonce length can only be set once the cipher is chosen and must be known before the nonce
  // is read, hence the two init calls around this one.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, (int)nonce.size(), nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
  int n = 0;
  // A null output pointer marks the input as additional data, which GCM must absorb before any
  // plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, ad.data(), (int)ad.size());
  bytes out(pt.size() + 16);
  if (!pt.empty()) EVP_EncryptUpdate(c, out.data(), &n, pt.data(), (int)pt.size());
  // GCM has no padding, so this writes no bytes; it completes the tag, which can only be fetched
  // afterwards.
  EVP_EncryptFinal_ex(c, out.data(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

bytes aes_cbc_encrypt_padded(const bytes &key, const bytes &iv, const bytes &pt) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr,
                     key.data(), iv.data());
  // Padding adds 1 to 16 bytes, so this is always enough: 20 bytes become 32, and 32 become 48.
  bytes ct(pt.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(c, ct.data(), &n1, pt.data(), (int)pt.size());
  EVP_EncryptFinal_ex(c, ct.data() + n1, &n2);
  ct.resize((size_t)(n1 + n2));
  EVP_CIPHER_CTX_free(c);
  return ct;
}

bytes sha256(const bytes &msg) {
  bytes md(32);
  SHA256(msg.data(), msg.size(), md.data());
  return md;
}

bytes hmac_sha256(const bytes &key, const bytes &msg) {
  bytes md(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), (int)key.size(), msg.data(), msg.size(), md.data(), &len);
  return md;
}

bytes hkdf_sha256_expand(const bytes &prk, const bytes &info, size_t len) {
  bytes okm(len);
  EVP_PKEY_CTX *k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(k);
  // Expand-only mode skips the extract step, so the key set below is used directly as the
  // pseudorandom key.
  EVP_PKEY_CTX_set_hkdf_mode(k, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY);
  EVP_PKEY_CTX_set_hkdf_md(k, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(k, prk.data(), (int)prk.size());
  EVP_PKEY_CTX_add1_hkdf_info(k, info.data(), (int)info.size());
  size_t out_len = len;
  EVP_PKEY_derive(k, okm.data(), &out_len);
  EVP_PKEY_CTX_free(k);
  return okm;
}

bytes aes_cmac(const bytes &key, const bytes &msg) {
  EVP_MAC *m = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX *mc = EVP_MAC_CTX_new(m);
  char name[16];
  // The cipher is passed by name. The parameter only points at this buffer, so it has to stay
  // alive until EVP_MAC_init has read it.
  std::strcpy(name, key.size() == 32 ? "AES-256-CBC" : "AES-128-CBC");
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, name, 0),
                    OSSL_PARAM_construct_end()};
  EVP_MAC_init(mc, key.data(), key.size(), p);
  EVP_MAC_update(mc, msg.data(), msg.size());
  bytes tag(16);
  size_t len = 0;
  EVP_MAC_final(mc, tag.data(), &len, tag.size());
  EVP_MAC_CTX_free(mc);
  EVP_MAC_free(m);
  return tag;
}

// Holds the OpenSSL objects behind ctr_drbg. ok stays false until the child has been instantiated.
struct ctr_drbg::impl {
  EVP_RAND_CTX *parent = nullptr;
  EVP_RAND_CTX *drbg = nullptr;
  bool ok = false;
  // Replaces the parent's entropy; the child sees it at its next instantiate or reseed. The cast
  // only satisfies the parameter API's non-const pointer.
  void set_entropy(const bytes &e) {
    OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
                                                        const_cast<uint8_t *>(e.data()), e.size()),
                      OSSL_PARAM_construct_end()};
    EVP_RAND_CTX_set_params(parent, p);
  }
};

ctr_drbg::ctr_drbg(const bytes &entropy) : impl_(new impl) {
  EVP_RAND *test = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
  impl_->parent = EVP_RAND_CTX_new(test, nullptr);
  // The context holds its own reference to the algorithm, so the fetched one can go at once.
  EVP_RAND_free(test);
  // The child is instantiated at strength 256, and OpenSSL refuses a parent that offers less.
  unsigned strength = 256;
  OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
                    OSSL_PARAM_construct_end()};
  EVP_RAND_CTX_set_params(impl_->parent, p);
  EVP_RAND_instantiate(impl_->parent, 256, 0, nullptr, 0, nullptr);
  impl_->set_entropy(entropy);
  EVP_RAND *ctr = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
  impl_->drbg = EVP_RAND_CTX_new(ctr, impl_->parent);
  EVP_RAND_free(ctr);
  // Without the derivation function the seed is used as it comes, so the entropy must be exactly
  // 48 bytes: 32 for the AES-256 key and 16 for the counter block.
  int use_df = 0;
  char cipher[] = "AES-256-CTR";
  OSSL_PARAM q[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                    OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &use_df),
                    OSSL_PARAM_construct_end()};
  // A non-null empty personalisation string: none at all would make OpenSSL
  // use a default one of its own.
  static const unsigned char kNoPers[1] = {0};
  impl_->ok = EVP_RAND_instantiate(impl_->drbg, 256, 0, kNoPers, 0, q) == 1;
}

ctr_drbg::~ctr_drbg() {
  // The child goes first because it refers to the parent.
  EVP_RAND_CTX_free(impl_->drbg);
  EVP_RAND_CTX_free(impl_->parent);
}

void ctr_drbg::reseed(const bytes &entropy) {
  impl_->set_entropy(entropy);
  // Once ok is false the call is skipped and ok stays false, so a single check at the end covers
  // the whole sequence.
  impl_->ok = impl_->ok && EVP_RAND_reseed(impl_->drbg, 0, nullptr, 0, nullptr, 0) == 1;
}

bytes ctr_drbg::generate(size_t n, const bytes &adata) {
  bytes out(n);
  // If this or an earlier step failed, the caller still gets n bytes but must not rely on them;
  // ok() tells. Empty additional data is passed as null.
  impl_->ok = impl_->ok && EVP_RAND_generate(impl_->drbg, out.data(), n, 256, 0,
                                             adata.empty() ? nullptr : adata.data(),
                                             adata.size()) == 1;
  return out;
}

bool ctr_drbg::ok() const { return impl_->ok; }

}  // namespace oracle
