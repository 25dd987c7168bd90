#pragma once

// Helpers of the elliptic-curve tests: hex conversion, scalars and points
// from published values, and a twin of each built-in group on the generic
// Montgomery method that serves as an independent reference.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/ec.h"
#include "crypto/err.h"
#include "ec/ec_internal.h"

namespace ec_test {

using bytes = std::vector<uint8_t>;

inline bytes hex(const std::string &s) {
  bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string to_hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Big-endian bytes (any length up to 72) to scalar words.
inline ec_scalar scalar_from_bytes(const bytes &b) {
  ec_scalar s = {};
  for (size_t i = 0; i < b.size(); i++) {
    size_t bit = (b.size() - 1 - i) * 8;
    s.words[bit / 64] |= (BN_ULONG)b[i] << (bit % 64);
  }
  return s;
}

inline ec_scalar scalar_from_hex(const std::string &h) { return scalar_from_bytes(hex(h)); }

inline ec_scalar order_minus(const ec_group *g, BN_ULONG k) {
  ec_scalar s = {};
  std::memcpy(s.words, g->order.N.words, ec_order_width(g) * 8);
  BN_ULONG kk[EC_MAX_WORDS] = {k};
  bn_sub_words_asm(s.words, s.words, kk, ec_order_width(g));
  return s;
}

inline ec_scalar small_scalar(BN_ULONG k) {
  ec_scalar s = {};
  s.words[0] = k;
  return s;
}

// Affine x || y as hex, or "inf".
inline std::string affine_hex(const ec_group *g, const ec_jacobian *p) {
  ec_felem x, y;
  if (!ec_felem_non_zero_mask(g, &p->Z)) return "inf";
  EXPECT_EQ(1, g->method->get_affine(g, p, &x, &y));
  uint8_t bx[EC_MAX_BYTES], by[EC_MAX_BYTES];
  size_t lx, ly;
  g->method->felem_to_bytes(g, bx, &lx, &x);
  g->method->felem_to_bytes(g, by, &ly, &y);
  return to_hex(bx, lx) + to_hex(by, ly);
}

inline std::string x_hex(const ec_group *g, const ec_jacobian *p) {
  std::string s = affine_hex(g, p);
  return s == "inf" ? s : s.substr(0, s.size() / 2);
}

// The point with affine coordinates x || y (hex), through the decoder.
inline ec_jacobian point_from_hex(const ec_group *g, const std::string &xy) {
  bytes enc = hex("04" + xy);
  ec_point *p = ec_point_new(g);
  EXPECT_EQ(1, ec_point_from_octets(g, p, enc.data(), enc.size(), nullptr));
  ec_jacobian j = p->coords;
  ec_point_free(p);
  return j;
}

// A copy of a built-in group whose arithmetic is the generic Montgomery
// method: field elements in Montgomery form, generic formulas and scalar
// multiplications.
struct generic_twin {
  ec_group group;
  explicit generic_twin(const ec_group *src) {
    std::memcpy(&group, src, sizeof(group));
    group.method = ec_mont_method();
    group.generator.group = &group;
    if (src->method->felem_mul != ec_mont_felem_mul) {
      // Plain field form: move the constants into Montgomery form.
      size_t w = ec_field_width(src);
      auto to_mont = [&](ec_felem *f) {
        bn_mont_mul_small(f->words, f->words, src->field.RR.words, w, &src->field);
      };
      to_mont(&group.generator.coords.X);
      to_mont(&group.generator.coords.Y);
      to_mont(&group.generator.coords.Z);
      to_mont(&group.b);
      ec_group_set_a_minus_3(&group);
    }
  }
  const ec_group *get() const { return &group; }
};

// Reference scalar multiplication: plain double-and-add with the generic
// formulas, scalar bits from the top.
inline void reference_mul(const ec_group *twin, ec_jacobian *out, const ec_jacobian *p,
                          const ec_scalar *k) {
  ec_jacobian r = {};
  for (size_t i = 64 * ec_order_width(twin); i-- > 0;) {
    ec_mont_point_dbl(twin, &r, &r);
    if ((k->words[i / 64] >> (i % 64)) & 1) ec_mont_point_add(twin, &r, &r, p);
  }
  *out = r;
}

inline std::vector<const ec_group *> all_groups() {
  return {ec_group_p224(), ec_group_p256(), ec_group_p384(), ec_group_p521()};
}

// Deterministic pseudo-random words (xorshift), for reproducible tests.
struct test_rng {
  uint64_t s;
  explicit test_rng(uint64_t seed) : s(seed ? seed : 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // A scalar below n (reduced by clearing the top bits and one subtraction).
  ec_scalar scalar(const ec_group *g) {
    ec_scalar k = {};
    size_t w = ec_order_width(g);
    for (size_t i = 0; i < w; i++) k.words[i] = next();
    unsigned bits = ec_group_order_bits(g);
    if (bits % 64) k.words[w - 1] &= (((BN_ULONG)1) << (bits % 64)) - 1;
    if (bn_cmp_words_ct(k.words, w, g->order.N.words, w) >= 0) {
      bn_sub_words_asm(k.words, k.words, g->order.N.words, w);
    }
    return k;
  }
};

}  // namespace ec_test
