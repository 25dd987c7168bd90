// OpenSSL side of the curve tests; see ec_openssl_oracle.h.

#include "ec/ec_openssl_oracle.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <cstdlib>

namespace ec_oracle {

namespace {

// Answers curve questions through libcrypto with plain byte vectors at the interface. Each public
// function builds a ctx for the curve, converts its inputs to BIGNUM and EC_POINT objects,
// computes, and converts back. ctx owns the group and scratch context for one call, while results
// of to_bn and to_point belong to the function that asked for them. A failed setup, point decoding
// or multiplication aborts the process.
struct ctx {
  EC_GROUP *group;
  BN_CTX *bn;
  explicit ctx(int nid) : group(EC_GROUP_new_by_curve_name(nid)), bn(BN_CTX_new()) {
    if (group == nullptr || bn == nullptr) std::abort();
  }
  ~ctx() {
    EC_GROUP_free(group);
    BN_CTX_free(bn);
  }
  int field_len() const { return (EC_GROUP_get_degree(group) + 7) / 8; }
};

// Pads with leading zeros to len, so values compare byte for byte at a fixed width.
bytes bn_bytes(const BIGNUM *v, int len) {
  bytes out((size_t)len);
  BN_bn2binpad(v, out.data(), len);
  return out;
}

BIGNUM *to_bn(const bytes &b) { return BN_bin2bn(b.data(), (int)b.size(), nullptr); }

bytes point_bytes(const ctx &c, const EC_POINT *p, point_conversion_form_t form) {
  if (EC_POINT_is_at_infinity(c.group, p)) return {};
  // Room for the largest encoding: a form byte and two coordinates of 66 bytes, the size of a
  // 521-bit field element.
  uint8_t buf[1 + 2 * 66];
  size_t n = EC_POINT_point2oct(c.group, p, form, buf, sizeof(buf), c.bn);
  return bytes(buf, buf + n);
}

// The caller frees the point. Bytes that do not decode to a curve point abort.
EC_POINT *to_point(const ctx &c, const bytes &b) {
  EC_POINT *p = EC_POINT_new(c.group);
  if (EC_POINT_oct2point(c.group, p, b.data(), b.size(), c.bn) != 1) std::abort();
  return p;
}

}  // namespace

curve_params params(int nid) {
  ctx c(nid);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
  EC_GROUP_get_curve(c.group, p, a, b, c.bn);
  int len = c.field_len();
  curve_params out;
  out.p = bn_bytes(p, len);
  out.a = bn_bytes(a, len);
  out.b = bn_bytes(b, len);
  out.n = bn_bytes(EC_GROUP_get0_order(c.group), len);
  out.generator = point_bytes(c, EC_GROUP_get0_generator(c.group), POINT_CONVERSION_UNCOMPRESSED);
  const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
  const uint8_t *data = OBJ_get0_data(obj);
  out.oid.assign(data, data + OBJ_length(obj));
  BN_free(p);
  BN_free(a);
  BN_free(b);
  return out;
}

bytes random_scalar(int nid) {
  ctx c(nid);
  BIGNUM *k = BN_new();
  BN_rand_range(k, EC_GROUP_get0_order(c.group));
  bytes out = bn_bytes(k, BN_num_bytes(EC_GROUP_get0_order(c.group)));
  BN_free(k);
  return out;
}

bytes mul(int nid, const bytes &g_scalar, const bytes &point, const bytes &p_scalar) {
  ctx c(nid);
  // EC_POINT_mul leaves out the generator term for a null g, and the point term for a null p and
  // s.
  BIGNUM *g = g_scalar.empty() ? nullptr : to_bn(g_scalar);
  BIGNUM *s = point.empty() ? nullptr : to_bn(p_scalar);
  EC_POINT *p = point.empty() ? nullptr : to_point(c, point);
  EC_POINT *r = EC_POINT_new(c.group);
  if (EC_POINT_mul(c.group, r, g, p, s, c.bn) != 1) std::abort();
  bytes out = point_bytes(c, r, POINT_CONVERSION_UNCOMPRESSED);
  BN_free(g);
  BN_free(s);
  EC_POINT_free(p);
  EC_POINT_free(r);
  return out;
}

bytes encode(int nid, const bytes &point, bool compressed) {
  ctx c(nid);
  EC_POINT *p = to_point(c, point);
  bytes out = point_bytes(c, p, compressed ? POINT_CONVERSION_COMPRESSED
                                           : POINT_CONVERSION_UNCOMPRESSED);
  EC_POINT_free(p);
  return out;
}

}  // namespace ec_oracle
