// qiv_check_production_state and qiv_provision_kak over the in-process fake
// kernel, through the app's one client record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_keslin.h"
#include "kipc/err.h"
#include "qiv/qiv.h"
#include "qiv/qiv_clients.h"
#include "test_util.h"

using namespace qiv_test;
using ::testing::MatchesRegex;

namespace {

// Drives the two library calls against replies queued on a fake channel, then checks the result,
// the frame sent or the log text. SetUp gives the shared record a new channel before each test, so
// none depends on the channel its predecessor left. A reply has to be queued before the call that
// reads it; with none queued the read fails with -4, which the last test uses to move the proxy
// onto kChan2.
constexpr handle_t kChan = 41;
constexpr handle_t kChan2 = 42;

Bytes key32() {
  Bytes k;
  for (int i = 0; i < 32; i++) k.push_back((uint8_t)(0xC0 + i));
  return k;
}

// The record lives for the whole process; every test starts on kChan.
class Libqiv : public ::testing::Test {
 protected:
  void SetUp() override {
    kfake::reset();
    kfake::script("connect", kChan);
    qiv_clients* c = qiv_get_clients();  // the first test's call opens it
    ASSERT_NE(c, nullptr);
    // Only the first qiv_get_clients() call in the process opens a channel, so later tests must
    // close and reopen it by hand. The second reset drops a connect script that an existing record
    // left unused.
    c->proxy.CloseChannel();
    kfake::reset();
    kfake::script("connect", kChan);
    c->proxy.OpenChannel();
    ASSERT_TRUE(c->proxy.IsChannelOpen());
    // Forgets the connects made here, so a test counts only its own.
    kfake::state().calls.clear();
  }

  template <typename F>
  int logged(F f, std::string* log) {
    ::testing::internal::CaptureStderr();
    int rc = f();
    *log = ::testing::internal::GetCapturedStderr();
    return rc;
  }
};

TEST_F(Libqiv, RecordIsMadeOnce) {
  qiv_clients* c = qiv_get_clients();
  EXPECT_EQ(qiv_get_clients(), c);
  EXPECT_EQ(kfake::count_calls("connect"), 0);
  EXPECT_EQ(c->ovb.app_id(), 1u);
  EXPECT_EQ(c->lockforge.app_id(), 2u);
}

TEST_F(Libqiv, ProductionState) {
  // 0x18 is field 3 as a varint, and any non-zero value reads as true. 0x1A is field 3 with a
  // length, here 0, so it is skipped and the result stays false.
  struct {
    const char* what;
    Bytes body;
    bool production;
  } cases[] = {
      {"empty body", {}, false},
      {"field 3 true", {0x18, 0x01}, true},
      {"field 3 false", {0x18, 0x00}, false},
      {"field 3 as 5", {0x18, 0x05}, true},
      {"field 3 with the wrong wire type", {0x1A, 0x00}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kfake::queue_msg(kChan, reply_frame(0, 0, c.body));
    // Starts as the opposite of the expected value, so a call that never writes its output fails
    // the check.
    bool production = !c.production;
    EXPECT_EQ(qiv_check_production_state(&production), 0);
    EXPECT_EQ(production, c.production);
    EXPECT_EQ(sent_on(kChan).back(), call_frame(1, 0, 640, {}));
  }
}

TEST_F(Libqiv, ProductionStateFailures) {
  // The first body says true, yet status 9 wins. A relay error of -8 reaches the library as status
  // 4, and a tag with no value after it as status 5.
  struct {
    const char* what;
    Bytes reply;
    const char* log;
  } cases[] = {
      {"app status", reply_frame(0, 9, {0x18, 0x01}), "libqiv: [0-9]+: Failed to access state: 9\n"},
      {"relay error", reply_frame(-8, 0),
       "qiv-client: [0-9]+: server returned: \\(-8\\)\nPellixProxy: [0-9]+: qiv_call failed: -8\n"
       "libqiv: [0-9]+: Failed to access state: 4\n"},
      {"bad encoding", reply_frame(0, 0, {0x18}), "libqiv: [0-9]+: Failed to access state: 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kfake::queue_msg(kChan, c.reply);
    bool production = true;
    std::string log;
    EXPECT_EQ(logged([&] { return qiv_check_production_state(&production); }, &log), -1);
    EXPECT_TRUE(production) << "not written";
    EXPECT_THAT(log, MatchesRegex(c.log));
  }
}

TEST_F(Libqiv, ProvisionSendsTheKey) {
  const Bytes key = key32();
  kfake::queue_msg(kChan, reply_frame(0, 0));
  EXPECT_EQ(qiv_provision_kak(key.data(), key.size()), 0);
  // App 2, method 25, up to 2048 reply bytes; 0x0A 0x20 opens field 1 with a length of 32.
  EXPECT_EQ(sent_on(kChan).at(0), call_frame(2, 25, 2048, cat({{0x0A, 0x20}, key})));
}

TEST_F(Libqiv, ProvisionOutcomes) {
  // A negative error_code travels as a ten-byte varint, sign-extended to 64 bits. In the last case
  // field 4 claims 9 bytes and none follow.
  struct {
    const char* what;
    Bytes reply;
    int result;
    const char* log;
  } cases[] = {
      {"empty body", reply_frame(0, 0), 0, ""},
      {"error_code 0", reply_frame(0, 0, {0x08, 0x00}), 0, ""},
      {"error_code -1", reply_frame(0, 0, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       -1, "libqiv: [0-9]+: Failed to set KAK \\(KM error\\): -1\n"},
      {"app status", reply_frame(0, 4), -1, "libqiv: [0-9]+: Failed to set KAK \\(app status\\): 4\n"},
      {"bad encoding", reply_frame(0, 0, {0x22, 0x09}), -1,
       "libqiv: [0-9]+: Failed to set KAK \\(app status\\): 5\n"},
  };
  const Bytes key = key32();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kfake::queue_msg(kChan, c.reply);
    std::string log;
    EXPECT_EQ(logged([&] { return qiv_provision_kak(key.data(), key.size()); }, &log), c.result);
    // The pattern must match the whole log, so "" means success prints nothing.
    EXPECT_THAT(log, MatchesRegex(c.log));
  }
}

// A GetState reply that comes after its call gave up must not be read as the
// provisioning call's reply (it would parse as error_code 0: success without
// the chip's answer).
TEST_F(Libqiv, LateStateReplyIsNotTheProvisioningReply) {
  bool production = false;
  // Nothing is queued on kChan, so the call fails and the proxy's reconnect takes this handle.
  kfake::script("connect", kChan2);
  std::string log;
  EXPECT_EQ(logged([&] { return qiv_check_production_state(&production); }, &log), -1);
  EXPECT_THAT(log, MatchesRegex("qiv-client: [0-9]+: Failed \\(-4\\) read reply\n"
                                "PellixProxy: [0-9]+: qiv_call failed: -4\n"
                                "libqiv: [0-9]+: Failed to access state: 4\n"));
  kfake::queue_msg(kChan, reply_frame(0, 0, {0x18, 0x01}));
  // Error 3 tells the replies apart: reading the stale one on kChan would return 0.
  kfake::queue_msg(kChan2, reply_frame(0, 0, {0x08, 0x03}));
  const Bytes key = key32();
  EXPECT_EQ(logged([&] { return qiv_provision_kak(key.data(), key.size()); }, &log), -1);
  EXPECT_THAT(log, MatchesRegex("libqiv: [0-9]+: Failed to set KAK \\(KM error\\): 3\n"));
  EXPECT_EQ(queued_on(kChan2), 0u);
}

}  // namespace
