// qiv_call over the in-process fake kernel: the frames it sends, every reply
// length and status it can meet, and its programming-error assertions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_keslin.h"
#include "kipc/err.h"
#include "qiv/client.h"
#include "test_util.h"

using namespace qiv_test;
using ::testing::ContainsRegex;
using ::testing::MatchesRegex;

namespace {

// A test sets up the fake kernel by queueing a reply on kChan or scripting a system call's result,
// then calls the client and checks the return code, the outputs and the system calls that were
// recorded. The kernel's queues and records are global, so the fixture resets them before each
// test and the table-driven tests reset them again for each row. Standard error is captured around
// the call alone, which lets a pattern match the whole of the log.
constexpr handle_t kChan = 21;
constexpr uint32_t kCap = 32;
// Stored in call_status before a call, so that a failing call which writes the output is noticed.
constexpr uint32_t kUntouched = 0xDEADBEEF;

class QivCall : public ::testing::Test {
 protected:
  void SetUp() override { kfake::reset(); }
};

struct ReplyCase {
  const char* what;
  // Length of the whole message: below 12 the header itself is cut short, above 12 the rest is
  // body.
  size_t len;
  int32_t status;
  int result;
  const char* log;  // regex of the one log line, "" for none
  qiv_call_progress progress;
};

TEST_F(QivCall, EveryReplyLengthAndStatus) {
  // The receive accepts 8 bytes up to the header plus kCap, 12 + 32 = 44, so 7 and 45 fail there
  // and the status is not looked at. From 8 to 11 bytes the status is present but call_status is
  // not complete: a non-zero status is still reported, a zero one gives -1.
  const ReplyCase cases[] = {
      {"7 bytes", 7, 0, ERR_BAD_LEN, "qiv-client: [0-9]+: Failed \\(-32\\) read reply\n",
       QIV_CALL_UNANSWERED},
      {"7 bytes, relay error", 7, -8, ERR_BAD_LEN,
       "qiv-client: [0-9]+: Failed \\(-32\\) read reply\n", QIV_CALL_UNANSWERED},
      {"8 bytes, status 0", 8, 0, -1, "qiv-client: [0-9]+: malformed reply from server\n",
       QIV_CALL_UNANSWERED},
      {"8 bytes, relay error", 8, -8, -8, "qiv-client: [0-9]+: server returned: \\(-8\\)\n",
       QIV_CALL_ANSWERED},
      {"11 bytes, status 0", 11, 0, -1, "qiv-client: [0-9]+: malformed reply from server\n",
       QIV_CALL_UNANSWERED},
      {"11 bytes, relay error", 11, -1, -1, "qiv-client: [0-9]+: server returned: \\(-1\\)\n",
       QIV_CALL_ANSWERED},
      {"12 bytes", 12, 0, 0, "", QIV_CALL_ANSWERED},
      {"12 + capacity", 12 + kCap, 0, 0, "", QIV_CALL_ANSWERED},
      {"12 + capacity + 1", 12 + kCap + 1, 0, ERR_BAD_LEN,
       "qiv-client: [0-9]+: Failed \\(-32\\) read reply\n", QIV_CALL_UNANSWERED},
      {"relay error with a body", 12 + 4, -32, -32,
       "qiv-client: [0-9]+: server returned: \\(-32\\)\n", QIV_CALL_ANSWERED},
      // A caller tests for a negative result; a positive status must fail too.
      {"positive relay status", 12, 7, ERR_GENERIC,
       "qiv-client: [0-9]+: server returned: \\(7\\)\n", QIV_CALL_ANSWERED},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    kfake::reset();
    Bytes sent_reply = reply_of_len(c.status, 0x1234, c.len);
    kfake::queue_msg(kChan, sent_reply);
    // The eight spare bytes keep the 0xEE fill, so a small overrun shows at reply[kCap] instead of
    // damaging the stack.
    uint8_t reply[kCap + 8];
    memset(reply, 0xEE, sizeof(reply));
    uint32_t reply_len = kCap, call_status = kUntouched;
    qiv_call_progress progress;
    ::testing::internal::CaptureStderr();
    int rc = qiv_call_tracked(kChan, 3, 9, nullptr, 0, reply, &reply_len, &call_status, &progress);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(progress, c.progress);
    if (*c.log) {
      EXPECT_THAT(log, MatchesRegex(c.log));
    } else {
      EXPECT_EQ(log, "");
    }
    EXPECT_EQ(queued_on(kChan), 0u) << "the reply is released";
    if (rc == 0) {
      EXPECT_EQ(reply_len, c.len - 12);
      // A non-zero app status is still a successful call; only the relay's status decides the
      // result.
      EXPECT_EQ(call_status, 0x1234u);
      EXPECT_EQ(Bytes(reply, reply + reply_len), Bytes(sent_reply.begin() + 12, sent_reply.end()));
    } else {
      // Both outputs are written after the last check, so a failed call leaves the caller's values
      // in place.
      EXPECT_EQ(reply_len, kCap);
      EXPECT_EQ(call_status, kUntouched);
    }
    EXPECT_EQ(reply[kCap], 0xEE) << "nothing written past the capacity";
  }
}

TEST_F(QivCall, SendsOneFrameThenWaitsFiveSeconds) {
  kfake::queue_msg(kChan, reply_frame(0, 0, {1, 2, 3}));
  const Bytes body = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
  uint8_t reply[8];
  uint32_t reply_len = sizeof(reply), call_status = kUntouched;
  ASSERT_EQ(qiv_call(kChan, 0xFF, 0xABCD1234, body.data(), (uint32_t)body.size(), reply,
                     &reply_len, &call_status),
            0);
  ASSERT_EQ(sent_on(kChan).size(), 1u);
  // The frame carries 8, the capacity read from reply_len before the call replaces it with the
  // body length 3.
  EXPECT_EQ(sent_on(kChan)[0], call_frame(0xFF, 0xABCD1234, 8, body));
  auto waits = kfake::calls_of("wait");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].args, (std::vector<long>{kChan, 5000}));
  EXPECT_EQ(reply_len, 3u);
  EXPECT_EQ(call_status, 0u);
}

