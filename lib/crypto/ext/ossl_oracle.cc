/*
 * Wraps OpenSSL's elliptic curve keys, ECDSA and modular arithmetic in functions that pass byte
 * vectors, so callers need no OpenSSL types. ec_generate returns an owned EcKey that the other key
 * functions borrow and ec_free releases. Signatures go in and out as r || s, two big-endian halves
 * of equal size, and are converted to and from the DER form that EVP works with.
 */
#include "ossl_oracle.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ossl_oracle {

struct EcKey {
  EVP_PKEY* pkey;
};

EcKey* ec_generate(const char* curve) { return new EcKey{EVP_EC_gen(curve)}; }

void ec_free(EcKey* key) {
  if (key == nullptr) return;
  EVP_PKEY_free(key->pkey);
  delete key;
}

Bytes ec_private(const EcKey* key) {
  BIGNUM* priv = nullptr;
  EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
  // BN_num_bytes leaves out leading zero bytes, so the result can be shorter than the curve's
  // order.
  Bytes d(static_cast<size_t>(BN_num_bytes(priv)));
  BN_bn2bin(priv, d.data());
  BN_clear_free(priv);
  return d;
}

Bytes ec_public_uncompressed(const EcKey* key) {
  uint8_t pub[133];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key->pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &len);
  return Bytes(pub, pub + len);
}

namespace {

Bytes fixed_to_der(const Bytes& fixed) {
  const size_t half = fixed.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers to sig, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(fixed.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(fixed.data() + half, static_cast<int>(half), nullptr));
  uint8_t* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

}  // namespace

Bytes ec_sign(const EcKey* key, const Bytes& digest, size_t half) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  size_t len = 0;
  EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size());
  Bytes der(len);
  // The first call gave only the maximum size. This one sets len to the actual DER length, which
  // is what d2i_ECDSA_SIG must read.
  EVP_PKEY_sign(ctx, der.data(), &len, digest.data(), digest.size());
  EVP_PKEY_CTX_free(ctx);
  const uint8_t* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  Bytes out(2 * half);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + half, static_cast<int>(half));
  ECDSA_SIG_free(sig);
  return out;
}

int ec_verify(const EcKey* key, const Bytes& digest, const Bytes& fixed) {
  const Bytes der = fixed_to_der(fixed);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  const int rc = EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size());
  EVP_PKEY_CTX_free(ctx);
  return rc;
}

Bytes neg_e_over_d(const Bytes& e, const Bytes& d, const Bytes& n, size_t half) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  BIGNUM* bd = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* r = BN_new();
  // r becomes d^-1 * e mod n, then n - r. With n = 7, e = 2, d = 3: 5 * 2 = 10 gives 3, and 7 - 3
  // = 4. d must be invertible mod n.
  BN_mod_inverse(r, bd, bn, ctx);
  BN_mod_mul(r, r, be, bn, ctx);
  BN_mod_sub(r, bn, r, bn, ctx);
  Bytes out(half);
  BN_bn2binpad(r, out.data(), static_cast<int>(half));
  BN_free(be);
  BN_clear_free(bd);
  BN_free(bn);
  BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

Bytes random_bytes(size_t n) {
  Bytes v(n);
  if (n) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

}  // namespace ossl_oracle
