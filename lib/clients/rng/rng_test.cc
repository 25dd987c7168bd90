// The random-number client against the simulator's service: whole and split
// replies, the zero-length request, an oversized reply, a service that hangs
// up, and a normal-world caller the port does not admit.

#include <gtest/gtest.h>

#include <string>

#include "clients/rng.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "socsim/client.h"

using socsim::Cpu;
using socsim::client::make_uuid;
using socsim::client::Sim;

namespace {

// Runs the random-number client against one simulator shared by the whole suite, with replies
// shaped through named faults and values. Because those settings and the request counter outlive a
// test, SetUp puts the settings back and attaches a new client, and counts are compared as
// differences. One test speaks to the port directly to leave a request half served.
const char kPort[] = "com.ostrell.keslin.hwrng";

struct Rng : testing::Test {
  static std::unique_ptr<Sim> sim;
  std::unique_ptr<socsim::client::Client> client;
  static void SetUpTestSuite() { sim = Sim::start({.profile_json = "{}"}); }
  static void TearDownTestSuite() { sim.reset(); }
  void SetUp() override {
    sim->clear_fault("hwrng.fail");
    sim->set_value("hwrng.chunk", "4096");
    sim->set_value("hwrng.script", "");
    client = sim->attach(Cpu::kMain, make_uuid(0x42));
    client->use();
  }
  // Reads the number after the first '=' in the state text, so "x=7" would give 7.
  uint64_t requests() {
    const std::string s = sim->device_state(kPort);
    return std::stoull(s.substr(s.find('=') + 1));
  }
};
std::unique_ptr<Sim> Rng::sim;

TEST_F(Rng, ScriptedBytesInOneOrManyReplies) {
  const std::string script = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c";
  // The same 29 bytes must arrive however they are split: a chunk of 5 means five full replies and
  // a last one of 4, a chunk of 16 means 16 and then 13.
  for (const char *chunk : {"4096", "1", "5", "16"}) {
    SCOPED_TRACE(chunk);
    sim->set_value("hwrng.chunk", chunk);
    sim->set_value("hwrng.script", script + chunk);  // a new script each round
    uint8_t buf[29];
    ASSERT_EQ(keslin_rng_secure_rand(buf, sizeof(buf)), 0);
    for (int i = 0; i < 29; i++) EXPECT_EQ(buf[i], i);
  }
}

TEST_F(Rng, LargeRequestIsFilledCompletely) {
  std::vector<uint8_t> buf(200000, 0);
  ASSERT_EQ(keslin_rng_secure_rand(buf.data(), buf.size()), 0);
  size_t zeros = 0;
  for (uint8_t b : buf) zeros += b == 0;
  // About 200000 / 256 = 781 zeros are expected by chance. A single skipped piece of 4096 bytes
  // would push the count over the limit.
  EXPECT_LT(zeros, 2000u);  // random bytes, not the initial fill
}

TEST_F(Rng, ZeroLengthStillSendsTheRequest) {
  const uint64_t before = requests();
  EXPECT_EQ(keslin_rng_secure_rand(nullptr, 0), 0);
  EXPECT_EQ(requests(), before + 1);
}

TEST_F(Rng, ReplyLongerThanWantedFails) {
  sim->set_fault("hwrng.fail", "oversize");
  uint8_t buf[48];
  EXPECT_EQ(keslin_rng_secure_rand(buf, sizeof(buf)), ERR_BAD_LEN);
}

TEST_F(Rng, ServiceFailureIsReturned) {
  for (const char *mode : {"hangup", "short"}) {
    SCOPED_TRACE(mode);
    sim->set_fault("hwrng.fail", mode);
    uint8_t buf[48];
    // Only the sign is checked, since the two modes need not fail with the same code.
    EXPECT_LT(keslin_rng_secure_rand(buf, sizeof(buf)), 0);
  }
  // Each call has its own channel: the next one works again.
  sim->clear_fault("hwrng.fail");
  uint8_t buf[48];
  EXPECT_EQ(keslin_rng_secure_rand(buf, sizeof(buf)), 0);
}

TEST_F(Rng, HugeCountIsServedPieceByPieceUntilTheCallerLeaves) {
  long chan = keslin_connect(kPort, IPC_CONNECT_WAIT_FOR_PORT);
  ASSERT_GE(chan, 0);
  // Sent by hand because the client would need a buffer of this size. The channel is closed after
  // the first piece, and the call at the end shows that the service still answers others.
  uint32_t count = 0xffffffffu;
  ipc_iovec_t iov = {&count, sizeof(count)};
  ipc_msg_t msg = {1, &iov, 0, nullptr};
  ASSERT_EQ(keslin_send_msg((handle_t)chan, &msg), 4);
  struct uevent ev = UEVENT_INITIAL_VALUE(ev);
  ASSERT_EQ(keslin_wait((handle_t)chan, &ev, INFINITE_TIME), 0);
  ipc_msg_info_t info;
  ASSERT_EQ(keslin_get_msg((handle_t)chan, &info), 0);
  EXPECT_EQ(info.len, 4096u);
  keslin_put_msg((handle_t)chan, info.id);
  keslin_close((handle_t)chan);
  uint8_t buf[48];
  EXPECT_EQ(keslin_rng_secure_rand(buf, sizeof(buf)), 0);
}

TEST_F(Rng, NormalWorldIsNotAdmitted) {
  auto nw = sim->attach_normal_world(Cpu::kMain);
  nw->use();
  uint8_t buf[16];
  EXPECT_LT(keslin_rng_secure_rand(buf, sizeof(buf)), 0);
  // Makes the main client current again before the normal-world one is destroyed at the end of the
  // scope.
  client->use();
}

}  // namespace
