// The crypto extensions beside OpenSSL: SHA-512 of 16 KiB, Ed25519 key pair
// from a seed and signing, ECDSA P-256 and P-384 signing and verification
// of a digest. Each case runs as ".../lib" and ".../openssl"; main.cc prints
// the ratios.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench_ext_openssl.h"
#include "crypto/bn.h"
#include "crypto/ec.h"
#include "crypto/ec_key.h"
#include "crypto/ec_key_ext.h"
#include "crypto/ecdsa.h"
#include "crypto/ed25519.h"
#include "crypto/sha512.h"

namespace {

// ---- SHA-512 of 16 KiB ----

const std::vector<uint8_t>& msg16k() {
  // Built on the first call and then shared, so both sides hash the same bytes without a fresh
  // buffer each time.
  static const std::vector<uint8_t> m(16384, 0x5a);
  return m;
}

// Goes through the one-shot wrapper, which sets up and releases a digest context inside each call,
// so that cost is part of the time.
void sha512_openssl(benchmark::State& state) {
  uint8_t out[64];
  for (auto _ : state) {
    bench_ossl::sha512(msg16k().data(), msg16k().size(), out);
    benchmark::DoNotOptimize(out);
  }
  // Total bytes over the whole run, from which the benchmark library derives a throughput. The
  // literal has to match the size of msg16k().
  state.SetBytesProcessed(state.iterations() * 16384);
}

// The state is initialised again in each iteration, since a finished hash cannot simply be
// continued. Set-up is therefore timed here as well.
void sha512_lib(benchmark::State& state) {
  uint8_t out[64];
  for (auto _ : state) {
    sha512_state s;
    sha512_init(&s);
    sha512_update(&s, msg16k().data(), msg16k().size());
    sha512_final_impl(out, 64, &s);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * 16384);
}

// main.cc splits a name at its last slash: "sha512_16k/lib" gives the case "sha512_16k" and the
// side "lib". The text before the slash must be identical in both names of a pair, or no ratio is
// printed.
BENCHMARK(sha512_lib)->Name("sha512_16k/lib");
BENCHMARK(sha512_openssl)->Name("sha512_16k/openssl");

// ---- Ed25519 ----

const uint8_t kSeed[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Only the first byte is set; the other 63 are zero.
const uint8_t kMsg[64] = {0x42};

void ed25519_keypair_openssl(benchmark::State& state) {
  uint8_t pub[32];
  for (auto _ : state) {
    bench_ossl::ed25519_public_from_seed(kSeed, pub);
    benchmark::DoNotOptimize(pub);
  }
}

// The call fills both halves of the pair, although only the public key is passed to DoNotOptimize.
void ed25519_keypair_lib(benchmark::State& state) {
  uint8_t pub[32], priv[64];
  for (auto _ : state) {
    ed25519_seed_to_keypair(pub, priv, kSeed);
    benchmark::DoNotOptimize(pub);
  }
}

// The key object and its context are made once before the loop, so importing the seed is not
// timed. Initialising the signature happens inside ed25519_sign and is.
void ed25519_sign_openssl(benchmark::State& state) {
  bench_ossl::Ed25519Key* key = bench_ossl::ed25519_new(kSeed);
  uint8_t sig[64];
  for (auto _ : state) {
    bench_ossl::ed25519_sign(key, kMsg, sizeof(kMsg), sig);
    benchmark::DoNotOptimize(sig);
  }
  bench_ossl::ed25519_free(key);
}

// The signer takes the 64-byte private key, so the seed is expanded once ahead of the timed loop.
void ed25519_sign_lib(benchmark::State& state) {
  uint8_t pub[32], priv[64], sig[64];
  ed25519_seed_to_keypair(pub, priv, kSeed);
  for (auto _ : state) {
    ed25519_make_signature(sig, kMsg, sizeof(kMsg), priv);
    benchmark::DoNotOptimize(sig);
  }
}

BENCHMARK(ed25519_keypair_lib)->Name("ed25519_keypair_from_seed/lib");
BENCHMARK(ed25519_keypair_openssl)->Name("ed25519_keypair_from_seed/openssl");
BENCHMARK(ed25519_sign_lib)->Name("ed25519_sign_64/lib");
BENCHMARK(ed25519_sign_openssl)->Name("ed25519_sign_64/openssl");

// ---- ECDSA: one key per curve, shared by OpenSSL and the library ----

struct EcdsaFixture {
  // Both handles hold the same private scalar. They are plain pointers without a destructor, so
  // copying the struct copies the handles, and the keys stay alive with the map until the process
  // ends.
  bench_ossl::EcKey* ossl;
  ec_key* ours;
  std::vector<uint8_t> digest;
};

// Returns the cached keys of a curve, generating them on first use. The reference stays valid when
// the other curve is added later, because std::map does not move its elements. Any name but
// "P-256" selects P-384 on the library's side, so only those two names may be passed.
EcdsaFixture& fixture(const std::string& curve) {
  static std::map<std::string, EcdsaFixture> fixtures;
  auto it = fixtures.find(curve);
  if (it != fixtures.end()) return it->second;
  const bool p256 = curve == "P-256";
  EcdsaFixture f;
  f.ossl = bench_ossl::ec_generate(curve.c_str());
  f.ours = ec_key_new();
  f.ours->group = p256 ? ec_group_p256() : ec_group_p384();
  // The bytes are big-endian with leading zeros dropped, so there may be fewer than 32 or 48.
  // BN_bin2bn still yields the same number.
  const auto d = bench_ossl::ec_private(f.ossl);
  bignum* bn = BN_bin2bn(d.data(), d.size(), nullptr);
  ec_key_set_private_bn(f.ours, bn);
  ec_point* pub = ec_point_new(f.ours->group);
  // The public point is computed from the private scalar, with no second point added, so the
  // library's key matches OpenSSL's without exporting a point.
  ec_point_mul_bn(f.ours->group, pub, bn, nullptr, nullptr, nullptr);
  ec_key_set_public_point(f.ours, pub);
  ec_point_free(pub);
  bn_free(bn);
  // As long as the curve's order: 32 bytes for P-256 and 48 for P-384. The content is arbitrary
  // but fixed.
  f.digest.assign(p256 ? 32 : 48, 0x3c);
  return fixtures.emplace(curve, f).first->second;
}

// Fetching the fixture before the loop keeps key generation out of the time. Each iteration does
// include allocating the vector that ec_sign returns.
void ecdsa_sign_openssl(benchmark::State& state, const char* curve) {
  EcdsaFixture& f = fixture(curve);
  for (auto _ : state) {
    auto sig = bench_ossl::ec_sign(f.ossl, f.digest.data(), f.digest.size());
    benchmark::DoNotOptimize(sig);
  }
}

void ecdsa_sign_lib(benchmark::State& state, const char* curve) {
  EcdsaFixture& f = fixture(curve);
  uint8_t sig[ECDSA_MAX_FIXED_LEN];
  size_t len = 0;
  for (auto _ : state) {
    // sizeof(sig) is the capacity of the buffer, and len receives the length actually written.
    ecdsa_sign_digest(f.digest.data(), f.digest.size(), sig, &len, sizeof(sig), f.ours);
    benchmark::DoNotOptimize(sig);
  }
}

// One signature is made up front and checked again in every iteration, so signing is not timed.
void ecdsa_verify_openssl(benchmark::State& state, const char* curve) {
  EcdsaFixture& f = fixture(curve);
  const auto der = bench_ossl::ec_sign(f.ossl, f.digest.data(), f.digest.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench_ossl::ec_verify(f.ossl, f.digest.data(), f.digest.size(), der));
  }
}

// The library verifies a signature it made itself, and len carries that signature's length into
// the check. The two sides thus check different signatures of the same digest under the same key.
void ecdsa_verify_lib(benchmark::State& state, const char* curve) {
  EcdsaFixture& f = fixture(curve);
  uint8_t sig[ECDSA_MAX_FIXED_LEN];
  size_t len = 0;
  ecdsa_sign_digest(f.digest.data(), f.digest.size(), sig, &len, sizeof(sig), f.ours);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ecdsa_verify_digest(f.digest.data(), f.digest.size(), sig, len, f.ours));
  }
}

// BENCHMARK_CAPTURE binds the curve name as the extra argument, and Name() replaces the generated
// name with one that main.cc can pair.
BENCHMARK_CAPTURE(ecdsa_sign_lib, p256, "P-256")->Name("ecdsa_p256_sign/lib");
BENCHMARK_CAPTURE(ecdsa_sign_openssl, p256, "P-256")->Name("ecdsa_p256_sign/openssl");
BENCHMARK_CAPTURE(ecdsa_verify_lib, p256, "P-256")->Name("ecdsa_p256_verify/lib");
BENCHMARK_CAPTURE(ecdsa_verify_openssl, p256, "P-256")->Name("ecdsa_p256_verify/openssl");
BENCHMARK_CAPTURE(ecdsa_sign_lib, p384, "P-384")->Name("ecdsa_p384_sign/lib");
BENCHMARK_CAPTURE(ecdsa_sign_openssl, p384, "P-384")->Name("ecdsa_p384_sign/openssl");
BENCHMARK_CAPTURE(ecdsa_verify_lib, p384, "P-384")->Name("ecdsa_p384_verify/lib");
BENCHMARK_CAPTURE(ecdsa_verify_openssl, p384, "P-384")->Name("ecdsa_p384_verify/openssl");

}  // namespace
