// The generic curve method over a Montgomery-form field (P-384, P-521): field
// operations, Jacobian addition and doubling, affine conversion, scalar
// inversion modulo the order and the x-coordinate comparison.

#include <cstring>

#include "crypto/ec.h"
#include "crypto/err.h"
#include "ec/ec_internal.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

// ---- Field operations ----

void ec_mont_felem_mul(const ec_group *group, ec_felem *r, const ec_felem *a, const ec_felem *b) {
  // Montgomery multiplication divides by R, so aR times bR comes out as abR and the product stays
  // in the field's form.
  bn_mont_mul_small(r->words, a->words, b->words, ec_field_width(group), &group->field);
}

void ec_mont_felem_sqr(const ec_group *group, ec_felem *r, const ec_felem *a) {
  bn_mont_mul_small(r->words, a->words, a->words, ec_field_width(group), &group->field);
}

void ec_mont_felem_to_bytes(const ec_group *group, uint8_t *out, size_t *out_len,
                            const ec_felem *in) {
  size_t w = ec_field_width(group);
  // The reduction takes an input of twice the width. With the upper half zero, aR is divided by R
  // and leaves the plain a.
  BN_ULONG wide[2 * EC_MAX_WORDS] = {};
  ec_felem plain = {};
  std::memcpy(wide, in->words, w * sizeof(BN_ULONG));
  FLX_ASSERT(bn_from_mont_small(plain.words, w, wide, 2 * w, &group->field));
  // Both temporaries can hold secret coordinates, so they are wiped before the stack space is
  // reused.
  constant_time_wipe(wide, sizeof(wide));
  ec_felem_to_bytes_plain(group, out, out_len, &plain);
  constant_time_wipe(&plain, sizeof(plain));
}

// Parses into a temporary and writes out only on success, so a rejected encoding leaves out
// unchanged.
int ec_mont_felem_from_bytes(const ec_group *group, ec_felem *out, const uint8_t *in,
                             size_t len) {
  ec_felem plain = {};
  if (!ec_felem_from_bytes_plain(group, &plain, in, len)) return 0;
  ec_felem res = {};
  // Enters Montgomery form: a times R^2, divided by R, is aR.
  bn_mont_mul_small(res.words, plain.words, group->field.RR.words, ec_field_width(group),
                    &group->field);
  *out = res;
  constant_time_wipe(&plain, sizeof(plain));
  return 1;
}

void ec_mont_felem_reduce(const ec_group *group, ec_felem *out, const BN_ULONG *words,
                          size_t num) {
  size_t w = ec_field_width(group);
  // Keeps the copy within wide, whose first 2w words are what the reduction reads.
  FLX_ASSERT(num <= 2 * w);
  BN_ULONG wide[2 * EC_MAX_WORDS] = {};
  std::memcpy(wide, words, num * sizeof(BN_ULONG));
  ec_felem r = {};
  // words R^-1, then times R^2 twice: (words mod p) R.
  FLX_ASSERT(bn_from_mont_small(r.words, w, wide, 2 * w, &group->field));
  constant_time_wipe(wide, sizeof(wide));
  // Each of these products multiplies by R^2 and divides by R, so the power of R goes from -1 to 0
  // to 1.
  bn_mont_mul_small(r.words, r.words, group->field.RR.words, w, &group->field);
  bn_mont_mul_small(r.words, r.words, group->field.RR.words, w, &group->field);
  *out = r;
}

void ec_mont_felem_exp(const ec_group *group, ec_felem *out, const ec_felem *a,
                       const BN_ULONG *exp, size_t num_exp) {
  // The result is built apart from out, so out may be the same element as the base a.
  ec_felem r = {};
  bn_mod_exp_mont_small(r.words, a->words, ec_field_width(group), exp, num_exp, &group->field);
  *out = r;
}

namespace {

// z^(p-2): the inverse of z in the field's form (0 for 0).
void felem_inv(const ec_group *group, ec_felem *out, const ec_felem *z) {
  size_t w = ec_field_width(group);
  BN_ULONG p_minus_2[EC_MAX_WORDS] = {};
  BN_ULONG two[EC_MAX_WORDS] = {2};
  // By Fermat's little theorem z^(p-1) = 1 for non-zero z, so z^(p-2) is its inverse. With p = 13
  // and z = 2, 2^11 leaves 7, and 2 * 7 = 14 leaves 1. The exponent comes from the public modulus
  // alone.
  bn_sub_words_asm(p_minus_2, group->field.N.words, two, w);
  ec_mont_felem_exp(group, out, z, p_minus_2, w);
}

}  // namespace

// ---- Points ----

