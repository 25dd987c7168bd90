// zelproxy in one run:
// - BM_DirectRoundTrip: a kru state query (mailbox command 0x33, sub-op 0)
//   sent straight to morvath's "image-manager-port" in the form the
//   delivery gives it, by a client with the delivery's identity; the
//   baseline, in a SoC of its own (the port admits one channel, which the
//   delivery holds in the other).
// - BM_RelayRoundTrip: the same query as the normal world asks it:
//   zelproxy's kru port, the mailbox, the delivery, morvath and back
//   (target: at most 10x the direct one).
// - BM_OtherAppRoundTrip / BM_OtherAppRoundTripWhilePolling: a client's
//   echo round trip to another main-processor app, first with zelproxy idle,
//   then while zelproxy polls the mailbox for a command the coprocessor
//   never answers (target: at most 2x).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"
#include "test_fragments.h"

#include "../common/median_reporter.h"

namespace {

constexpr double kRelayTarget = 10.0, kPollTarget = 2.0;
constexpr char kKruPort[] = "com.ostrell.keslin.zel.morvath.kru";
constexpr char kMorvathPort[] = "image-manager-port";
constexpr char kMutePort[] = "com.ostrell.keslin.sensor_mute_proxy";
constexpr char kEchoPort[] = "com.ostrell.keslin.example.secure";

std::unique_ptr<socsim::client::Sim> boot(bool with_zelproxy) {
  nlohmann::json p = nlohmann::json::parse(delivery_test::fragments(
      {"zel-dolvane.json", "qiv.json", "morvath.json", "morvath-hw.json", "sternwold.json",
       "zelproxy.json", "example.json"},
      {"morvath", "zelproxy"}));
  if (!with_zelproxy)
    for (auto &a : p["apps"])
      if (a["name"] == "zelproxy") a["autostart"] = false;
  return socsim::client::Sim::start({.profile_json = p.dump()});
}

socsim::Uuid uuid_of(socsim::client::Sim &sim, const std::string &key) {
  socsim::Uuid id{};
  socsim::parse_uuid(sim.value(key), &id);
  return id;
}

struct Channel {
  std::unique_ptr<socsim::client::Client> client;
  handle_t ch = INVALID_IPC_HANDLE;
  bool open(std::unique_ptr<socsim::client::Client> c, const char *port) {
    client = std::move(c);
    client->use();
    return kipc_connect(&ch, port) == 0;
  }
  // One request and its reply of at least `min` bytes.
  bool call(const void *req, uint32_t len, void *rsp, uint32_t cap, uint32_t min) {
    client->use();
    if (kipc_send1(ch, req, len) != (int)len) return false;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait(ch, &ev, INFINITE_TIME) < 0) return false;
    return kipc_recv1(ch, min, rsp, cap) >= (int)min;
  }
};

// The SoC where morvath is reached directly.
struct Direct {
  std::unique_ptr<socsim::client::Sim> sim = boot(false);
  Channel morvath;
  bool ok = sim->wait_port(socsim::Cpu::kZel, kMorvathPort) &&
            morvath.open(sim->attach(socsim::Cpu::kZel, uuid_of(*sim, "mbox.uuid.0x33")),
                         kMorvathPort);
};

// The SoC where zelproxy relays.
struct Relayed {
  std::unique_ptr<socsim::client::Sim> sim = boot(true);
  Channel kru, echo;
  bool ok = sim->wait_port(socsim::Cpu::kMain, kKruPort) &&
            sim->wait_port(socsim::Cpu::kMain, kEchoPort) &&
            kru.open(sim->attach_normal_world(), kKruPort) &&
            echo.open(sim->attach(socsim::Cpu::kMain, socsim::client::make_uuid(0x77)), kEchoPort);
  std::unique_ptr<socsim::client::Client> mute_client;
  handle_t mute = INVALID_IPC_HANDLE;
  Relayed() {
    // The delivery's first command opens its channel to morvath: not part
    // of a round trip.
    const uint32_t req[2] = {1, 0};
    uint32_t rsp[3];
    ok = ok && kru.call(req, sizeof req, rsp, sizeof rsp, 12) && rsp[1] == 0;
  }
  bool polling() { return sim->device_state("zel_mbox").find("busy=1") != std::string::npos; }
};

