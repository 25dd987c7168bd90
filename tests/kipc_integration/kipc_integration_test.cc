// The IPC framework through the simulator: the example service, started from
// the profile on either CPU, answers clients of chosen identities; admission
// by the port flags, the allow-list and the channel limit is checked with
// real connections.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "example_service.h"
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"

using socsim::Cpu;
using socsim::client::Client;
using socsim::client::Sim;

namespace {

using Bytes = std::vector<uint8_t>;

// One binary runs twice, told apart by name, CPU, identity and port prefix. The names and prefixes
// must stay in step with app() and port() below.
const char *kProfile = R"({
  "apps": [
    {"name": "example-main", "binary": "tests/apps/example_service/example_service",
     "cpu": "main", "uuid": "6578616d-706c-6573-7276-000000006d61",
     "args": ["com.ostrell.keslin.example"]},
    {"name": "example-zel", "binary": "tests/apps/example_service/example_service",
     "cpu": "zel", "uuid": "6578616d-706c-6573-7276-0000000007a6",
     "args": ["com.ostrell.zel.example"]}
  ]
})";

// Copies the 16 bytes in order, with no byte swapping, so identities can be compared bytewise with
// what the service returns.
socsim::Uuid to_uuid(const uuid_t &u) {
  socsim::Uuid out;
  memcpy(out.data(), u.bytes, 16);
  return out;
}

const uuid_t kListed = EXAMPLE_CLIENT_UUID;
const socsim::Uuid kOther = socsim::client::make_uuid(0x42);

// status starts at 1, which the protocol does not use (0 or negative), so a Reply that was never
// filled in cannot pass for a success.
struct Reply {
  uint32_t cmd = 0;
  int32_t status = 1;
  Bytes payload;
};

// Sends one request and waits for the reply.
int request(handle_t chan, uint32_t cmd, const Bytes &payload, Reply *out, uint32_t timeout_ms = 20000) {
  int rc = kipc_send2(chan, &cmd, sizeof(cmd), payload.data(), static_cast<uint32_t>(payload.size()));
  if (rc < 0) return rc;
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  long w = keslin_wait(chan, &ev, timeout_ms);
  if (w < 0) return static_cast<int>(w);
  // A hang-up without a message means no reply will come. When both bits are set, the message is
  // still read.
  if (!(ev.event & IPC_HANDLE_POLL_MSG)) return ERR_CHANNEL_CLOSED;
  uint8_t buf[EXAMPLE_MSG_MAX];
  // The minimum length guarantees n >= 8, which keeps both header copies and the payload range
  // valid. *out is written only past this point, so after an error it still holds the previous
  // reply.
  int n = kipc_recv1(chan, EXAMPLE_HDR_LEN, buf, sizeof(buf));
  if (n < 0) return n;
  memcpy(&out->cmd, buf, 4);
  memcpy(&out->status, buf + 4, 4);
  out->payload.assign(buf + EXAMPLE_HDR_LEN, buf + n);
  return 0;
}