void ec_mont_point_dbl(const ec_group *group, ec_jacobian *out, const ec_jacobian *a) {
  // With a = -3 the slope term 3X^2 + aZ^4 factors into 3(X - Z^2)(X + Z^2), which replaces
  // several squarings by one product. In both branches the new Z is 2YZ, so infinity, with Z = 0,
  // doubles to infinity.
  if (group->a_is_minus_3) {
    // dbl-2001-b
    ec_felem delta, gamma, beta, alpha, fourbeta, t1, t2, t3;
    ec_mont_felem_sqr(group, &delta, &a->Z);
    ec_mont_felem_sqr(group, &gamma, &a->Y);
    ec_mont_felem_mul(group, &beta, &a->X, &gamma);

    ec_felem_sub(group, &t1, &a->X, &delta);
    ec_felem_add(group, &t2, &a->X, &delta);
    // Two additions triple X + Z^2, so alpha becomes the factored slope term.
    ec_felem_add(group, &t3, &t2, &t2);
    ec_felem_add(group, &t2, &t2, &t3);
    ec_mont_felem_mul(group, &alpha, &t1, &t2);

    // delta now holds Y^2 + Z^2, the amount to take off (Y + Z)^2 further down.
    ec_felem_add(group, &delta, &gamma, &delta);
    ec_felem_add(group, &t1, &a->Y, &a->Z);

    // The input is not read from here on, so out may be the same point as a.
    ec_mont_felem_sqr(group, &out->X, &alpha);
    ec_felem_add(group, &fourbeta, &beta, &beta);
    ec_felem_add(group, &fourbeta, &fourbeta, &fourbeta);
    ec_felem_add(group, &t3, &fourbeta, &fourbeta);
    ec_felem_sub(group, &out->X, &out->X, &t3);

    // (Y + Z)^2 less Y^2 + Z^2 leaves 2YZ, trading a multiplication for a squaring.
    ec_mont_felem_sqr(group, &out->Z, &t1);
    ec_felem_sub(group, &out->Z, &out->Z, &delta);

    ec_felem_sub(group, &out->Y, &fourbeta, &out->X);
    // Doubling, squaring and doubling again turns gamma = Y^2 into 8Y^4, the last term of the new
    // Y.
    ec_felem_add(group, &gamma, &gamma, &gamma);
    ec_mont_felem_sqr(group, &gamma, &gamma);
    ec_mont_felem_mul(group, &out->Y, &alpha, &out->Y);
    ec_felem_add(group, &gamma, &gamma, &gamma);
    ec_felem_sub(group, &out->Y, &out->Y, &gamma);
    return;
  }
  // dbl-2007-bl
  ec_felem xx, yy, yyyy, zz, s, m, t, x3, z3;
  ec_mont_felem_sqr(group, &xx, &a->X);
  ec_mont_felem_sqr(group, &yy, &a->Y);
  ec_mont_felem_sqr(group, &yyyy, &yy);
  ec_mont_felem_sqr(group, &zz, &a->Z);
  // s becomes 2((X + Y^2)^2 - X^2 - Y^4), which is 4XY^2.
  ec_felem_add(group, &t, &a->X, &yy);
  ec_mont_felem_sqr(group, &s, &t);
  ec_felem_sub(group, &s, &s, &xx);
  ec_felem_sub(group, &s, &s, &yyyy);
  ec_felem_add(group, &s, &s, &s);
  // m is the slope term 3X^2 + aZ^4 for an arbitrary a, with a itself stored in Montgomery form.
  ec_mont_felem_sqr(group, &m, &zz);
  ec_mont_felem_mul(group, &m, &group->a, &m);
  ec_felem_add(group, &m, &m, &xx);
  ec_felem_add(group, &m, &m, &xx);
  ec_felem_add(group, &m, &m, &xx);
  ec_mont_felem_sqr(group, &x3, &m);
  ec_felem_sub(group, &x3, &x3, &s);
  ec_felem_sub(group, &x3, &x3, &s);
  ec_felem_add(group, &t, &a->Y, &a->Z);
  ec_mont_felem_sqr(group, &z3, &t);
  ec_felem_sub(group, &z3, &z3, &yy);
  ec_felem_sub(group, &z3, &z3, &zz);
  // Three doublings give 8Y^4. The value is no longer needed as Y^4, since s was finished above.
  ec_felem_add(group, &yyyy, &yyyy, &yyyy);
  ec_felem_add(group, &yyyy, &yyyy, &yyyy);
  ec_felem_add(group, &yyyy, &yyyy, &yyyy);
  ec_felem_sub(group, &t, &s, &x3);
  ec_mont_felem_mul(group, &t, &t, &m);
  ec_felem_sub(group, &out->Y, &t, &yyyy);
  out->X = x3;
  out->Z = z3;
}