Direct &direct() {
  static Direct *d = new Direct();
  return *d;
}
Relayed &relayed() {
  static Relayed *r = new Relayed();
  return *r;
}

void BM_DirectRoundTrip(benchmark::State &state) {
  Direct &d = direct();
  if (!d.ok) return state.SkipWithError("no direct session");
  const uint32_t req[16] = {1, 0x33, 1, 0};
  uint32_t rsp[16];
  for (auto _ : state)
    if (!d.morvath.call(req, sizeof req, rsp, sizeof rsp, 64) || rsp[1] != 0)
      return state.SkipWithError("query failed");
}
BENCHMARK(BM_DirectRoundTrip)->UseRealTime()->MinTime(0.5)->Repetitions(5);

void BM_RelayRoundTrip(benchmark::State &state) {
  Relayed &r = relayed();
  if (!r.ok) return state.SkipWithError("no relayed session");
  const uint32_t req[2] = {1, 0};
  uint32_t rsp[3];
  for (auto _ : state)
    if (!r.kru.call(req, sizeof req, rsp, sizeof rsp, 12) || rsp[1] != 0)
      return state.SkipWithError("query failed");
}
BENCHMARK(BM_RelayRoundTrip)->UseRealTime()->MinTime(0.5)->Repetitions(5);

void echo_round_trips(benchmark::State &state, Relayed &r) {
  uint32_t req[5] = {1, 1, 2, 3, 4}, rsp[8];
  for (auto _ : state)
    if (!r.echo.call(req, sizeof req, rsp, sizeof rsp, 24) || rsp[1] != 0)
      return state.SkipWithError("echo failed");
}

void BM_OtherAppRoundTrip(benchmark::State &state) {
  Relayed &r = relayed();
  if (!r.ok) return state.SkipWithError("no relayed session");
  echo_round_trips(state, r);
}
BENCHMARK(BM_OtherAppRoundTrip)->UseRealTime()->MinTime(0.5)->Repetitions(5);

void BM_OtherAppRoundTripWhilePolling(benchmark::State &state) {
  Relayed &r = relayed();
  if (!r.ok) return state.SkipWithError("no relayed session");
  if (r.mute == INVALID_IPC_HANDLE) {
    // A sensor-mute command the coprocessor never answers: zelproxy polls
    // the mailbox from here on.
    r.sim->set_fault("zel_delivery.no_answer", "1");
    r.mute_client = r.sim->attach(socsim::Cpu::kMain, uuid_of(*r.sim, "main.uuid.sensor_mute_client"));
    r.mute_client->use();
    if (kipc_connect(&r.mute, kMutePort) != 0) return state.SkipWithError("no mute port");
    const uint32_t req[2] = {1, 0};
    kipc_send1(r.mute, req, sizeof req);
    for (int i = 0; i < 1000 && !r.polling(); i++) usleep(1000);
  }
  if (!r.polling()) return state.SkipWithError("no command outstanding");
  echo_round_trips(state, r);
}
BENCHMARK(BM_OtherAppRoundTripWhilePolling)->UseRealTime()->MinTime(0.5)->Repetitions(5);

double ratio(MedianReporter &rep, const char *a, const char *b) {
  auto x = rep.ns_.find(a), y = rep.ns_.find(b);
  if (x == rep.ns_.end() || y == rep.ns_.end() || y->second <= 0) return -1;
  printf("  %-34s %10.0f ns\n  %-34s %10.0f ns\n", a, x->second, b, y->second);
  return x->second / y->second;
}

}  // namespace

int main(int argc, char **argv) {
  MedianReporter reporter;
  run_benchmarks(&argc, argv, &reporter);
  printf("\nmedians:\n");
  double relay = ratio(reporter, "BM_RelayRoundTrip", "BM_DirectRoundTrip");
  if (relay > 0)
    printf("  relay / direct: %.2fx (target at most %.0fx): %s\n", relay, kRelayTarget,
           relay <= kRelayTarget ? "met" : "NOT met");
  double poll = ratio(reporter, "BM_OtherAppRoundTripWhilePolling", "BM_OtherAppRoundTrip");
  if (poll > 0)
    printf("  while polling / idle: %.2fx (target at most %.0fx): %s\n", poll, kPollTarget,
           poll <= kPollTarget ? "met" : "NOT met");
  benchmark::Shutdown();
  return 0;
}
