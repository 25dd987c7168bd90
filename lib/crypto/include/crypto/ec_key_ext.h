// EC key setters and checks, point multiplication by bignum scalars, affine
// coordinates as bignums, and fixed-length big-endian output of a bignum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bn.h"
#include "crypto/ec.h"

struct ec_key;

// Sets the private scalar (1 <= bn <= n - 1); the public point is untouched.
int ec_key_set_private_bn(ec_key* key, const bignum* bn);
// Stores a copy of point; a null point clears the public point and gives 0.
int ec_key_set_public_point(ec_key* key, const ec_point* point);
// Sets the public point from affine coordinates and checks the key. On any
// failure the key keeps its previous public point.
int ec_key_set_public_xy(ec_key* key, const bignum* x, const bignum* y);
// Checks the public point and, with a private scalar, that the two match.
int ec_key_check(const ec_key* key);

// A new point on group holding a copy of point; null on failure or for a
// null point.
ec_point* ec_point_copy_new(const ec_point* point, const ec_group* group);
// r = g_scalar G + p_scalar p; either product may be absent. Scalars
// outside [0, n - 1] are used modulo n. bn_ctx may be null.
int ec_point_mul_bn(const ec_group* group, ec_point* r, const bignum* g_scalar,
                    const ec_point* p, const bignum* p_scalar, BN_CTX* bn_ctx);
// Affine coordinates into x and y (either may be null); fails at infinity.
int ec_point_get_affine_xy(const ec_group* group, const ec_point* point, bignum* x, bignum* y,
                           BN_CTX* bn_ctx);

// bn into a scalar; refuses values outside [0, n - 1].
int ec_bn_to_scalar(const ec_group* group, ec_scalar* out, const bignum* bn);
// bn into a scalar, reducing values outside [0, n - 1] modulo n (variable
// time on that path; it also clears the error queue).
int ec_bn_to_scalar_reduced(const ec_group* group, ec_scalar* out, const bignum* bn,
                            BN_CTX* bn_ctx);

// The magnitude of bn as exactly len big-endian bytes; 0 (no error entry)
// when it needs more.
int bn_to_bytes_padded(uint8_t* out, size_t len, const bignum* bn);

// Constant-time products whose result is checked against the curve
// equation ((15, 68) when it is not on it).
int ec_mul_base_checked(const ec_group* group, ec_jacobian* out, const ec_scalar* scalar);
int ec_mul_point_checked(const ec_group* group, ec_jacobian* out, const ec_jacobian* p,
                         const ec_scalar* scalar);
