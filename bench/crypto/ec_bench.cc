// Elliptic-curve scalar multiplications of the library: the generator, an
// arbitrary point, and the public double multiplication, on P-224, P-256
// and P-384. The OpenSSL side of each case is in ec_bench_openssl.cc.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "crypto/ec.h"
#include "ec/ec_internal.h"

namespace {

// Inputs of one curve, prepared before timing: two scalars and a point that is itself a multiple
// of the generator.
struct fixture {
  const ec_group *group;
  ec_scalar k1, k2;
  ec_jacobian point;
};

// Fixed pseudo-random scalars below n.
ec_scalar bench_scalar(const ec_group *g, uint64_t seed) {
  ec_scalar k = {};
  size_t w = (size_t)g->order.N.width;
  for (size_t i = 0; i < w; i++) {
    // Unsigned arithmetic wraps modulo 2^64. Seed 1 gives 7806831264735756412 as the first word,
    // and each word is the seed of the next.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    k.words[i] = seed;
  }
  // Masking with half of the order's top word leaves a top word smaller than the order's, so the
  // scalar is below the order whatever the lower words hold.
  k.words[w - 1] &= g->order.N.words[w - 1] >> 1;
  return k;
}

fixture make_fixture(const ec_group *g) {
  fixture f;
  f.group = g;
  f.k1 = bench_scalar(g, 1);
  f.k2 = bench_scalar(g, 2);
  ec_scalar k3 = bench_scalar(g, 3);
  // Multiplying the generator by a third scalar is a simple way to get a point that lies on the
  // curve.
  g->method->mul_base(g, &f.point, &k3);
  return f;
}

// Takes the function that returns the group, not the group itself, so nothing is looked up at
// registration time.
void bench_mul_base(benchmark::State &state, const ec_group *(*get)(void)) {
  fixture f = make_fixture(get());
  ec_jacobian r;
  for (auto _ : state) {
    f.group->method->mul_base(f.group, &r, &f.k1);
    benchmark::DoNotOptimize(r);
  }
}

void bench_mul(benchmark::State &state, const ec_group *(*get)(void)) {
  fixture f = make_fixture(get());
  ec_jacobian r;
  for (auto _ : state) {
    f.group->method->mul(f.group, &r, &f.point, &f.k1);
    benchmark::DoNotOptimize(r);
  }
}

void bench_mul_public(benchmark::State &state, const ec_group *(*get)(void)) {
  fixture f = make_fixture(get());
  const ec_method *m = f.group->method;
  ec_jacobian r;
  for (auto _ : state) {
    // A curve's method may leave mul_public null; the batch entry point then does the same job
    // with a count of 1. Both compute k1 times the generator plus k2 times the point.
    if (m->mul_public != nullptr) {
      m->mul_public(f.group, &r, &f.k1, &f.point, &f.k2);
    } else {
      m->mul_public_batch(f.group, &r, &f.k1, &f.point, &f.k2, 1);
    }
    benchmark::DoNotOptimize(r);
  }
}

// Registers three cases per curve, with names such as "ec_mul_base/P-224/lib". The return value
// exists only so that a variable can be initialised with the call.
int register_benchmarks() {
  struct curve {
    const char *name;
    const ec_group *(*get)(void);
  };
  for (const curve &c : {curve{"P-224", ec_group_p224}, curve{"P-256", ec_group_p256},
                         curve{"P-384", ec_group_p384}}) {
    std::string n = c.name;
    benchmark::RegisterBenchmark(("ec_mul_base/" + n + "/lib").c_str(), bench_mul_base, c.get);
    benchmark::RegisterBenchmark(("ec_mul_point/" + n + "/lib").c_str(), bench_mul, c.get);
    benchmark::RegisterBenchmark(("ec_mul_public/" + n + "/lib").c_str(), bench_mul_public,
                                 c.get);
  }
  return 0;
}

// Initialised before main starts, which is what gets the cases registered in time.
const int registered = register_benchmarks();

}  // namespace
