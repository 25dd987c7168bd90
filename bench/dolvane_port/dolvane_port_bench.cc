// zel-dolvane's crypto port from a client in the same run: the bare round
// trip (a command the port refuses at once) as the baseline, SHA-256 of a
// 64 KiB shared-memory slot by descriptor DMA, and ECDSA P-256 signing with a
// given key. Prints each median as a multiple of the baseline.

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"

#include "../common/median_reporter.h"

namespace {

// Session does the setup once: it starts the simulator, attaches a client under the kMorvath uuid,
// connects to the port and hands it a 64 KiB buffer. The benchmarks share that channel and send
// fixed request words through call(), which checks the status in the reply. If setup stops early,
// ok stays false and they skip. main then divides the other two medians by the round trip's.
constexpr char kPort[] = "com.ostrell.zel.dolvane.zel";
constexpr char kMorvath[] = "6d6f7276-6174-6800-5a45-4c0000000001";
constexpr uint32_t kSlotSize = 64 * 1024;

// One simulator with the app and one client channel for every benchmark.
struct Session {
  std::unique_ptr<socsim::client::Sim> sim;
  std::unique_ptr<socsim::client::Client> client;
  handle_t chan = INVALID_IPC_HANDLE;
  uint8_t *slot_mem = nullptr;
  bool ok = false;

  Session() {
    std::ifstream in(std::string(DOLVANE_PROFILE_DIR) + "/zel-dolvane.json");
    std::stringstream ss;
    ss << in.rdbuf();
    sim = socsim::client::Sim::start({.profile_json = ss.str()});
    if (!sim->wait_port(socsim::Cpu::kZel, kPort)) return;
    socsim::Uuid id;
    socsim::parse_uuid(kMorvath, &id);
    client = sim->attach(socsim::Cpu::kZel, id);
    // The kipc and keslin calls below take no client argument, so this client has to be selected
    // before the connect.
    client->use();
    if (kipc_connect(&chan, kPort) != 0) return;
    slot_mem = (uint8_t *)mmap(nullptr, kSlotSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The cast keeps the low byte: i = 19 stores 247, and i = 20 gives 260, which is stored as 4.
    for (uint32_t i = 0; i < kSlotSize; i++) slot_mem[i] = (uint8_t)(i * 13);
    long h = keslin_memref_create(slot_mem, kSlotSize,
                                  KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
    uint32_t map_req[4] = {1, 0, kSlotSize, 3};
    ipc_iovec_t iov = {map_req, sizeof(map_req)};
    handle_t hh = (handle_t)h;
    ipc_msg_t m = {1, &iov, 1, &hh};
    // A failed create leaves h negative; the test short-circuits, so the cast handle is not sent
    // in that case.
    if (h < 0 || keslin_send_msg(chan, &m) < 0) return;
    // The message has carried the handle to the port, so the local one can go. The mapping itself
    // stays for the life of the process.
    keslin_close(hh);
    uint8_t rsp[8];
    if (!wait_reply(rsp, sizeof rsp)) return;
    int32_t slot;
    memcpy(&slot, rsp + 4, 4);
    // The benchmarks' request words are constants that do not use the returned number, so any slot
    // other than 1 makes the session unusable.
    ok = slot == 1;
  }

  // Waits with no time limit, then wants at least 8 bytes, because the callers read the 32-bit
  // word at offset 4.
  bool wait_reply(uint8_t *buf, uint32_t len) {
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    return keslin_wait(chan, &ev, INFINITE_TIME) >= 0 && kipc_recv1(chan, 8, buf, len) >= 8;
  }

  // One request and its reply; false when the status is not `want`.
  bool call(const std::vector<uint32_t> &words, const uint8_t *extra, size_t extra_len,
            int32_t want) {
    // The words come first and the extra bytes follow directly: a signing request is 6 * 4 + 64 =
    // 88 bytes.
    std::vector<uint8_t> msg(words.size() * 4);
    memcpy(msg.data(), words.data(), msg.size());
    msg.insert(msg.end(), extra, extra + extra_len);
    if (kipc_send1(chan, msg.data(), (uint32_t)msg.size()) < 0) return false;
    uint8_t rsp[8 + 96];
    if (!wait_reply(rsp, sizeof rsp)) return false;
    int32_t status;
    memcpy(&status, rsp + 4, 4);
    return status == want;
  }
};

// Built on the first call and never deleted, so no teardown runs at exit. A failed setup is not
// retried; later callers see the same ok = false.
Session &session() {
  static Session *s = new Session();
  return *s;
}

void BM_PortRoundTrip(benchmark::State &state) {
  Session &s = session();
  if (!s.ok) return state.SkipWithError("no session");
  // Here the refusal is the success case: status -8 shows that the request reached the port and
  // came back.
  for (auto _ : state)
    if (!s.call({0, 0}, nullptr, 0, -8)) return state.SkipWithError("round trip failed");
}
// Real time counts the wait for the reply, which this process's CPU time would largely miss.
BENCHMARK(BM_PortRoundTrip)->UseRealTime()->MinTime(0.5)->Repetitions(5);

void BM_Sha256Of64KiBSlot(benchmark::State &state) {
  Session &s = session();
  if (!s.ok) return state.SkipWithError("no session");
  for (auto _ : state)
    if (!s.call({11, 0, 1, 0, 1, 0, kSlotSize, 0}, nullptr, 0, 0))
      return state.SkipWithError("hash failed");
  state.SetBytesProcessed((int64_t)state.iterations() * kSlotSize);
}
BENCHMARK(BM_Sha256Of64KiBSlot)->UseRealTime()->MinTime(0.5)->Repetitions(5);

void BM_EcdsaP256Sign(benchmark::State &state) {
  Session &s = session();
  if (!s.ok) return state.SkipWithError("no session");
  uint8_t extra[64];
  memset(extra, 0x5c, 32);  // digest
  memset(extra + 32, 0, 32);
  // The key is big-endian, so a small value sits in the last of its 32 bytes.
  extra[63] = 0x2a;  // private key 42
  for (auto _ : state)
    if (!s.call({83, 0, 1, 1, 1, 32}, extra, sizeof extra, 0))
      return state.SkipWithError("sign failed");
}
BENCHMARK(BM_EcdsaP256Sign)->UseRealTime()->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char **argv) {
  MedianReporter reporter;
  run_benchmarks(&argc, argv, &reporter);
  auto base = reporter.ns_.find("BM_PortRoundTrip");
  // Without a positive baseline, for example when a filter leaves it out, there is nothing to
  // divide by and no table is printed.
  if (base != reporter.ns_.end() && base->second > 0) {
    printf("\nmedians (multiple of the bare port round trip, %.0f ns):\n", base->second);
    for (const char *name : {"BM_Sha256Of64KiBSlot", "BM_EcdsaP256Sign"}) {
      auto it = reporter.ns_.find(name);
      if (it != reporter.ns_.end())
        printf("  %-22s %10.0f ns  %7.1fx\n", name, it->second, it->second / base->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
