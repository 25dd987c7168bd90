// The library in an app of the simulator (qiv_testapp, with dolvane's
// identity; the ARM build under qemu when SOCSIM_APP_DIR_MAIN is set),
// against a stand-in relay this test plays: scripted, or forwarding each call
// to the chip's coprocessor port. The clock is virtual and stopped, so the
// 5000 ms reply wait is stepped through.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "qiv/client.h"
#include "socsim/client.h"
#include "chip_test_util.h"

using socsim::Cpu;
using socsim::Uuid;
using socsim::client::Client;
using socsim::client::Sim;
using ::testing::ContainsRegex;

namespace {

using namespace qiv_sim_test;

constexpr int kPatienceMs = 20000;  // real time for an app under qemu

constexpr char kApp[] = "qiv-testapp";
constexpr char kAppPort[] = "com.ostrell.keslin.qivtest";
constexpr char kRelayPort[] = "com.ostrell.zel.qiv";
constexpr char kDolvane[] = "646f6c76-616e-6500-4d41-494e00000001";
constexpr char kMorvath[] = "6d6f7276-6174-6800-5a45-4c0000000001";
constexpr uint32_t kRelayMsgMax = 2064;

std::string profile(bool production) {
  return std::string(R"({"values": {"qiv.production": ")") + (production ? "1" : "0") +
         R"("},
  "services": {"QivChip": {"call_clients": ")" + kMorvath + R"("}},
  "apps": [{"name": "qiv-testapp", "binary": "tz/base/lib/qiv/qiv_testapp", "cpu": "main",
            "uuid": ")" + kDolvane + R"(", "autostart": true}]})";
}

Bytes key() {
  Bytes k;
  for (int i = 0; i < 32; i++) k.push_back((uint8_t)(0x5C ^ (i * 11)));
  return k;
}

class QivSim : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qiv-sim-XXXXXX";
    state_dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    stop();
    std::filesystem::remove_all(state_dir_);
  }
  void stop() {
    driver_.reset();
    relay_.reset();
    forward_.reset();
    sim_.reset();
  }

  void boot(bool production = false) {
    stop();
    sim_ = Sim::start({.profile_json = profile(production), .clock_scale = 0,
                       .state_dir = state_dir_});
    relay_ = sim_->attach(Cpu::kMain, socsim::client::make_uuid(0x71), "", "relay");
    relay_->use();
    long port = keslin_port_create(kRelayPort, 1, kRelayMsgMax, IPC_PORT_ALLOW_SECURE_CONNECT);
    ASSERT_GE(port, 0);
    relay_port_ = (handle_t)port;
    forward_ = sim_->attach(Cpu::kZel, uuid_of(kMorvath), "", "forward");
    forward_->use();
    long f = keslin_connect(kRelayPort, IPC_CONNECT_WAIT_FOR_PORT);
    ASSERT_GE(f, 0);
    chip_ = (handle_t)f;
    driver_ = sim_->attach(Cpu::kMain, socsim::client::make_uuid(0x72), "", "driver");
    driver_->use();
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, kAppPort));
    long d = keslin_connect(kAppPort, IPC_CONNECT_WAIT_FOR_PORT);
    ASSERT_GE(d, 0);
    app_ = (handle_t)d;
  }

  // Asks the app to run one library call (1: production state, 2: the key).
  void ask(uint32_t cmd, const Bytes& payload = {}) {
    driver_->use();
    ASSERT_GT(send(app_, words({cmd}, payload)), 0);
  }
  // The app's answer {cmd, result, production}; nullopt when none came.
  std::optional<Bytes> answer(int ms = kPatienceMs) {
    driver_->use();
    return next(app_, ms);
  }

  // The relay's next connection from the app; checks the caller's identity.
  handle_t accept() {
    relay_->use();
    long ch = -1;
    uuid_t peer;
    EXPECT_TRUE(poll([&] { return (ch = keslin_accept(relay_port_, &peer)) >= 0; }, kPatienceMs));
    EXPECT_EQ(memcmp(&peer, uuid_of(kDolvane).data(), 16), 0) << "the call comes as dolvane";
    return (handle_t)ch;
  }
  Bytes request(handle_t ch) {
    relay_->use();
    auto r = next(ch, kPatienceMs);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Bytes{});
  }
  long reply(handle_t ch, const Bytes& b) {
    relay_->use();
    return send(ch, b);
  }
  // Forwards one call to the chip's coprocessor port; the chip's answer, if
  // it comes within `ms` of real time.
  std::optional<Bytes> forward(const Bytes& call, int ms = kPatienceMs) {
    forward_->use();
    EXPECT_EQ(send(chip_, call), (long)call.size());
    return next(chip_, ms);
  }

  std::string log() { return sim_->log(kApp); }

  // Lets this process's own calling thread reach its reply wait.
  static void settle() { usleep(200000); }

  std::filesystem::path state_dir_;
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<Client> driver_, relay_, forward_;
  handle_t relay_port_ = -1, chip_ = -1, app_ = -1;
};

