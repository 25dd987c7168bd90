/*
 * Callers normally reach a curve's arithmetic through group->method, and the ec_mont_ functions
 * are the entries that the generic table holds. Field elements pass between them in Montgomery
 * form; the byte conversions are where values enter and leave it. Functions returning int report 1
 * for success or a match and 0 otherwise.
 */
#pragma once

// Private interface of the elliptic-curve layer: the method tables and the
// functions that the methods share with each other and with their tests.

#include "crypto/ec.h"

// The method tables, each built on its first use.
const ec_method *ec_mont_method(void);
const ec_method *ec_p224_method(void);
const ec_method *ec_p256_method(void);

// Word width of the field and of the order.
static inline size_t ec_field_width(const ec_group *group) {
  return (size_t)group->field.N.width;
}
// Kept apart from the field width because the two need not agree for every group; the x-coordinate
// comparison checks before it mixes them.
static inline size_t ec_order_width(const ec_group *group) {
  return (size_t)group->order.N.width;
}

// ---- Generic Montgomery method ----

void ec_mont_felem_mul(const ec_group *group, ec_felem *r, const ec_felem *a, const ec_felem *b);
void ec_mont_felem_sqr(const ec_group *group, ec_felem *r, const ec_felem *a);
void ec_mont_felem_to_bytes(const ec_group *group, uint8_t *out, size_t *out_len,
                            const ec_felem *in);
// On rejected input it returns 0 and leaves out as it was.
int ec_mont_felem_from_bytes(const ec_group *group, ec_felem *out, const uint8_t *in,
                             size_t len);
// Accepts at most twice the field width in words, the size of a full product.
void ec_mont_felem_reduce(const ec_group *group, ec_felem *out, const BN_ULONG *words,
                          size_t num);
// The base and the result are in Montgomery form, but exp is a plain integer of num_exp words,
// lowest word first.
void ec_mont_felem_exp(const ec_group *group, ec_felem *out, const ec_felem *a,
                       const BN_ULONG *exp, size_t num_exp);

// Accepts equal points, opposite points and infinity, and out may be one of the inputs.
void ec_mont_point_add(const ec_group *group, ec_jacobian *out, const ec_jacobian *a,
                       const ec_jacobian *b);
void ec_mont_point_dbl(const ec_group *group, ec_jacobian *out, const ec_jacobian *a);
// Either x or y may be null when only one coordinate is wanted. Infinity has no affine form and
// returns 0.
int ec_mont_get_affine(const ec_group *group, const ec_jacobian *p, ec_felem *x, ec_felem *y);
// One point at infinity fails the whole batch, after out has been partly overwritten.
int ec_mont_to_affine_batch(const ec_group *group, ec_affine *out, const ec_jacobian *in,
                            size_t num);
// r is a plain scalar below the order, not in Montgomery form.
int ec_mont_cmp_x_coordinate(const ec_group *group, const ec_jacobian *p, const ec_scalar *r);

void ec_mont_mul(const ec_group *group, ec_jacobian *out, const ec_jacobian *p,
                 const ec_scalar *scalar);
void ec_mont_mul_base(const ec_group *group, ec_jacobian *out, const ec_scalar *scalar);
void ec_mont_mul_batch(const ec_group *group, ec_jacobian *out, const ec_jacobian *p0,
                       const ec_scalar *s0, const ec_jacobian *p1, const ec_scalar *s1,
                       const ec_jacobian *p2, const ec_scalar *s2);
int ec_mont_init_precomp(const ec_group *group, ec_precomp *out, const ec_jacobian *p);
void ec_mont_mul_precomp(const ec_group *group, ec_jacobian *out, const ec_precomp *c0,
                         const ec_scalar *s0, const ec_precomp *c1, const ec_scalar *s1,
                         const ec_precomp *c2, const ec_scalar *s2);
int ec_GFp_mont_mul_public_batch(const ec_group *group, ec_jacobian *out,
                                 const ec_scalar *g_scalar, const ec_jacobian *points,
                                 const ec_scalar *scalars, size_t num);
// bits + 1 signed digits of the width-4 modified NAF of |scalar|.
void ec_compute_wNAF(const ec_group *group, int8_t *out, const ec_scalar *scalar, size_t bits);
