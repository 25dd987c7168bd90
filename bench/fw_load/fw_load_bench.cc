// morvath authenticating and loading a kru image with a 1 MiB body (header
// checks, signature, body hash, regions, then an unload), beside
// zel-dolvane's SHA-512 of the same body by physical address in the same
// run. Prints the load as a multiple of the bare hash, and the register
// reads each costs (a read is a round trip to the simulator, so on a loaded
// host the load, with its many more, suffers more than the hash).

#include <benchmark/benchmark.h>

#include "../common/median_reporter.h"
#include "client.h"
#include "hw_harness.h"

using namespace hwtest;

namespace {

// Session builds an image with the test script, copies its body into a mapped window, then opens a
// channel for hashing and a port client for loading. Both benchmarks name the body by the address
// kBody, so it must be in place before either runs. main compares the medians, then repeats one
// hash and one load to count register reads.
constexpr uint32_t kBody = 0x48000000, kBodyLen = 1u << 20;
constexpr char kMorvathUuid[] = "6d6f7276-6174-6800-5a45-4c0000000001";

struct Session {
  // Declared first so that it is destroyed last, after the clients and the port client that were
  // made from it.
  std::unique_ptr<Sim> sim;
  std::unique_ptr<socsim::client::Client> loader, crypto;
  std::unique_ptr<PortClient> port;
  handle_t dolvane = INVALID_IPC_HANDLE;
  Bytes hdr;
  bool ok = false;
  Session() {
    sim = Sim::start({.profile_json = profile({{"sysregs.lcs", 2}, {"sjtag.alive_bit4", 0}})});
    if (!sim->wait_port(Cpu::kZel, "image-manager-port")) return;
    Bytes cfg(256, 0);
    // The first three words of the 256-byte cfg; the rest stays zero. The last is 2 * 1 MiB =
    // 0x200000, the same size as the window mapped below.
    uint32_t words[3] = {kBody, kBody, 2 * kBodyLen};
    memcpy(cfg.data(), words, sizeof words);
    json spec = {{"type", "KRUF"}, {"body_size", kBodyLen}, {"cfg", hex(cfg)}};
    json img = json::parse(script("image '" + spec.dump() + "'"));
    hdr = unhex(img["hdr"]);
    Bytes body = unhex(img["body"]);
    loader = sim->attach(Cpu::kZel, socsim::client::make_uuid(0x46), "fw-loader");
    // The mapping below is made as this client, so it must be selected first.
    loader->use();
    void* carve = nullptr;
    if (keslin_mmap(&carve, 0x200000,
                    KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                        KESLIN_MMAP_FLAG_PROT_WRITE,
                    1) < 0)
      return;
    memcpy(carve, body.data(), body.size());
    socsim::Uuid id;
    socsim::parse_uuid(kMorvathUuid, &id);
    crypto = sim->attach(Cpu::kZel, id, "", "bench-crypto");
    crypto->use();
    if (kipc_connect(&dolvane, DOLVANE_ZEL_PORT) != 0) return;
    port = std::make_unique<PortClient>(*sim, "image-manager-port",
                                        client_uuid("image-manager-port"));
    // Set last, so every early return above leaves it false and the benchmarks skip.
    ok = port->connected == 0;
  }
};

Session& session() {
  static Session s;
  return s;
}

void BM_Sha512Of1MiBBodyByAddress(benchmark::State& state) {
  Session& s = session();
  if (!s.ok) return state.SkipWithError("no session");
  // The channel was opened under this client, and other calls may have selected another since, so
  // it is selected again.
  s.crypto->use();
  uint8_t d[64];
  for (auto _ : state)
    if (dolvane_hash_phys_sha512(s.dolvane, d, sizeof d, kBody, 0, kBodyLen, 1) < 0)
      return state.SkipWithError("hash failed");
  state.SetBytesProcessed((int64_t)state.iterations() * kBodyLen);
}
BENCHMARK(BM_Sha512Of1MiBBodyByAddress)->UseRealTime()->MinTime(0.5)->Repetitions(5);

void BM_KruAuthLoad1MiB(benchmark::State& state) {
  Session& s = session();
  if (!s.ok) return state.SkipWithError("no session");
  Page page;
  page.put(0, s.hdr);
  for (auto _ : state) {
    // A new handle for the header page is made and closed in each pass, inside the timed part.
    handle_t h = page.handle(*s.port);
    Reply r = s.port->call(0x32, {0, 0, kBody, 0}, h);
    // Closed before the status test, so a refused load does not leave the handle open.
    keslin_close(h);
    if (r.status != 0) return state.SkipWithError("load refused");
    // The unload runs with the clock stopped: the median covers the load alone, and the next pass
    // does not start on top of a loaded image.
    state.PauseTiming();
    s.port->call(0x34, {});
    state.ResumeTiming();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBodyLen);
}
BENCHMARK(BM_KruAuthLoad1MiB)->UseRealTime()->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  run_benchmarks(&argc, argv, &reporter);
  auto base = reporter.ns_.find("BM_Sha512Of1MiBBodyByAddress");
  auto load = reporter.ns_.find("BM_KruAuthLoad1MiB");
  if (base != reporter.ns_.end() && load != reporter.ns_.end() && base->second > 0) {
    printf("\nkru load of a 1 MiB image: %.0f ns, %.2fx the body's SHA-512 (%.0f ns)\n",
           load->second, load->second / base->second, base->second);
    Session& s = session();
    // The counter is a running total, so costs are differences between snapshots: 100, then 130,
    // then 530 would mean 30 reads for the hash and 400 for the load.
    auto reads = [&] { return s.sim->stats()["register_reads"].get<long>(); };
    long before = reads();
    s.crypto->use();
    uint8_t d[64];
    dolvane_hash_phys_sha512(s.dolvane, d, sizeof d, kBody, 0, kBodyLen, 1);
    long hashed = reads();
    Page page;
    page.put(0, s.hdr);
    handle_t h = page.handle(*s.port);
    s.port->call(0x32, {0, 0, kBody, 0}, h);
    keslin_close(h);
    // This comes before the last snapshot, so the load's read count includes the unload, unlike
    // its time.
    s.port->call(0x34, {});
    printf("register reads: %ld for the load, %ld for the hash\n", reads() - hashed,
           hashed - before);
  }
  benchmark::Shutdown();
}