// One simulator serves all cases of the suite, so the services keep their state from case to case:
// each test has to close its channels, or later ones run into the channel limit.
class ExampleServiceTest : public testing::TestWithParam<Cpu> {
 protected:
  static void SetUpTestSuite() { sim_ = Sim::start({.profile_json = kProfile}).release(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void TearDown() override {
    // The service must have survived every case.
    EXPECT_EQ(sim_->status(app()).state, "running") << sim_->log(app());
  }

  Cpu cpu() const { return GetParam(); }
  std::string app() const { return cpu() == Cpu::kZel ? "example-zel" : "example-main"; }
  std::string port() const { return cpu() == Cpu::kZel ? "com.ostrell.zel.example" : "com.ostrell.keslin.example"; }

  // connect() and request() take no client, so the identity they act under is that of the client
  // put in use here; call this first and hold on to the result.
  std::unique_ptr<Client> client(const socsim::Uuid &id) {
    auto c = sim_->attach(cpu(), id);
    c->use();
    return c;
  }
  // EXPECT rather than ASSERT, because the ASSERT macros need a function returning void. After a
  // failure the test goes on with whatever h holds.
  handle_t connect(const std::string &name) {
    handle_t h = INVALID_IPC_HANDLE;
    EXPECT_EQ(kipc_connect(&h, name.c_str()), 0);
    return h;
  }

  static Sim *sim_;
};
Sim *ExampleServiceTest::sim_ = nullptr;

TEST_P(ExampleServiceTest, EchoesForListedClientAndNormalWorld) {
  for (const socsim::Uuid &id : {to_uuid(kListed), socsim::Uuid{}}) {
    SCOPED_TRACE(socsim::uuid_string(id));
    auto c = client(id);
    handle_t chan = connect(port());
    // The last length is 248, the largest payload whose reply (8 + 248 = 256 bytes) still fits a
    // message.
    for (size_t len : {size_t{0}, size_t{5}, size_t{EXAMPLE_MSG_MAX - EXAMPLE_HDR_LEN}}) {
      Bytes data(len);
      // Multiples of 7 modulo 256 do not repeat within 248 bytes, so shifted or swapped data would
      // show.
      for (size_t i = 0; i < len; i++) data[i] = static_cast<uint8_t>(i * 7);
      Reply r;
      ASSERT_EQ(request(chan, EXAMPLE_CMD_ECHO, data, &r), 0);
      EXPECT_EQ(r.cmd, EXAMPLE_CMD_ECHO | EXAMPLE_RSP_BIT);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.payload, data);
    }
    Reply r;
    ASSERT_EQ(request(chan, 99, {}, &r), 0);
    EXPECT_EQ(r.status, ERR_CMD_UNKNOWN);
    // A reply that would not fit the port's message size is refused.
    ASSERT_EQ(request(chan, EXAMPLE_CMD_ECHO, Bytes(EXAMPLE_MSG_MAX - EXAMPLE_HDR_LEN + 1), &r), 0);
    // The request is only 4 + 249 = 253 bytes and fits; it is the 257-byte reply that on_message
    // turns down.
    EXPECT_EQ(r.status, ERR_BAD_LEN);
    keslin_close(chan);
  }
}

TEST_P(ExampleServiceTest, PeerQueryNamesTheCallerAndIsRefusedToNormalWorld) {
  {
    // The block ends the listed client before the normal-world one is attached.
    auto c = client(to_uuid(kListed));
    handle_t chan = connect(port());
    Reply r;
    ASSERT_EQ(request(chan, EXAMPLE_CMD_PEER, {}, &r), 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.payload, Bytes(kListed.bytes, kListed.bytes + 16));
    keslin_close(chan);
  }
  auto ns = client(socsim::Uuid{});
  handle_t chan = connect(port());
  Reply r;
  ASSERT_EQ(request(chan, EXAMPLE_CMD_PEER, {}, &r), 0);
  EXPECT_EQ(r.status, ERR_ACCESS_DENIED);
  EXPECT_TRUE(r.payload.empty());
  keslin_close(chan);
}

TEST_P(ExampleServiceTest, UnlistedIdentityIsClosedAtOnce) {
  auto c = client(kOther);
  // The port's flags admit this identity, so connecting succeeds; the allow-list is applied
  // afterwards and the refusal arrives as a hang-up.
  handle_t chan = connect(port());
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  ASSERT_EQ(keslin_wait(chan, &ev, 20000), 0);
  EXPECT_TRUE(ev.event & IPC_HANDLE_POLL_HUP) << ev.event;
  EXPECT_FALSE(ev.event & IPC_HANDLE_POLL_MSG) << "nothing is sent to a refused client";
  keslin_close(chan);
  EXPECT_NE(sim_->log(app()).find("access denied on port " + port()), std::string::npos);

  // The secure-only port has no allow-list: the same identity is served.
  handle_t sec = connect(port() + EXAMPLE_SECURE_SUFFIX);
  Reply r;
  ASSERT_EQ(request(sec, EXAMPLE_CMD_PEER, {}, &r), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.payload, Bytes(kOther.begin(), kOther.end()));
  keslin_close(sec);
}

TEST_P(ExampleServiceTest, NormalWorldIsKeptOffTheSecurePort) {
  auto ns = client(socsim::Uuid{});
  // 77 is a marker: a failed connect must leave the caller's handle untouched. Here the port flags
  // refuse the connection itself, unlike the allow-list case above.
  handle_t h = 77;
  EXPECT_EQ(kipc_connect(&h, (port() + EXAMPLE_SECURE_SUFFIX).c_str()), ERR_ACCESS_DENIED);
  EXPECT_EQ(h, 77);
}

TEST_P(ExampleServiceTest, ChannelLimitHoldsBackConnectionsUntilOneCloses) {
  auto c = client(to_uuid(kListed));
  std::vector<handle_t> chans;
  Reply r;
  for (uint32_t i = 0; i < EXAMPLE_MAX_CHANNELS; i++) {
    // Alternate the two ports: the limit covers the service.
    chans.push_back(connect(i % 2 ? port() + EXAMPLE_SECURE_SUFFIX : port()));
    // The round trip proves the service has taken this channel before the next one is opened. A
    // successful connect alone would not, as the extra client below shows.
    ASSERT_EQ(request(chans.back(), EXAMPLE_CMD_ECHO, {uint8_t(i)}, &r), 0);
  }
  // One more client: its request stays queued while the service is full.
  handle_t extra = connect(port());
  const Bytes queued = {0xee};
  uint32_t cmd = EXAMPLE_CMD_ECHO;
  // Sent by hand because request() would block waiting for an answer that cannot come yet.
  ASSERT_GE(kipc_send2(extra, &cmd, 4, queued.data(), 1), 0);
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  // A timeout, not a hang-up: the waiter is held back, not refused.
  EXPECT_EQ(keslin_wait(extra, &ev, 300), ERR_TIMED_OUT);

  // The open channels are still served, and closing one admits the waiter,
  // whose queued request is answered.
  ASSERT_EQ(request(chans[1], EXAMPLE_CMD_ECHO, {1}, &r), 0);
  keslin_close(chans[0]);
  ASSERT_EQ(keslin_wait(extra, &ev, 20000), 0);
  ASSERT_TRUE(ev.event & IPC_HANDLE_POLL_MSG) << ev.event;
  uint8_t buf[16];
  // 8 header bytes plus the one echoed byte.
  ASSERT_EQ(kipc_recv1(extra, EXAMPLE_HDR_LEN, buf, sizeof(buf)), 9);
  EXPECT_EQ(buf[8], 0xee);
  // Starts at 1 because chans[0] is already closed.
  for (size_t i = 1; i < chans.size(); i++) keslin_close(chans[i]);
  keslin_close(extra);
}

// Runs each case once per CPU; the lambda makes the test names end in Main or Zel instead of an
// index.
INSTANTIATE_TEST_SUITE_P(BothCpus, ExampleServiceTest, testing::Values(Cpu::kMain, Cpu::kZel),
                         [](const testing::TestParamInfo<Cpu> &info) {
                           return std::string(info.param == Cpu::kZel ? "Zel" : "Main");
                         });

}  // namespace