void ec_mont_point_add(const ec_group *group, ec_jacobian *out, const ec_jacobian *a,
                       const ec_jacobian *b) {
  // The same pointer for both inputs means a doubling, which is known without looking at any
  // coordinate.
  if (a == b) {
    ec_mont_point_dbl(group, out, a);
    return;
  }
  // add-2007-bl
  ec_felem x_out, y_out, z_out;
  // These masks mark which inputs are finite. The formulas below run on infinity too, and their
  // meaningless result is replaced at the end.
  BN_ULONG z1nz = ec_felem_non_zero_mask(group, &a->Z);
  BN_ULONG z2nz = ec_felem_non_zero_mask(group, &b->Z);

  ec_felem z1z1, z2z2, u1, u2, s1, s2, h, r, t, i, j, v, z1z1z1;
  ec_mont_felem_sqr(group, &z1z1, &a->Z);
  ec_mont_felem_sqr(group, &z2z2, &b->Z);
  ec_mont_felem_mul(group, &u1, &a->X, &z2z2);
  // t ends as (Z1 + Z2)^2 - Z1^2 - Z2^2 = 2 Z1 Z2, the factor that the new Z needs.
  ec_felem_add(group, &t, &a->Z, &b->Z);
  ec_mont_felem_sqr(group, &t, &t);
  ec_felem_sub(group, &t, &t, &z1z1);
  ec_felem_sub(group, &t, &t, &z2z2);
  ec_mont_felem_mul(group, &s1, &b->Z, &z2z2);
  ec_mont_felem_mul(group, &s1, &s1, &a->Y);
  ec_mont_felem_mul(group, &u2, &b->X, &z1z1);
  // u1 and u2 are the two x-coordinates brought to the common denominator Z1^2 Z2^2, so h is zero
  // exactly when finite inputs share the same x.
  ec_felem_sub(group, &h, &u2, &u1);
  BN_ULONG xneq = ec_felem_non_zero_mask(group, &h);
  // For opposite points h is zero while r is not, so this Z becomes 0 and the sum is infinity
  // without a special case.
  ec_mont_felem_mul(group, &z_out, &h, &t);
  ec_mont_felem_mul(group, &z1z1z1, &a->Z, &z1z1);
  ec_mont_felem_mul(group, &s2, &b->Y, &z1z1z1);
  ec_felem_sub(group, &r, &s2, &s1);
  // Doubling cannot turn a non-zero r into zero because p is odd, so testing r afterwards still
  // compares the two y-coordinates.
  ec_felem_add(group, &r, &r, &r);
  BN_ULONG yneq = ec_felem_non_zero_mask(group, &r);

  // The same finite point twice: the formula degenerates, so double. This
  // branch is reached only by public inputs (see the scalar multiplications).
  if (constant_time_declassify_w(~xneq & ~yneq & z1nz & z2nz)) {
    ec_mont_point_dbl(group, out, a);
    return;
  }

  ec_felem_add(group, &i, &h, &h);
  ec_mont_felem_sqr(group, &i, &i);
  ec_mont_felem_mul(group, &j, &h, &i);
  ec_mont_felem_mul(group, &v, &u1, &i);
  ec_mont_felem_sqr(group, &x_out, &r);
  ec_felem_sub(group, &x_out, &x_out, &j);
  ec_felem_sub(group, &x_out, &x_out, &v);
  ec_felem_sub(group, &x_out, &x_out, &v);
  ec_felem_sub(group, &y_out, &v, &x_out);
  ec_mont_felem_mul(group, &y_out, &y_out, &r);
  ec_mont_felem_mul(group, &s1, &s1, &j);
  ec_felem_sub(group, &y_out, &y_out, &s1);
  ec_felem_sub(group, &y_out, &y_out, &s1);

  // For each coordinate, an infinite a is replaced by b first, and then an infinite b gives way to
  // a. If both are infinite the result is a, whose Z is 0. The sums sit in locals until here, so
  // out may be either input.
  ec_felem_select(group, &x_out, z1nz, &x_out, &b->X);
  ec_felem_select(group, &out->X, z2nz, &x_out, &a->X);
  ec_felem_select(group, &y_out, z1nz, &y_out, &b->Y);
  ec_felem_select(group, &out->Y, z2nz, &y_out, &a->Y);
  ec_felem_select(group, &z_out, z1nz, &z_out, &b->Z);
  ec_felem_select(group, &out->Z, z2nz, &z_out, &a->Z);
}

