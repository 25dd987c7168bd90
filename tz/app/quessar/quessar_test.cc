// quessar through its port as the normal world, over the kernel's
// monitor-call and LDFW services: the allowed ids, the framing, the monitor's
// and the service's failures and what they do to the kept monitor-call
// channel, the identities the port must not serve, and every way the LDFW
// memory can fail to arrive at start-up.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "memprot_test.h"
#include "quessar.h"

using namespace memprot_test;

namespace {

constexpr uint32_t kRsp = 0x80000000;

bool allowed(uint32_t id) { return (id >= 3 && id <= 9) || (id >= 25 && id <= 31); }

class Quessar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    soc_ = new Soc({"quessar.json"});
    ASSERT_TRUE(soc_->sim().wait_port(Cpu::kMain, QUESSAR_PORT, 20000)) << soc_->log("quessar");
  }
  static void TearDownTestSuite() { delete soc_; }
  void SetUp() override {
    for (const char* f : {"smc.status", "smc.response", "smc.refuse", "smc.protection_result.0x5"})
      soc_->sim().clear_fault(f);
    soc_->mark();
  }
  // The reply {cmd | 0x80000000, status} to one request.
  Bytes call(uint32_t cmd, uint32_t id, uint32_t enable) {
    Answer a = soc_->exchange(soc_->ns(), QUESSAR_PORT, words({cmd, id, enable}));
    EXPECT_TRUE(a.replied);
    return a.data;
  }
  int32_t status(uint32_t id, uint32_t enable) {
    Bytes r = call(0, id, enable);
    EXPECT_EQ(r.size(), 8u);
    return r.size() == 8 ? (int32_t)rd32(r, 4) : INT32_MIN;
  }
  static Soc* soc_;
};
Soc* Quessar::soc_;

TEST_F(Quessar, ADisableOfAnIdNeverEnabledIsPassedOn) {
  EXPECT_EQ(call(0, 25, 0), words({kRsp, 0}));
  EXPECT_EQ(soc_->smc_calls(), (std::vector<SmcCall>{protection_call(25, 0)}));
}

TEST_F(Quessar, OnlyTheAllowedIdsReachTheMonitor) {
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id <= 33; id++) ids.push_back(id);
  ids.push_back(0xffffffff);
  std::vector<SmcCall> calls;
  int refused = 0;
  const std::string before = soc_->log("quessar");
  for (uint32_t id : ids) {
    SCOPED_TRACE(id);
    // Any non-zero enable word counts as 1.
    EXPECT_EQ(call(0, id, 7), words({kRsp, allowed(id) ? 0u : (uint32_t)ERR_INVALID_ARGS}));
    if (allowed(id)) calls.push_back(protection_call(id, 1));
    else refused++;
  }
  EXPECT_EQ(soc_->smc_calls(), calls);
  const std::string added = soc_->log("quessar").substr(before.size());
  EXPECT_EQ(count(added, "Quessar TA command(0) returns error(-8)\n"), refused) << added;
  EXPECT_TRUE(std::regex_search(added, std::regex("^quessar: \\d+: Quessar TA command")));
}

TEST_F(Quessar, Framing) {
  EXPECT_EQ(call(1, 5, 1), words({kRsp | 1, (uint32_t)ERR_INVALID_ARGS}));
  for (size_t len : {11u, 13u, 0u}) {
    SCOPED_TRACE(len);
    Bytes msg = words({0, 5, 1});
    msg.resize(len);
    Answer a = soc_->exchange(soc_->ns(), QUESSAR_PORT, msg);
    EXPECT_FALSE(a.replied);
    EXPECT_TRUE(a.closed);
  }
  EXPECT_TRUE(soc_->smc_calls().empty());
  EXPECT_EQ(count(soc_->log("quessar"), ": recv err: = -32\n"), 2);
  EXPECT_EQ(status(5, 1), 0);
}

