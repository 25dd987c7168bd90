#pragma once

// Elliptic-curve keys: a group, an optional public point and an optional
// private scalar. Key pairs come from ec_key_generate; the public key leaves
// as a SEC 1 octet string.

#include <cstdint>

#include "crypto/bn.h"
#include "crypto/ec.h"
#include "crypto/ex_data.h"

// The private scalar, readable as a bignum whose words are the scalar's.
struct ec_wrapped_scalar {
  ::bignum bignum;
  ec_scalar scalar;  // 1 <= d <= n - 1, plain form
};

struct ec_key_method {
  int is_static;
  int (*sign)(void);
};

struct ec_key {
  const ec_group *group;  // set by the creator after ec_key_new
  ec_point *public_key;
  ec_wrapped_scalar *private_key;
  uint32_t encoding_flags;
  uint32_t point_form;
  uint32_t ref_count;
  const ec_key_method *method;  // always null in this system
  ex_data_handle ex_data;
};

static_assert(sizeof(ec_wrapped_scalar) == 96, "ec_wrapped_scalar layout");
static_assert(sizeof(ec_key) == 56, "ec_key layout");

extern ex_data_class g_ec_key_ex_data_class;

ec_key *ec_key_new(void);
void ec_key_release(ec_key *key);
// A fresh key pair in |key|; the old pair is replaced only on success.
int ec_key_generate(ec_key *key);
// The public key encoded in |form| (2 or 4) in a new buffer (release with
// crypto_free); its length, or 0. |ctx| is not used.
size_t ec_key_public_to_octets(const ec_key *key, int form, uint8_t **out, BN_CTX *ctx);

// A new private-scalar record for |group| (scalar zero), or null.
ec_wrapped_scalar *ec_wrapped_scalar_new(const ec_group *group);
// A uniformly random scalar in [1, n - 1] from the library's DRBG; leaks
// only the number of draws.
int ec_random_scalar(const ec_group *group, ec_scalar *out);
