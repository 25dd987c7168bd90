// Scalar multiplication on the generic Montgomery method: fixed 5-bit
// windows for one point, signed windows for sums of two or three products,
// 5-tooth combs, and a width-4 NAF multi-scalar multiplication for public
// inputs.
//
// The constant-time routines read every table entry and select with masks;
// their only branches depend on the loop position (the at-infinity flag) and
// on which inputs are present.

#include <cstring>

#include "crypto/ec.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "ec/ec_internal.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

// Computes sums of scalar multiples out of the Montgomery point addition and doubling. The
// routines take or build a table per point, then walk digit positions from high to low, doubling
// one accumulator and adding the chosen table entry of each input, so further inputs share the
// doublings. Infinity is a point with Z = 0, which lets a zero digit be added like any other
// entry. The comb pair must agree on comb_stride: ec_mont_mul_precomp reads tables that
// ec_mont_init_precomp filled for the same group.
constexpr size_t kJacobianWords = sizeof(ec_jacobian) / sizeof(BN_ULONG);
constexpr size_t kAffineWords = sizeof(ec_affine) / sizeof(BN_ULONG);
// Digits per scalar of the public multiplication: enough for any order of up
// to EC_MAX_BYTES bytes.
constexpr size_t kWNAFMaxDigits = 8 * EC_MAX_BYTES + 1;

// Bit |i| of the scalar; bits at or beyond its width read as 0.
BN_ULONG scalar_bit(const ec_group *group, const ec_scalar *s, size_t i) {
  // Windows reach past the top of the order. With a four-word order, a window at bit 255 asks for
  // bits 255 to 259, and without this check 256 and up would read a fifth word.
  if (i >= 64 * ec_order_width(group)) return 0;
  return (s->words[i / 64] >> (i % 64)) & 1;
}

void select_jacobian(ec_jacobian *out, const ec_jacobian *table, size_t count, BN_ULONG index) {
  constant_time_table_select_words(reinterpret_cast<uint64_t *>(out),
                                   reinterpret_cast<const uint64_t *>(table), kJacobianWords,
                                   count, index);
}

// T[0] = infinity, T[1] = P, T[j] = T[1] + T[j-1] (odd j) or 2 T[j/2].
void build_window_table(const ec_group *group, ec_jacobian *table, size_t count,
                        const ec_jacobian *p) {
  std::memset(&table[0], 0, sizeof(table[0]));
  table[1] = *p;
  // Entries j / 2 and j - 1 are already filled when j is reached: T[6] = 2 T[3], then T[7] = T[1]
  // + T[6]. T[2] comes from a doubling, as T[1] + T[1] would add equal points.
  for (size_t j = 2; j < count; j++) {
    if (j & 1) {
      ec_mont_point_add(group, &table[j], &table[1], &table[j - 1]);
    } else {
      ec_mont_point_dbl(group, &table[j], &table[j / 2]);
    }
  }
}

// The running sum of a multiplication. In the constant-time multiplications
// whether it is still at infinity depends only on the loop position, never
// on the scalars.
struct accumulator {
  ec_jacobian r = {};
  bool at_infinity = true;

  void dbl(const ec_group *group) {
    if (!at_infinity) ec_mont_point_dbl(group, &r, &r);
  }
  // r = t while at infinity, else r + t.
  void add(const ec_group *group, const ec_jacobian *t) {
    // The first entry is copied even if it is itself infinity from a zero digit. The flag still
    // clears, so it reveals nothing about that digit.
    if (at_infinity) {
      r = *t;
      at_infinity = false;
    } else {
      ec_mont_point_add(group, &r, &r, t);
    }
  }
  void finish(ec_jacobian *out) {
    if (at_infinity) std::memset(&r, 0, sizeof(r));
    *out = r;
  }
};

}  // namespace

