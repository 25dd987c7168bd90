// The P-256 curve method: affine conversion, point addition and doubling on
// the P-256 kernels, constant-time variable-base multiplication with signed
// 5-bit windows, constant-time fixed-base multiplication over the
// precomputed table of multiples of G with signed 7-bit windows, the public
// double multiplication, scalar inversion and the x-coordinate comparison.

#include <cstring>

#include "crypto/ec.h"
#include "crypto/err.h"
#include "ec/ec_internal.h"
#include "ec/p256_kernels.h"
#include "ec_tables.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

// Implements P-256 point and scalar arithmetic and publishes it as an ec_method table, filled on
// the first call to ec_p256_method. Generic ec_jacobian points are copied into the kernels'
// four-word layout and back, with Z equal to zero meaning infinity. The multiplications turn a
// scalar into little-endian bytes, recode overlapping windows into signed digits, pick table
// entries, flip Y for negative digits and add the results. Field values stay in Montgomery form
// between steps, except where a comparison needs plain ones.
static_assert(sizeof(ec_tables::k_p256_base_table) == 37 * 64 * sizeof(p256_point_affine));

// The cast relies on the size asserted above. Entry [i][j] has to be (j + 1) * 2^(7i) * G, because
// the loops over the table add entries without any doubling between them.
const p256_point_affine (*base_table())[64] {
  return reinterpret_cast<const p256_point_affine(*)[64]>(ec_tables::k_p256_base_table);
}

// inverse chain: (squarings, power index)
const uint8_t p256_order_inv_chain[27][2] = {
    {32, 13}, {6, 9}, {5, 4}, {4, 2}, {5, 6}, {5, 7}, {4, 3}, {3, 3}, {3, 3},
    {5, 4},   {9, 9}, {6, 6}, {2, 0}, {5, 0}, {6, 6}, {5, 4}, {4, 4}, {5, 4},
    {5, 3},   {3, 2}, {10, 9}, {2, 2}, {5, 2}, {5, 2}, {3, 0}, {7, 7}, {6, 6}};

void from_jacobian(p256_point *out, const ec_jacobian *in) {
  std::memcpy(out->X, in->X.words, sizeof(out->X));
  std::memcpy(out->Y, in->Y.words, sizeof(out->Y));
  std::memcpy(out->Z, in->Z.words, sizeof(out->Z));
}

void to_jacobian(ec_jacobian *out, const p256_point *in) {
  std::memset(out, 0, sizeof(*out));
  std::memcpy(out->X.words, in->X, sizeof(in->X));
  std::memcpy(out->Y.words, in->Y, sizeof(in->Y));
  std::memcpy(out->Z.words, in->Z, sizeof(in->Z));
}

