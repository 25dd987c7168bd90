#pragma once

// Test support for the big-number tests: a slow reference integer in 32-bit
// digits (schoolbook product, shift-and-subtract division), written apart
// from the library so that the two share no code, and helpers that move
// values between it and bignums.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/bn.h"
#include "crypto/err.h"

namespace bntest {

// Non-negative integer, 32-bit digits least significant first, no leading
// zero digits.
struct Ref {
  std::vector<uint32_t> d;
};

inline void trim(Ref &r) {
  while (!r.d.empty() && r.d.back() == 0) r.d.pop_back();
}

inline Ref from_words(const BN_ULONG *w, size_t n) {
  Ref r;
  for (size_t i = 0; i < n; i++) {
    r.d.push_back((uint32_t)w[i]);
    r.d.push_back((uint32_t)(w[i] >> 32));
  }
  trim(r);
  return r;
}

inline Ref from_bn(const bignum *b) { return from_words(b->words, (size_t)b->width); }

inline Ref from_u64(uint64_t v) { return from_words(&v, 1); }

// The value as exactly |n| words (it must fit).
inline std::vector<BN_ULONG> to_words(const Ref &r, size_t n) {
  std::vector<BN_ULONG> w(n, 0);
  for (size_t i = 0; i < r.d.size(); i++) w[i / 2] |= (BN_ULONG)r.d[i] << (32 * (i % 2));
  return w;
}

inline int cmp(const Ref &a, const Ref &b) {
  if (a.d.size() != b.d.size()) return a.d.size() < b.d.size() ? -1 : 1;
  for (size_t i = a.d.size(); i-- > 0;) {
    if (a.d[i] != b.d[i]) return a.d[i] < b.d[i] ? -1 : 1;
  }
  return 0;
}

inline bool is_zero(const Ref &a) { return a.d.empty(); }

inline Ref add(const Ref &a, const Ref &b) {
  Ref r;
  uint64_t c = 0;
  for (size_t i = 0; i < a.d.size() || i < b.d.size() || c; i++) {
    uint64_t s = c;
    if (i < a.d.size()) s += a.d[i];
    if (i < b.d.size()) s += b.d[i];
    r.d.push_back((uint32_t)s);
    c = s >> 32;
  }
  trim(r);
  return r;
}

// a - b for a >= b.
inline Ref sub(const Ref &a, const Ref &b) {
  Ref r;
  int64_t borrow = 0;
  for (size_t i = 0; i < a.d.size(); i++) {
    int64_t s = (int64_t)a.d[i] - borrow - (i < b.d.size() ? (int64_t)b.d[i] : 0);
    borrow = s < 0;
    r.d.push_back((uint32_t)(s + (borrow << 32)));
  }
  trim(r);
  return r;
}

inline Ref mul(const Ref &a, const Ref &b) {
  Ref r;
  r.d.assign(a.d.size() + b.d.size() + 1, 0);
  for (size_t i = 0; i < a.d.size(); i++) {
    uint64_t c = 0;
    for (size_t j = 0; j < b.d.size(); j++) {
      uint64_t t = (uint64_t)a.d[i] * b.d[j] + r.d[i + j] + c;
      r.d[i + j] = (uint32_t)t;
      c = t >> 32;
    }
    for (size_t k = i + b.d.size(); c; k++) {
      uint64_t t = (uint64_t)r.d[k] + c;
      r.d[k] = (uint32_t)t;
      c = t >> 32;
    }
  }
  trim(r);
  return r;
}

inline size_t num_bits(const Ref &a) {
  if (a.d.empty()) return 0;
  size_t bits = 32 * (a.d.size() - 1);
  for (uint32_t top = a.d.back(); top; top >>= 1) bits++;
  return bits;
}

inline bool bit(const Ref &a, size_t i) {
  return i / 32 < a.d.size() && ((a.d[i / 32] >> (i % 32)) & 1);
}

inline Ref shl(const Ref &a, size_t n) {
  Ref r;
  r.d.assign(a.d.size() + n / 32 + 1, 0);
  for (size_t i = 0; i < a.d.size(); i++) {
    uint64_t v = (uint64_t)a.d[i] << (n % 32);
    r.d[i + n / 32] |= (uint32_t)v;
    r.d[i + n / 32 + 1] |= (uint32_t)(v >> 32);
  }
  trim(r);
  return r;
}

inline Ref shr(const Ref &a, size_t n) {
  Ref r;
  for (size_t i = n / 32; i < a.d.size(); i++) {
    uint64_t v = a.d[i];
    if (i + 1 < a.d.size()) v |= (uint64_t)a.d[i + 1] << 32;
    r.d.push_back((uint32_t)(v >> (n % 32)));
  }
  trim(r);
  return r;
}

// Shift-and-subtract division, one quotient bit at a time (in place, so
// that the reference stays usable under the sanitizers and qemu).
inline void divmod(const Ref &a, const Ref &b, Ref *q, Ref *r) {
  Ref quot;
  std::vector<uint32_t> rem(b.d.size() + 1, 0);
  const size_t bn = b.d.size();
  quot.d.assign(a.d.size(), 0);
  for (size_t i = num_bits(a); i-- > 0;) {
    // rem = 2 rem + bit i of a
    uint32_t in = bit(a, i);
    for (size_t k = 0; k < rem.size(); k++) {
      uint32_t out = rem[k] >> 31;
      rem[k] = (rem[k] << 1) | in;
      in = out;
    }
    // rem >= b?
    int c = rem[bn] != 0 ? 1 : 0;
    for (size_t k = bn; c == 0 && k-- > 0;) {
      if (rem[k] != b.d[k]) c = rem[k] > b.d[k] ? 1 : -1;
    }
    if (c >= 0) {
      int64_t borrow = 0;
      for (size_t k = 0; k <= bn; k++) {
        int64_t s = (int64_t)rem[k] - borrow - (k < bn ? (int64_t)b.d[k] : 0);
        borrow = s < 0;
        rem[k] = (uint32_t)(s + (borrow << 32));
      }
      quot.d[i / 32] |= 1u << (i % 32);
    }
  }
  trim(quot);
  if (q) *q = quot;
  if (r) {
    r->d = rem;
    trim(*r);
  }
}

inline Ref mod(const Ref &a, const Ref &m) {
  Ref r;
  divmod(a, m, nullptr, &r);
  return r;
}

inline Ref mod_exp(const Ref &a, const Ref &e, const Ref &m) {
  Ref r = mod(from_u64(1), m);
  for (size_t i = num_bits(e); i-- > 0;) {
    r = mod(mul(r, r), m);
    if (bit(e, i)) r = mod(mul(r, a), m);
  }
  return r;
}

inline std::string hex(const Ref &a) {
  if (a.d.empty()) return "0";
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (size_t i = a.d.size(); i-- > 0;) {
    for (int k = 7; k >= 0; k--) s += digits[(a.d[i] >> (4 * k)) & 15];
  }
  size_t nz = s.find_first_not_of('0');
  return s.substr(nz);
}

inline Ref from_hex(const std::string &h) {
  Ref r;
  for (char c : h) {
    uint32_t v = (uint32_t)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    r = add(shl(r, 4), from_u64(v));
  }
  return r;
}

// Words that make the corner cases of carries and quotient digits common.
inline BN_ULONG structured_word(std::mt19937_64 &rng) {
  switch (rng() % 8) {
    case 0:
      return 0;
    case 1:
      return ~(BN_ULONG)0;
    case 2:
      return (BN_ULONG)1 << 63;
    case 3:
      return ((BN_ULONG)1 << 63) - 1;
    case 4:
      return 1;
    default:
      return rng();
  }
}

// |n| words, random or structured (a third each way) or all ones.
inline std::vector<BN_ULONG> random_words(std::mt19937_64 &rng, size_t n, int style) {
  std::vector<BN_ULONG> w(n);
  for (auto &x : w) {
    x = style == 0 ? rng() : style == 1 ? structured_word(rng) : ~(BN_ULONG)0;
  }
  return w;
}

// A bignum owned by the test.
struct BN {
  bignum *b;
  BN() : b(BN_bin2bn(nullptr, 0, nullptr)) {}
  explicit BN(const Ref &r) : BN() { set(r); }
  BN(const BN &) = delete;
  BN &operator=(const BN &) = delete;
  ~BN() { bn_free(b); }
  void set(const Ref &r) {
    std::vector<BN_ULONG> w = to_words(r, (r.d.size() + 1) / 2);
    set_words(w.data(), w.size());
  }
  void set_words(const BN_ULONG *w, size_t n) {
    bn_expand_words(b, n);
    for (size_t i = 0; i < n; i++) b->words[i] = w[i];
    b->width = (int)n;
    b->neg = 0;
  }
  Ref ref() const { return from_bn(b); }
  bignum *operator->() const { return b; }
  operator bignum *() const { return b; }
};

struct Ctx {
  BN_CTX *c = bn_ctx_new();
  ~Ctx() { BN_CTX_free(c); }
  operator BN_CTX *() const { return c; }
};

// Base of the big-number tests: starts with an empty error queue and fails
// a test that leaves an error behind; gives a BN_CTX and a seeded generator.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override { error_queue_clear(); }
  void TearDown() override { EXPECT_EQ(error_queue_get(), 0u) << "error left on the queue"; }
  Ctx ctx;
  std::mt19937_64 rng{1234};
};

}  // namespace bntest