// Fixed windows of five bits, added at the positions divisible by 5. For scalar 37 the window at
// bit 5 is 1 and gives P, five doublings make 32 P, and the window at bit 0 is 5, giving 37 P. The
// point is copied into the table first and out is written last, so out may be p.
void ec_mont_mul(const ec_group *group, ec_jacobian *out, const ec_jacobian *p,
                 const ec_scalar *scalar) {
  ec_jacobian table[32];
  build_window_table(group, table, 32, p);
  size_t bits = ec_group_order_bits(group);
  accumulator acc;
  ec_jacobian tmp;
  for (size_t i = bits; i-- > 0;) {
    acc.dbl(group);
    if (i % 5 == 0) {
      BN_ULONG window = 0;
      for (size_t k = 5; k-- > 0;) window = (window << 1) | scalar_bit(group, scalar, i + k);
      select_jacobian(&tmp, table, 32, window);
      acc.add(group, &tmp);
    }
  }
  acc.finish(out);
  constant_time_wipe(table, sizeof(table));
  // tmp still holds the entry picked by the lowest five scalar bits.
  constant_time_wipe(&tmp, sizeof(tmp));
}

void ec_mont_mul_base(const ec_group *group, ec_jacobian *out, const ec_scalar *scalar) {
  ec_mont_mul(group, out, &group->generator.coords, scalar);
}

// Signed windows: digits run from -16 to 16, so 17 entries per point suffice where unsigned
// windows take 32. p0 and p1 must be present; a null p2 drops the third product and s2 is not
// read.
void ec_mont_mul_batch(const ec_group *group, ec_jacobian *out, const ec_jacobian *p0,
                       const ec_scalar *s0, const ec_jacobian *p1, const ec_scalar *s1,
                       const ec_jacobian *p2, const ec_scalar *s2) {
  ec_jacobian tables[3][17];
  const ec_jacobian *points[3] = {p0, p1, p2};
  const ec_scalar *scalars[3] = {s0, s1, s2};
  size_t num = p2 != nullptr ? 3 : 2;
  for (size_t k = 0; k < num; k++) build_window_table(group, tables[k], 17, points[k]);

  size_t bits = ec_group_order_bits(group);
  accumulator acc;
  ec_jacobian tmp;
  ec_felem neg_y;
  // Starts one position above the top bit. If the bit count is a multiple of 5, the window below
  // may come out negative, and the extra window at that position supplies the compensating 1.
  for (size_t i = bits + 1; i-- > 0;) {
    acc.dbl(group);
    if (i % 5 != 0) continue;
    for (size_t k = 0; k < num; k++) {
      // raw holds bits i - 1 to i + 4. Bit i - 1 is the top bit of the window below, and counting
      // it again here repays the 32 which that window subtracted if the bit was set. Position 0
      // has no lower neighbour.
      BN_ULONG raw = i == 0 ? 0 : scalar_bit(group, scalars[k], i - 1);
      for (size_t b = 0; b < 5; b++) raw |= scalar_bit(group, scalars[k], i + b) << (b + 1);
      BN_ULONG sign = 0u - (raw >> 5);
      // Example: raw = 53 has its top bit set, so d = 63 - 53 = 10 and the digit is 5, meaning -5.
      // For raw = 13, d stays 13 and the digit is 6 + 1 = 7.
      BN_ULONG d = constant_time_select_w(sign, 63 - raw, raw);
      BN_ULONG digit = (d >> 1) + (d & 1);
      select_jacobian(&tmp, tables[k], 17, digit);
      // The negated Y is computed for either sign and then chosen by mask, so the sign does not
      // show in the control flow.
      ec_felem_neg(group, &neg_y, &tmp.Y);
      ec_felem_select(group, &tmp.Y, sign, &neg_y, &tmp.Y);
      // The first input goes through acc.add, which clears the at-infinity flag; the others can
      // then add to acc.r directly.
      if (k == 0) {
        acc.add(group, &tmp);
      } else {
        ec_mont_point_add(group, &acc.r, &acc.r, &tmp);
      }
    }
  }
  acc.finish(out);
  constant_time_wipe(tables, sizeof(tables));
  constant_time_wipe(&tmp, sizeof(tmp));
  constant_time_wipe(&neg_y, sizeof(neg_y));
}

// ---- Combs ----

namespace {

// Distance between comb teeth, rounded up so that five teeth span the field size: 256 bits give
// 52, covering 260 positions.
size_t comb_stride(const ec_group *group) { return (ec_group_field_bits(group) + 4) / 5; }

}  // namespace