bool felem_is_zero_vartime(const p256_felem a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// 33-byte little-endian scalar string, the last byte zero.
void scalar_bytes(uint8_t out[33], const ec_scalar *s) {
  for (int i = 0; i < 32; i++) out[i] = (uint8_t)(s->words[i / 8] >> (8 * (i % 8)));
  // window_at reads two bytes at a time, so at offset 31 it needs this byte, which also supplies
  // zeros above bit 255.
  out[32] = 0;
}

// The window of w + 1 bits at bit k >= 1: bits k - 1 .. k + w - 1.
uint32_t window_at(const uint8_t str[33], int k, uint32_t mask) {
  int off = (k - 1) / 8;
  uint32_t v = (uint32_t)str[off] | (uint32_t)str[off + 1] << 8;
  return (v >> ((k - 1) % 8)) & mask;
}

// Booth recoding of a (w + 1)-bit window: sign mask and digit 0 .. 2^(w-1).
void booth_recode(uint32_t v, int w, uint64_t *sign, uint32_t *digit) {
  // For w = 5 and v = 49 (binary 110001), s is all ones, d is 63 - 49 = 14 and the digit is 7,
  // meaning -7. Adjacent windows share one bit, and through it the next window pays back the 32
  // that a negative digit borrows.
  uint32_t s = 0u - (v >> w);  // all ones when the top bit is set
  uint32_t d = (((1u << (w + 1)) - 1) - v) & s;
  d |= v & ~s;
  *sign = (uint64_t)(int64_t)(int32_t)s;
  *digit = (d >> 1) + (d & 1);
}

// The negation is computed either way and chosen by mask, so the sign drives no branch. sign must
// be all ones or all zeros.
void cond_neg_y(p256_felem y, uint64_t sign) {
  p256_felem neg;
  p256_mod_neg(neg, y);
  constant_time_select_words(sign, y, neg, y, 4);
}

// Z^-2 = Z^(p-3).
void p256_inv_sqr(p256_felem out, const p256_felem z) {
  // z15b stands for an exponent of 15 one-bits. Runs of ones are joined by squaring and
  // multiplying: z7 squared three times is z^56, and times z7 it is z^63.
  p256_felem z3, z7, z63, z4095, z15b, z30b, z32b, t;
  auto sqr_n = [](p256_felem r, const p256_felem a, int n) {
    p256_mont_sqr(r, a);
    for (int i = 1; i < n; i++) p256_mont_sqr(r, r);
  };
  p256_mont_sqr(t, z);
  p256_mont_mul(z3, t, z);
  p256_mont_sqr(t, z3);
  p256_mont_mul(z7, t, z);
  sqr_n(t, z7, 3);
  p256_mont_mul(z63, t, z7);
  sqr_n(t, z63, 6);
  p256_mont_mul(z4095, t, z63);
  sqr_n(t, z4095, 3);
  p256_mont_mul(z15b, t, z7);
  sqr_n(t, z15b, 15);
  p256_mont_mul(z30b, t, z15b);
  sqr_n(t, z30b, 2);
  p256_mont_mul(z32b, t, z3);
  // From here the exponent is assembled from the top in 32-bit words: ffffffff 00000001, three
  // zero words, ffffffff twice, then fffffffc, whose two low zero bits are the closing squarings.
  // A zero z yields zero, so infinity must be ruled out beforehand.
  sqr_n(t, z32b, 32);
  p256_mont_mul(t, t, z);
  sqr_n(t, t, 128);
  p256_mont_mul(t, t, z32b);
  sqr_n(t, t, 32);
  p256_mont_mul(t, t, z32b);
  sqr_n(t, t, 30);
  p256_mont_mul(t, t, z30b);
  sqr_n(out, t, 2);
}

}  // namespace

