// The protection request and the answer checks over the in-process kernel
// stand-in (every target): the request's words, each answer shape and which
// of them leave the channel in step, and the 64-bit result as a status.

#include "clients/smc_protection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_keslin.h"
#include "kipc/err.h"

namespace {

constexpr handle_t kChan = 7;

std::vector<uint8_t> answer(uint64_t result, int32_t status, size_t len) {
  std::vector<uint8_t> b(40, 0);
  const uint64_t words[4] = {result, 0, 0x12, 1};
  memcpy(b.data(), words, 32);
  memcpy(b.data() + 32, &status, 4);
  b.resize(len);
  return b;
}

TEST(SmcProtection, AnswersAndTheChannel) {
  const struct {
    const char* what;
    const char* script;  // a call that fails with `script_rc`
    long script_rc;
    std::vector<uint8_t> answer;
    int rc, answered;
    uint64_t result;
  } cases[] = {
      {"success", "", 0, answer(0, 0, 36), 0, 1, 0},
      {"a result", "", 0, answer(0x100000000, 0, 36), 0, 1, 0x100000000},
      {"a service status", "", 0, answer(0, -24, 36), ERR_NOT_SUPPORTED, 1, 0},
      {"32 bytes", "", 0, answer(0, 0, 32), ERR_BAD_LEN, 0, 0},
      {"40 bytes", "", 0, answer(0, 0, 40), ERR_BAD_LEN, 0, 0},
      {"a failed wait", "wait", ERR_CHANNEL_CLOSED, {}, ERR_CHANNEL_CLOSED, 0, 0},
      {"a failed send", "send_msg", ERR_CHANNEL_CLOSED, {}, ERR_CHANNEL_CLOSED, 0, 0},
      {"a short send", "send_msg", 16, {}, ERR_BAD_LEN, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kfake::reset();
    if (*c.script) kfake::script(c.script, c.script_rc);
    if (!c.answer.empty()) {
      kfake::queue_msg(kChan, c.answer);
      kfake::queue_event(kChan, IPC_HANDLE_POLL_MSG);
    }
    uint64_t result = 0;
    int answered = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(smc_set_protection_call(kChan, "test", 0x12, 1, &result, &answered), c.rc);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(result, c.result);
    if (std::string(c.script) != "send_msg") {
      const uint64_t want[4] = {SMC_SIP_SET_PROTECTION, 0, 0x12, 1};
      ASSERT_EQ(kfake::state().sent[kChan].size(), 1u);
      EXPECT_EQ(kfake::state().sent[kChan][0],
                std::vector<uint8_t>((const uint8_t*)want, (const uint8_t*)want + 32));
    }
    // The answer, whatever it was, is taken off the channel.
    EXPECT_TRUE(kfake::state().queues[kChan].empty());
  }
}

TEST(SmcProtection, ResultAsStatus) {
  const struct {
    uint64_t result;
    int32_t status;
  } cases[] = {{0, 0},          {5, 5},           {0x100000000, ERR_GENERIC}, {0x100000005, 5},
               {~0ull, -1},     {0xfffffffe, -2}, {0x8000000000000000, ERR_GENERIC}};
  for (const auto& c : cases) EXPECT_EQ(smc_result_status(c.result), c.status) << std::hex << c.result;
}

}  // namespace