// Entry j - 1 holds the sum of 2^(t * stride) P over the set bits t of j; infinity (j = 0) is not
// stored. Returns 0 with an error queued when the method has no batch conversion to affine, else
// the result of that conversion.
int ec_mont_init_precomp(const ec_group *group, ec_precomp *out, const ec_jacobian *p) {
  if (group->method->to_affine_batch == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_EC, FLX_R_BAD_STATE);
    return 0;
  }
  size_t stride = comb_stride(group);
  ec_jacobian comb[31];
  comb[0] = *p;
  for (size_t t = 1; t < 5; t++) {
    size_t bit = (size_t)1 << t;
    // Next tooth: one doubling out of the previous tooth's entry and stride - 1 in place multiply
    // it by 2^stride.
    ec_mont_point_dbl(group, &comb[bit - 1], &comb[bit / 2 - 1]);
    for (size_t k = 1; k < stride; k++) ec_mont_point_dbl(group, &comb[bit - 1], &comb[bit - 1]);
    // Fills the combinations with the new tooth on top. For t = 2, comb[4] to comb[6] become
    // comb[3] plus comb[0] to comb[2].
    for (size_t j = 1; j < bit; j++) {
      ec_mont_point_add(group, &comb[bit + j - 1], &comb[bit - 1], &comb[j - 1]);
    }
  }
  int ok = group->method->to_affine_batch(group, out->comb, comb, 31);
  constant_time_wipe(comb, sizeof(comb));
  return ok;
}

namespace {

void select_comb(const ec_group *group, ec_jacobian *out, const ec_precomp *precomp,
                 const ec_scalar *scalar, size_t i, size_t stride) {
  BN_ULONG window = 0;
  // Gathers one bit per tooth: with stride 52 and i = 3, bits 3, 55, 107, 159 and 211.
  for (size_t t = 0; t < 5; t++) window |= scalar_bit(group, scalar, t * stride + i) << t;
  ec_affine sel;
  std::memset(out, 0, sizeof(*out));
  // Entry window - 1; window 0 (infinity) matches no entry and selects zeros.
  constant_time_table_select_words(reinterpret_cast<uint64_t *>(&sel),
                                   reinterpret_cast<const uint64_t *>(precomp->comb),
                                   kAffineWords, 31, window - 1);
  out->X = sel.X;
  out->Y = sel.Y;
  constant_time_wipe(&sel, sizeof(sel));
  // Affine entries carry no Z, so it is rebuilt here: one for a real entry, zero for window 0,
  // which makes the result infinity.
  BN_ULONG nonzero = ~constant_time_is_zero_w(window);
  ec_felem zero = {};
  ec_felem_select(group, &out->Z, nonzero, ec_felem_one(group), &zero);
}

}  // namespace

// Needs only as many rounds as the stride. With stride 52, scalar bit 55 selects 2^52 P at i = 3,
// and the three doublings left make it 2^55 P. c0 is required; c1 and c2 may each be null.
void ec_mont_mul_precomp(const ec_group *group, ec_jacobian *out, const ec_precomp *c0,
                         const ec_scalar *s0, const ec_precomp *c1, const ec_scalar *s1,
                         const ec_precomp *c2, const ec_scalar *s2) {
  size_t stride = comb_stride(group);
  accumulator acc;
  ec_jacobian tmp;
  for (size_t i = stride; i-- > 0;) {
    acc.dbl(group);
    select_comb(group, &tmp, c0, s0, i, stride);
    acc.add(group, &tmp);
    if (c1 != nullptr) {
      select_comb(group, &tmp, c1, s1, i, stride);
      ec_mont_point_add(group, &acc.r, &acc.r, &tmp);
    }
    if (c2 != nullptr) {
      select_comb(group, &tmp, c2, s2, i, stride);
      ec_mont_point_add(group, &acc.r, &acc.r, &tmp);
    }
  }
  acc.finish(out);
  constant_time_wipe(&tmp, sizeof(tmp));
}

// ---- Width-4 NAF and the public multi-scalar multiplication ----