// A failed monitor call keeps the channel when the service answered it (a
// status or a result); any other failure closes it, and the next request
// connects anew. While new connections are refused, only a kept channel
// still works.
TEST_F(Quessar, FailuresAndTheKeptChannel) {
  const struct {
    const char* what;
    const char* fault;
    const char* value;
    int32_t status;
    bool kept;
  } cases[] = {
      {"monitor result 5", "smc.protection_result.0x5", "5", 5, true},
      {"high-word-only result", "smc.protection_result.0x5", "0x500000000", ERR_GENERIC, true},
      {"service status", "smc.status", "-24", ERR_NOT_SUPPORTED, true},
      {"32-byte answer", "smc.response", "32", ERR_BAD_LEN, false},
      {"40-byte answer", "smc.response", "40", ERR_BAD_LEN, false},
      {"hang-up after the request", "smc.response", "hangup", ERR_NO_MSG, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    soc_->sim().set_fault(c.fault, c.value);
    EXPECT_EQ(status(5, 1), c.status);
    soc_->sim().clear_fault(c.fault);
    soc_->sim().set_fault("smc.refuse", "1");
    int32_t next = status(5, 1);
    if (c.kept)
      EXPECT_EQ(next, 0);
    else
      EXPECT_EQ(next, ERR_CHANNEL_CLOSED);
    soc_->sim().clear_fault("smc.refuse");
    EXPECT_EQ(status(5, 0), 0);
  }
  const std::string log = soc_->log("quessar");
  EXPECT_NE(log.find("quessar-smc: "), std::string::npos);
  EXPECT_NE(log.find(": fail to protect 0x500000000\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": fail to get response from LDFW(-32)\n"), std::string::npos) << log;
}

TEST_F(Quessar, SecureAppsAreRefusedByTheService) {
  Answer a = soc_->exchange(soc_->secure(), QUESSAR_PORT, words({0, 5, 1}));
  EXPECT_FALSE(a.replied);
  EXPECT_TRUE(a.closed);
  EXPECT_NE(soc_->log("quessar").find("access denied on port " QUESSAR_PORT), std::string::npos);
  EXPECT_TRUE(soc_->smc_calls().empty());
  EXPECT_EQ(soc_->sim().status("quessar").state, "running");
}

// A client whose reply cannot be queued (it never reads) loses its channel;
// others are served.
TEST_F(Quessar, APeerThatNeverReadsLosesItsChannel) {
  soc_->ns().use();
  long ch = keslin_connect(QUESSAR_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  ASSERT_GE(ch, 0);
  const handle_t chan = (handle_t)ch;
  const Bytes req = words({0, 6, 1});
  ASSERT_EQ(kipc_send1(chan, req.data(), 12), 12);
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  ASSERT_EQ(keslin_wait(chan, &ev, 20000), 0);
  ASSERT_EQ(ev.event, IPC_HANDLE_POLL_MSG);  // the reply waits, unread
  ASSERT_EQ(kipc_send1(chan, req.data(), 12), 12);
  // The unread reply keeps the wait level-triggered: ask until the hang-up
  // shows (the app may run under qemu).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(ev.event & IPC_HANDLE_POLL_HUP) && std::chrono::steady_clock::now() < deadline)
    ASSERT_EQ(keslin_wait(chan, &ev, 20000), 0);
  EXPECT_TRUE(ev.event & IPC_HANDLE_POLL_HUP);
  keslin_close(chan);
  EXPECT_EQ(status(6, 0), 0);
  EXPECT_EQ(soc_->sim().status("quessar").state, "running");
}

TEST(QuessarStartUp, EachWayTheLdfwMemoryFailsEndsTheApp) {
  Soc soc({"quessar.json"}, false);
  const struct {
    const char* shape;
    int code;
  } cases[] = {
      {"none", ERR_GENERIC},       {"two", ERR_GENERIC},       {"byte", ERR_BAD_LEN},
      {"readonly", ERR_BAD_HANDLE}, {"small", ERR_BAD_HANDLE}, {"refuse", ERR_NO_MSG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    soc.sim().set_fault("ldfw.fail", c.shape);
    const std::string before = soc.log("quessar");
    soc.sim().start_app("quessar");
    auto st = soc.sim().wait_exit("quessar", 20000);
    EXPECT_EQ(st.state, "exited");
    EXPECT_EQ(st.code, c.code & 0xff);
    const std::string added = soc.log("quessar").substr(before.size());
    EXPECT_NE(added.find("quessar: "), std::string::npos) << added;
    EXPECT_NE(added.find(": main: drm_ldfw_init fail (" + std::to_string(c.code) + ")\n"), std::string::npos)
        << added;
  }
  soc.sim().clear_fault("ldfw.fail");
  soc.sim().start_app("quessar");
  ASSERT_TRUE(soc.sim().wait_port(Cpu::kMain, QUESSAR_PORT, 20000)) << soc.log("quessar");
  const std::string state = soc.sim().device_state(kLdfwPort);
  EXPECT_NE(state.find("handles=6\n"), std::string::npos) << state;
  EXPECT_NE(state.find("handle 5 size=0x1000 rw"), std::string::npos) << state;
}

// The reception itself, as a secure app: the message is released on every
// path (the handles it still carries are then closed).
TEST(QuessarLdfw, TheMessageIsReleasedOnEveryPath) {
  Soc soc({"quessar.json"}, false);
  soc.secure().use();
  const struct {
    const char* shape;
    int rc;
  } cases[] = {{"two", ERR_GENERIC}, {"byte", ERR_BAD_LEN}, {"none", ERR_GENERIC}, {"", 0}};
  int given = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    soc.sim().set_fault("ldfw.fail", c.shape);
    handle_t chan;
    ASSERT_EQ(kipc_connect(&chan, LDFW_PORT), 0);
    handle_t mem = INVALID_IPC_HANDLE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ldfw_ipc_recv_handle(chan, &mem), c.rc);
    testing::internal::GetCapturedStderr();
    ipc_msg_info_t info;
    EXPECT_EQ(keslin_get_msg(chan, &info), ERR_NO_MSG);
    std::string state = soc.sim().device_state(kLdfwPort);
    given += std::string(c.shape) == "two" ? 2 : std::string(c.shape) == "none" ? 0 : 1;
    EXPECT_EQ(count(state, "released\n"), given - (c.rc == 0 ? 1 : 0)) << state;
    if (c.rc == 0) {
      void* va = nullptr;
      EXPECT_EQ(keslin_mmap(&va, LDFW_MEM_SIZE, KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE, mem), 0);
      keslin_close(mem);
    }
    keslin_close(chan);
  }
}

}  // namespace
