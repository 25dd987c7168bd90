// pravolen through its port as the normal world, over the camera block
// models and the kernel's monitor-call service: the register writes and
// monitor calls of every block, operation and edge sequence, the request
// checks, the read-back check, the monitor's and the service's failures, and
// the clients the port must not serve.

#include <gtest/gtest.h>

#include <regex>

#include "memprot_test.h"

using namespace memprot_test;

namespace {

constexpr char kPort[] = "com.ostrell.keslin.pravolen";
constexpr uint32_t kMagic = 0x3e0eac1c, kVersion = 0x5ec10000;

Bytes request(uint32_t block, uint32_t seq, uint32_t op, uint32_t magic = kMagic,
              uint32_t version = kVersion) {
  return words({magic, version, block, seq, op});
}

Bytes cut(Bytes b, size_t len) {
  b.resize(len);
  return b;
}

// The blocks as the camera driver knows them.
struct Block {
  const char* name;
  uint32_t id;
  const char* device;
  uint32_t stream_mask;  // back-end blocks
  uint32_t prot_id;
};
const Block kBlocks[] = {
    {"FE", 14, "cam_fe", 0, 14},          {"MCSC", 6, "cam_mcsc", 0xfe, 18},
    {"RGBP", 16, "cam_rgbp", 0x3fe, 15},  {"YUVP", 17, "cam_yuvp", 0x4, 17},
    {"MCFP", 15, "cam_mcfp", 0x7ffe, 16},
};

std::vector<RegWrite> expected_writes(const Block& b, uint32_t seq, uint32_t op) {
  const bool on = op == 1;
  if (b.id == 14)
    return {{4 * seq, on ? 0x20u : 0x3fu}, {0x8000 + 4 * seq, on ? 0x3cu : 0x3fu}, {0x8030 + 4 * seq, 1}};
  return {{0xb10 + 4 * seq, on ? ~b.stream_mask : 0xffffffffu}, {0xb58, on ? 1u : 0u}};
}

class Pravolen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    soc_ = new Soc({"pravolen.json"});
    ASSERT_TRUE(soc_->sim().wait_port(Cpu::kMain, kPort, 20000)) << soc_->log("pravolen");
  }
  static void TearDownTestSuite() { delete soc_; }
  void SetUp() override {
    for (const char* f : {"smc.status", "smc.response", "smc.strict", "smc.protection_result.0x12",
                          "cam_mcsc.stuck", "cam_fe.stuck"})
      soc_->sim().clear_fault(f);
    soc_->mark();
  }
  // The status of one request, which must be answered with one word.
  int32_t status(const Bytes& msg) {
    Answer a = soc_->exchange(soc_->ns(), kPort, msg);
    EXPECT_TRUE(a.replied);
    EXPECT_EQ(a.data.size(), 4u);
    return a.data.size() == 4 ? (int32_t)rd32(a.data, 0) : INT32_MIN;
  }
  static Soc* soc_;
};
Soc* Pravolen::soc_;

TEST_F(Pravolen, McscSequenceZeroOn) {
  EXPECT_EQ(status(request(6, 0, 1)), 0);
  EXPECT_EQ(soc_->writes("cam_mcsc"), (std::vector<RegWrite>{{0xb10, 0xffffff01}, {0xb58, 1}}));
  EXPECT_EQ(soc_->smc_calls(), (std::vector<SmcCall>{protection_call(18, 1)}));
  const std::string state = soc_->sim().device_state("cam_mcsc");
  EXPECT_NE(state.find("set 0xb10 enable=0x00000001\nseq 0 stream=0xffffff01\n"), std::string::npos) << state;
  EXPECT_EQ(status(request(6, 0, 2)), 0);
}

// Every block, both operations, the first and the last sequence, in an order
// that goes through each rule of the protection step: a first enable, a
// second enable (disable then enable), disables while others stay enabled,
// and a disable with no sequence enabled (enable then disable).
TEST_F(Pravolen, EveryBlockOperationAndEdgeSequence) {
  const struct {
    uint32_t seq, op;
    std::vector<uint64_t> calls;  // the protection id's on/off calls
  } steps[] = {
      {0, 1, {1}}, {11, 1, {0, 1}}, {0, 2, {0}}, {11, 2, {0}}, {0, 2, {1, 0}}, {11, 1, {1}}, {11, 2, {0}},
  };
  for (const Block& b : kBlocks) {
    for (const auto& s : steps) {
      SCOPED_TRACE(std::string(b.name) + " seq " + std::to_string(s.seq) + " op " + std::to_string(s.op));
      soc_->mark();
      EXPECT_EQ(status(request(b.id, s.seq, s.op)), 0);
      std::vector<SmcCall> calls;
      for (uint64_t on : s.calls) calls.push_back(protection_call(b.prot_id, on));
      EXPECT_EQ(soc_->smc_calls(), calls);
      for (const Block& other : kBlocks)
        EXPECT_EQ(soc_->writes(other.device),
                  other.id == b.id ? expected_writes(b, s.seq, s.op) : std::vector<RegWrite>{})
            << other.name;
    }
  }
  const std::string fe = soc_->sim().device_state("cam_fe");
  EXPECT_NE(fe.find("seq 11 0x0000=0x0000003f 0x8000=0x0000003f 0x8030=0x00000001\n"), std::string::npos) << fe;
}