void ec_compute_wNAF(const ec_group *group, int8_t *out, const ec_scalar *scalar, size_t bits) {
  FLX_ASSERT(bits != 0);
  const int bit = 16, next_bit = 32, mask = 31;
  int window_val = (int)(scalar->words[0] & mask);
  for (size_t j = 0; j < bits + 1; j++) {
    int digit = 0;
    if (window_val & 1) {
      FLX_ASSERT(0 < window_val && window_val < next_bit);
      if (window_val & bit) {
        digit = window_val - next_bit;
        // Near the top a negative digit would push its carry beyond the last output slot. Taking
        // the low four bits as a positive digit leaves 16, which surfaces four positions on.
        if (j + 5 >= bits) digit = window_val & (mask >> 1);
      } else {
        digit = window_val;
      }
      window_val -= digit;
      FLX_ASSERT(window_val == 0 || window_val == next_bit || window_val == bit);
      FLX_ASSERT(-bit < digit && digit < bit);
      FLX_ASSERT(digit & 1);
    }
    out[j] = (int8_t)digit;
    window_val >>= 1;
    window_val += bit * (int)scalar_bit(group, scalar, j + 5);
    FLX_ASSERT(window_val <= next_bit);
  }
  // A remainder here would mean the scalar does not fit in the given number of bits.
  FLX_ASSERT(window_val == 0);
}

namespace {

// Odd multiples P, 3P, .., 15P.
void build_odd_multiples(const ec_group *group, ec_jacobian *table, const ec_jacobian *p) {
  ec_jacobian two_p;
  table[0] = *p;
  ec_mont_point_dbl(group, &two_p, p);
  for (size_t k = 1; k < 8; k++) ec_mont_point_add(group, &table[k], &table[k - 1], &two_p);
}

}  // namespace

// A null g_scalar drops the generator term, and num may be 0; with no terms the result is
// infinity. Returns 0 only when allocation fails, before out is written.
int ec_GFp_mont_mul_public_batch(const ec_group *group, ec_jacobian *out,
                                 const ec_scalar *g_scalar, const ec_jacobian *points,
                                 const ec_scalar *scalars, size_t num) {
  size_t bits = ec_group_order_bits(group);
  size_t wNAF_len = bits + 1;
  FLX_ASSERT_TEXT(wNAF_len <= kWNAFMaxDigits, "wNAF_len <= FLX_ARRAY_SIZE(g_wNAF)");

  int8_t g_wNAF[kWNAFMaxDigits];
  ec_jacobian g_table[8];
  int8_t wNAF_stack[3][kWNAFMaxDigits];
  ec_jacobian table_stack[3][8];
  int8_t (*wNAF)[kWNAFMaxDigits] = wNAF_stack;
  ec_jacobian (*tables)[8] = table_stack;
  int8_t (*wNAF_heap)[kWNAFMaxDigits] = nullptr;
  ec_jacobian (*tables_heap)[8] = nullptr;
  // Up to three points use the stack arrays; more switch both pointers to heap arrays of the same
  // row shape.
  if (num > 3) {
    wNAF_heap = static_cast<int8_t(*)[kWNAFMaxDigits]>(crypto_calloc(num, kWNAFMaxDigits));
    tables_heap = static_cast<ec_jacobian(*)[8]>(crypto_calloc(num, sizeof(ec_jacobian[8])));
    if (wNAF_heap == nullptr || tables_heap == nullptr) {
      crypto_free(wNAF_heap);
      crypto_free(tables_heap);
      return 0;
    }
    wNAF = wNAF_heap;
    tables = tables_heap;
  }

  if (g_scalar != nullptr) {
    ec_compute_wNAF(group, g_wNAF, g_scalar, bits);
    build_odd_multiples(group, g_table, &group->generator.coords);
  }
  for (size_t i = 0; i < num; i++) {
    ec_compute_wNAF(group, wNAF[i], &scalars[i], bits);
    build_odd_multiples(group, tables[i], &points[i]);
  }

  accumulator acc;
  auto add_digit = [&](const ec_jacobian *table, int8_t digit) {
    if (digit == 0) return;
    // Entry k is (2k + 1) P, so digit -5 reads entry 2, which is 5 P. The copy keeps the negation
    // out of the table.
    ec_jacobian tmp = table[(digit < 0 ? -digit : digit) >> 1];
    if (digit < 0) ec_felem_neg(group, &tmp.Y, &tmp.Y);
    acc.add(group, &tmp);
  };
  for (size_t k = wNAF_len; k-- > 0;) {
    acc.dbl(group);
    if (g_scalar != nullptr) add_digit(g_table, g_wNAF[k]);
    for (size_t i = 0; i < num; i++) add_digit(tables[i], wNAF[i][k]);
  }
  acc.finish(out);
  crypto_free(wNAF_heap);
  crypto_free(tables_heap);
  return 1;
}
