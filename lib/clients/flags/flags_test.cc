// The configuration-flag client against the simulator's cdt service, with
// each kind of bad answer the service can be told to give.

#include <gtest/gtest.h>

#include <string>

#include "clients/cdt.h"
#include "kipc/err.h"
#include "socsim/client.h"

namespace {

using socsim::Cpu;
using socsim::client::Sim;

// Each test starts its own simulator with two flags set and attaches a client app to it. The main
// test reads both flags, then goes through a table of faults, matching the result code, the log
// line and the untouched output for each, and ends with a hang-up and a recovery. The other test
// makes the same call from the normal world and expects an error.
class CdtClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Flag 0 needs more than 32 bits, so a value cut to its low word would read back as 2 and
    // fail.
    sim_ = Sim::start({.profile_json = R"({"values": {"cdt.flag.13": "1", "cdt.flag.0": "0x100000002"}})",
                       .autostart = false});
    app_ = sim_->attach(Cpu::kMain, socsim::client::make_uuid(0x33));
    app_->use();
  }
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> app_;
};

TEST_F(CdtClient, ReadsFlagsAndRefusesBadAnswers) {
  uint64_t v = 0;
  ASSERT_EQ(cdt_service_get_flag(13, &v), 0);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(cdt_service_get_flag(0, &v), 0);
  EXPECT_EQ(v, 0x100000002ull);
  // The rows reach different checks: "short" passes the length test with a bare header and fails
  // later on payload size 0, while "long" and "tiny" fall outside 8 to 24 bytes and stop in
  // exchange.
  struct Case {
    const char* fail;
    int rc;
    const char* log;  // one line the client writes
  } cases[] = {
      {"", ERR_NOT_FOUND, "lib_cdt: %d: cdt_service_send_req: request failed (-2)\n"},
      {"error", ERR_BAD_STATE, "lib_cdt: %d: cdt_service_send_req: request failed (-31)\n"},
      {"bad_id", ERR_NOT_VALID, "cdt_service_send_req: invalid response id (0x7) for cmd (0x2)\n"},
      {"short", ERR_IO, "cdt_service_send_req: bad response size (0)\n"},
      {"long", ERR_BAD_LEN, "cdt_service_send_req: failed read_msg (-32)\n"},
      {"tiny", ERR_BAD_LEN, "cdt_service_send_req: failed read_msg (-32)\n"},
      {"other_flag", ERR_IO, "cdt_service_send_req: bad response flag (14)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    sim_->set_fault("cdt.fail", c.fail);
    // This is the status the "error" row expects back unchanged, both as the result and in its log
    // line.
    sim_->set_fault("cdt.status", "-31");
    uint64_t out = 77;
    testing::internal::CaptureStderr();
    // A row with no fault text asks for flag 42, which the profile does not set.
    EXPECT_EQ(cdt_service_get_flag(*c.fail ? 13 : 42, &out), c.rc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, 77u);  // left alone on failure
    const std::string want = c.log;
    // Some rows carry a literal %d in the prefix, so only the text from the send name on is
    // compared; the tag is checked separately at the start of the output.
    const std::string tail = want.substr(want.find("cdt_service_send_req"));
    EXPECT_NE(err.find(tail), std::string::npos) << err;
    EXPECT_EQ(err.rfind("lib_cdt: ", 0), 0u) << err;
  }
  uint64_t out = 77;
  // A service that hangs up: the exchange fails, the next call starts afresh.
  sim_->set_fault("cdt.fail", "hangup");
  EXPECT_LT(cdt_service_get_flag(13, &out), 0);
  EXPECT_EQ(out, 77u);
  sim_->clear_fault("cdt.fail");
  EXPECT_EQ(cdt_service_get_flag(13, &out), 0);
  EXPECT_EQ(out, 1u);
}

TEST_F(CdtClient, NormalWorldIsRefused) {
  auto ns = sim_->attach_normal_world();
  ns->use();
  uint64_t v = 5;
  EXPECT_LT(cdt_service_get_flag(13, &v), 0);
  EXPECT_EQ(v, 5u);
}

}  // namespace
