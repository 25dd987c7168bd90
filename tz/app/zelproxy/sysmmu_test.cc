// zelproxy's monitor calls against the kernel's monitor-call service: each
// function id and what the monitor keeps of it, unknown ids and refused
// arguments, every fault switch as the client and the request routine see
// it, wrong request lengths, and clients the service must not admit.

#include "sysmmu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "smc.h"
#include "socsim/client.h"

using socsim::Cpu;
using socsim::client::Client;
using socsim::client::Sim;

namespace {

// Drives the request routine against a simulated monitor-call service and compares the return
// code, the captured log text and the service's state dump. The suite shares one simulator, one
// client and one channel, so what the monitor keeps carries over from test to test. Tests
// therefore look for ids that earlier ones did not set, or compare the state before and after.
// Faults are switched on by name, and SetUp clears those a test may leave behind.
socsim::Uuid app_uuid() {
  socsim::Uuid u;
  socsim::parse_uuid("7a656c70-726f-7879-0000-000000000001", &u);
  return u;
}

smc_msg msg(uint64_t fid, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
  return {{fid, a1, a2, a3}};
}

class ZelproxySmc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = Sim::start({.profile_json = "{}", .clock_scale = 0}).release();
    app_ = sim_->attach(Cpu::kMain, app_uuid(), "", "zelproxy").release();
    app_->use();
    // The handle goes into sysmmu.cc's static, so this one connect serves the requests of the
    // whole suite.
    ASSERT_EQ(sysmmu_smc_connect(), 0);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete sim_;
  }
  void SetUp() override {
    // The admission test makes other clients current, so the suite's own is selected again before
    // each test.
    app_->use();
    // Some tests end with their fault still set, such as smc.response=none, which would leave the
    // next request without an answer.
    for (const char* f : {"smc.fail_nth", "smc.status", "smc.response",
                          "smc.result.0x82002010"})
      sim_->clear_fault(f);
  }

  // The request routine's result and what it logged.
  int request(const smc_msg& m, std::string* log = nullptr) {
    // gtest allows one stderr capture at a time, so a caller must close its own before calling
    // this.
    testing::internal::CaptureStderr();
    int rc = sysmmu_smc_request(&m);
    std::string text = testing::internal::GetCapturedStderr();
    if (log) *log = text;
    return rc;
  }
  std::string state() { return sim_->device_state(socsim::smc::kPort); }
  // The state without the call log.
  static std::string kept(const std::string& s) {
    std::string out;
    size_t at = 0;
    while (at < s.size()) {
      // On a last line without a line feed, end is npos; substr clips the huge count to the rest
      // of the string, and at moves to s.size() to end the loop.
      size_t end = s.find('\n', at);
      std::string line = s.substr(at, end - at);
      // The prefix also matches the counter line, so a state of "calls=0" is reduced to an empty
      // string.
      if (line.rfind("call", 0) != 0) out += line + "\n";
      at = end == std::string::npos ? s.size() : end + 1;
    }
    return out;
  }
  // Matches substrings: "region kru" finds the region whatever its device, address or size.
  bool has(const std::string& line) { return state().find(line) != std::string::npos; }

  static Sim* sim_;
  static Client* app_;
};
Sim* ZelproxySmc::sim_;
Client* ZelproxySmc::app_;

TEST_F(ZelproxySmc, FunctionIdsChangeWhatTheMonitorKeeps) {
  struct Case {
    smc_msg m;
    const char* line;  // in the service's state afterwards
    bool present;
  } cases[] = {
      {msg(SMC_SIP_SET_PROTECTION, 0, PROT_ID_KRU, 1), "protection 0x15=1", true},
      {msg(SMC_SIP_SET_PROTECTION, 0, PROT_ID_KRU, 0), "protection 0x15=0", true},
      {msg(SMC_SIP_KRU_MAP_REGION, 0x1234, 0x90000000, 0x2000),
       "region kru device=0x1234 addr=0x90000000 size=0x2000", true},
      {msg(SMC_SIP_DSP_MAP_REGION, 0x55, 0x91000000, 0x1000),
       "region dsp device=0x55 addr=0x91000000 size=0x1000", true},
      // Entry 0x0123456789abcdef in its three shifted pieces.
      {msg(SMC_SIP_RUX_SYSMMU_MAP, 0xbcdefull << 12, 0x56789aull << 12, 0x01234ull << 12),
       "sysmmu rux entry=0x0123456789abcdef", true},
      {msg(SMC_SIP_KRU_MAP_RESET), "region kru", false},
      {msg(SMC_SIP_DSP_MAP_RESET), "region dsp", false},
      {msg(SMC_SIP_RUX_MAP_RESET), "sysmmu rux", false},
  };
  // The order matters: a reset row proves something only because an earlier row put its line
  // there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(request(c.m), 0);
    EXPECT_EQ(has(c.line), c.present) << state();
  }
  // The entry is joined from the top as 0x01234, 0x56789a and 0xbcdef (20, 24 and 20 bits). The
  // call log shows the raw arguments instead, so 0xbcdef << 12 appears as 0xbcdef000.
  EXPECT_TRUE(has("fid=0x820020d5 RUX_SYSMMU_MAP args=0xbcdef000,0x56789a000,0x1234000 result=0x0"));
}

