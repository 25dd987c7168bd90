#pragma once

// OpenSSL's libcrypto as an independent oracle for the symmetric tests. The
// wrappers keep OpenSSL's headers (whose names overlap with the library's)
// out of the test sources.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace oracle {

using bytes = std::vector<uint8_t>;

bytes aes_256_gcm_seal(const bytes &key, const bytes &nonce, const bytes &pt, const bytes &ad);
bytes aes_cbc_encrypt_padded(const bytes &key, const bytes &iv, const bytes &pt);
bytes sha256(const bytes &msg);
bytes hmac_sha256(const bytes &key, const bytes &msg);
bytes hkdf_sha256_expand(const bytes &prk, const bytes &info, size_t len);
bytes aes_cmac(const bytes &key, const bytes &msg);

// OpenSSL's CTR-DRBG (AES-256, no derivation function, no personalisation)
// fed with chosen entropy through its TEST-RAND parent.
class ctr_drbg {
 public:
  explicit ctr_drbg(const bytes &entropy);
  ~ctr_drbg();
  void reseed(const bytes &entropy);
  bytes generate(size_t n, const bytes &adata);
  bool ok() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace oracle
