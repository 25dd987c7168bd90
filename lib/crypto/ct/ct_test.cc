// Constant time under valgrind's memcheck: every secret input is marked
// undefined before an operation and its public outputs defined after it, so
// memcheck reports any conditional jump or memory address that depends on a
// secret. The run covers each operation once with the host's instruction
// extensions (MULX/ADX, AES-NI and its kin, where the processor and valgrind
// have them) and once with all of them switched off. The few sites allowed
// to depend on secrets are listed, each with its reason, in ct.supp.
//
// Run natively it only executes the operations.

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "clients/rng.h"
#include "crypto/bn.h"
#include "crypto/cipher.h"
#include "crypto/ec.h"
#include "crypto/ec_key.h"
#include "crypto/ec_key_ext.h"
#include "crypto/ecdsa.h"
#include "crypto/ed25519.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "internal/constant_time.h"
#include "internal/host_cpu.h"

namespace {

void secret(const void *p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void publish(const void *p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

int failures = 0;
void check(bool ok, const char *what) {
  if (!ok) {
    std::printf("ct: %s failed\n", what);
    failures++;
  }
}

std::vector<uint8_t> filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + 29 * i + (i >> 3));
  return v;
}

void aes_gcm_seal() {
  std::vector<uint8_t> key = filled(32, 1), pt = filled(80, 2), nonce = filled(12, 3);
  secret(key.data(), key.size());
  secret(pt.data(), pt.size());
  aes_key schedule;
  check(aes_armv8_set_encrypt_key(key.data(), 256, &schedule) == 0, "AES-256 key schedule");
  check(aes_armv8_set_decrypt_key(key.data(), 256, &schedule) == 0, "AES-256 key schedule");
  aead_ctx ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  check(aead_setup(&ctx, aes_256_gcm_aead_method(), key.data(), key.size(), 16) == 1, "GCM setup");
  uint8_t out[96];
  size_t out_len = 0;
  check(aead_seal(&ctx, out, &out_len, sizeof(out), nonce.data(), nonce.size(), pt.data(),
                  pt.size(), nullptr, 0) == 1,
        "GCM seal");
  publish(out, sizeof(out));
  aead_release(&ctx);
}

void aes_cbc_decrypt() {
  std::vector<uint8_t> key = filled(32, 4), iv = filled(16, 5), ct = filled(64, 6);
  secret(key.data(), key.size());
  secret(ct.data(), ct.size());
  cipher_ctx *ctx = cipher_ctx_new();
  check(EVP_CipherInit_ex(ctx, aes_256_cbc_method(), nullptr, key.data(), iv.data(), 0) == 1,
        "CBC init");
  cipher_ctx_set_padding(ctx, 0);
  uint8_t out[64];
  int n = 0;
  check(EVP_DecryptUpdate(ctx, out, &n, ct.data(), (int)ct.size()) == 1, "CBC decrypt");
  publish(out, sizeof(out));
  cipher_ctx_cleanup(ctx);
}

void hmac_and_hkdf() {
  const digest_method *mds[] = {sha256_digest_method(), sha512_digest_method()};
  for (const digest_method *md : mds) {
    // A key longer than the block is hashed first; a short one is padded.
    for (size_t key_len : {20u, 200u}) {
      std::vector<uint8_t> key = filled(key_len, 7), msg = filled(300, 8);
      secret(key.data(), key.size());
      secret(msg.data(), msg.size());
      hmac_ctx ctx;
      std::memset(&ctx, 0, sizeof(ctx));
      check(HMAC_Init_ex(&ctx, key.data(), key.size(), md) == 1, "HMAC init");
      hmac_update(&ctx, msg.data(), msg.size());
      uint8_t mac[64];
      uint32_t mac_len = 0;
      check(hmac_finish(&ctx, mac, &mac_len) == 1, "HMAC");
      publish(mac, sizeof(mac));
      hmac_ctx_wipe(&ctx);
    }
    std::vector<uint8_t> ikm = filled(42, 9), salt = filled(13, 10), info = filled(10, 11);
    secret(ikm.data(), ikm.size());
    uint8_t prk[64], okm[100];
    size_t prk_len = 0;
    check(HKDF_extract(prk, &prk_len, md, ikm.data(), ikm.size(), salt.data(), salt.size()) == 1,
          "HKDF extract");
    check(HKDF_expand(okm, sizeof(okm), md, prk, prk_len, info.data(), info.size()) == 1,
          "HKDF expand");
    publish(okm, sizeof(okm));
  }
}

// A scalar below the order of every curve used here.
void secret_scalar(ec_scalar *k, uint8_t seed) {
  std::memset(k, 0, sizeof(*k));
  std::vector<uint8_t> b = filled(sizeof(k->words[0]) * 3, seed);
  std::memcpy(k->words, b.data(), b.size());
  k->words[3] = 0x0fedcba987654321ull;
  secret(k->words, sizeof(k->words));
}

void ec_multiplications() {
  for (const ec_group *group : {ec_group_p224(), ec_group_p256()}) {
    ec_scalar k;
    secret_scalar(&k, 12);
    ec_jacobian base, point;
    group->method->mul_base(group, &base, &k);
    publish(&base, sizeof(base));
    secret_scalar(&k, 13);
    group->method->mul(group, &point, &base, &k);
    publish(&point, sizeof(point));
    check(ec_point_on_curve(group, &point), "EC multiplication");
  }
}

void ecdsa_sign() {
  struct {
    const ec_group *group;
    size_t digest_len;
  } cases[] = {{ec_group_p256(), 32}, {ec_group_p384(), 48}};
  for (const auto &c : cases) {
    ec_key *key = ec_key_new();
    key->group = c.group;
    std::vector<uint8_t> d = filled(c.digest_len - 1, 14);
    bignum *bn = BN_bin2bn(d.data(), d.size(), nullptr);
    check(ec_key_set_private_bn(key, bn) == 1, "ECDSA key");
    bn_free(bn);
    ec_wrapped_scalar *priv = key->private_key;
    secret(priv->scalar.words, sizeof(priv->scalar.words));
    secret(priv->bignum.words, priv->bignum.width * sizeof(BN_ULONG));
    std::vector<uint8_t> digest = filled(c.digest_len, 15);
    uint8_t sig[96];
    size_t sig_len = 0;
    check(ecdsa_sign_digest(digest.data(), digest.size(), sig, &sig_len, sizeof(sig), key) == 1,
          "ECDSA sign");
    publish(sig, sizeof(sig));
    ec_key_release(key);
  }
}

void ed25519_sign() {
  std::vector<uint8_t> seed = filled(32, 16), msg = filled(100, 17);
  secret(seed.data(), seed.size());
  uint8_t pub[32], priv[64], sig[64];
  ed25519_seed_to_keypair(pub, priv, seed.data());
  publish(pub, sizeof(pub));
  publish(priv + 32, 32);  // the public half
  check(ed25519_make_signature(sig, msg.data(), msg.size(), priv) == 1, "Ed25519 sign");
  publish(sig, sizeof(sig));
}

void montgomery_multiplication() {
  // A public 2048-bit odd modulus, secret operands below it.
  std::vector<uint8_t> m = filled(256, 18), a = filled(256, 19), b = filled(256, 20);
  m[0] = 0xf1;
  m[255] |= 1;
  a[0] = b[0] = 0x31;
  BN_CTX *ctx = bn_ctx_new();
  bignum *mod = BN_bin2bn(m.data(), m.size(), nullptr);
  bignum *x = BN_bin2bn(a.data(), a.size(), nullptr);
  bignum *y = BN_bin2bn(b.data(), b.size(), nullptr);
  bignum *r = BN_bin2bn(b.data(), b.size(), nullptr);
  bn_mont_ctx *mont = bn_mont_ctx_build(mod, ctx);
  check(mont != nullptr, "Montgomery context");
  secret(x->words, x->width * sizeof(BN_ULONG));
  secret(y->words, y->width * sizeof(BN_ULONG));
  check(BN_mod_mul_montgomery(r, x, y, mont, ctx) == 1, "Montgomery multiplication");
  publish(r->words, r->width * sizeof(BN_ULONG));
  // The small fixed-width form (curve-order sized operands).
  BN_ULONG out[4], s[4], t[4];
  std::memcpy(s, x->words, sizeof(s));
  std::memcpy(t, y->words, sizeof(t));
  const ec_group *p256 = ec_group_p256();
  s[3] &= 0x0fffffffffffffffull;
  t[3] &= 0x0fffffffffffffffull;
  bn_mont_mul_small(out, s, t, 4, &p256->order);
  publish(out, sizeof(out));
  bn_mont_ctx_free(mont);
  bn_free(mod);
  bn_free(x);
  bn_free(y);
  bn_free(r);
  BN_CTX_free(ctx);
}

void fixed_length_compares() {
  std::vector<uint8_t> a = filled(32, 21), b = a;
  b[31] ^= 1;
  secret(a.data(), a.size());
  secret(b.data(), b.size());
  int diff = constant_time_memcmp(a.data(), b.data(), a.size());
  crypto_word_t eq = constant_time_memeq_mask(a.data(), b.data(), a.size());
  publish(&diff, sizeof(diff));
  publish(&eq, sizeof(eq));
  check(diff != 0 && eq == 0, "fixed-length compare");
}

}  // namespace