// Affine coordinates are X / Z^2 and Y / Z^3, both obtained from a single inversion of Z. They
// stay in Montgomery form.
int ec_mont_get_affine(const ec_group *group, const ec_jacobian *p, ec_felem *x, ec_felem *y) {
  if (!constant_time_declassify_w(ec_felem_non_zero_mask(group, &p->Z))) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  ec_felem zinv = {}, zinv2 = {};
  felem_inv(group, &zinv, &p->Z);
  ec_mont_felem_sqr(group, &zinv2, &zinv);
  if (x != nullptr) ec_mont_felem_mul(group, x, &p->X, &zinv2);
  if (y != nullptr) {
    // Turns Z^-2 into Z^-3 for the y-coordinate. The x-coordinate was computed first because it
    // needs the old value.
    ec_mont_felem_mul(group, &zinv2, &zinv2, &zinv);
    ec_mont_felem_mul(group, y, &p->Y, &zinv2);
  }
  return 1;
}

// Uses one inversion for the whole batch and about six multiplications or squarings per point in
// its place.
int ec_mont_to_affine_batch(const ec_group *group, ec_affine *out, const ec_jacobian *in,
                            size_t num) {
  if (num == 0) return 1;
  // Montgomery's simultaneous inversion, with out[i].X holding the running
  // products of the Z coordinates.
  out[0].X = in[0].Z;
  for (size_t i = 1; i < num; i++) ec_mont_felem_mul(group, &out[i].X, &out[i - 1].X, &in[i].Z);
  // In a prime field the product is zero exactly when some Z is zero, so one test covers the batch
  // without telling which point was infinite.
  if (!constant_time_declassify_w(ec_felem_non_zero_mask(group, &out[num - 1].X))) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  ec_felem inv = {};
  felem_inv(group, &inv, &out[num - 1].X);
  // At step i, inv is the inverse of Z0 through Zi multiplied together. For three points, the
  // inverse of Z0 Z1 Z2 times Z0 Z1 gives the inverse of Z2, and multiplying inv by Z2 leaves the
  // inverse of Z0 Z1. Going downwards matters: out[i - 1].X must still hold its running product
  // when step i reads it.
  for (size_t i = num; i-- > 0;) {
    ec_felem zinv = {}, zinv2 = {};
    if (i == 0) {
      zinv = inv;
    } else {
      ec_mont_felem_mul(group, &zinv, &inv, &out[i - 1].X);
      ec_mont_felem_mul(group, &inv, &inv, &in[i].Z);
    }
    ec_mont_felem_sqr(group, &zinv2, &zinv);
    ec_mont_felem_mul(group, &out[i].X, &in[i].X, &zinv2);
    ec_mont_felem_mul(group, &out[i].Y, &in[i].Y, &zinv2);
    ec_mont_felem_mul(group, &out[i].Y, &out[i].Y, &zinv);
  }
  return 1;
}

// ---- Scalars ----

void ec_scalar_inv_montgomery(const ec_group *group, ec_scalar *out, const ec_scalar *in) {
  size_t wn = ec_order_width(group);
  BN_ULONG n_minus_2[EC_MAX_WORDS] = {};
  BN_ULONG two[EC_MAX_WORDS] = {2};
  // Fermat's theorem again, now modulo the prime order: the power n - 2 inverts a scalar. Input
  // and output are both in Montgomery form, and zero maps to zero.
  bn_sub_words_asm(n_minus_2, group->order.N.words, two, wn);
  ec_scalar r = {};
  bn_mod_exp_mont_small(r.words, in->words, wn, n_minus_2, wn, &group->order);
  *out = r;
}

// Takes a plain scalar and gives its inverse in Montgomery form, so one Montgomery product of that
// inverse with a plain scalar yields a plain quotient. Zero has no inverse: it returns 0 and
// leaves out alone. The early return depends on the value.
int ec_scalar_to_montgomery_inv_vartime(const ec_group *group, ec_scalar *out,
                                        const ec_scalar *in) {
  size_t wn = ec_order_width(group);
  BN_ULONG acc = 0;
  for (size_t i = 0; i < wn; i++) acc |= in->words[i];
  if (acc == 0) return 0;
  // Read as Montgomery form, in R^-1 inverts to in^-1 R; one reduction takes
  // it back to in^-1 R.
  ec_scalar inv = {};
  group->method->scalar_inv_montgomery(group, &inv, in);
  BN_ULONG wide[2 * EC_MAX_WORDS] = {};
  std::memcpy(wide, inv.words, wn * sizeof(BN_ULONG));
  ec_scalar r = {};
  FLX_ASSERT(bn_from_mont_small(r.words, wn, wide, 2 * wn, &group->order));
  constant_time_wipe(wide, sizeof(wide));
  *out = r;
  return 1;
}

