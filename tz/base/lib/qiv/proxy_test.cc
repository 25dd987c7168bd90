// PellixProxy and the generated app client stubs over the in-process fake
// kernel: the frames they send, the statuses they return, and the channel
// they keep or replace after a call that lost its reply.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_keslin.h"
#include "kipc/err.h"
#include "pellix/app/lockforge/lockforge.stub.h"
#include "pellix/app/ovb/ovb.stub.h"
#include "qiv/pellix_proxy.h"
#include "test_util.h"

using namespace qiv_test;
using namespace pellix::app;
using ::testing::MatchesRegex;

namespace {

// Drives a PellixProxy over scripted connects and queued replies, then inspects the frames sent
// and the channels opened and closed. The Proxy fixture owns one proxy, which fresh() reopens on
// kChan over a clean kernel; Stubs derives from it and puts both app stubs on that same proxy.
// Where a test follows the replacement channel, the second connect is scripted before the call,
// because the proxy reconnects inside CallChipApp.
constexpr handle_t kChan = 31;
constexpr handle_t kChan2 = 32;

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // A newly opened proxy over a fresh fake kernel.
  void fresh() {
    // Drops the handle of the previous round, without which OpenChannel would return early and
    // never connect to the reset kernel. Closing before the reset also keeps this close out of the
    // new record.
    proxy_.CloseChannel();
    kfake::reset();
    kfake::script("connect", kChan);
    proxy_.OpenChannel();
    ASSERT_TRUE(proxy_.IsChannelOpen());
  }

  // Captures standard error for this one call, so *log holds its lines alone, the client's before
  // the proxy's.
  uint32_t call(uint32_t app_id, uint16_t params, const Bytes& request, Bytes* response,
                std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    uint32_t st = proxy_.CallChipApp(app_id, params, request, response);
    std::string text = ::testing::internal::GetCapturedStderr();
    if (log) *log = text;
    return st;
  }

  PellixProxy proxy_;
};

TEST_F(Proxy, OpensOnceAndClosesOnce) {
  auto connects = kfake::calls_of("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].text, "com.ostrell.zel.qiv");
  // The one recorded argument is the flag IPC_CONNECT_WAIT_FOR_PORT.
  EXPECT_EQ(connects[0].args, (std::vector<long>{1}));
  proxy_.OpenChannel();
  EXPECT_EQ(kfake::count_calls("connect"), 1);
  proxy_.CloseChannel();
  proxy_.CloseChannel();
  // Two closes leave one record: the first clears the handle and the second finds nothing to
  // close.
  EXPECT_EQ(kfake::state().closed, (std::vector<handle_t>{kChan}));
  EXPECT_FALSE(proxy_.IsChannelOpen());
  EXPECT_TRUE(proxy_.IsHealthy());
  EXPECT_TRUE(proxy_.Flush());
}

TEST_F(Proxy, FailedOpenStaysClosed) {
  // A second proxy is needed because the fixture's is already open and would not connect again.
  PellixProxy p;
  kfake::script("connect", ERR_NOT_FOUND);
  ::testing::internal::CaptureStderr();
  p.OpenChannel();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("PellixProxy: [0-9]+: Failed to open QIV Proxy: -2\n"));
  EXPECT_FALSE(p.IsChannelOpen());
  std::string log;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p.CallChipApp(1, 0, {}, nullptr), CHIP_APP_TRANSPORT_ERROR);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("PellixProxy: [0-9]+: Proxy not open\n"));
  EXPECT_EQ(kfake::count_calls("send_msg"), 0);
}

TEST_F(Proxy, FrameAndReplyVector) {
  kfake::queue_msg(kChan, reply_frame(0, 0, {7, 8, 9}));
  Bytes response(16, 0);
  // 0x1FF is cut to 8 bits and goes out as 0xFF, while 0xBEEF fits the 16-bit method number. The
  // vector's size of 16 is sent as the capacity, and the vector then shrinks to the three bytes
  // received.
  EXPECT_EQ(call(0x1FF, 0xBEEF, {1, 2}, &response), CHIP_APP_SUCCESS);
  EXPECT_EQ(sent_on(kChan).at(0), call_frame(0xFF, 0xBEEF, 16, {1, 2}));
  EXPECT_EQ(response, (Bytes{7, 8, 9}));

  // Without a response vector nothing may come back.
  kfake::queue_msg(kChan, reply_frame(0, 0, {1}));
  std::string log;
  // A null vector means capacity 0, so the 13-byte message exceeds the 12 bytes the receive has
  // room for. The proxy then leaves kChan, but the request was recorded there before that.
  EXPECT_EQ(call(1, 0, {}, nullptr, &log), CHIP_APP_TRANSPORT_ERROR);
  EXPECT_EQ(sent_on(kChan).at(1), call_frame(1, 0, 0, {}));
  EXPECT_THAT(log, MatchesRegex("qiv-client: [0-9]+: Failed \\(-32\\) read reply\n"
                                "PellixProxy: [0-9]+: qiv_call failed: -32\n"));
}