TEST_F(ZelproxySmc, UnknownIdsAndRefusedArgumentsFailWithoutChangingState) {
  std::string before = state();
  struct Case {
    smc_msg m;
    uint64_t result;
  } cases[] = {
      {msg(0x82002011), socsim::smc::kSmcUnknown},
      {msg(0xc2000000, 1, 2, 3), socsim::smc::kSmcUnknown},
      {msg(SMC_SIP_SET_PROTECTION, 0, PROT_ID_DSP, 2), socsim::smc::kSmcInvalid},
      {msg(SMC_SIP_KRU_MAP_REGION, 1, 0x90000800, 0x1000), socsim::smc::kSmcInvalid},
      {msg(SMC_SIP_RUX_SYSMMU_MAP, 0x1, 0, 0), socsim::smc::kSmcInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.params[0]);
    std::string log;
    EXPECT_EQ(request(c.m, &log), ERR_GENERIC);
    // ERR_GENERIC is the same for an unknown id and a refused argument; only the logged result
    // tells them apart.
    char want[64];
    snprintf(want, sizeof want, "smc returned (0x%llx)\n", (unsigned long long)c.result);
    EXPECT_NE(log.find(want), std::string::npos) << log;
  }
  EXPECT_EQ(kept(state()), kept(before));
}

TEST_F(ZelproxySmc, ForcedMonitorResults) {
  // The deadbeef preset is not mistaken for "no answer": it is a result.
  sim_->set_fault("smc.result.0x82002010", "0x0DEADBEE");
  std::string log;
  EXPECT_EQ(request(msg(SMC_SIP_SET_PROTECTION, 0, PROT_ID_RUX, 1), &log), ERR_GENERIC);
  // The hex format drops the leading zero of 0x0DEADBEE.
  EXPECT_NE(log.find("smc returned (0xdeadbee)"), std::string::npos) << log;
  // No earlier test sets id 0x18, so its absence shows that a forced result replaces the call's
  // effect.
  EXPECT_FALSE(has("protection 0x18"));
  sim_->clear_fault("smc.result.0x82002010");

  // The third of five calls fails with its code; the others are made.
  sim_->set_fault("smc.fail_nth", "3:0x7");
  std::vector<int> rcs;
  // Counting starts when the fault is set, not at the suite's first call, so i = 2 is the one that
  // fails.
  for (int i = 0; i < 5; i++) rcs.push_back(request(msg(SMC_SIP_KRU_MAP_RESET), &log));
  EXPECT_EQ(rcs, (std::vector<int>{0, 0, ERR_GENERIC, 0, 0}));
  EXPECT_TRUE(has("KRU_MAP_RESET args=0x0,0x0,0x0 result=0x7"));
}

