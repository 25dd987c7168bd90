#pragma once

// Independent digests and MACs from OpenSSL, the oracle of the service and
// driver tests.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "test_bytes.h"

namespace dolvane_test {

inline Bytes ossl_digest(const EVP_MD* md, const Bytes& m) {
  Bytes out(EVP_MD_size(md));
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr);
  return out;
}

inline Bytes ossl_hmac(const EVP_MD* md, const Bytes& key, const Bytes& m) {
  Bytes out(EVP_MD_size(md));
  unsigned n = 0;
  HMAC(md, key.data(), (int)key.size(), m.data(), m.size(), out.data(), &n);
  return out;
}

}  // namespace dolvane_test
