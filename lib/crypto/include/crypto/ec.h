#pragma once

// Elliptic curves of the crypto library: the four built-in NIST prime curves
// (P-224, P-256, P-384, P-521), their groups and arithmetic methods, points
// and their SEC 1 encodings.
//
// Field elements and scalars are fixed arrays of 9 words so that all curve
// arithmetic runs on the stack. A field element is in its group's field form:
// Montgomery form x R mod p for P-256, P-384 and P-521, plain x mod p for
// P-224. Routines meant for public inputs only carry "public" or "vartime" in
// their names; every other routine is constant time in its secret inputs.

#include <cstddef>
#include <cstdint>

#include "crypto/bn.h"

#define EC_MAX_BYTES 66
#define EC_MAX_WORDS 9

// Library 15 reasons (the common ones 65-69 are in crypto/err.h).
#define EC_R_BN_LIB 3                    // a big-number operation failed
#define EC_R_BUFFER_TOO_SMALL 100        // output too small, or empty input
#define EC_R_COORDINATES_OUT_OF_RANGE 101
#define EC_R_INCOMPATIBLE_OBJECTS 106    // the object belongs to another curve
#define EC_R_INVALID_COMPRESSED_POINT 107
#define EC_R_INVALID_COMPRESSION_BIT 108
#define EC_R_INVALID_ENCODING 109
#define EC_R_INVALID_FORM 111
#define EC_R_INVALID_GROUP_ORDER 112
#define EC_R_INVALID_PRIVATE_KEY 113
#define EC_R_MISSING_PUBLIC_KEY 114
#define EC_R_POINT_AT_INFINITY 119
#define EC_R_POINT_IS_NOT_ON_CURVE 120
#define EC_R_DECODE_ERROR 128
#define EC_R_GROUP_MISMATCH 130
#define EC_R_INVALID_SCALAR 133

// Curve identifiers of the built-in groups.
#define EC_CURVE_P224 713
#define EC_CURVE_P256 415
#define EC_CURVE_P384 715
#define EC_CURVE_P521 716

// SEC 1 point forms.
#define EC_FORM_COMPRESSED 2
#define EC_FORM_UNCOMPRESSED 4

struct ec_felem {
  BN_ULONG words[EC_MAX_WORDS];  // least significant first; unused words zero
};

struct ec_scalar {
  BN_ULONG words[EC_MAX_WORDS];
};

// (X/Z^2, Y/Z^3); Z = 0 is the point at infinity, the all-zero record its
// canonical form.
struct ec_jacobian {
  ec_felem X, Y, Z;
};

// A finite point.
struct ec_affine {
  ec_felem X, Y;
};

// Comb of one point: entry k - 1 (k = 1 .. 31, bits b4..b0) holds
// sum b_t 2^(t s) P, s = ceil(field bits / 5).
struct ec_precomp {
  ec_affine comb[31];
};

struct ec_group;

// The arithmetic of a curve. A null slot is an operation the method lacks.
// Unless a slot says otherwise it is constant time in its inputs; the
// multiplications that take secret scalars (mul, mul_base, mul_batch,
// mul_precomp) leak only the curve and which optional inputs are present.
struct ec_method {
  // Affine coordinates; 0 with (15, 119) for the point at infinity.
  int (*get_affine)(const ec_group *group, const ec_jacobian *p, ec_felem *x, ec_felem *y);
  int (*to_affine_batch)(const ec_group *group, ec_affine *out, const ec_jacobian *in,
                         size_t num);
  // out = a + b (out may alias either); equal finite inputs take a doubling
  // branch, which secret-scalar multiplications reach only in degenerate cases.
  void (*add)(const ec_group *group, ec_jacobian *out, const ec_jacobian *a,
              const ec_jacobian *b);
  void (*dbl)(const ec_group *group, ec_jacobian *out, const ec_jacobian *a);
  void (*mul)(const ec_group *group, ec_jacobian *out, const ec_jacobian *p,
              const ec_scalar *scalar);
  void (*mul_base)(const ec_group *group, ec_jacobian *out, const ec_scalar *scalar);
  void (*mul_batch)(const ec_group *group, ec_jacobian *out, const ec_jacobian *p0,
                    const ec_scalar *s0, const ec_jacobian *p1, const ec_scalar *s1,
                    const ec_jacobian *p2, const ec_scalar *s2);
  // Variable time: public scalars and points only.
  void (*mul_public)(const ec_group *group, ec_jacobian *out, const ec_scalar *g_scalar,
                     const ec_jacobian *p, const ec_scalar *p_scalar);
  int (*mul_public_batch)(const ec_group *group, ec_jacobian *out, const ec_scalar *g_scalar,
                          const ec_jacobian *points, const ec_scalar *scalars, size_t num);
  int (*init_precomp)(const ec_group *group, ec_precomp *out, const ec_jacobian *p);
  void (*mul_precomp)(const ec_group *group, ec_jacobian *out, const ec_precomp *c0,
                      const ec_scalar *s0, const ec_precomp *c1, const ec_scalar *s1,
                      const ec_precomp *c2, const ec_scalar *s2);
  void (*felem_mul)(const ec_group *group, ec_felem *r, const ec_felem *a, const ec_felem *b);
  void (*felem_sqr)(const ec_group *group, ec_felem *r, const ec_felem *a);
  void (*felem_to_bytes)(const ec_group *group, uint8_t *out, size_t *out_len,
                         const ec_felem *in);
  int (*felem_from_bytes)(const ec_group *group, ec_felem *out, const uint8_t *in, size_t len);
  void (*felem_reduce)(const ec_group *group, ec_felem *out, const BN_ULONG *words,
                       size_t num);
  void (*felem_exp)(const ec_group *group, ec_felem *out, const ec_felem *a,
                    const BN_ULONG *exp, size_t num_exp);
  void (*scalar_inv_montgomery)(const ec_group *group, ec_scalar *out, const ec_scalar *in);
  // Variable time; 0 (nothing pushed) for a zero input.
  int (*scalar_to_montgomery_inv_vartime)(const ec_group *group, ec_scalar *out,
                                          const ec_scalar *in);
  // 1 when the affine x of p, reduced mod n, equals r; public inputs.
  int (*cmp_x_coordinate)(const ec_group *group, const ec_jacobian *p, const ec_scalar *r);
};

