// AES-256-GCM of one 4 KiB buffer (16 bytes of AAD) in the same run:
// - through the main processor's engine driver (crypto_aes_gcm_enc) and the
//   engine model in a simulator, this process being the driver's client;
// - with the crypto library's software AES-256-GCM (aead_seal), the best
//   this machine does for the same work without the engine.
// Prints both medians and their ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/cipher.h"
#include "socsim/client.h"
#include "sss.h"

#include "../common/median_reporter.h"

namespace {

// Both benchmarks encrypt the same fixed data, one through the software library and one through
// crypto_aes_gcm_enc with a simulator that starts on first use. Both are timed in real time, so
// waiting on the simulator counts. main divides the engine median by the software one, so a result
// above 1 means the engine path is slower.
constexpr size_t kLen = 4096;

// The app has no binary and does not autostart; this process attaches under its name instead, so
// the name here and the one in Engine must match.
const char kProfile[] = R"({
  "values": {"sss.root_secret": "0f1c2815daa335d2f501e5d78aa68dfabd88e7293030512790c18602ba618258"},
  "devices": [{"name": "sss_main", "model": "sss", "cpu": "main", "size": "0x10000"}],
  "memories": [{"name": "sss_rk_src", "size": 4096}, {"name": "spare", "size": 4096}],
  "apps": [{"name": "sss-bench", "binary": "none", "cpu": "main", "autostart": false,
            "uuid": "62656e63-6873-7373-0000-000000000001",
            "windows": [{"id": 24, "device": "sss_main"}, {"id": 25, "memory": "sss_rk_src"},
                        {"id": 23, "memory": "spare"}]}]
})";

struct Data {
  uint8_t key[32], iv[12], aad[16], tag[16];
  std::vector<uint8_t> in, out;
  // out has 16 bytes beyond the text because the software seal puts its tag after the ciphertext.
  // The engine call returns the tag in its own array and is given only kLen bytes of out.
  Data() : in(kLen), out(kLen + 16) {
    for (size_t i = 0; i < sizeof key; i++) key[i] = (uint8_t)(i * 3 + 1);
    for (size_t i = 0; i < sizeof iv; i++) iv[i] = (uint8_t)(i + 7);
    for (size_t i = 0; i < sizeof aad; i++) aad[i] = (uint8_t)(i * 5);
    // Values wrap at 256: i = 24 gives 264, stored as 8.
    for (size_t i = 0; i < kLen; i++) in[i] = (uint8_t)(i * 11);
  }
};

struct Engine {
  std::unique_ptr<socsim::client::Sim> sim;
  std::unique_ptr<socsim::client::Client> client;
  bool ok = false;
  Engine() {
    sim = socsim::client::Sim::start({.profile_json = kProfile, .autostart = false});
    client = sim->attach(socsim::Cpu::kMain, socsim::client::make_uuid(0x51), "sss-bench");
    client->use();
    // sss_init takes no client, so it must follow use(). Its result alone decides whether the
    // engine benchmark runs.
    ok = sss_init() == 0;
  }
};

// One engine serves all repetitions, so the simulator start and driver setup happen once, before
// the timed loop.
Engine &engine() {
  static Engine *e = new Engine();
  return *e;
}

void BM_SoftwareAes256Gcm4KiB(benchmark::State &state) {
  Data d;
  aead_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  // Key setup stays outside the loop, so only the seal is timed. The engine call takes the key
  // each time, and its figure includes that handling.
  if (!aead_setup(&ctx, aes_256_gcm_aead_method(), d.key, 32, 0))
    return state.SkipWithError("setup failed");
  for (auto _ : state) {
    size_t len = 0;
    // The capacity passed is the full 4112 bytes, text plus tag; the plain text length would leave
    // no room for the tag.
    if (!aead_seal(&ctx, d.out.data(), &len, d.out.size(), d.iv, 12, d.in.data(), kLen, d.aad,
                   sizeof d.aad))
      return state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(d.out.data());
  }
  aead_release(&ctx);
  state.SetBytesProcessed((int64_t)state.iterations() * kLen);
}
BENCHMARK(BM_SoftwareAes256Gcm4KiB)->UseRealTime()->MinTime(0.5)->Repetitions(5);

void BM_EngineAes256Gcm4KiB(benchmark::State &state) {
  Engine &e = engine();
  if (!e.ok) return state.SkipWithError("no engine");
  Data d;
  for (auto _ : state) {
    // Success is the full text length, 4096, not zero; any other result ends the benchmark with an
    // error.
    if (crypto_aes_gcm_enc(d.tag, 16, d.out.data(), kLen, d.key, 32, SSS_KEY_PLAIN, 2, d.iv, 12,
                           d.aad, sizeof d.aad, d.in.data(), kLen) != (int)kLen)
      return state.SkipWithError("engine run failed");
    benchmark::DoNotOptimize(d.out.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kLen);
}
BENCHMARK(BM_EngineAes256Gcm4KiB)->UseRealTime()->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char **argv) {
  MedianReporter reporter;
  run_benchmarks(&argc, argv, &reporter);
  auto sw = reporter.ns_.find("BM_SoftwareAes256Gcm4KiB");
  auto hw = reporter.ns_.find("BM_EngineAes256Gcm4KiB");
  // Both medians must exist and the divisor be positive. With 50000 ns for the engine and 2000 ns
  // for software it prints 25.0x.
  if (sw != reporter.ns_.end() && hw != reporter.ns_.end() && sw->second > 0)
    printf("\nmedians: engine driver + model %.0f ns, software %.0f ns: %.1fx the software\n",
           hw->second, sw->second, hw->second / sw->second);
  benchmark::Shutdown();
  return 0;
}
