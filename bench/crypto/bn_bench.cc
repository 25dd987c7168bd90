// Big numbers beside OpenSSL: modular exponentiation with 2048- and 4096-bit
// moduli and exponents, and the Montgomery kernel on 2048-bit operands.

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bn_bench_openssl.h"
#include "crypto/bn.h"

namespace {

// One set of operands in three forms: the big-endian bytes, the library's numbers and OpenSSL's
// case. Both sides are built from the same bytes, so they compute on equal values.
struct exp_case {
  std::vector<uint8_t> a, e, m;
  bignum *ba, *be, *bm, *r;
  BN_CTX *ctx;
  bn_mont_ctx *mont;
  bench_bn_ossl::mod_exp_case *ossl;
};

// A random odd modulus with its top bit set, a base below it and an
// exponent of the same length.
exp_case *make_case(size_t bits) {
  static std::map<size_t, exp_case *> cases;
  // A reference into the map: a new size inserts a null pointer, which the code below replaces.
  // Cases are kept until the process ends.
  exp_case *&c = cases[bits];
  if (c) return c;
  c = new exp_case;
  // Seeding with the size gives the same operands on every run.
  std::mt19937_64 rng(bits);
  size_t len = bits / 8;
  c->a.resize(len);
  c->e.resize(len);
  c->m.resize(len);
  for (size_t i = 0; i < len; i++) {
    c->a[i] = (uint8_t)rng();
    c->e[i] = (uint8_t)rng();
    c->m[i] = (uint8_t)rng();
  }
  // Byte 0 is the most significant, so this gives the modulus its full length. Setting the last
  // bit makes it odd, as Montgomery arithmetic requires, and clearing the base's top bit keeps the
  // base below the modulus.
  c->m[0] |= 0x80;
  c->m[len - 1] |= 1;
  c->a[0] &= 0x7f;
  c->ba = BN_bin2bn(c->a.data(), len, nullptr);
  c->be = BN_bin2bn(c->e.data(), len, nullptr);
  c->bm = BN_bin2bn(c->m.data(), len, nullptr);
  c->r = BN_bin2bn(nullptr, 0, nullptr);
  c->ctx = bn_ctx_new();
  c->mont = bn_mont_ctx_build(c->bm, c->ctx);
  c->ossl = bench_bn_ossl::mod_exp_new(c->a.data(), c->e.data(), c->m.data(), len);
  return c;
}

void mod_exp_lib(benchmark::State &state, size_t bits) {
  exp_case *c = make_case(bits);
  for (auto _ : state) {
    // With null for the Montgomery context, each call sets up its own and that is timed, as on the
    // OpenSSL side. c->mont serves only the kernel benchmarks.
    BN_mod_exp_mont(c->r, c->ba, c->be, c->bm, c->ctx, nullptr);
    benchmark::DoNotOptimize(c->r->words);
  }
}

void mod_exp_openssl(benchmark::State &state, size_t bits) {
  exp_case *c = make_case(bits);
  for (auto _ : state) bench_bn_ossl::mod_exp_run(c->ossl);
}

// Squaring passes the base as both operands; otherwise the exponent's number is the second factor.
void mont_mul_lib(benchmark::State &state, bool square) {
  exp_case *c = make_case(2048);
  for (auto _ : state) {
    BN_mod_mul_montgomery(c->r, c->ba, square ? c->ba : c->be, c->mont, c->ctx);
    benchmark::DoNotOptimize(c->r->words);
  }
}

void mont_mul_openssl(benchmark::State &state, bool square) {
  exp_case *c = make_case(2048);
  for (auto _ : state) bench_bn_ossl::mont_mul_run(c->ossl, square);
}

// The initialiser runs before main, so the cases are registered by the time main runs them. Names
// come out as "bn_mod_exp_mont/2048/lib", and main.cc cuts at the last slash only.
const bool registered = [] {
  for (size_t bits : {2048, 4096}) {
    std::string n = "bn_mod_exp_mont/" + std::to_string(bits);
    benchmark::RegisterBenchmark((n + "/lib").c_str(), mod_exp_lib, bits);
    benchmark::RegisterBenchmark((n + "/openssl").c_str(), mod_exp_openssl, bits);
  }
  for (bool square : {false, true}) {
    std::string n = square ? "bn_mont_sqr/2048" : "bn_mont_mul/2048";
    benchmark::RegisterBenchmark((n + "/lib").c_str(), mont_mul_lib, square);
    benchmark::RegisterBenchmark((n + "/openssl").c_str(), mont_mul_openssl, square);
  }
  return true;
}();

}  // namespace
