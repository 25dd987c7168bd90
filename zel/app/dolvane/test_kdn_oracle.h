#pragma once

// OpenSSL computations of the KDN service's derivations, the oracle of the
// tests that drive its port: blob wrapping keys (per-boot and persistent),
// the counter-mode CMAC derivation of raw secrets and inline keys, and the
// KDN model's write log.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace dolvane_test {

inline Bytes cmac(const Bytes& key, const Bytes& msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-256-CBC";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                    OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t n = 0;
  EXPECT_EQ(EVP_MAC_init(c, key.data(), key.size(), p), 1);
  EVP_MAC_update(c, msg.data(), msg.size());
  EVP_MAC_final(c, out.data(), &n, 16);
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return out;
}

// Counter-mode CMAC derivation of the service (fixed field "kdn-cmac-kdf").
inline Bytes kdf(const Bytes& key, const Bytes& context, size_t len) {
  Bytes out;
  for (uint32_t i = 1; i <= len / 16; i++)
    out = cat({out, cmac(key, cat({be32(i), str("kdn-cmac-kdf", 12), context, be32((uint32_t)len * 8)}))});
  return out;
}
inline const Bytes kRawCtx = cat({str("raw secret", 10), Bytes(9, 0), hex("021700805000000000")});
inline const Bytes kInlineCtx = cat({str("inline encryption key", 21), Bytes(6, 0), hex("024300825000000000")});

inline Bytes wrap_input(uint32_t counter, const char* label, const Bytes& salt) {
  return cat({be32(counter), str(label, 6), Bytes(1, 0), salt, be32(256)});
}

// Opens a blob with OpenSSL under `key`; empty when the tag does not match.
inline Bytes open_blob(const Bytes& blob, const Bytes& key) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), blob.data() + 20);
  int l = 0;
  EVP_DecryptUpdate(c, nullptr, &l, blob.data(), 32);
  Bytes out(32);
  EVP_DecryptUpdate(c, out.data(), &l, blob.data() + 48, 32);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, (void*)(blob.data() + 32));
  bool ok = EVP_DecryptFinal_ex(c, out.data() + l, &l) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok ? out : Bytes{};
}

inline Bytes per_boot_key(const Bytes& esk, const Bytes& blob) {
  Bytes salt(blob.begin() + 4, blob.begin() + 20);
  return cat({cmac(esk, wrap_input(1, "skwrap", salt)), cmac(esk, wrap_input(2, "skwrap", salt))});
}

// The key the SSS model's key manager derives for the AES engine.
inline Bytes persistent_key(const std::string& root_hex, const Bytes& blob) {
  Bytes salt(blob.begin() + 4, blob.begin() + 20);
  Bytes msg = cat({str("aes", 4), wrap_input(0, "kdnkey", salt)});
  Bytes root = hex(root_hex), out(32);
  unsigned n = 0;
  HMAC(EVP_sha256(), root.data(), (int)root.size(), msg.data(), msg.size(), out.data(), &n);
  return out;
}

// The (offset, value) writes of a register model's state, in order.
inline std::vector<std::pair<uint32_t, uint32_t>> write_log(const std::string& state) {
  std::vector<std::pair<uint32_t, uint32_t>> log;
  std::istringstream in(state);
  std::string line;
  while (std::getline(in, line)) {
    unsigned off, v;
    if (sscanf(line.c_str(), "W 0x%x=0x%x", &off, &v) == 2) log.emplace_back(off, v);
  }
  return log;
}

// The KDN block's writes that load a 64-byte key with its configuration
// word into a slot: the word first, then each half reversed.
inline std::vector<std::pair<uint32_t, uint32_t>> slot_load_writes(uint32_t slot, uint32_t cfg,
                                                                   const Bytes& key) {
  std::vector<std::pair<uint32_t, uint32_t>> want;
  uint32_t base = 0x8000 + 0x100 * slot;
  want.emplace_back(base + 0x40, cfg);
  for (uint32_t half = 0; half < 2; half++)
    for (uint32_t m = 0; m < 8; m++) {
      const uint8_t* b = key.data() + 32 * half + 4 * (7 - m);
      want.emplace_back(base + 32 * half + 4 * m,
                        (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]);
    }
  return want;
}

}  // namespace dolvane_test
