// The built-in curve groups and the field-element helpers every curve
// operation uses.

#include <cstring>

#include "crypto/ec.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "ec/ec_internal.h"
#include "ec_tables.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

// Each built-in curve is described by a constant record pointing into the generated tables, and a
// static group is filled from that record on the first request for the curve. Later requests
// return the same group, so its address can serve as its identity. The numbers in a built-in group
// borrow the table words, while a counted group, marked by type_id 0, owns its numbers and is
// freed with its last reference. The field helpers work on fixed-width, fully reduced elements and
// choose results by mask instead of branching on their values.
struct curve_data {
  const char *description;
  int type_id;
  uint8_t oid[9];
  uint8_t oid_len;
  int width;
  const uint64_t *p, *p_rr, *n, *n_rr;
  uint64_t p_n0, n_n0;
  const uint64_t *gx, *gy, *one, *b;
  const ec_method *(*method)(void);
};

// Expands to the initialisers from width through b, in exactly the order curve_data declares them.
// Reordering those members means reordering this list, because two swapped pointers of the same
// type would still compile.
#define EC_CURVE_DATA(c)                                                              \
  ec_tables::k_##c##_width, ec_tables::k_##c##_p, ec_tables::k_##c##_p_rr,            \
      ec_tables::k_##c##_n, ec_tables::k_##c##_n_rr, ec_tables::k_##c##_p_n0,         \
      ec_tables::k_##c##_n_n0, ec_tables::k_##c##_gx, ec_tables::k_##c##_gy,          \
      ec_tables::k_##c##_one, ec_tables::k_##c##_b

// A record stores one width that build_group uses for the field and the order alike, so the two
// must agree for each curve. The last check makes sure that P-521 fits the fixed word arrays.
static_assert(ec_tables::k_p224_width == ec_tables::k_p224_order_width);
static_assert(ec_tables::k_p256_width == ec_tables::k_p256_order_width);
static_assert(ec_tables::k_p384_width == ec_tables::k_p384_order_width);
static_assert(ec_tables::k_p521_width == ec_tables::k_p521_order_width);
static_assert(ec_tables::k_p521_width <= EC_MAX_WORDS);

const curve_data kP224 = {"NIST P-224", EC_CURVE_P224, {0x2b, 0x81, 0x04, 0x00, 0x21}, 5,
                          EC_CURVE_DATA(p224), ec_p224_method};
const curve_data kP256 = {"NIST P-256", EC_CURVE_P256,
                          {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 8,
                          EC_CURVE_DATA(p256), ec_p256_method};
const curve_data kP384 = {"NIST P-384", EC_CURVE_P384, {0x2b, 0x81, 0x04, 0x00, 0x22}, 5,
                          EC_CURVE_DATA(p384), ec_mont_method};
const curve_data kP521 = {"NIST P-521", EC_CURVE_P521, {0x2b, 0x81, 0x04, 0x00, 0x23}, 5,
                          EC_CURVE_DATA(p521), ec_mont_method};

// Makes bn a view of table words without copying them. The const_cast only satisfies the member's
// type: the words are constants and must not be written through bn. The flag marks them as not
// owned by bn.
void set_static_bn(bignum *bn, const uint64_t *words, int width) {
  bn->words = const_cast<BN_ULONG *>(words);
  bn->width = width;
  bn->capacity = width;
  bn->neg = 0;
  bn->flags = BN_FLG_STATIC_DATA;
}

// Expects g to be zeroed static storage: only the low c.width words of each element are copied
// here, and the members not set keep their zero.
void build_group(ec_group *g, const curve_data &c) {
  g->description = c.description;
  g->type_id = c.type_id;
  std::memcpy(g->oid, c.oid, sizeof(g->oid));
  g->oid_len = c.oid_len;
  set_static_bn(&g->field.N, c.p, c.width);
  set_static_bn(&g->field.RR, c.p_rr, c.width);
  g->field.n0[0] = c.p_n0;
  g->field.n0[1] = 0;
  set_static_bn(&g->order.N, c.n, c.width);
  set_static_bn(&g->order.RR, c.n_rr, c.width);
  g->order.n0[0] = c.n_n0;
  g->order.n0[1] = 0;
  g->method = c.method();
  // The generator points back at its own group without taking a reference, since a built-in group
  // is not counted.
  g->generator.group = g;
  size_t bytes = (size_t)c.width * sizeof(uint64_t);
  std::memcpy(g->generator.coords.X.words, c.gx, bytes);
  std::memcpy(g->generator.coords.Y.words, c.gy, bytes);
  std::memcpy(g->generator.coords.Z.words, c.one, bytes);
  std::memcpy(g->b.words, c.b, bytes);
  // Must follow the copies above: it reads the value one from the generator's Z and the modulus
  // from field.N.
  ec_group_set_a_minus_3(g);
  g->has_order = 1;
  // True of all four curves, whose p is slightly larger than n. The x-coordinate comparison relies
  // on it to treat a scalar below n as a reduced field element.
  g->field_exceeds_order = 1;
}

ec_group g_p224, g_p256, g_p384, g_p521;
int g_p224_once, g_p256_once, g_p384_once, g_p521_once;

// The record c is read only on the first call for a group; afterwards the flag sends the caller
// straight to the finished group.
const ec_group *get_group(ec_group *g, int *once, const curve_data &c) {
  if (!*once) {
    *once = 1;
    build_group(g, c);
  }
  return g;
}

}  // namespace

