// EC key setters and checks, and point operations on bignum scalars.
#include "crypto/ec_key_ext.h"

#include <cstring>

#include "crypto/ec_key.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

// Reason 15 of library 15: an inner curve operation failed.
constexpr uint32_t kReasonEcLib = 15;

// Turns the comparison's 0-for-equal result into a truth value: 1 when both groups are the same
// curve, 0 otherwise.
int same_curve(const ec_group* a, const ec_group* b) { return ec_group_compare(a, b) == 0; }

}  // namespace

// Computes scalar times the base point, then tests the product against the curve before reporting
// success. On 0, out still holds the rejected point, so callers must not use it.
int ec_mul_base_checked(const ec_group* group, ec_jacobian* out, const ec_scalar* scalar) {
  group->method->mul_base(group, out, scalar);
  if (!ec_point_on_curve(group, out)) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_INTERNAL);
    return 0;
  }
  return 1;
}

int ec_mul_point_checked(const ec_group* group, ec_jacobian* out, const ec_jacobian* p,
                         const ec_scalar* scalar) {
  group->method->mul(group, out, p, scalar);
  if (!ec_point_on_curve(group, out)) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_INTERNAL);
    return 0;
  }
  return 1;
}

// A null point gives null without queuing an error, while a null group is an error. The result is
// allocated for the group argument and takes only the coordinates from the source.
ec_point* ec_point_copy_new(const ec_point* point, const ec_group* group) {
  if (point == nullptr) return nullptr;
  if (group == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_MISSING_INPUT);
    return nullptr;
  }
  ec_point* copy = ec_point_new(group);
  if (copy == nullptr) return nullptr;
  if (!same_curve(point->group, group)) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    ec_point_free(copy);
    return nullptr;
  }
  copy->coords = point->coords;
  return copy;
}

// Computes r = g_scalar G + p_scalar p, where either term may be absent but not both, and p and
// p_scalar must come together. For example, scalars 3 and 5 give 3G + 5p; with g_scalar null the
// result is just 5p. On failure r is left unchanged.
int ec_point_mul_bn(const ec_group* group, ec_point* r, const bignum* g_scalar,
                    const ec_point* p, const bignum* p_scalar, BN_CTX* bn_ctx) {
  if ((g_scalar == nullptr && p_scalar == nullptr) || ((p == nullptr) != (p_scalar == nullptr))) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_MISSING_INPUT);
    return 0;
  }
  if (!same_curve(r->group, group) || (p != nullptr && !same_curve(p->group, group))) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  // Stays null when the caller supplies a context, so the cleanup frees only one created here.
  BN_CTX* own_ctx = nullptr;
  if (bn_ctx == nullptr) {
    own_ctx = bn_ctx = bn_ctx_new();
    if (bn_ctx == nullptr) return 0;
  }
  int ok = 0;
  ec_scalar scalar;
  ec_jacobian acc, t;
  if (g_scalar != nullptr) {
    if (!ec_bn_to_scalar_reduced(group, &scalar, g_scalar, bn_ctx) ||
        !ec_mul_base_checked(group, &acc, &scalar)) {
      goto out;
    }
  }
  if (p_scalar != nullptr) {
    // The scalar buffer can be reused because the base product is already in acc.
    if (!ec_bn_to_scalar_reduced(group, &scalar, p_scalar, bn_ctx) ||
        !ec_mul_point_checked(group, &t, &p->coords, &scalar)) {
      goto out;
    }
    if (g_scalar != nullptr) {
      // Both products can be the same point, for instance when p is the generator and the scalars
      // are equal, so the method's add has to handle doubling.
      group->method->add(group, &acc, &acc, &t);
    } else {
      acc = t;
    }
  }
  // r is written last, so it may be p.
  r->coords = acc;
  ok = 1;
out:
  // Success and failure both pass through here once scalars may have been loaded, so neither path
  // leaves them or the intermediate points on the stack.
  constant_time_wipe(&scalar, sizeof(scalar));
  constant_time_wipe(&acc, sizeof(acc));
  constant_time_wipe(&t, sizeof(t));
  BN_CTX_free(own_ctx);
  return ok;
}

// Either output may be null to skip that coordinate. If converting y fails, x has already been
// written.
int ec_point_get_affine_xy(const ec_group* group, const ec_point* point, bignum* x, bignum* y,
                           BN_CTX* /* bn_ctx */) {
  if (point == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_MISSING_INPUT);
    return 0;
  }
  if (group->method->get_affine == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_BAD_STATE);
    return 0;
  }
  if (!same_curve(point->group, group)) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  ec_felem fx, fy;
  if (!group->method->get_affine(group, &point->coords, &fx, &fy)) return 0;
  uint8_t buf[EC_MAX_BYTES];
  size_t len = 0;
  if (x != nullptr) {
    group->method->felem_to_bytes(group, buf, &len, &fx);
    if (BN_bin2bn(buf, len, x) == nullptr) return 0;
  }
  if (y != nullptr) {
    group->method->felem_to_bytes(group, buf, &len, &fy);
    if (BN_bin2bn(buf, len, y) == nullptr) return 0;
  }
  return 1;
}

