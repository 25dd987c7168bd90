// IPC round trip: one 16-byte request and its reply between a client and the
// example service's echo through the simulator, beside a raw SOCK_SEQPACKET
// ping-pong of the same size between two processes. Prints both and their
// ratio (target: the simulated round trip within 12x the raw one).

#include <benchmark/benchmark.h>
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
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"

#include "../common/median_reporter.h"

namespace {

constexpr size_t kPayload = 16;
constexpr double kTarget = 12.0;

const char *kProfile = R"({
  "apps": [
    {"name": "echo", "binary": "tests/apps/example_service/example_service",
     "cpu": "main", "uuid": "6578616d-706c-6573-7276-000000006d61",
     "args": ["com.ostrell.keslin.bench"]}
  ]
})";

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

void BM_RawSeqpacketRoundTrip(benchmark::State &state) {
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
      ssize_t n = recv(sv[1], buf, sizeof(buf), 0);
      if (n <= 0) _exit(0);
      if (send(sv[1], buf, static_cast<size_t>(n), 0) != n) _exit(1);
    }
  }
  close(sv[1]);
  uint8_t msg[4 + kPayload] = {1};
  uint8_t rsp[256];
  for (auto _ : state) {
    if (send(sv[0], msg, sizeof(msg), 0) != static_cast<ssize_t>(sizeof(msg)) ||
        recv(sv[0], rsp, sizeof(rsp), 0) <= 0) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  close(sv[0]);
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_RawSeqpacketRoundTrip)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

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
  auto sim = reporter.ns_.find("BM_SimulatedRoundTrip");
  auto raw = reporter.ns_.find("BM_RawSeqpacketRoundTrip");
  if (sim != reporter.ns_.end() && raw != reporter.ns_.end() && raw->second > 0) {
    double ratio = sim->second / raw->second;
    printf("\nmedians: simulated round trip %.0f ns, raw SOCK_SEQPACKET round trip %.0f ns, ratio %.1fx "
           "(target <= %.0fx: %s)\n",
           sim->second, raw->second, ratio, kTarget, ratio <= kTarget ? "met" : "NOT met");
    auto call = reporter.ns_.find("BM_SimulatedSyscall");
    if (call != reporter.ns_.end()) {
      printf("one simulated system call %.0f ns (%.1fx raw)\n", call->second, call->second / raw->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