TEST_F(Proxy, AppStatusPassesThrough) {
  // 3, 4 and 5 equal the proxy's own status codes and still pass unchanged. The body is delivered
  // with a non-zero app status too, since only the relay's status fails the call.
  for (uint32_t st : {0u, 3u, 4u, 5u, 7u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(st);
    kfake::queue_msg(kChan, reply_frame(0, st, {0xAB}));
    Bytes response(4, 0);
    EXPECT_EQ(call(2, 1, {}, &response), st);
    EXPECT_EQ(response, (Bytes{0xAB}));
  }
}

// Which failures replace the channel: only those where the request went out
// and no well-formed reply was read, so its reply may still arrive.
TEST_F(Proxy, ChannelReplacedOnlyWhenAReplyMayStillCome) {
  struct {
    const char* what;
    // Run after fresh(), whose reset comes before anything the row queues or scripts.
    std::function<void()> arrange;
    bool replaced;
  } cases[] = {
      {"no reply", [] {}, true},
      {"malformed reply", [] { kfake::queue_msg(kChan, reply_of_len(0, 0, 9)); }, true},
      {"reply too long", [] { kfake::queue_msg(kChan, reply_of_len(0, 0, 12 + 5)); }, true},
      {"short send", [] { kfake::script("send_msg", 3); }, true},
      {"relay error", [] { kfake::queue_msg(kChan, reply_of_len(-1, 0, 8)); }, false},
      {"send refused", [] { kfake::script("send_msg", ERR_TOO_BIG); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    c.arrange();
    // Meets the reconnect inside the call; rows that keep their channel never ask for it.
    kfake::script("connect", kChan2);
    // Capacity 4 allows a message of 12 + 4 = 16 bytes, so the 17-byte reply is one too long. The
    // request is empty, which makes 16 bytes a full send and 3 a short one.
    Bytes response(4, 0xCC);
    std::string log;
    EXPECT_EQ(call(2, 1, {}, &response, &log), CHIP_APP_TRANSPORT_ERROR);
    EXPECT_THAT(log, ::testing::ContainsRegex("PellixProxy: [0-9]+: qiv_call failed: -?[0-9]+\n$"));
    EXPECT_EQ(response, Bytes(4, 0xCC)) << "the response keeps its content";
    EXPECT_EQ(kfake::state().closed == std::vector<handle_t>{kChan}, c.replaced);
    // The first connect is the one made by fresh().
    EXPECT_EQ(kfake::count_calls("connect"), c.replaced ? 2 : 1);
    EXPECT_TRUE(proxy_.IsChannelOpen());
  }
}

TEST_F(Proxy, LateReplyNeverAnswersTheNextCall) {
  Bytes response(8, 0);
  // The first call finds nothing on kChan and gives up, so its reconnect receives this channel.
  kfake::script("connect", kChan2);
  EXPECT_EQ(call(1, 0, {}, &response), CHIP_APP_TRANSPORT_ERROR);
  // The first call's reply arrives after it gave up; the next call has its own.
  kfake::queue_msg(kChan, reply_frame(0, 0, {0x18, 0x01}));
  // Status 9 tells the two replies apart: a call still reading kChan would return 0 with the body
  // 0x18, 0x01.
  kfake::queue_msg(kChan2, reply_frame(0, 9, {0x08, 0x05}));
  response.assign(8, 0);
  EXPECT_EQ(call(2, 25, {}, &response), 9u);
  EXPECT_EQ(response, (Bytes{0x08, 0x05}));
  EXPECT_EQ(sent_on(kChan2).size(), 1u);
}

TEST_F(Proxy, FailedReconnectLeavesItClosed) {
  // The fixture has already used its own scripted connect, so this error meets the reconnect.
  kfake::script("connect", ERR_NO_MEMORY);
  std::string log;
  Bytes response(8, 0);
  EXPECT_EQ(call(1, 0, {}, &response, &log), CHIP_APP_TRANSPORT_ERROR);
  EXPECT_THAT(log, ::testing::ContainsRegex("Failed to open QIV Proxy: -5\n$"));
  EXPECT_FALSE(proxy_.IsChannelOpen());
  // With no handle the call stops before sending and does not try to connect, which keeps the
  // count at 2: the fixture's connect and the failed reconnect.
  EXPECT_EQ(call(1, 0, {}, &response, &log), CHIP_APP_TRANSPORT_ERROR);
  EXPECT_THAT(log, MatchesRegex("PellixProxy: [0-9]+: Proxy not open\n"));
  EXPECT_EQ(kfake::count_calls("connect"), 2);
}

// ---- the generated stubs

class Stubs : public Proxy {
 protected:
  // Both stubs work through proxy_, which belongs to the base class and so is built before them
  // and destroyed after them. The ids 1 and 2 are the app ids expected in the frames.
  ovb::OvbAppStub ovb_{proxy_, 1};
  lockforge::LockforgeAppStub lockforge_{proxy_, 2};
};

TEST_F(Stubs, EveryMethodSendsItsNumber) {
  using Call = std::function<uint32_t(quilpack::MessageLite*)>;
  // Each entry holds the app id, the method number expected in the frame and the call itself. The
  // numbers have gaps, such as 5 to 10, so they are written out, not counted.
  const std::vector<std::tuple<uint32_t, uint32_t, Call>> methods = {
      {1, 0, [&](auto* r) { return ovb_.GetState({}, r); }},
      {1, 5, [&](auto* r) { return ovb_.CarrierUnlock({}, r); }},
      {1, 10, [&](auto* r) { return ovb_.CarrierLockTest({}, r); }},
      {1, 11, [&](auto* r) { return ovb_.Reset({}, r); }},
      {2, 1, [&](auto* r) { return lockforge_.GenerateKey({}, r); }},
      {2, 2, [&](auto* r) { return lockforge_.GetKeyCharacteristics({}, r); }},
      {2, 3, [&](auto* r) { return lockforge_.ImportKey({}, r); }},
      {2, 4, [&](auto* r) { return lockforge_.ExportKey({}, r); }},
      {2, 5, [&](auto* r) { return lockforge_.StartAttestKey({}, r); }},
      {2, 6, [&](auto* r) { return lockforge_.UpgradeKey({}, r); }},
      {2, 7, [&](auto* r) { return lockforge_.DeleteKey({}, r); }},
      {2, 10, [&](auto* r) { return lockforge_.BeginOperation({}, r); }},
      {2, 11, [&](auto* r) { return lockforge_.UpdateOperation({}, r); }},
      {2, 12, [&](auto* r) { return lockforge_.FinishOperation({}, r); }},
      {2, 13, [&](auto* r) { return lockforge_.AbortOperation({}, r); }},
      {2, 14, [&](auto* r) { return lockforge_.ImportWrappedKey({}, r); }},
      {2, 25, [&](auto* r) { return lockforge_.ProvisionPresharedSecret({}, r); }},
      {2, 26, [&](auto* r) { return lockforge_.ContinueAttestKey({}, r); }},
      {2, 27, [&](auto* r) { return lockforge_.FinishAttestKey({}, r); }},
      {2, 29, [&](auto* r) { return lockforge_.DeviceLocked({}, r); }},
      {2, 32, [&](auto* r) { return lockforge_.IdentityStartAttestKey({}, r); }},
      {2, 33, [&](auto* r) { return lockforge_.IdentityFinishAttestKey({}, r); }},
      {2, 35, [&](auto* r) { return lockforge_.OmbrinStartChannel({}, r); }},
      {2, 36, [&](auto* r) { return lockforge_.OmbrinStoreSecret({}, r); }},
      {2, 37, [&](auto* r) { return lockforge_.OmbrinReleaseSecret({}, r); }},
      {2, 39, [&](auto* r) { return lockforge_.GenerateYqpKey({}, r); }},
      {2, 40, [&](auto* r) { return lockforge_.GenerateYqpCsr({}, r); }},
  };
  size_t n = 0;
  for (const auto& [app, number, method] : methods) {
    SCOPED_TRACE(number);
    kfake::queue_msg(kChan, reply_frame(0, 0));
    // One reply type serves all the methods, because the queued body is empty and holds no fields
    // to parse.
    lockforge::ProvisionPresharedSecretResponse reply;
    EXPECT_EQ(method(&reply), CHIP_APP_SUCCESS);
    ASSERT_EQ(sent_on(kChan).size(), ++n);
    // The first app's stub offers 640 bytes for the reply and the second's 2048. The body is empty
    // because a request with no field set serialises to nothing.
    EXPECT_EQ(sent_on(kChan).back(), call_frame(app, number, app == 1 ? 640 : 2048, {}));
  }
}

// The limit applies to the serialised size. With 1 tag byte and 2 length bytes, a field of 2197
// gives 2200, the largest ovb request, and 2198 is one over; for lockforge, 3 + 3069 = 3072 is the
// largest.
TEST_F(Stubs, RequestLimits) {
  struct {
    const char* what;
    size_t field_len;  // tag, 2-byte length, then the bytes
    bool ovb;
    uint32_t status;
  } cases[] = {
      {"ovb 2200", 2197, true, 0},
      {"ovb 2201", 2198, true, CHIP_APP_TOO_LARGE},
      {"lockforge 3072", 3069, false, 0},
      {"lockforge 3073", 3070, false, CHIP_APP_TOO_LARGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // The null reply object below means capacity 0, which this reply without a body just fits.
    kfake::queue_msg(kChan, reply_frame(0, 0));
    std::string field(c.field_len, 'k');
    uint32_t st;
    if (c.ovb) {
      ovb::CarrierLockTestRequest req;
      req.set_field_3(field);
      st = ovb_.CarrierLockTest(req, nullptr);
    } else {
      lockforge::ProvisionPresharedSecretRequest req;
      req.set_preshared_secret(field);
      st = lockforge_.ProvisionPresharedSecret(req, nullptr);
    }
    EXPECT_EQ(st, c.status);
    // An oversized request is refused before any of it reaches the channel.
    EXPECT_EQ(sent_on(kChan).size(), c.status == 0 ? 1u : 0u);
    if (c.status == 0) {
      EXPECT_EQ(sent_on(kChan)[0].size(), 16 + c.field_len + 3);
    }
  }
}

TEST_F(Stubs, ReplyObjectRules) {
  struct {
    const char* what;
    Bytes reply;
    uint32_t status;
    bool cleared;     // the reply object lost its earlier fields
    // In the last row 0x08, 0x06 is parsed before 0x22, 0x05 announces five bytes that are not
    // there, so the object already holds 6 when the parse fails.
    int error_code;   // what it holds afterwards
  } cases[] = {
      {"empty body clears", reply_frame(0, 0), 0, true, 0},
      {"body parsed", reply_frame(0, 0, {0x08, 0x05}), 0, true, 5},
      {"app status leaves it", reply_frame(0, 7, {0x08, 0x05}), 7, false, 77},
      {"relay error leaves it", reply_frame(-1, 0), CHIP_APP_TRANSPORT_ERROR, false, 77},
      {"bad encoding", reply_frame(0, 0, {0x08, 0x06, 0x22, 0x05}), CHIP_APP_MESSAGE_ERROR, true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    kfake::queue_msg(kChan, c.reply);
    lockforge::ProvisionPresharedSecretResponse reply;
    // Both fields are set beforehand because the bodies carry at most error_code: field_2 dropping
    // to 0 shows that parsing replaces the object's content and does not merge into it.
    reply.set_error_code(77);
    reply.set_field_2(3);
    EXPECT_EQ(lockforge_.ProvisionPresharedSecret({}, &reply), c.status);
    EXPECT_EQ(reply.error_code(), c.error_code);
    EXPECT_EQ(reply.field_2(), c.cleared ? 0 : 3);
  }
}

// Passing no reply object does not mean that a reply body is ignored: the two bytes exceed the
// capacity of 0, and the call fails as a transport error.
TEST_F(Stubs, NullReplySendsNoCapacity) {
  kfake::queue_msg(kChan, reply_frame(0, 0, {0x18, 0x01}));
  EXPECT_EQ(ovb_.GetState({}, nullptr), CHIP_APP_TRANSPORT_ERROR);
  EXPECT_EQ(sent_on(kChan).at(0), call_frame(1, 0, 0, {}));
}

}  // namespace
