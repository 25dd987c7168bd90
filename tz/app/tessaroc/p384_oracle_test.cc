// The P-384 routines against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "ossl_oracle.h"
#include "p384.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sha384(const Bytes& m) {
  Bytes d(48);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), d.data(), &len, EVP_sha384(), nullptr), 1);
  return d;
}

// Left-pads to n bytes, because a scalar with a leading zero byte may arrive shorter: 47 bytes
// gain one zero. b must not be longer than n, or n - b.size() wraps.
Bytes padded(const Bytes& b, size_t n) {
  Bytes out(n - b.size(), 0);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(P384Oracle, AgreesWithOpenSsl) {
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    ossl_oracle::EcKey* key = ossl_oracle::ec_generate("P-384");
    ASSERT_NE(key, nullptr);
    const Bytes d = padded(ossl_oracle::ec_private(key), 48);
    const Bytes pub_sec1 = ossl_oracle::ec_public_uncompressed(key);
    // Drops the leading SEC1 format byte, which leaves the 96 bytes of x || y that p384.h uses.
    const Bytes pub(pub_sec1.begin() + 1, pub_sec1.end());

    uint8_t ours[96];
    ASSERT_EQ(P384DerivePublicKey(ours, d.data()), 1);
    EXPECT_EQ(Bytes(ours, ours + 96), pub);

    // The lengths run 17, 78, 139 up to 444, so messages below and above SHA-384's 128-byte block
    // are both hashed.
    const Bytes msg = ossl_oracle::random_bytes(17 + 61 * i);
    uint8_t sig[96];
    ASSERT_EQ(P384Sign(sig, msg.data(), msg.size(), d.data()), 1);
    EXPECT_EQ(ossl_oracle::ec_verify(key, sha384(msg), Bytes(sig, sig + 96)), 1);

    const Bytes theirs = ossl_oracle::ec_sign(key, sha384(msg), 48);
    EXPECT_EQ(P384Verify(msg.data(), msg.size(), theirs.data(), pub.data()), 1);
    ossl_oracle::ec_free(key);
  }
}

}  // namespace
