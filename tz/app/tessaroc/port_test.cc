// tessaroc's port as its clients meet it: the front end and the back-end
// selection serving "com.ostrell.keslin.tessaroc" under tessaroc's identity
// (run in this process: the secure clients' sessions need hwkey's keys,
// which only dolvane gives; the normal world's and the refusals do not),
// driven by the normal world and by an identity it does not list. Framing
// errors get no reply and close the channel; the normal world is refused
// the chain and signatures, served the artifacts, and shut out for good by
// deprivileging.

#include <gtest/gtest.h>

#include <atomic>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif
#include <thread>

#include "kipc/err.h"
#include "tessaroc.h"
#include "test_soc.h"

namespace tessaroc_test {
namespace {

class Port : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = Sim::start({.profile_json = profile().dump(), .clock_scale = 1.0}).release();
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, ZEL_DICE_PORT));
    std::string why;
    ASSERT_TRUE(import_first_stage(*sim_, &why)) << why;
    // tessaroc's start-up without the software chain's root key: the fetch,
    // the service, the event loop.
    svc_ = sim_->attach(Cpu::kMain, uuid(kTessarocUuid), "tessaroc", "tessaroc").release();
    std::thread([] {
      svc_->use();
      static kipc_hset* hset = kipc_hset_init();
      if (zel_dice_get_artifacts(&tessaroc_zel_artifacts) == 0) tessaroc_zel_artifacts_valid = true;
      int rc;
      {
#ifdef __SANITIZE_ADDRESS__
        // The service's records live as long as the app: never freed.
        __lsan::ScopedDisabler lives_for_good;
#endif
        rc = tessaroc_srv_init(hset, &tessaroc_server_ops);
      }
      if (rc == 0) {
        serving_ = true;
        kipc_run_event_loop(hset);
      }
    }).detach();
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, kPort));
    ASSERT_TRUE(tessaroc_zel_artifacts_valid);
  }
  // The service thread keeps its client until the simulator goes.
  static void TearDownTestSuite() { delete sim_; }
  static Sim* sim_;
  static Client* svc_;
  static std::atomic<bool> serving_;
};
Sim* Port::sim_;
Client* Port::svc_;
std::atomic<bool> Port::serving_;

TEST_F(Port, FramingErrorsGetNoReply) {
  struct Case {
    const char* what;
    Bytes msg;
  } cases[] = {
      {"15 bytes", Bytes(15, 0)},
      {"2585 bytes", cat({header(TESSAROC_CMD_GET_BCC), Bytes(2569, 0)})},
      {"command 3", header(3)},
      {"command 5", header(5)},
      {"command 7", header(7)},
      {"command 9", header(9)},
      {"command 0", header(0)},
      {"GET_BCC of 17 bytes", cat({header(TESSAROC_CMD_GET_BCC), Bytes(1, 0)})},
      {"GET_DICE_ARTIFACTS of 17 bytes", cat({header(TESSAROC_CMD_GET_DICE_ARTIFACTS), Bytes(1, 0)})},
      {"NS_DEPRIVILEGE of 17 bytes", cat({header(TESSAROC_CMD_NS_DEPRIVILEGE), Bytes(1, 0)})},
      {"SIGN_DATA of 23 bytes", first(sign_request(0, 0, 0, 0), 23)},
      {"data one byte short", sign_request(10, 4, 9, 4)},
      {"data one byte over", sign_request(10, 4, 11, 4)},
      {"data_size 2049", sign_request(2049, 0, 2049, 0)},
      {"aad_size 513", sign_request(0, 513, 0, 513)},
      {"data 2048 and aad 513", sign_request(2048, 513, 2048, 512)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn ns(*sim_, "");
    bool hup = false;
    EXPECT_EQ(ns.call(c.msg, &hup), Bytes());
    EXPECT_TRUE(hup);
  }
  // The port went on serving.
  Conn ns(*sim_, "");
  EXPECT_EQ(ns.call(header(TESSAROC_CMD_GET_BCC)), reply(5, ERR_ACCESS_DENIED, 0));
}

TEST_F(Port, NormalWorldIsRefusedChainAndSignatures) {
  sim_->set_value("cdt.flag.12", "0");
  sim_->set_value("cdt.flag.14", "0");
  Conn ns(*sim_, "");
  // A 2584-byte SIGN_DATA is well framed; the normal world gets the refusal.
  for (uint32_t test_mode : {0u, 1u}) {
    EXPECT_EQ(ns.call(sign_request(2048, 512, 2048, 512)), reply(3, ERR_ACCESS_DENIED, 0));
    EXPECT_EQ(ns.call(sign_request(0, 0, 0, 0)), reply(3, ERR_ACCESS_DENIED, 0));
    EXPECT_EQ(ns.call(header(TESSAROC_CMD_GET_BCC, test_mode)), reply(5, ERR_ACCESS_DENIED, 0));
  }
  // The artifacts: the software chain's with flag 14 clear, the handover
  // with it set or unreadable.
  Bytes r = ns.call(header(TESSAROC_CMD_GET_DICE_ARTIFACTS, 0, 0x1122334455667788ull));
  ASSERT_EQ(r.size(), 12u + DICE_ARTIFACTS_WO_BCC_TOTAL_SIZE);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 12), reply(7, 0, DICE_ARTIFACTS_WO_BCC_TOTAL_SIZE));
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable);
    select_zel_path(*sim_, unreadable);
    r = ns.call(header(TESSAROC_CMD_GET_DICE_ARTIFACTS));
    ASSERT_GT(r.size(), 12u);
    EXPECT_EQ(rd32(r, 0), 7u);
    EXPECT_EQ(rd32(r, 4), 0u);
    EXPECT_EQ(rd32(r, 8), r.size() - 12);
    Bytes payload(r.begin() + 12, r.end());
    TempFile f(payload, "ho");
    zel_dice_artifacts& a = tessaroc_zel_artifacts;
    Bytes bcc(ZEL_BCC_SIZE);
    ASSERT_EQ(tessaroc_zel_get_bcc(&a, bcc.data(), bcc.size()), (int)ZEL_BCC_SIZE);
    TempFile bf(bcc, "bcc");
    std::string args = "handover " + f.str() + " --bcc " + bf.str() + " --cdi-attest " +
                       to_hex(a.cdi_attest, 32) + " --cdi-seal " + to_hex(a.cdi_seal, 32);
    EXPECT_EQ(check(args).substr(0, 2), "ok") << check(args);
    sim_->set_value("cdt.flag.14", "0");
    sim_->clear_fault("cdt.fail_flag");
  }
}

TEST_F(Port, UnlistedIdentityIsRefused) {
  Conn other(*sim_, kOtherUuid);
  EXPECT_TRUE(other.refused());
}

// Last: deprivileging lasts while the app runs.
TEST_F(Port, DeprivilegeShutsTheNormalWorldOut) {
  {
    Conn ns(*sim_, "");
    EXPECT_EQ(ns.call(header(TESSAROC_CMD_NS_DEPRIVILEGE)), reply(9, 0, 0));
    // The open channel still works.
    Bytes r = ns.call(header(TESSAROC_CMD_GET_DICE_ARTIFACTS));
    EXPECT_EQ(rd32(r, 4), 0u);
    EXPECT_EQ(r.size(), 12u + DICE_ARTIFACTS_WO_BCC_TOTAL_SIZE);
    EXPECT_EQ(ns.call(header(TESSAROC_CMD_NS_DEPRIVILEGE)), reply(9, 0, 0));
  }
  Conn late(*sim_, "");
  EXPECT_TRUE(late.refused());
}

}  // namespace
}  // namespace tessaroc_test
