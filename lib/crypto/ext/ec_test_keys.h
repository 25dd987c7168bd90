// Key helpers shared by the ECDSA and EC key tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/bn.h"
#include "crypto/ec.h"
#include "crypto/ec_key.h"
#include "crypto/ec_key_ext.h"
#include "crypto/err.h"
#include "ext_test_util.h"

namespace ext_test {

// Frees a bignum made by BN_bin2bn.
struct BnDeleter {
  void operator()(bignum* b) const { bn_free(b); }
};
using BnPtr = std::unique_ptr<bignum, BnDeleter>;

inline BnPtr bn_from_bytes(const std::vector<uint8_t>& b) {
  return BnPtr(BN_bin2bn(b.data(), b.size(), nullptr));
}
inline BnPtr bn_from_hex(const std::string& h) { return bn_from_bytes(hex(h)); }

struct KeyDeleter {
  void operator()(ec_key* k) const { ec_key_release(k); }
};
using KeyPtr = std::unique_ptr<ec_key, KeyDeleter>;

inline KeyPtr new_key(const ec_group* group) {
  KeyPtr key(ec_key_new());
  key->group = group;
  return key;
}

// A key with the private scalar d (big-endian bytes) and its public point.
inline KeyPtr key_from_private(const ec_group* group, const std::vector<uint8_t>& d) {
  KeyPtr key = new_key(group);
  BnPtr bn = bn_from_bytes(d);
  EXPECT_EQ(ec_key_set_private_bn(key.get(), bn.get()), 1);
  ec_point* pub = ec_point_new(group);
  EXPECT_EQ(ec_point_mul_bn(group, pub, bn.get(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(ec_key_set_public_point(key.get(), pub), 1);
  ec_point_free(pub);
  return key;
}

// A key holding only the public point (x, y).
inline KeyPtr key_from_public(const ec_group* group, const std::string& x, const std::string& y) {
  KeyPtr key = new_key(group);
  BnPtr bx = bn_from_hex(x), by = bn_from_hex(y);
  EXPECT_EQ(ec_key_set_public_xy(key.get(), bx.get(), by.get()), 1);
  return key;
}

// Every packed code left in the error queue, oldest first; empties it.
inline std::vector<uint32_t> drain_errors() {
  std::vector<uint32_t> v;
  for (uint32_t c; (c = error_queue_get()) != 0;) v.push_back(c);
  return v;
}

inline uint32_t pack(uint32_t lib, uint32_t reason) { return FLX_ERR_PACK(lib, reason); }

}  // namespace ext_test