TEST_F(ZelproxySmc, ServiceStatusAndAnswerShapes) {
  struct Case {
    const char* fault;
    const char* value;
    int client_rc;  // smc_read_response
    int request_rc;  // sysmmu_smc_request
  } cases[] = {
      {"smc.status", "-24", ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED},
      // A positive status is not "the call was made".
      {"smc.status", "5", 5, ERR_GENERIC},
      {"smc.response", "32", ERR_BAD_LEN, ERR_BAD_LEN},
      {"smc.response", "40", ERR_BAD_LEN, ERR_BAD_LEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + "=" + c.value);
    sim_->set_fault(c.fault, c.value);
    smc_msg req = msg(SMC_SIP_SET_PROTECTION, 0, PROT_ID_KRU, 1), rsp{};
    // Each case is sent twice: by hand, to see the client's own return value, then through the
    // request routine, to see what it makes of it. Status 5 comes back as 5 first and as
    // ERR_GENERIC second.
    ASSERT_EQ(smc_send_request(sysmmu_smc_handle(), &req), (int)SMC_MSG_SIZE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(smc_read_response(sysmmu_smc_handle(), &rsp), c.client_rc);
    testing::internal::GetCapturedStderr();
    std::string log;
    EXPECT_EQ(request(req, &log), c.request_rc);
    EXPECT_NE(log.find("smc_read_response failed"), std::string::npos) << log;
    sim_->clear_fault(c.fault);
  }
  // Success here shows that the bad answers were consumed; one still queued on the shared channel
  // would be read in place of this call's.
  EXPECT_EQ(request(msg(SMC_SIP_SET_PROTECTION, 0, PROT_ID_KRU, 1)), 0);
}

TEST_F(ZelproxySmc, ServiceStatusIsLoggedByTheClient) {
  sim_->set_fault("smc.status", "-20");
  std::string log;
  EXPECT_EQ(request(msg(SMC_SIP_KRU_MAP_RESET), &log), ERR_IO);
  // One failure gives two lines, the client's and then the request routine's, told apart by their
  // tags.
  EXPECT_NE(log.find("smc-ipc: "), std::string::npos);
  EXPECT_NE(log.find(": smc_read_response: smc call failed (-20).\n"), std::string::npos) << log;
  EXPECT_NE(log.find("iommu-sysmmu: "), std::string::npos);
  EXPECT_NE(log.find(": smc_read_response failed (-20)\n"), std::string::npos) << log;
  EXPECT_TRUE(has("KRU_MAP_RESET args=0x0,0x0,0x0 status=-20"));
}

TEST_F(ZelproxySmc, NoAnswerLeavesTheCallMadeAndTheChannelSilent) {
  sim_->set_fault("smc.response", "none");
  smc_msg req = msg(SMC_SIP_SET_PROTECTION, 0, PROT_ID_DSP, 1);
  // Sent without the request routine, which would go on to read an answer that does not come.
  ASSERT_EQ(smc_send_request(sysmmu_smc_handle(), &req), (int)SMC_MSG_SIZE);
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  EXPECT_EQ(keslin_wait(sysmmu_smc_handle(), &ev, 0), ERR_TIMED_OUT);
  // Id 0x17 was only refused before, with value 2, so this line can come only from the unanswered
  // call.
  EXPECT_TRUE(has("protection 0x17=1"));
}

TEST_F(ZelproxySmc, RequestsOfAnotherLengthAreNotMade) {
  for (uint32_t len : {0u, 8u, 31u, 33u, 40u}) {
    SCOPED_TRACE(len);
    uint8_t buf[40];
    std::memset(buf, 0, sizeof buf);
    // 0x15 + 0x40 gives 0x55, an id no other test uses, so a single check after the loop covers
    // all five lengths.
    uint64_t fid = SMC_SIP_SET_PROTECTION, prot = PROT_ID_KRU + 0x40;
    std::memcpy(buf, &fid, 8);
    std::memcpy(buf + 16, &prot, 8);
    ASSERT_EQ(kipc_send1(sysmmu_smc_handle(), buf, len), (int)len);
    smc_msg rsp{};
    testing::internal::CaptureStderr();
    // A wrong length is still answered, and reading that answer keeps sends and answers paired for
    // the next round.
    EXPECT_EQ(smc_read_response(sysmmu_smc_handle(), &rsp), ERR_INVALID_ARGS);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_FALSE(has("protection 0x55"));
}

TEST_F(ZelproxySmc, OnlySecureMainProcessorAppsReachTheService) {
  auto ns = sim_->attach_normal_world();
  ns->use();
  long h = keslin_connect(SMC_SERVICE_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  // Either form of refusal passes: a channel that is already hung up, or a connect that fails
  // outright.
  if (h >= 0) {
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    ASSERT_EQ(keslin_wait((handle_t)h, &ev, 0), 0);
    EXPECT_TRUE(ev.event & IPC_HANDLE_POLL_HUP);
  } else {
    EXPECT_EQ(h, ERR_ACCESS_DENIED);
  }
  // The identity is the suite's own, so only the processor differs.
  auto zel = sim_->attach(Cpu::kZel, app_uuid());
  zel->use();
  EXPECT_EQ(keslin_connect(SMC_SERVICE_PORT, 0), ERR_NOT_FOUND);
}

TEST_F(ZelproxySmc, RebootForgetsTheMonitorState) {
  ASSERT_EQ(request(msg(SMC_SIP_SET_PROTECTION, 0, PROT_ID_RUX, 1)), 0);
  ASSERT_TRUE(has("protection 0x18=1"));
  sim_->reboot();
  // Comparing the whole dump shows that the call counter restarts too, not just that the
  // protection is gone.
  EXPECT_EQ(state(), "calls=0\n");
}

}  // namespace