// The DRBG's entropy: fixed bytes, secret.
int keslin_rng_secure_rand(void *buf, size_t len) {
  uint8_t *b = static_cast<uint8_t *>(buf);
  for (size_t i = 0; i < len; i++) b[i] = (uint8_t)(0x5a ^ (i * 13));
  secret(buf, len);
  return 0;
}

int main() {
  // valgrind runs MULX/ADX, BMI2, AES-NI and PCLMULQDQ but hides some of
  // them in CPUID; it cannot run the SHA extensions, so SHA-256 stays
  // portable under it.
  if (RUNNING_ON_VALGRIND) flx_cpu_assume(FLX_CPU_MULX_ADX | FLX_CPU_BMI2 | FLX_CPU_AES_CLMUL);
  const unsigned extensions = FLX_CPU_MULX_ADX | FLX_CPU_BMI2 | FLX_CPU_AES_CLMUL | FLX_CPU_SHA;
  for (bool on : {true, false}) {
    flx_cpu_switch(extensions, on);
    std::printf("ct: MULX/ADX %s, BMI2 %s, AES-NI/PCLMULQDQ %s, SHA extensions %s\n",
                flx_cpu_has(FLX_CPU_MULX_ADX) ? "in use" : "off",
                flx_cpu_has(FLX_CPU_BMI2) ? "in use" : "off",
                flx_cpu_has(FLX_CPU_AES_CLMUL) ? "in use" : "off",
                flx_cpu_has(FLX_CPU_SHA) ? "in use" : "off");
    aes_gcm_seal();
    aes_cbc_decrypt();
    hmac_and_hkdf();
    ec_multiplications();
    ecdsa_sign();
    ed25519_sign();
    montgomery_multiplication();
    fixed_length_compares();
  }
  std::printf("ct: %s\n", failures == 0 ? "done" : "FAILED");
  return failures == 0 ? 0 : 1;
}