struct ec_point {
  ec_group *group;
  ec_jacobian coords;
};

struct ec_group {
  const ec_method *method;
  ec_point generator;  // Z is the field's one
  bn_mont_ctx order;
  bn_mont_ctx field;
  ec_felem a, b;
  const char *description;
  int type_id;  // 0: not built in (reference counted)
  uint8_t oid[9];
  uint8_t oid_len;
  int a_is_minus_3;
  int has_order;
  int field_exceeds_order;
  uint32_t ref_count;
};

static_assert(sizeof(ec_point) == 224, "ec_point layout");

// ---- Groups ----

// The built-in groups, built on first use; never fail, never freed.
const ec_group *ec_group_p224(void);
const ec_group *ec_group_p256(void);
const ec_group *ec_group_p384(void);
const ec_group *ec_group_p521(void);

// Drops a reference of a counted group; nothing for built-in groups or null.
void ec_group_release(const ec_group *group);
// 0 when a and b are the same curve, 1 otherwise.
int ec_group_compare(const ec_group *a, const ec_group *b);
// The order n (fatal for a group without one).
const bignum *EC_GROUP_get0_order(const ec_group *group);
unsigned ec_group_order_bits(const ec_group *group);
unsigned ec_group_field_bits(const ec_group *group);
// Byte length of p.
size_t ec_group_field_len(const ec_group *group);
void ec_group_set_a_minus_3(ec_group *group);

// ---- Field-element helpers (constant time; w = width of p) ----

void ec_felem_add(const ec_group *group, ec_felem *out, const ec_felem *a, const ec_felem *b);
void ec_felem_sub(const ec_group *group, ec_felem *out, const ec_felem *a, const ec_felem *b);
void ec_felem_neg(const ec_group *group, ec_felem *out, const ec_felem *a);
int ec_felem_equal(const ec_group *group, const ec_felem *a, const ec_felem *b);
BN_ULONG ec_felem_non_zero_mask(const ec_group *group, const ec_felem *a);
// out = mask ? a : b.
void ec_felem_select(const ec_group *group, ec_felem *out, BN_ULONG mask, const ec_felem *a,
                     const ec_felem *b);
// The field's one (the generator's Z).
const ec_felem *ec_felem_one(const ec_group *group);

// ---- Points ----

ec_point *ec_point_new(const ec_group *group);
void ec_point_free(ec_point *point);

int ec_points_equal(const ec_group *group, const ec_jacobian *a, const ec_jacobian *b);
int ec_point_on_curve(const ec_group *group, const ec_jacobian *point);
int ec_affine_set_checked(const ec_group *group, ec_affine *out, const ec_felem *x,
                          const ec_felem *y);
int ec_bignum_to_felem(const ec_group *group, ec_felem *out, const bignum *in);
int ec_point_set_affine(const ec_group *group, ec_point *point, const bignum *x,
                        const bignum *y);
int ec_group_get_curve_ab(const ec_group *group, bignum *a, bignum *b);
int ec_get_x_coordinate_as_bytes(const ec_group *group, uint8_t *out, size_t *out_len,
                                 size_t max_out, const ec_jacobian *p);
int ec_x_coordinate_mod_order(const ec_group *group, ec_scalar *out, const ec_jacobian *p);

void ec_felem_to_bytes_plain(const ec_group *group, uint8_t *out, size_t *out_len,
                             const ec_felem *in);
int ec_felem_from_bytes_plain(const ec_group *group, ec_felem *out, const uint8_t *in,
                              size_t len);

// ---- SEC 1 encodings ----

size_t ec_point_encoded_len(const ec_group *group, int form);
size_t ec_point_to_bytes(const ec_group *group, const ec_affine *point, int form, uint8_t *out,
                         size_t max_out);
// A new buffer (release with crypto_free) in *out; its length, or 0.
size_t ec_point_to_octets(const ec_group *group, const ec_point *point, int form,
                          uint8_t **out);
int ec_point_from_octets(const ec_group *group, ec_point *point, const uint8_t *buf, size_t len,
                         BN_CTX *ctx);
int ec_point_decompress(const ec_group *group, ec_point *point, const bignum *x, int y_bit,
                        BN_CTX *ctx);

// ---- Scalar inversion and x comparison shared by the methods ----

void ec_scalar_inv_montgomery(const ec_group *group, ec_scalar *out, const ec_scalar *in);
int ec_scalar_to_montgomery_inv_vartime(const ec_group *group, ec_scalar *out,
                                        const ec_scalar *in);
int ec_cmp_x_coordinate(const ec_group *group, const ec_jacobian *p, const ec_scalar *r);