const ec_group *ec_group_p224(void) { return get_group(&g_p224, &g_p224_once, kP224); }
const ec_group *ec_group_p256(void) { return get_group(&g_p256, &g_p256_once, kP256); }
const ec_group *ec_group_p384(void) { return get_group(&g_p384, &g_p384_once, kP384); }
const ec_group *ec_group_p521(void) { return get_group(&g_p521, &g_p521_once, kP521); }

// Drops one reference. Built-in groups and null are ignored, so callers can release any group they
// hold without asking where it came from.
void ec_group_release(const ec_group *group) {
  if (group == nullptr || group->type_id != 0) return;
  ec_group *g = const_cast<ec_group *>(group);
  // The largest count marks a group that is not counted down and so is never freed here.
  if (g->ref_count == 0xffffffffu) return;
  FLX_ASSERT(g->ref_count != 0);
  if (--g->ref_count != 0) return;
  // A counted group owns its four numbers.
  bn_free(&g->field.N);
  bn_free(&g->field.RR);
  bn_free(&g->order.N);
  bn_free(&g->order.RR);
  crypto_free(g);
}

// Returns 0 for equal groups and 1 for different ones, like a comparison and not like a truth
// value. A shared non-zero type_id settles equality; only groups with type_id 0 are compared by
// their parameters.
int ec_group_compare(const ec_group *a, const ec_group *b) {
  if (a == b) return 0;
  if (a->type_id != b->type_id) return 1;
  if (a->type_id != 0) return 0;
  if (!a->has_order || !b->has_order) return 1;
  // The moduli are compared before the elements: ec_felem_equal reads as many words as a's field
  // has, and the stored words mean the same only under the same modulus.
  if (a->method != b->method || bn_cmp(&a->order.N, &b->order.N) != 0 ||
      bn_cmp(&a->field.N, &b->field.N) != 0 || !ec_felem_equal(a, &a->a, &b->a) ||
      !ec_felem_equal(a, &a->b, &b->b) ||
      !ec_points_equal(a, &a->generator.coords, &b->generator.coords)) {
    return 1;
  }
  return 0;
}

// The result points into the group and lives only as long as the group does.
const bignum *EC_GROUP_get0_order(const ec_group *group) {
  FLX_ASSERT(group->has_order);
  return &group->order.N;
}

unsigned ec_group_order_bits(const ec_group *group) {
  return bn_num_bits(EC_GROUP_get0_order(group));
}

unsigned ec_group_field_bits(const ec_group *group) { return bn_num_bits(&group->field.N); }

// Rounded up to whole bytes: the 521-bit field of P-521 takes 66.
size_t ec_group_field_len(const ec_group *group) { return BN_num_bytes(&group->field.N); }

// Relies on the generator being stored with Z equal to one in the field's internal form.
const ec_felem *ec_felem_one(const ec_group *group) { return &group->generator.coords.Z; }