// Installs a nonzero private scalar. It does not compare it with an existing public key;
// ec_key_check does that.
int ec_key_set_private_bn(ec_key* key, const bignum* bn) {
  const ec_group* group = key->group;
  if (group == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_MISSING_PUBLIC_KEY);
    return 0;
  }
  ec_wrapped_scalar* ws = ec_wrapped_scalar_new(group);
  if (ws == nullptr) return 0;
  const int ok = ec_bn_to_scalar(group, &ws->scalar, bn);
  BN_ULONG acc = 0;
  // Folding every word together means only the final zero or nonzero answer is branched on. Words
  // above the curve's own width count too, so they must be zero for a zero scalar to be caught.
  for (size_t i = 0; i < EC_MAX_WORDS; i++) acc |= ws->scalar.words[i];
  if (!ok || constant_time_declassify_w(constant_time_is_zero_w(acc))) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
    crypto_free(ws);
    return 0;
  }
  // The old scalar is released only after the new one has passed, so a rejected value leaves the
  // key as it was.
  crypto_free(key->private_key);
  key->private_key = ws;
  return 1;
}

// Stores a copy, so the caller keeps ownership of point. A null point clears the public key and
// returns 0; a group mismatch returns before anything changes.
int ec_key_set_public_point(ec_key* key, const ec_point* point) {
  if (key->group == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_MISSING_PUBLIC_KEY);
    return 0;
  }
  if (point != nullptr && !same_curve(point->group, key->group)) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_GROUP_MISMATCH);
    return 0;
  }
  // Copy before releasing: the point may be the key's own.
  ec_point* copy = ec_point_copy_new(point, key->group);
  ec_point_free(key->public_key);
  key->public_key = copy;
  return copy != nullptr;
}

int ec_key_set_public_xy(ec_key* key, const bignum* x, const bignum* y) {
  if (key == nullptr || key->group == nullptr || x == nullptr || y == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_MISSING_INPUT);
    return 0;
  }
  ec_point* point = ec_point_new(key->group);
  if (point == nullptr) return 0;
  int ok = 0;
  ec_point* previous = key->public_key;
  if (ec_point_set_affine(key->group, point, x, y)) {
    // Check the new point in place and keep the previous one until it passes.
    key->public_key = nullptr;
    // With the old pointer detached, the setter cannot free it. The check also compares against
    // any private key present, so a valid point that belongs to a different private key is
    // rejected too.
    if (ec_key_set_public_point(key, point) && ec_key_check(key)) {
      ec_point_free(previous);
      ok = 1;
    } else {
      // This is either null or the copy that failed the check; previous goes back in its place.
      ec_point_free(key->public_key);
      key->public_key = previous;
    }
  }
  ec_point_free(point);
  return ok;
}

int ec_key_check(const ec_key* key) {
  if (key == nullptr || key->group == nullptr || key->public_key == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_MISSING_INPUT);
    return 0;
  }
  const ec_group* group = key->group;
  const ec_point* pub = key->public_key;
  // Decided first because Z and the curve equation can only be read under the point's own group.
  const int mismatch = !same_curve(pub->group, group);
  if (mismatch) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
  } else if (ec_felem_non_zero_mask(group, &pub->coords.Z) == 0) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  if (mismatch) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
    return 0;
  }
  if (!ec_point_on_curve(group, &pub->coords)) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
    return 0;
  }
  // A key without a private part passes on the point checks alone.
  if (key->private_key != nullptr) {
    ec_jacobian derived;
    if (!ec_mul_base_checked(group, &derived, &key->private_key->scalar)) {
      FLX_PUT_ERROR(FLX_LIB_EC, kReasonEcLib);
      return 0;
    }
    // Jacobian coordinates are not unique: (X, Y, Z) and (4X, 8Y, 2Z) are the same point, since
    // X/Z^2 and Y/Z^3 agree. A bytewise comparison would therefore reject matching keys.
    const int match = ec_points_equal(group, &derived, &pub->coords);
    constant_time_wipe(&derived, sizeof(derived));
    if (!constant_time_declassify_int(match)) {
      FLX_PUT_ERROR(FLX_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
      return 0;
    }
  }
  return 1;
}