TEST_F(QivSim, ScriptedRelay) {
  boot();
  ask(1);
  handle_t ch = accept();
  EXPECT_EQ(request(ch), words({0, 1, 0, 640}));
  reply(ch, words({0x80000000u, 0, 0}));
  EXPECT_EQ(answer(), words({1, 0, 0})) << "an empty body: not in production";

  ask(1);
  EXPECT_EQ(request(ch), words({0, 1, 0, 640}));
  reply(ch, words({0x80000000u, 0, 0}, {0x18, 0x01}));
  EXPECT_EQ(answer(), words({1, 0, 1}));

  ask(2, key());
  const Bytes k = key();
  Bytes kak = {0x0A, 0x20};
  kak.insert(kak.end(), k.begin(), k.end());
  EXPECT_EQ(request(ch), words({0, 2, 25, 2048}, kak));
  reply(ch, words({0x80000000u, 0, 0}, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(answer(), words({2, (uint32_t)-1, 0}));
  EXPECT_THAT(log(), ContainsRegex("libqiv: [0-9]+: Failed to set KAK \\(KM error\\): -1\n"));

  ask(1);
  request(ch);
  reply(ch, words({0x80000000u, 0, 7}, {0x18, 0x01}));
  EXPECT_EQ(answer(), words({1, (uint32_t)-1, 0}));
  EXPECT_THAT(log(), ContainsRegex("libqiv: [0-9]+: Failed to access state: 7\n"));
}

// No reply: the call ends after exactly 5000 ms of virtual time, the proxy
// starts a new channel, and the reply that comes later never reaches the
// next call.
TEST_F(QivSim, MissingReplyAndLateReply) {
  boot();
  ask(1);
  handle_t first = accept();
  request(first);
  ASSERT_TRUE(sim_->wait_timed_wait(kApp)) << "the app waits for its reply";
  sim_->step_ns(4'999'000'000);
  EXPECT_FALSE(answer(300).has_value()) << "still waiting at 4999 ms";
  sim_->step_ns(1'000'000);
  EXPECT_EQ(answer(), words({1, (uint32_t)-1, 0}));
  EXPECT_THAT(log(), ContainsRegex("qiv-client: [0-9]+: Failed \\(-4\\) read reply\n"
                                   "PellixProxy: [0-9]+: qiv_call failed: -4\n"
                                   "libqiv: [0-9]+: Failed to access state: 4\n"));

  handle_t second = accept();
  // The late GetState reply (it would read as a provisioning success).
  EXPECT_LT(reply(first, words({0x80000000u, 0, 0}, {0x18, 0x01})), 0);
  ask(2, key());
  EXPECT_EQ(get32(request(second), 8), 25u);
  reply(second, words({0x80000000u, 0, 0}, {0x08, 0x03}));
  EXPECT_EQ(answer(), words({2, (uint32_t)-1, 0}));
  EXPECT_THAT(log(), ContainsRegex("Failed to set KAK \\(KM error\\): 3\n"));
}

TEST_F(QivSim, ThroughTheChip) {
  boot();
  ask(1);
  handle_t ch = accept();
  auto a = forward(request(ch));
  ASSERT_TRUE(a.has_value());
  reply(ch, *a);
  EXPECT_EQ(answer(), words({1, 0, 0}));

  ask(2, key());
  a = forward(request(ch));
  ASSERT_TRUE(a.has_value());
  reply(ch, *a);
  EXPECT_EQ(answer(), words({2, 0, 0}));
  const std::string held = "preshared_secret=" + digest(key());
  EXPECT_THAT(sim_->device_state(kRelayPort), ContainsRegex(held));

  // A chip that answers after the call's wait: the late answer goes to the
  // closed channel, the next call gets the chip's own answer.
  sim_->set_fault("qiv.late_ms", "6000");
  ask(1);
  forward_->use();
  relay_->use();
  Bytes call = request(ch);
  forward_->use();
  ASSERT_EQ(send(chip_, call), (long)call.size());
  sim_->clear_fault("qiv.late_ms");
  ASSERT_TRUE(sim_->wait_timed_wait(kApp)) << "the app waits for its reply";
  sim_->step_ns(5'000'000'000);
  EXPECT_EQ(answer(), words({1, (uint32_t)-1, 0}));
  handle_t second = accept();
  sim_->step_ns(1'000'000'000);
  forward_->use();
  auto late = next(chip_, kPatienceMs);
  ASSERT_TRUE(late.has_value());
  EXPECT_LT(reply(ch, *late), 0) << "the app's first channel is gone";
  ask(1);
  a = forward(request(second));
  ASSERT_TRUE(a.has_value());
  reply(second, *a);
  EXPECT_EQ(answer(), words({1, 0, 0}));

  // The chip keeps its state across simulators.
  boot();
  ask(1);
  ch = accept();
  reply(ch, *forward(request(ch)));
  EXPECT_EQ(answer(), words({1, 0, 0}));
  EXPECT_THAT(sim_->device_state(kRelayPort), ContainsRegex(held));
}

// The ovb stub lets 2200 bytes through; the relay port's message size does
// not, so the kernel refuses the send and the channel stays as it was.
TEST_F(QivSim, RequestAboveTheRelayPortSize) {
  boot();
  ask(3, words({2201}));
  EXPECT_EQ(answer(), words({3, 3, 0})) << "above the stub's limit: nothing sent";
  ask(3, words({2200}));
  EXPECT_EQ(answer(), words({3, 4, 0}));
  EXPECT_THAT(log(), ContainsRegex("qiv-client: [0-9]+: Failed \\(-25\\) send request\n"
                                   "PellixProxy: [0-9]+: qiv_call failed: -25\n"));
  ask(3, words({2048}));
  handle_t ch = accept();
  EXPECT_EQ(request(ch).size(), 16u + 2048);
  reply(ch, words({0x80000000u, 0, 0}));
  EXPECT_EQ(answer(), words({3, 0, 0}));
  relay_->use();
  uuid_t peer;
  EXPECT_EQ(keslin_accept(relay_port_, &peer), ERR_NO_MSG) << "one channel throughout";
}

TEST_F(QivSim, InProductionTheChipRefusesTheKey) {
  boot(/*production=*/true);
  ask(1);
  handle_t ch = accept();
  reply(ch, *forward(request(ch)));
  EXPECT_EQ(answer(), words({1, 0, 1}));
  ask(2, key());
  reply(ch, *forward(request(ch)));
  EXPECT_EQ(answer(), words({2, (uint32_t)-1, 0}));
  EXPECT_THAT(log(), ContainsRegex("Failed to set KAK \\(KM error\\): 2\n"));
  EXPECT_THAT(sim_->device_state(kRelayPort), ContainsRegex("preshared_secret=none"));
}

}  // namespace

namespace {

// qiv_call as the coprocessor's hardware manager makes it, on the chip's
// coprocessor port, with each fault of the chip that the call can meet.
TEST_F(QivSim, CoprocessorCalls) {
  boot();
  forward_->use();
  const Bytes k = key();
  struct Result {
    int rc;
    uint32_t len, status;
    Bytes reply;
  };
  auto run = [&](uint32_t params, const Bytes& req, uint32_t cap) {
    Result r{0, cap, 0xDEADBEEF, Bytes(cap, 0)};
    r.rc = qiv_call(chip_, 0, params, req.data(), (uint32_t)req.size(), r.reply.data(), &r.len,
                    &r.status);
    r.reply.resize(r.rc == 0 ? r.len : 0);
    return r;
  };
  struct {
    const char* what;
    const char* fault;
    const char* value;
    uint32_t params;
    int rc;
    uint32_t status;
    Bytes reply;
  } cases[] = {
      {"key kept and echoed", "", "", 23, 0, 0, k},
      {"altered echo", "qiv.alter_echo", "1", 23, 0, 0, cat({(uint8_t)(k[0] ^ 0x80)}, Bytes(k.begin() + 1, k.end()))},
      {"debug answer", "", "", 19, 0, 0, {0}},
      {"forced app status", "qiv.app_status", "7", 19, 0, 7, {}},
      {"link down", "qiv.link_down", "1", 19, ERR_IO, 0, {}},
      {"9-byte reply", "qiv.malformed", "9", 19, -1, 0, {}},
      {"body above the capacity", "qiv.malformed", "oversize", 19, ERR_BAD_LEN, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.fault) sim_->set_fault(c.fault, c.value);
    Result r = run(c.params, c.params == 23 ? k : Bytes{}, c.params == 23 ? 32 : 1);
    if (*c.fault) sim_->clear_fault(c.fault);
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.reply, c.reply);
    }
  }

  // No answer: the call gives up after its 5000 ms wait.
  sim_->set_fault("qiv.no_answer", "1");
  auto pending = std::async(std::launch::async, [&] {
    forward_->use();
    return run(19, {}, 1).rc;
  });
  settle();
  sim_->step_ns(4'999'000'000);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  sim_->step_ns(1'000'000);
  EXPECT_EQ(pending.get(), ERR_NO_MSG);
}

}  // namespace
