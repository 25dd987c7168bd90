// IPC round trip: one 16-byte request and its reply between a client and the
// example service's echo through the simulator, beside two raw
// SOCK_SEQPACKET ping-pongs of the same size between two processes, one
// blocking in recv and one polling on both sides. Prints all three and the
// ratios (target: the simulated round trip within 4x the polling one).
// Beside them, register reads per second of a published register (in place)
// and of a plain one (a round trip), target in place at least 10x.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "example_service.h"
#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"

#include "../common/median_reporter.h"

namespace {

constexpr size_t kPayload = 16;
constexpr double kTarget = 4.0;          // simulated round trip / polling raw one
constexpr double kRegisterTarget = 10.0;  // in-place reads / round-trip reads

const char *kProfile = R"({
  "apps": [
    {"name": "echo", "binary": "tests/apps/example_service/example_service",
     "cpu": "main", "uuid": "6578616d-706c-6573-7276-000000006d61",
     "args": ["com.ostrell.keslin.bench"]}
  ]
})";

// The simulator's test block: STATUS (0x08) is published, SCRATCH (0x04) is
// not.
const char *kRegisterProfile = R"({
  "devices": [{"name": "td", "model": "testdev", "cpu": "zel"}],
  "apps": [{"name": "reader", "cpu": "zel", "autostart": false,
            "windows": [{"id": 1, "device": "td"}]}]
})";

void register_reads(benchmark::State &state, uint32_t offset) {
  auto sim = socsim::client::Sim::start({.profile_json = kRegisterProfile});
  auto client = sim->attach(socsim::Cpu::kZel, socsim::client::make_uuid(1), "reader");
  client->use();
  void *p = nullptr;
  if (keslin_mmap(&p, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, 1) != 0) {
    state.SkipWithError("no register window");
    return;
  }
  volatile uint32_t *reg = static_cast<volatile uint32_t *>(p) + offset / 4;
  uint32_t sum = 0;
  for (auto _ : state) sum += mmio_read32(reg);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_RegisterReadInPlace(benchmark::State &state) { register_reads(state, 0x08); }
BENCHMARK(BM_RegisterReadInPlace)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RegisterReadRoundTrip(benchmark::State &state) { register_reads(state, 0x04); }
BENCHMARK(BM_RegisterReadRoundTrip)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SimulatedRoundTrip(benchmark::State &state) {
  auto sim = socsim::client::Sim::start({.profile_json = kProfile});
  const uuid_t listed = EXAMPLE_CLIENT_UUID;
  socsim::Uuid id;
  memcpy(id.data(), listed.bytes, 16);
  auto client = sim->attach(socsim::Cpu::kMain, id);
  client->use();
  handle_t chan;
  if (kipc_connect(&chan, "com.ostrell.keslin.bench") != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  uint8_t req[4 + kPayload] = {EXAMPLE_CMD_ECHO};
  uint8_t rsp[EXAMPLE_HDR_LEN + kPayload];
  for (auto _ : state) {
    if (kipc_send1(chan, req, sizeof(req)) != sizeof(req)) {
      state.SkipWithError("send failed");
      break;
    }
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait(chan, &ev, INFINITE_TIME) < 0 ||
        kipc_recv1(chan, sizeof(rsp), rsp, sizeof(rsp)) != sizeof(rsp)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  keslin_close(chan);
}
BENCHMARK(BM_SimulatedRoundTrip)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

// One system call that the simulator answers at once (the clock): the cost of
// a single trip through the shim, for telling where a round trip's time goes.
void BM_SimulatedSyscall(benchmark::State &state) {
  auto sim = socsim::client::Sim::start({.profile_json = R"({"apps": []})"});
  auto client = sim->attach_normal_world();
  client->use();
  int64_t t;
  for (auto _ : state) {
    if (keslin_gettime_ns(&t) != 0) {
      state.SkipWithError("gettime failed");
      break;
    }
  }
}
BENCHMARK(BM_SimulatedSyscall)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

// A receive that blocks, or one that polls until a message is there.
ssize_t recv_as(int fd, uint8_t *buf, size_t len, bool poll) {
  if (!poll) return recv(fd, buf, len, 0);
  for (;;) {
    ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  }
}

void raw_round_trip(benchmark::State &state, bool poll) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    uint8_t buf[256];
    for (;;) {
      ssize_t n = recv_as(sv[1], buf, sizeof(buf), poll);
      if (n <= 0) _exit(0);
      if (send(sv[1], buf, static_cast<size_t>(n), 0) != n) _exit(1);
    }
  }
  close(sv[1]);
  uint8_t msg[4 + kPayload] = {1};
  uint8_t rsp[256];
  for (auto _ : state) {
    if (send(sv[0], msg, sizeof(msg), 0) != static_cast<ssize_t>(sizeof(msg)) ||
        recv_as(sv[0], rsp, sizeof(rsp), poll) <= 0) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  close(sv[0]);
  waitpid(pid, nullptr, 0);
}

void BM_RawSeqpacketRoundTrip(benchmark::State &state) { raw_round_trip(state, false); }
BENCHMARK(BM_RawSeqpacketRoundTrip)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RawSeqpacketPollingRoundTrip(benchmark::State &state) { raw_round_trip(state, true); }
BENCHMARK(BM_RawSeqpacketPollingRoundTrip)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  // Interleave the repetitions of the benchmarks, so a change of load on a
  // shared host hits both sides of the ratio alike (flags given later win).
  std::vector<char *> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int nargs = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&nargs, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ns = [&](const char *name) {
    auto it = reporter.ns_.find(name);
    return it == reporter.ns_.end() ? 0.0 : it->second;
  };
  double sim = ns("BM_SimulatedRoundTrip"), blocking = ns("BM_RawSeqpacketRoundTrip"),
         polling = ns("BM_RawSeqpacketPollingRoundTrip"), call = ns("BM_SimulatedSyscall");
  if (sim > 0 && blocking > 0 && polling > 0) {
    double ratio = sim / polling;
    printf("\nmedians: simulated round trip %.0f ns; raw SOCK_SEQPACKET round trip %.0f ns blocking "
           "(%.1fx), %.0f ns polling (%.1fx; target <= %.0fx: %s)\n",
           sim, blocking, sim / blocking, polling, ratio, kTarget, ratio <= kTarget ? "met" : "NOT met");
    if (call > 0) printf("one simulated system call %.0f ns (%.1fx polling raw)\n", call, call / polling);
  }
  double in_place = ns("BM_RegisterReadInPlace"), trip = ns("BM_RegisterReadRoundTrip");
  if (in_place > 0 && trip > 0 && sim > 0) {
    double ratio = trip / in_place;
    printf("register reads: %.0f/s in place, %.0f/s by round trip (%.1fx; target >= %.0fx: %s); "
           "IPC round trips %.0f/s\n",
           1e9 / in_place, 1e9 / trip, ratio, kRegisterTarget, ratio >= kRegisterTarget ? "met" : "NOT met",
           1e9 / sim);
  }
  benchmark::Shutdown();
  return 0;
}