TEST_F(Pravolen, RequestChecks) {
  const struct {
    const char* what;
    Bytes msg;
    int32_t status;
    const char* log;  // the line logged, "" for none
  } cases[] = {
      {"bad magic", request(6, 0, 1, 0x3e0eac1d), -8, "bad request format (magic: 3e0eac1d)\n"},
      {"bad version", request(6, 0, 1, kMagic, 0x5ec10001), -30, ""},
      {"8 bytes", words({kMagic, kVersion}), -8, "bad request message size (8)\n"},
      {"19 bytes", cut(request(6, 0, 1), 19), -8,
       "bad request message size (19)\n"},
      {"block 7", request(7, 0, 1), -8, ""},
      {"block 0", request(0, 0, 1), -8, ""},
      {"sequence 12", request(6, 12, 1), -8, ""},
      {"op 3", request(6, 0, 3), -8, ""},
      {"op 0", request(14, 0, 0), -8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = soc_->log("pravolen");
    EXPECT_EQ(status(c.msg), c.status);
    const std::string added = soc_->log("pravolen").substr(before.size());
    if (*c.log)
      EXPECT_TRUE(std::regex_search(added, std::regex("^pravolen: \\d+: " + std::regex_replace(
          std::string(c.log), std::regex("[()]"), "\\$&")))) << added;
    else
      EXPECT_EQ(added, "");
  }
  // Messages outside 8 to 20 bytes get no reply: the channel is closed.
  for (size_t len : {7u, 21u}) {
    SCOPED_TRACE(len);
    Answer a = soc_->exchange(soc_->ns(), kPort, cut(request(6, 0, 1), len));
    EXPECT_TRUE(a.closed);
    EXPECT_FALSE(a.replied);
  }
  EXPECT_EQ(count(soc_->log("pravolen"), "kipc_recv1 failed (-32)\n"), 2);
  EXPECT_TRUE(soc_->smc_calls().empty());
  for (const Block& b : kBlocks) EXPECT_TRUE(soc_->writes(b.device).empty()) << b.name;
}

// A failed step leaves the sequence as it was: the next enable of another
// sequence is a first enable again (one call, no disable before it). The
// registers written before the failure keep their values.
TEST_F(Pravolen, FailuresLeaveTheSequenceMaskAlone) {
  const struct {
    const char* what;
    const char* fault;
    const char* value;
    int32_t status;
    size_t calls;   // monitor calls made by the failing request
    size_t writes;  // registers it wrote, which keep their new values
  } cases[] = {
      {"stuck stream bit", "cam_mcsc.stuck", "0xb14:0x100", -7, 0, 1},
      {"stuck enable bit", "cam_mcsc.stuck", "0xb58:0x1", -7, 0, 2},
      {"monitor result 5", "smc.protection_result.0x12", "5", 5, 1, 2},
      {"high-word-only result", "smc.protection_result.0x12", "0x100000000", -1, 1, 2},
      {"all-ones result", "smc.protection_result.0x12", "0xffffffffffffffff", -1, 1, 2},
      {"service status", "smc.status", "-24", -24, 1, 2},
      {"32-byte answer", "smc.response", "32", -32, 1, 2},
      {"40-byte answer", "smc.response", "40", -32, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    soc_->sim().set_fault(c.fault, c.value);
    soc_->mark();
    EXPECT_EQ(status(request(6, 1, 1)), c.status);
    EXPECT_EQ(soc_->smc_calls().size(), c.calls);
    const std::vector<RegWrite> all = {{0xb14, 0xffffff01}, {0xb58, 1}};
    EXPECT_EQ(soc_->writes("cam_mcsc"), std::vector<RegWrite>(all.begin(), all.begin() + (long)c.writes));
    soc_->sim().clear_fault(c.fault);
    soc_->mark();
    EXPECT_EQ(status(request(6, 2, 1)), 0);
    EXPECT_EQ(soc_->smc_calls(), (std::vector<SmcCall>{protection_call(18, 1)}));
    EXPECT_EQ(status(request(6, 2, 2)), 0);
  }
  const std::string log = soc_->log("pravolen");
  EXPECT_NE(log.find(": ERROR: read back checking failed b14: ffffff01 vs fffffe01\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": fail to enable protection 100000000\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": fail to get response from LDFW(-32)\n"), std::string::npos) << log;
}

TEST_F(Pravolen, StuckFeBitStopsAtThatRegister) {
  soc_->sim().set_fault("cam_fe.stuck", "0x8004:0x1");
  EXPECT_EQ(status(request(14, 1, 1)), -7);
  // The register before it keeps its new value; nothing after it is written.
  EXPECT_EQ(soc_->writes("cam_fe"), (std::vector<RegWrite>{{0x4, 0x20}, {0x8004, 0x3c}}));
  EXPECT_TRUE(soc_->smc_calls().empty());
}

// In strict mode the firmware refuses a call that asks for the state the id
// already has. Disabling one of several enabled sequences turns the id off
// while the others stay enabled; disabling a second one then asks for "off"
// again and is refused.
TEST_F(Pravolen, StrictFirmwareShowsTheIdOffWhileSequencesStayEnabled) {
  soc_->sim().set_fault("smc.strict", "1");
  for (uint32_t seq : {3u, 4u, 5u}) EXPECT_EQ(status(request(15, seq, 1)), 0);
  EXPECT_EQ(status(request(15, 3, 2)), 0);
  EXPECT_NE(soc_->sim().device_state(kSmcPort).find("protection 0x10=0\n"), std::string::npos);
  EXPECT_EQ(status(request(15, 4, 2)), (int32_t)~1u);
  soc_->sim().clear_fault("smc.strict");
  for (uint32_t seq : {4u, 5u}) EXPECT_EQ(status(request(15, seq, 2)), 0);
}

TEST_F(Pravolen, ClientsThePortDoesNotServe) {
  // Secure apps are refused by the kernel.
  soc_->secure().use();
  EXPECT_EQ(keslin_connect(kPort, 0), ERR_ACCESS_DENIED);

  // One channel at a time: a second client waits until the first leaves.
  soc_->ns().use();
  long first = keslin_connect(kPort, 0), second = keslin_connect(kPort, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  Bytes req = request(17, 0, 1);
  ASSERT_EQ(kipc_send1((handle_t)first, req.data(), 20), 20);
  EXPECT_EQ(soc_->await((handle_t)first).data, words({0}));
  ASSERT_EQ(kipc_send1((handle_t)second, req.data(), 20), 20);
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  EXPECT_EQ(keslin_wait((handle_t)second, &ev, 200), ERR_TIMED_OUT);
  keslin_close((handle_t)first);
  // The enable of a sequence already enabled: disable, then enable.
  EXPECT_EQ(soc_->await((handle_t)second).data, words({0}));
  keslin_close((handle_t)second);

  // A client that leaves before its reply costs the app nothing.
  long gone = keslin_connect(kPort, 0);
  ASSERT_GE(gone, 0);
  req = request(17, 0, 2);
  ASSERT_EQ(kipc_send1((handle_t)gone, req.data(), 20), 20);
  keslin_close((handle_t)gone);
  EXPECT_EQ(status(request(17, 1, 1)), 0);
  EXPECT_EQ(status(request(17, 1, 2)), 0);
  EXPECT_EQ(soc_->sim().status("pravolen").state, "running");
}

TEST(PravolenStartUp, AMissingWindowEndsTheApp) {
  json profile = fragment("pravolen");
  profile["apps"][0]["windows"].erase(3);  // MCSC, the last of the table
  profile["apps"][0]["autostart"] = false;
  auto sim = Sim::start({.profile_json = profile.dump(), .autostart = false, .clock_scale = 1.0});
  sim->start_app("pravolen");
  auto st = sim->wait_exit("pravolen", 20000);
  EXPECT_EQ(st.state, "exited");
  EXPECT_EQ(st.code, 255);
  const std::string log = sim->log("pravolen");
  EXPECT_TRUE(std::regex_search(log, std::regex("pravolen: \\d+: mb mmap failed\npravolen: \\d+: Failed \\(-1\\) to init$"))) << log;
}

}  // namespace