// The general route: it computes the affine x-coordinate, reduces it modulo the order and compares
// with r. Infinity matches no scalar. The comparison may stop at the first difference, so its
// timing follows the values.
int ec_cmp_x_coordinate(const ec_group *group, const ec_jacobian *p, const ec_scalar *r) {
  if (!ec_felem_non_zero_mask(group, &p->Z)) return 0;
  ec_scalar x = {};
  if (!ec_x_coordinate_mod_order(group, &x, p)) return 0;
  size_t wn = ec_order_width(group);
  return std::memcmp(x.words, r->words, wn * sizeof(BN_ULONG)) == 0;
}

int ec_mont_cmp_x_coordinate(const ec_group *group, const ec_jacobian *p, const ec_scalar *r) {
  size_t w = ec_field_width(group);
  // The short route copies r into a field element, which needs equal widths and r < n < p so that
  // r is already reduced.
  if (!group->field_exceeds_order || w != ec_order_width(group)) {
    return ec_cmp_x_coordinate(group, p, r);
  }
  if (!ec_felem_non_zero_mask(group, &p->Z)) return 0;

  // X = r Z^2 exactly when X / Z^2 = r, without an inversion. Multiplying
  // the plain r by Z^2 R gives the plain r Z^2.
  ec_felem z2 = {}, rz2 = {}, x_plain = {};
  ec_mont_felem_sqr(group, &z2, &p->Z);
  ec_felem r_fe = {};
  std::memcpy(r_fe.words, r->words, w * sizeof(BN_ULONG));
  ec_mont_felem_mul(group, &rz2, &r_fe, &z2);
  BN_ULONG wide[2 * EC_MAX_WORDS] = {};
  // rz2 is plain, so X must leave Montgomery form before the two can be compared word by word.
  std::memcpy(wide, p->X.words, w * sizeof(BN_ULONG));
  FLX_ASSERT(bn_from_mont_small(x_plain.words, w, wide, 2 * w, &group->field));
  if (std::memcmp(rz2.words, x_plain.words, w * sizeof(BN_ULONG)) == 0) return 1;

  // x in [n, p) reduces to r = x - n.
  ec_felem t = {};
  // Tries the other field value that reduces to r. With n = 7 and p = 11, r = 2 also stands for x
  // = 9, but r = 5 would need 12, which is no field element. A carry means that r + n exceeds the
  // full width, and so p as well.
  if (bn_add_words_asm(t.words, r->words, group->order.N.words, w)) return 0;
  if (bn_cmp_words_ct(t.words, w, group->field.N.words, w) >= 0) return 0;
  ec_mont_felem_mul(group, &rz2, &t, &z2);
  return std::memcmp(rz2.words, x_plain.words, w * sizeof(BN_ULONG)) == 0;
}

// ---- The method table ----

namespace {
ec_method g_mont_method;
int g_mont_method_once;
}  // namespace

// The table is filled on the first call, and every later call returns the same one. Groups can
// therefore be compared by their method pointer.
const ec_method *ec_mont_method(void) {
  if (!g_mont_method_once) {
    g_mont_method_once = 1;
    ec_method *m = &g_mont_method;
    m->get_affine = ec_mont_get_affine;
    m->to_affine_batch = ec_mont_to_affine_batch;
    m->add = ec_mont_point_add;
    m->dbl = ec_mont_point_dbl;
    m->mul = ec_mont_mul;
    m->mul_base = ec_mont_mul_base;
    m->mul_batch = ec_mont_mul_batch;
    // This method offers only the batch form of public multiplication, so the entry must be tested
    // before it is called.
    m->mul_public = nullptr;
    m->mul_public_batch = ec_GFp_mont_mul_public_batch;
    m->init_precomp = ec_mont_init_precomp;
    m->mul_precomp = ec_mont_mul_precomp;
    m->felem_mul = ec_mont_felem_mul;
    m->felem_sqr = ec_mont_felem_sqr;
    m->felem_to_bytes = ec_mont_felem_to_bytes;
    m->felem_from_bytes = ec_mont_felem_from_bytes;
    m->felem_reduce = ec_mont_felem_reduce;
    m->felem_exp = ec_mont_felem_exp;
    m->scalar_inv_montgomery = ec_scalar_inv_montgomery;
    m->scalar_to_montgomery_inv_vartime = ec_scalar_to_montgomery_inv_vartime;
    m->cmp_x_coordinate = ec_mont_cmp_x_coordinate;
  }
  return &g_mont_method;
}