int ecp_nistz256_get_affine(const ec_group *group, const ec_jacobian *p, ec_felem *x,
                            ec_felem *y) {
  FLX_ASSERT(group->field.N.width == P256_LIMBS);
  if (!constant_time_declassify_w(~constant_time_is_zero_w(p->Z.words[0] | p->Z.words[1] |
                                                           p->Z.words[2] | p->Z.words[3]))) {
    FLX_PUT_ERROR(FLX_LIB_EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  p256_felem z_inv2, t;
  p256_inv_sqr(z_inv2, p->Z.words);
  if (x != nullptr) {
    std::memset(x, 0, sizeof(*x));
    p256_mont_mul(x->words, p->X.words, z_inv2);
  }
  if (y != nullptr) {
    std::memset(y, 0, sizeof(*y));
    // Y * Z * (Z^-2)^2 equals Y * Z^-3, so one inversion serves both coordinates. z_inv2 is
    // overwritten next, so x must be computed first.
    p256_mont_mul(t, p->Y.words, p->Z.words);
    p256_mont_sqr(z_inv2, z_inv2);
    p256_mont_mul(y->words, t, z_inv2);
  }
  return 1;
}

void p256_method_add(const ec_group *group, ec_jacobian *r, const ec_jacobian *a,
                     const ec_jacobian *b) {
  (void)group;
  // Working on local copies lets r be the same object as a or b.
  p256_point pa, pb;
  from_jacobian(&pa, a);
  from_jacobian(&pb, b);
  p256_point_add(&pa, &pa, &pb);
  to_jacobian(r, &pa);
}

void p256_method_dbl(const ec_group *group, ec_jacobian *r, const ec_jacobian *a) {
  (void)group;
  p256_point pa;
  from_jacobian(&pa, a);
  p256_point_double(&pa, &pa);
  to_jacobian(r, &pa);
}

void ecp_nistz256_windowed_mul(const ec_group *group, p256_point *r, const ec_jacobian *p,
                               const ec_scalar *p_scalar) {
  FLX_ASSERT(p != nullptr);
  FLX_ASSERT(p_scalar != nullptr);
  FLX_ASSERT(group->field.N.width == P256_LIMBS);

  // table[k] = (k + 1) P
  alignas(64) p256_point table[16];
  from_jacobian(&table[0], p);
  for (int k = 1; k < 16; k++) {
    // Even multiples come from doubling: k = 5 doubles table[2] = 3P into 6P. Odd ones add P to
    // the previous entry, so the table must be filled in rising order.
    if (k & 1) {
      p256_point_double(&table[k], &table[k / 2]);
    } else {
      p256_point_add(&table[k], &table[k - 1], &table[0]);
    }
  }

  uint8_t str[33];
  scalar_bytes(str, p_scalar);
  uint64_t sign;
  uint32_t digit;
  p256_point h;

  // Top window (bits 254, 255): its sign is always 0.
  booth_recode(window_at(str, 255, 0x3f), 5, &sign, &digit);
  // Two scalar bits give v of at most 3, hence a digit of 0, 1 or 2 and no negation. r gets its
  // first value here.
  p256_select_w5(r, table, digit);
  for (int k = 250; k >= 0; k -= 5) {
    for (int d = 0; d < 5; d++) p256_point_double(r, r);
    // Bit 0 has no lower neighbour, so a zero is shifted in instead of calling window_at. For the
    // scalar 20, v = 40 gives -12 here, while the window at k = 5 gave 1, worth 32 after five
    // doublings: 32 - 12 = 20.
    uint32_t v = k == 0 ? ((uint32_t)str[0] << 1) & 0x3f : window_at(str, k, 0x3f);
    booth_recode(v, 5, &sign, &digit);
    p256_select_w5(&h, table, digit);
    cond_neg_y(h.Y, sign);
    p256_point_add(r, r, &h);
  }
  constant_time_wipe(table, sizeof(table));
  constant_time_wipe(str, sizeof(str));
  constant_time_wipe(&h, sizeof(h));
}

void ecp_nistz256_point_mul(const ec_group *group, ec_jacobian *r, const ec_jacobian *p,
                            const ec_scalar *scalar) {
  p256_point out = {};
  ecp_nistz256_windowed_mul(group, &out, p, scalar);
  to_jacobian(r, &out);
}

void ecp_nistz256_point_mul_base(const ec_group *group, ec_jacobian *r,
                                 const ec_scalar *scalar) {
  FLX_ASSERT(group->field.N.width == P256_LIMBS);
  const p256_point_affine(*table)[64] = base_table();
  uint8_t str[33];
  scalar_bytes(str, scalar);
  uint64_t sign;
  uint32_t digit;
  p256_point_affine t;
  p256_point acc;

  // For the scalar 100, v = 200 gives the digit -28, and the window at bit 7 gives 1, which
  // selects 128 G from table[1]: 128 - 28 = 100.
  booth_recode(((uint32_t)str[0] << 1) & 0xff, 7, &sign, &digit);
  p256_select_w7(&t, table[0], digit);
  cond_neg_y(t.Y, sign);
  std::memcpy(acc.X, t.X, sizeof(acc.X));
  std::memcpy(acc.Y, t.Y, sizeof(acc.Y));
  // Affine entries carry no Z, so infinity has to be made by hand: digit 0 gets Z = 0, other
  // digits get one, chosen by mask rather than by a branch.
  uint64_t nonzero = ~constant_time_is_zero_w(digit);
  static const p256_felem zero = {0, 0, 0, 0};
  constant_time_select_words(nonzero, acc.Z, kP256One, zero, 4);

  for (int i = 1; i < 37; i++) {
    // At i = 36 the window covers bits 251 to 258. Those above 255 read as zero, so the last digit
    // is not negative and no borrow is left over.
    booth_recode(window_at(str, 7 * i, 0xff), 7, &sign, &digit);
    p256_select_w7(&t, table[i], digit);
    cond_neg_y(t.Y, sign);
    p256_point_add_affine(&acc, &acc, &t);
  }
  to_jacobian(r, &acc);
  constant_time_wipe(str, sizeof(str));
  constant_time_wipe(&t, sizeof(t));
}

void ecp_nistz256_points_mul_public(const ec_group *group, ec_jacobian *r,
                                    const ec_scalar *g_scalar, const ec_jacobian *p_,
                                    const ec_scalar *p_scalar) {
  FLX_ASSERT(p_ != NULL && p_scalar != NULL && g_scalar != NULL);
  FLX_ASSERT(group->field.N.width == P256_LIMBS);
  const p256_point_affine(*table)[64] = base_table();
  uint8_t str[33];
  scalar_bytes(str, g_scalar);
  uint64_t sign;
  uint32_t digit;
  p256_point acc = {};
  p256_point_affine t;

  booth_recode(((uint32_t)str[0] << 1) & 0xff, 7, &sign, &digit);
  if (digit != 0) {
    t = table[0][digit - 1];
    if (sign) p256_mod_neg(t.Y, t.Y);
    std::memcpy(acc.X, t.X, sizeof(acc.X));
    std::memcpy(acc.Y, t.Y, sizeof(acc.Y));
    std::memcpy(acc.Z, kP256One, sizeof(acc.Z));
  }
  for (int i = 1; i < 37; i++) {
    booth_recode(window_at(str, 7 * i, 0xff), 7, &sign, &digit);
    // The skip is required: digit - 1 would wrap around for zero and index far outside the table.
    // Direct indexing and branching reveal the digits, so g_scalar must be public.
    if (digit == 0) continue;
    t = table[i][digit - 1];
    if (sign) p256_mod_neg(t.Y, t.Y);
    p256_point_add_affine(&acc, &acc, &t);
  }

  p256_point tmp;
  ecp_nistz256_windowed_mul(group, &tmp, p_, p_scalar);
  p256_point_add(&acc, &acc, &tmp);
  to_jacobian(r, &acc);
}

void p256_scalar_inv_montgomery(const ec_group *group, ec_scalar *out, const ec_scalar *in) {
  (void)group;
  enum { i_1, i_10, i_11, i_101, i_111, i_1010, i_1111, i_10101, i_101010, i_101111,
         i_x6, i_x8, i_x16, i_x32 };
  uint64_t table[14][4];
  // Computes in^(n - 2), the inverse by Fermat's little theorem; zero therefore maps to zero
  // without an error. Names like i_101 give the exponent in binary and i_x8 is a run of eight
  // ones. The enum order must match the indices stored in p256_order_inv_chain.
  std::memcpy(table[i_1], in->words, 32);
  p256_order_sqr_mont(table[i_10], table[i_1], 1);
  p256_order_mul_mont(table[i_11], table[i_1], table[i_10]);
  p256_order_mul_mont(table[i_101], table[i_11], table[i_10]);
  p256_order_mul_mont(table[i_111], table[i_101], table[i_10]);
  p256_order_sqr_mont(table[i_1010], table[i_101], 1);
  p256_order_mul_mont(table[i_1111], table[i_1010], table[i_101]);
  p256_order_sqr_mont(table[i_10101], table[i_1010], 1);
  p256_order_mul_mont(table[i_10101], table[i_10101], table[i_1]);
  p256_order_sqr_mont(table[i_101010], table[i_10101], 1);
  p256_order_mul_mont(table[i_101111], table[i_101010], table[i_101]);
  p256_order_mul_mont(table[i_x6], table[i_101010], table[i_10101]);
  p256_order_sqr_mont(table[i_x8], table[i_x6], 2);
  p256_order_mul_mont(table[i_x8], table[i_x8], table[i_11]);
  p256_order_sqr_mont(table[i_x16], table[i_x8], 8);
  p256_order_mul_mont(table[i_x16], table[i_x16], table[i_x8]);
  p256_order_sqr_mont(table[i_x32], table[i_x16], 16);
  p256_order_mul_mont(table[i_x32], table[i_x32], table[i_x16]);

  uint64_t r[4];
  // These two steps make the exponent ffffffff 00000000 ffffffff. The chain appends the remaining
  // 160 bits: {6, 9}, for example, shifts by six bits and fills them with 101111.
  p256_order_sqr_mont(r, table[i_x32], 64);
  p256_order_mul_mont(r, r, table[i_x32]);
  for (const auto &step : p256_order_inv_chain) {
    p256_order_sqr_mont(r, r, step[0]);
    p256_order_mul_mont(r, r, table[step[1]]);
  }
  std::memset(out, 0, sizeof(*out));
  std::memcpy(out->words, r, sizeof(r));
  constant_time_wipe(table, sizeof(table));
  constant_time_wipe(r, sizeof(r));
}

int ecp_nistz256_scalar_to_montgomery_inv_vartime(const ec_group *group, ec_scalar *out,
                                                  const ec_scalar *in) {
  FLX_ASSERT(group->order.N.width == P256_LIMBS);
  uint64_t inv[4];
  if (!p256_mod_inverse_vartime(inv, in->words, group->order.N.words)) return 0;
  std::memset(out, 0, sizeof(*out));
  // A Montgomery product divides by R once, so inv * R^2 / R leaves inv * R, the Montgomery form
  // of the plain inverse.
  bn_mont_mul_small(out->words, inv, group->order.RR.words, P256_LIMBS, &group->order);
  return 1;
}

int ecp_nistz256_cmp_x_coordinate(const ec_group *group, const ec_jacobian *p,
                                  const ec_scalar *r) {
  FLX_ASSERT(group->field.N.width == P256_LIMBS);
  FLX_ASSERT(group->order.N.width == P256_LIMBS);
  if (felem_is_zero_vartime(p->Z.words)) return 0;
  static const p256_felem one = {1, 0, 0, 0};
  p256_felem z2, rz2, x;
  // Testing r * Z^2 against X avoids an inversion. Z^2 is in Montgomery form and r is plain, so
  // their product is plain; multiplying X by a plain 1 strips its Montgomery factor too, which
  // makes the bytes comparable.
  p256_mont_mul(z2, p->Z.words, p->Z.words);
  p256_mont_mul(rz2, r->words, z2);
  p256_mont_mul(x, p->X.words, one);
  if (std::memcmp(rz2, x, sizeof(x)) == 0) return 1;
  // x in [n, p): r = x - n.
  uint64_t t[4];
  // A carry means r + n reached 2^256, which is beyond p, and a sum of p or more is no field
  // element either. Only an r below p - n gets to the second comparison.
  if (bn_add_words_asm(t, r->words, group->order.N.words, P256_LIMBS)) return 0;
  if (bn_cmp_words_ct(t, P256_LIMBS, group->field.N.words, P256_LIMBS) >= 0) return 0;
  p256_mont_mul(rz2, t, z2);
  return std::memcmp(rz2, x, sizeof(x)) == 0;
}

namespace {
ec_method g_p256_method;
int g_p256_method_once;
}  // namespace

const ec_method *ec_p256_method(void) {
  if (!g_p256_method_once) {
    g_p256_method_once = 1;
    // The field operations are the generic method's; the rest is our own.
    ec_method *m = &g_p256_method;
    *m = *ec_mont_method();
    m->get_affine = ecp_nistz256_get_affine;
    // The null entries must be written explicitly, because the copy above brought in whatever the
    // generic method had there.
    m->to_affine_batch = nullptr;
    m->add = p256_method_add;
    m->dbl = p256_method_dbl;
    m->mul = ecp_nistz256_point_mul;
    m->mul_base = ecp_nistz256_point_mul_base;
    m->mul_batch = nullptr;
    m->mul_public = ecp_nistz256_points_mul_public;
    m->mul_public_batch = nullptr;
    m->init_precomp = nullptr;
    m->mul_precomp = nullptr;
    m->scalar_inv_montgomery = p256_scalar_inv_montgomery;
    m->scalar_to_montgomery_inv_vartime = ecp_nistz256_scalar_to_montgomery_inv_vartime;
    m->cmp_x_coordinate = ecp_nistz256_cmp_x_coordinate;
  }
  return &g_p256_method;
}
