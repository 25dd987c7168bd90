// Random numbers of a given length and the square root's random non-residue
// candidates, with the process DRBG seeded through the simulator's
// random-number service.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bn_test_util.h"
#include "crypto/bn.h"
#include "crypto/drbg.h"
#include "crypto/err.h"
#include "socsim/client.h"

using namespace bntest;
using socsim::Cpu;
using socsim::client::make_uuid;
using socsim::client::Sim;

namespace {

// The next |n| bytes of a DRBG modelled on the process one (zero additional
// data, as bn_rand_bits passes).
std::vector<uint8_t> model_bytes(ctr_drbg_state *model, size_t n) {
  const uint8_t zero[32] = {0};
  std::vector<uint8_t> out(n);
  EXPECT_EQ(ctr_drbg_generate(model, out.data(), n, zero, sizeof(zero)), 1);
  return out;
}

uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t m) { return (uint64_t)((BN_ULLONG)a * b % m); }

uint64_t pow_mod(uint64_t a, uint64_t e, uint64_t m) {
  uint64_t r = 1;
  for (a %= m; e; e >>= 1, a = mul_mod(a, a, m)) {
    if (e & 1) r = mul_mod(r, a, m);
  }
  return r;
}

bool is_prime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; d++) {
    if (n % d == 0) return false;
  }
  return true;
}

// The least prime p = 1 mod 8 modulo which 2 .. 21 are all squares: the
// square root's Tonelli-Shanks search then draws random candidates.
uint64_t prime_without_small_non_residue() {
  for (uint64_t p = 17;; p += 8) {
    if (!is_prime(p)) continue;
    bool all_squares = true;
    for (uint64_t q = 2; q <= 21 && all_squares; q++) {
      all_squares = pow_mod(q, (p - 1) / 2, p) == 1;
    }
    if (all_squares) return p;
  }
}

TEST(BnRandom, RandomBitsAndRandomNonResidues) {
  auto sim = Sim::start({.profile_json = "{}"});
  auto client = sim->attach(Cpu::kMain, make_uuid(0x53));
  client->use();
  std::vector<uint8_t> seed(48);
  for (size_t i = 0; i < seed.size(); i++) seed[i] = (uint8_t)(0x30 + 7 * i);
  std::string script;
  for (uint8_t b : seed) {
    static const char *digits = "0123456789abcdef";
    script += digits[b >> 4];
    script += digits[b & 15];
  }
  sim->set_value("hwrng.script", script);
  error_queue_clear();

  ctr_drbg_state model = {};
  ctr_drbg_instantiate(&model, seed.data());

  // Exactly |bits| bits: the DRBG's words, top word masked, top bit set.
  for (int bits : {1, 64, 65, 130, 200}) {
    SCOPED_TRACE(bits);
    BN r;
    ASSERT_EQ(bn_rand_bits(r, bits), 1);
    size_t words = ((size_t)bits + 63) / 64;
    std::vector<uint8_t> bytes = model_bytes(&model, words * 8);
    std::vector<BN_ULONG> want(words);
    std::memcpy(want.data(), bytes.data(), bytes.size());
    unsigned top = (unsigned)(bits - 1) % 64;
    if (top != 63) want[words - 1] &= ((BN_ULONG)1 << (top + 1)) - 1;
    want[words - 1] |= (BN_ULONG)1 << top;
    ASSERT_EQ(r->width, (int)words);
    EXPECT_EQ(r->neg, 0);
    for (size_t i = 0; i < words; i++) EXPECT_EQ(r->words[i], want[i]) << i;
    EXPECT_EQ(bn_num_bits(r), (unsigned)bits);
  }

  // Square roots modulo a prime whose small candidates are all squares.
  const uint64_t p = prime_without_small_non_residue();
  Ctx ctx;
  BN bp;
  bn_set_u64(bp, p);
  for (uint64_t x : {uint64_t{2}, uint64_t{12345}, p - 3}) {
    SCOPED_TRACE(x);
    BN a, r;
    bn_set_u64(a, mul_mod(x, x, p));
    ASSERT_EQ(bn_mod_square_root(r, a, bp, ctx), r.b);
    uint64_t got = r->width ? r->words[0] : 0;
    EXPECT_TRUE(got == x % p || got == p - x % p) << got;
  }
  EXPECT_EQ(error_queue_get(), 0u);
}

}  // namespace