TEST_F(QivCall, EmptyRequestWithoutReplyBuffer) {
  kfake::queue_msg(kChan, reply_frame(0, 0));
  uint32_t reply_len = 0, call_status = kUntouched;
  ASSERT_EQ(qiv_call(kChan, 0, 23, nullptr, 0, nullptr, &reply_len, &call_status), 0);
  EXPECT_EQ(sent_on(kChan)[0], call_frame(0, 23, 0, {}));
  EXPECT_EQ(reply_len, 0u);
  // A body then does not fit.
  kfake::queue_msg(kChan, reply_frame(0, 0, {1}));
  // reply_len is still 0 from the first call, so the receive has room for the 12-byte header alone
  // and this 13-byte message is rejected.
  EXPECT_EQ(qiv_call(kChan, 0, 23, nullptr, 0, nullptr, &reply_len, &call_status), ERR_BAD_LEN);
}

TEST_F(QivCall, SendFailures) {
  struct {
    const char* what;
    // What the scripted send returns. The message is 16 + 4 = 20 bytes, so 15 is a short send:
    // something went out and the call counts as unanswered, while a negative code counts as not
    // sent.
    long send_rc;
    int result;
    qiv_call_progress progress;
  } cases[] = {
      {"refused", ERR_TOO_BIG, ERR_TOO_BIG, QIV_CALL_NOT_SENT},
      {"closed", ERR_CHANNEL_CLOSED, ERR_CHANNEL_CLOSED, QIV_CALL_NOT_SENT},
      {"short", 15, ERR_PARTIAL_WRITE, QIV_CALL_UNANSWERED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kfake::reset();
    kfake::script("send_msg", c.send_rc);
    uint8_t req[4] = {1, 2, 3, 4};
    uint32_t reply_len = 0, call_status = kUntouched;
    qiv_call_progress progress;
    ::testing::internal::CaptureStderr();
    int rc = qiv_call_tracked(kChan, 1, 0, req, 4, nullptr, &reply_len, &call_status, &progress);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(progress, c.progress);
    EXPECT_THAT(log, MatchesRegex("qiv-client: [0-9]+: Failed \\(" + std::to_string(c.result) +
                                  "\\) send request\n"));
    // The call returns at the send check, so a failed send does not cost the caller the
    // five-second wait.
    EXPECT_EQ(kfake::count_calls("wait"), 0);
    EXPECT_EQ(kfake::count_calls("get_msg"), 0);
  }
}

// Nothing is queued and the client ignores the outcome of its wait, so the error is the receive's
// ERR_NO_MSG, not a timeout code.
TEST_F(QivCall, NoReplyIsTheFetchFailure) {
  uint32_t reply_len = 4, call_status = kUntouched;
  uint8_t reply[4];
  qiv_call_progress progress;
  ::testing::internal::CaptureStderr();
  int rc = qiv_call_tracked(kChan, 1, 0, nullptr, 0, reply, &reply_len, &call_status, &progress);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("qiv-client: [0-9]+: Failed \\(-4\\) read reply\n"));
  EXPECT_EQ(rc, ERR_NO_MSG);
  EXPECT_EQ(progress, QIV_CALL_UNANSWERED);
}

// The failed assertion ends the process with code 127, so each call runs in a child process. The
// function name in the pattern shows that the check is made in qiv_call itself, before the shared
// helper runs.
TEST_F(QivCall, NullOutputsAreProgrammingErrors) {
  uint32_t v = 0;
  EXPECT_EXIT(qiv_call(kChan, 0, 0, nullptr, 0, nullptr, nullptr, &v),
              ::testing::ExitedWithCode(127),
              "Assert fail: reply_len \\(client: qiv_call: [0-9]+\\)\n");
  EXPECT_EXIT(qiv_call(kChan, 0, 0, nullptr, 0, nullptr, &v, nullptr),
              ::testing::ExitedWithCode(127),
              "Assert fail: call_status \\(client: qiv_call: [0-9]+\\)\n");
}

}  // namespace