// Builds a as 0 - 1 - 1 - 1 in the field, which leaves p - 3 in the field's internal form. The
// flag lets point doubling use its shorter formula.
void ec_group_set_a_minus_3(ec_group *group) {
  const ec_felem *one = ec_felem_one(group);
  group->a_is_minus_3 = 1;
  ec_felem_neg(group, &group->a, one);
  ec_felem_sub(group, &group->a, &group->a, one);
  ec_felem_sub(group, &group->a, &group->a, one);
}

// ---- Field-element helpers ----

void ec_felem_add(const ec_group *group, ec_felem *out, const ec_felem *a, const ec_felem *b) {
  size_t w = ec_field_width(group);
  FLX_ASSERT(w <= EC_MAX_WORDS);
  ec_felem sum, tmp;
  // Both inputs are below p, so the sum is below 2p and one subtraction is enough. With p = 13, 9
  // + 8 = 17 becomes 4, while 5 + 6 = 11 borrows and stays 11.
  BN_ULONG carry = bn_add_words_asm(sum.words, a->words, b->words, w);
  // If the addition carried out of the top word, this subtraction borrows as well; the two cancel
  // to 0 and the difference is kept.
  BN_ULONG borrow = bn_sub_words_asm(tmp.words, sum.words, group->field.N.words, w);
  // carry - borrow is 0 when the sum reached p (keep the difference) and all
  // ones when it did not (keep the sum).
  carry -= borrow;
  FLX_ASSERT_TEXT(constant_time_declassify_int(carry + 1 <= 1),
                  "constant_time_declassify_int(carry + 1 <= 1)");
  constant_time_select_words(carry, out->words, sum.words, tmp.words, w);
}

void ec_felem_sub(const ec_group *group, ec_felem *out, const ec_felem *a, const ec_felem *b) {
  size_t w = ec_field_width(group);
  FLX_ASSERT(w <= EC_MAX_WORDS);
  ec_felem tmp;
  // A borrow turns into an all-ones mask that adds p back, otherwise zero is added. With p = 13, 4
  // - 9 wraps around and the added 13 brings it to 8.
  BN_ULONG mask = 0u - bn_sub_words_asm(out->words, a->words, b->words, w);
  for (size_t i = 0; i < w; i++) tmp.words[i] = group->field.N.words[i] & mask;
  bn_add_words_asm(out->words, out->words, tmp.words, w);
}

void ec_felem_neg(const ec_group *group, ec_felem *out, const ec_felem *a) {
  size_t w = ec_field_width(group);
  FLX_ASSERT(w <= EC_MAX_WORDS);
  // For zero, p - 0 would give p, which is not reduced, so the mask forces the result to 0. It is
  // taken before out is written, so out may be the same element as a.
  BN_ULONG nonzero = ec_felem_non_zero_mask(group, a);
  BN_ULONG borrow = bn_sub_words_asm(out->words, group->field.N.words, a->words, w);
  FLX_ASSERT(borrow == 0);
  for (size_t i = 0; i < w; i++) out->words[i] &= nonzero;
}

// Compares the stored words, so both elements must be fully reduced and in the same form.
// Differences are gathered over the full width, and only the final yes or no is made public.
int ec_felem_equal(const ec_group *group, const ec_felem *a, const ec_felem *b) {
  size_t w = ec_field_width(group);
  BN_ULONG diff = 0;
  for (size_t i = 0; i < w; i++) diff |= a->words[i] ^ b->words[i];
  return constant_time_declassify_int((int)(constant_time_is_zero_w(diff) & 1));
}

// Gives all ones for a non-zero element and 0 for zero, ready to use as a selection mask.
BN_ULONG ec_felem_non_zero_mask(const ec_group *group, const ec_felem *a) {
  size_t w = ec_field_width(group);
  BN_ULONG acc = 0;
  for (size_t i = 0; i < w; i++) acc |= a->words[i];
  return ~constant_time_is_zero_w(acc);
}

// An all-ones mask picks a and a zero mask picks b; other mask values are not valid choices.
void ec_felem_select(const ec_group *group, ec_felem *out, BN_ULONG mask, const ec_felem *a,
                     const ec_felem *b) {
  constant_time_select_words(mask, out->words, a->words, b->words, ec_field_width(group));
}
