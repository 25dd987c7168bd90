#pragma once

// P-256 keys and ECDH from OpenSSL, the oracle of the remote-provisioning
// tests (the hardware manager's port and the main processor's relay):
// public keys as x || y (64 bytes), shared secrets as x.

// The EC_KEY calls of OpenSSL 1.1 and 3 (a file that includes OpenSSL
// headers before this one defines this first).
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <vector>

namespace p256_test {

using Bytes = std::vector<uint8_t>;

inline EC_KEY* p256(const Bytes& priv) {
  EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* d = BN_bin2bn(priv.data(), (int)priv.size(), nullptr);
  EC_KEY_set_private_key(k, d);
  EC_POINT* p = EC_POINT_new(EC_KEY_get0_group(k));
  EC_POINT_mul(EC_KEY_get0_group(k), p, d, nullptr, nullptr, nullptr);
  EC_KEY_set_public_key(k, p);
  EC_POINT_free(p);
  BN_free(d);
  return k;
}
inline Bytes pub_of(EC_KEY* k) {
  Bytes out(65);
  EC_POINT_point2oct(EC_KEY_get0_group(k), EC_KEY_get0_public_key(k),
                     POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  return Bytes(out.begin() + 1, out.end());
}
inline Bytes ecdh(EC_KEY* mine, const Bytes& peer_xy) {
  EC_KEY* peer = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* p = EC_POINT_new(EC_KEY_get0_group(peer));
  Bytes oct = {4};
  oct.insert(oct.end(), peer_xy.begin(), peer_xy.end());
  EC_POINT_oct2point(EC_KEY_get0_group(peer), p, oct.data(), oct.size(), nullptr);
  Bytes out(32);
  ECDH_compute_key(out.data(), 32, p, mine, nullptr);
  EC_POINT_free(p);
  EC_KEY_free(peer);
  return out;
}

}  // namespace p256_test
