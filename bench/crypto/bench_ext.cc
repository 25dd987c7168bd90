// The crypto extensions beside OpenSSL. Each OpenSSL benchmark runs first
// and records its time per operation; the library's run after it reports
// the ratio as the counter "x_openssl" (1.0 = as fast as OpenSSL).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/sha512.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, double>& openssl_ns() {
  static std::map<std::string, double> m;
  return m;
}

double ns_per_op(Clock::time_point t0, const benchmark::State& state) {
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  return state.iterations() ? ns / static_cast<double>(state.iterations()) : 0;
}

void record_openssl(const std::string& key, Clock::time_point t0, benchmark::State& state) {
  openssl_ns()[key] = ns_per_op(t0, state);
}

void report_ratio(const std::string& key, Clock::time_point t0, benchmark::State& state) {
  const double ours = ns_per_op(t0, state);
  const auto it = openssl_ns().find(key);
  if (it != openssl_ns().end() && it->second > 0) state.counters["x_openssl"] = ours / it->second;
}

// ---- SHA-512 of 16 KiB ----

const std::vector<uint8_t>& msg16k() {
  static const std::vector<uint8_t> m(16384, 0x5a);
  return m;
}

void BM_Sha512_16K_OpenSSL(benchmark::State& state) {
  uint8_t out[64];
  unsigned len = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    EVP_Digest(msg16k().data(), msg16k().size(), out, &len, EVP_sha512(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  record_openssl("sha512", t0, state);
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_Sha512_16K_OpenSSL);

void BM_Sha512_16K(benchmark::State& state) {
  uint8_t out[64];
  const auto t0 = Clock::now();
  for (auto _ : state) {
    sha512_state s;
    sha512_init(&s);
    sha512_update(&s, msg16k().data(), msg16k().size());
    sha512_final_impl(out, 64, &s);
    benchmark::DoNotOptimize(out);
  }
  report_ratio("sha512", t0, state);
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_Sha512_16K);

// ---- Ed25519 ----

const uint8_t kSeed[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kMsg[64] = {0x42};

void BM_Ed25519_KeyFromSeed_OpenSSL(benchmark::State& state) {
  uint8_t pub[32];
  const auto t0 = Clock::now();
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, 32);
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key, pub, &len);
    EVP_PKEY_free(key);
    benchmark::DoNotOptimize(pub);
  }
  record_openssl("ed25519_keypair", t0, state);
}
BENCHMARK(BM_Ed25519_KeyFromSeed_OpenSSL);

void BM_Ed25519_KeyFromSeed(benchmark::State& state) {
  uint8_t pub[32], priv[64];
  const auto t0 = Clock::now();
  for (auto _ : state) {
    ed25519_seed_to_keypair(pub, priv, kSeed);
    benchmark::DoNotOptimize(pub);
  }
  report_ratio("ed25519_keypair", t0, state);
}
BENCHMARK(BM_Ed25519_KeyFromSeed);

void BM_Ed25519_Sign_OpenSSL(benchmark::State& state) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t sig[64];
  const auto t0 = Clock::now();
  for (auto _ : state) {
    size_t len = sizeof(sig);
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, kMsg, sizeof(kMsg));
    benchmark::DoNotOptimize(sig);
  }
  record_openssl("ed25519_sign", t0, state);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_Ed25519_Sign_OpenSSL);

void BM_Ed25519_Sign(benchmark::State& state) {
  uint8_t pub[32], priv[64], sig[64];
  ed25519_seed_to_keypair(pub, priv, kSeed);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    ed25519_make_signature(sig, kMsg, sizeof(kMsg), priv);
    benchmark::DoNotOptimize(sig);
  }
  report_ratio("ed25519_sign", t0, state);
}
BENCHMARK(BM_Ed25519_Sign);

}  // namespace
