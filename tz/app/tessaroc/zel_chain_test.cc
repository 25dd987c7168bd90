// The coprocessor-rooted chain over the real road: the artifacts fetched by
// tessaroc's client of zelproxy's DICE relay (the mailbox, morvath and
// zel-dolvane behind it), the chain, the ES384 signature and the normal
// world's handover built from them and checked by the independent verifier;
// the fetch's failures, from fault switches on the mailbox delivery and a
// relay that goes away, each ending tessaroc's start-up with its code.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cose.h"
#include "kipc/err.h"
#include "tessaroc.h"
#include "test_soc.h"

namespace tessaroc_test {
namespace {

const char kP384N[] =
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973";

class ZelChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = Sim::start({.profile_json = profile().dump(), .clock_scale = 1.0}).release();
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, ZEL_DICE_PORT));
    std::string why;
    ASSERT_TRUE(import_first_stage(*sim_, &why)) << why << sim_->log("morvath");
    ASSERT_TRUE(import_boot_records(*sim_, 4)) << sim_->log("morvath");
    me_ = sim_->attach(Cpu::kMain, uuid(kTessarocUuid), "tessaroc", "tessaroc-client").release();
  }
  static void TearDownTestSuite() {
    delete me_;
    delete sim_;
  }
  void TearDown() override {
    if (HasFailure())
      fprintf(stderr, "--- zelproxy\n%s--- morvath\n%s", sim_->log("zelproxy").c_str(),
              sim_->log("morvath").c_str());
  }
  static int fetch(zel_dice_artifacts* a) {
    me_->use();
    return zel_dice_get_artifacts(a);
  }
  // tessaroc started with the coprocessor path selected: its exit status,
  // or -1 while it still runs.
  static int start_up_status() {
    sim_->set_value("cdt.flag.14", "1");
    sim_->start_app("tessaroc");
    auto st = sim_->wait_exit("tessaroc", 20000);
    sim_->set_value("cdt.flag.14", "0");
    if (st.state != "exited") {
      sim_->stop_app("tessaroc");
      return -1;
    }
    return st.code;
  }
  static Sim* sim_;
  static Client* me_;
};
Sim* ZelChain::sim_;
Client* ZelChain::me_;

TEST_F(ZelChain, ChainSignatureAndHandoverVerify) {
  zel_dice_artifacts a;
  ASSERT_EQ(fetch(&a), 0);
  EXPECT_EQ(zel_dice_check_artifacts(&a), 0);

  Bytes bcc(ZEL_BCC_SIZE);
  EXPECT_EQ(tessaroc_zel_get_bcc(&a, bcc.data(), ZEL_BCC_SIZE - 1), ERR_NOT_ENOUGH_BUFFER);
  ASSERT_EQ(tessaroc_zel_get_bcc(&a, bcc.data(), bcc.size()), (int)ZEL_BCC_SIZE);
  TempFile bf(bcc, "bcc");
  EXPECT_EQ(check("chain " + bf.str()).substr(0, 2), "ok") << check("chain " + bf.str());
  // The verifier sees a changed byte in each certificate's claims or signature.
  for (size_t off : {size_t(111 + 1 + 20), size_t(111 + 542 + 300), size_t(ZEL_BCC_SIZE - 1)}) {
    Bytes bad = bcc;
    bad[off] ^= 1;
    TempFile badf(bad, "bad");
    EXPECT_NE(check("chain " + badf.str()).substr(0, 2), "ok") << off;
  }

  // Data and aad at the port's limits, and empty ones.
  for (auto [dn, an] : {std::pair<size_t, size_t>{2048, 512}, {0, 0}, {1, 0}, {32, 509}}) {
    SCOPED_TRACE(dn);
    Bytes data(dn), aad(an);
    for (size_t i = 0; i < dn; i++) data[i] = (uint8_t)(i * 7 + 1);
    for (size_t i = 0; i < an; i++) aad[i] = (uint8_t)(i * 3 + 5);
    Bytes sig(TESSAROC_MAX_PAYLOAD_SIZE);
    size_t len = 99;
    ASSERT_EQ(tessaroc_zel_sign_key(&a, data.data(), dn, aad.data(), an, sig.data(), sig.size(),
                                    &len),
              0);
    sig.resize(len);
    TempFile sf(sig, "sig");
    std::string args = "sign1 " + sf.str() + " --bcc " + bf.str() + " --data '" + to_hex(data) +
                       "' --aad '" + to_hex(aad) + "'";
    EXPECT_EQ(check(args).substr(0, 2), "ok") << check(args);
    // The same signature with other external data does not verify.
    if (an) {
      aad[0] ^= 1;
      args = "sign1 " + sf.str() + " --bcc " + bf.str() + " --data '" + to_hex(data) + "' --aad '" +
             to_hex(aad) + "'";
      EXPECT_NE(check(args).substr(0, 2), "ok");
    }
  }
  // Too small an output: nothing signed, nothing reported.
  Bytes small(100);
  size_t len = 7;
  EXPECT_EQ(tessaroc_zel_sign_key(&a, small.data(), 32, small.data(), 0, small.data(),
                                  small.size(), &len),
            ERR_BAD_STATE);
  EXPECT_EQ(len, 0u);

  Bytes h1(TESSAROC_MAX_PAYLOAD_SIZE), h2(TESSAROC_MAX_PAYLOAD_SIZE);
  size_t n1 = 0, n2 = 0;
  ASSERT_EQ(format_ns_bcc(&a, h1.data(), h1.size(), &n1), 0);
  ASSERT_EQ(format_ns_bcc(&a, h2.data(), h2.size(), &n2), 0);
  h1.resize(n1);
  h2.resize(n2);
  TempFile hf(h1, "ho");
  std::string args = "handover " + hf.str() + " --bcc " + bf.str() + " --cdi-attest " +
                     to_hex(a.cdi_attest, 32) + " --cdi-seal " + to_hex(a.cdi_seal, 32);
  EXPECT_EQ(check(args).substr(0, 2), "ok") << check(args);
  // The same layer again but for its signature's random nonce.
  ASSERT_EQ(n1, n2);
  EXPECT_EQ(Bytes(h1.begin(), h1.end() - 96), Bytes(h2.begin(), h2.end() - 96));
  EXPECT_NE(Bytes(h1.end() - 96, h1.end()), Bytes(h2.end() - 96, h2.end()));
  // A handover that does not fit leaves nothing of its CDIs behind.
  Bytes cut(n1 - 1, 0);
  size_t cut_len = 0;
  EXPECT_EQ(format_ns_bcc(&a, cut.data(), cut.size(), &cut_len), ERR_NOT_ENOUGH_BUFFER);
  EXPECT_EQ(cut, Bytes(n1 - 1, 0));
}

// Reply shapes the relay gives on a fault, and blocks that cannot open a
// chain: each a failed fetch that leaves nothing in the copy and ends
// tessaroc's start-up with its code.
TEST_F(ZelChain, FetchFailuresEndStartUp) {
  std::string n = std::string(kP384N);
  struct Case {
    const char* what;
    const char* fault;
    std::string value;
    int code;
  } cases[] = {
      {"1845 bytes", "zel_delivery.val0", "0x6e:1845", ERR_BAD_LEN},
      {"size 1833", "zel_delivery.patch.0x6e", "8:29070000", ERR_BAD_LEN},
      {"negative status", "zel_delivery.patch.0x6e", "4:f8ffffff", ERR_INVALID_ARGS},
      {"the 8-byte error reply", "zel_delivery.status", "128", ERR_BAD_LEN},
      {"leaf scalar 0", "zel_delivery.patch.0x6e", "1798:" + std::string(96, '0'), ERR_NOT_VALID},
      {"leaf scalar n", "zel_delivery.patch.0x6e", "1798:" + n, ERR_NOT_VALID},
      {"opening key off the curve", "zel_delivery.patch.0x6e", "12:" + std::string(192, '1'),
       ERR_NOT_VALID},
      {"third certificate not an array", "zel_delivery.patch.0x6e", "1192:83", ERR_NOT_VALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->set_fault(c.fault, c.value);
    zel_dice_artifacts a;
    memset(&a, 0x5a, sizeof a);
    EXPECT_EQ(fetch(&a), c.code);
    // Nothing of the refused block is kept.
    zel_dice_artifacts zero = {};
    EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
    EXPECT_EQ(start_up_status(), (uint8_t)c.code) << sim_->log("tessaroc");
    sim_->clear_fault(c.fault);
  }
  EXPECT_NE(sim_->log("tessaroc").find("Failed to get ZEL DICE artifacts"), std::string::npos);
  zel_dice_artifacts a;
  EXPECT_EQ(fetch(&a), 0);
}

}  // namespace
}  // namespace tessaroc_test

namespace tessaroc_test {
namespace {

const uuid_t kNormalWorld = {};

// The back-end selection for normal-world sessions (which need no key from
// hwkey), over the real configuration-flag service with flags set, clear
// and unreadable, in and out of test mode.
TEST_F(ZelChain, NormalWorldSelection) {
  me_->use();
  void* ns = nullptr;
  ASSERT_EQ(swbcc_init(&ns, &kNormalWorld), 0);
  ASSERT_TRUE(swbcc_session_is_ns(ns));
  ASSERT_EQ(zel_dice_get_artifacts(&tessaroc_zel_artifacts), 0);
  tessaroc_zel_artifacts_valid = true;

  enum Flag { kClear, kSet, kUnreadable };
  auto set_flag = [](uint32_t id, Flag f) {
    sim_->set_value("cdt.flag." + std::to_string(id), f == kSet ? "1" : "0");
  };
  for (Flag f12 : {kClear, kSet, kUnreadable})
    for (Flag f14 : {kClear, kSet, kUnreadable})
      for (uint32_t test_mode : {0u, 1u}) {
        SCOPED_TRACE(std::to_string(f12) + "/" + std::to_string(f14) + "/" +
                     std::to_string(test_mode));
        set_flag(12, f12);
        set_flag(14, f14);
        if (f12 == kUnreadable && f14 == kUnreadable)
          sim_->set_fault("cdt.fail_flag", "12,14");
        else if (f12 == kUnreadable)
          sim_->set_fault("cdt.fail_flag", "12");
        else if (f14 == kUnreadable)
          sim_->set_fault("cdt.fail_flag", "14");
        me_->use();
        Bytes out(TESSAROC_MAX_PAYLOAD_SIZE);
        size_t len = 5;
        const uint8_t data[32] = {1};
        EXPECT_EQ(tessaroc_server_sign_key(ns, test_mode, COSE_ALG_EDDSA, data, sizeof data, data,
                                           0, out.data(), out.size(), &len),
                  ERR_ACCESS_DENIED);
        EXPECT_EQ(len, 0u);
        len = 5;
        EXPECT_EQ(tessaroc_server_get_bcc(ns, test_mode, out.data(), out.size(), &len),
                  ERR_ACCESS_DENIED);
        EXPECT_EQ(len, 0u);
        // The artifacts are never refused: the handover when flag 14 is set or
        // unreadable, else the software chain's CDIs.
        ASSERT_EQ(tessaroc_server_get_dice_artifacts(ns, 0, out.data(), out.size(), &len), 0);
        if (f14 == kClear) {
          EXPECT_EQ(len, DICE_ARTIFACTS_WO_BCC_TOTAL_SIZE);
          EXPECT_EQ(out[0], 0xa2);
        } else {
          EXPECT_GT(len, ZEL_BCC_SIZE);
          EXPECT_EQ(out[0], 0xa3);
        }
        sim_->clear_fault("cdt.fail_flag");
      }

  // With nothing fetched the coprocessor path has no chain to serve: not the
  // zero-filled copy.
  tessaroc_zel_artifacts_valid = false;
  set_flag(14, kSet);
  me_->use();
  Bytes out(TESSAROC_MAX_PAYLOAD_SIZE, 0);
  size_t len = 5;
  EXPECT_EQ(tessaroc_server_get_dice_artifacts(ns, 0, out.data(), out.size(), &len), ERR_BAD_STATE);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(out, Bytes(TESSAROC_MAX_PAYLOAD_SIZE, 0));
  set_flag(14, kClear);

  // Deprivileged for good: the open normal-world session still works, a new
  // one is refused.
  EXPECT_EQ(swbcc_ns_deprivilege(), 0);
  void* late = nullptr;
  EXPECT_EQ(swbcc_init(&late, &kNormalWorld), ERR_NOT_ALLOWED);
  EXPECT_EQ(late, nullptr);
  me_->use();
  EXPECT_EQ(tessaroc_server_get_dice_artifacts(ns, 0, out.data(), out.size(), &len), 0);
  EXPECT_EQ(len, DICE_ARTIFACTS_WO_BCC_TOTAL_SIZE);
  swbcc_close(ns);
}

// The encrypt-and-sign path's refusals that come before any request to
// hwiecs.
TEST_F(ZelChain, MacKeyRefusalsBeforeTheService) {
  me_->use();
  uint8_t key[32] = {7};
  Bytes aad(510, 1), out(TESSAROC_MAX_PAYLOAD_SIZE);
  size_t len = 0;
  EXPECT_EQ(iecs_sign_mac(key, aad.data(), 16, out.data(), IECS_MAC_OUTPUT_SIZE - 1, &len),
            ERR_BAD_LEN);
  // 510 bytes of aad do not fit the 512-byte scratch encoding (3-byte header).
  EXPECT_EQ(iecs_sign_mac(key, aad.data(), 510, out.data(), out.size(), &len),
            ERR_NOT_ENOUGH_BUFFER);
  Bytes big(IECS_MAX_PAYLOAD + 1);
  EXPECT_EQ(iecs_encrypt_sign(nullptr, nullptr, big.data(), big.size(), out.data(), out.size(),
                              &len),
            ERR_TOO_BIG);
  EXPECT_EQ(len, 0u);
}

// The signed anti-rollback counter over the real relay and morvath: part 2
// is the answer, checked by morvath's independent checker with the device
// key the relay gives; a malformed part 1, the relay's error reply and a
// hang-up each fail the call, and the next one (on a new channel, which the
// hang-up shows) is answered.
TEST_F(ZelChain, SignedCounterOverTheRelay) {
  me_->use();
  long h = keslin_connect(ZEL_YQP_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  ASSERT_GE(h, 0);
  Bytes req = words({1, 32, 2});
  ASSERT_EQ(kipc_send1((handle_t)h, req.data(), (uint32_t)req.size()), 12);
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  ASSERT_EQ(keslin_wait((handle_t)h, &ev, 20000), 0);
  Bytes dev(72);
  ASSERT_EQ(kipc_recv1((handle_t)h, 0, dev.data(), (uint32_t)dev.size()), 72);
  keslin_close((handle_t)h);
  const std::string device_key = to_hex(dev.data() + 8, 64);

  auto counter = [](size_t p1_room, size_t p2_room, Bytes* p1, Bytes* p2) {
    me_->use();
    p1->assign(p1_room, 0);
    p2->assign(p2_room, 0);
    size_t n1 = p1_room, n2 = p2_room;
    int rc = zel_yqp_get_signed_counter(p1->data(), &n1, p2->data(), &n2);
    if (rc == 0) {
      p1->resize(n1);
      p2->resize(n2);
    }
    return rc;
  };
  auto verify = [&](const Bytes& p1, const Bytes& p2) {
    Bytes reply = cat({words({0x80000006u, 0, 0, 0, (uint32_t)p1.size(), (uint32_t)p2.size()}),
                       p1, p2});
    std::string out;
    run(python() + " " MORVATH_TESTDATA_DIR "/../yqp_cose_check.py " + to_hex(reply) + " " +
            std::to_string(p1.back()) + " " + device_key,
        &out);
    return out;
  };

  Bytes p1, p2;
  ASSERT_EQ(counter(SIGNED_COUNTER_PART1_BUF, TESSAROC_MAX_PAYLOAD_SIZE, &p1, &p2), 0);
  EXPECT_EQ(p1.size(), 19u);
  EXPECT_EQ(p2.size(), 157u);
  EXPECT_EQ(verify(p1, p2), "ok\n");

  struct Case {
    const char* what;
    const char* fault;
    const char* value;
    int code;
  } cases[] = {
      {"part 1 of 21 bytes", "zel_delivery.patch.0x54", "16:15000000", ERR_INVALID_ARGS},
      {"negative status", "zel_delivery.patch.0x54", "4:f8ffffff", ERR_INVALID_ARGS},
      {"the relay's 8-byte error reply", "zel_delivery.status", "128", ERR_BAD_LEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->set_fault(c.fault, c.value);
    EXPECT_EQ(counter(SIGNED_COUNTER_PART1_BUF, TESSAROC_MAX_PAYLOAD_SIZE, &p1, &p2), c.code);
    sim_->clear_fault(c.fault);
    ASSERT_EQ(counter(SIGNED_COUNTER_PART1_BUF, TESSAROC_MAX_PAYLOAD_SIZE, &p1, &p2), 0);
    EXPECT_EQ(verify(p1, p2), "ok\n");
  }
  // Part 2 larger than its buffer.
  EXPECT_EQ(counter(SIGNED_COUNTER_PART1_BUF, 156, &p1, &p2), ERR_INVALID_ARGS);
  // The relay goes away under the cached channel: the call fails, the next
  // one reconnects.
  ASSERT_EQ(counter(SIGNED_COUNTER_PART1_BUF, TESSAROC_MAX_PAYLOAD_SIZE, &p1, &p2), 0);
  sim_->restart_app("zelproxy");
  ASSERT_TRUE(sim_->wait_port(Cpu::kMain, ZEL_YQP_PORT));
  EXPECT_LT(counter(SIGNED_COUNTER_PART1_BUF, TESSAROC_MAX_PAYLOAD_SIZE, &p1, &p2), 0);
  ASSERT_EQ(counter(SIGNED_COUNTER_PART1_BUF, TESSAROC_MAX_PAYLOAD_SIZE, &p1, &p2), 0);
  EXPECT_EQ(verify(p1, p2), "ok\n");
  me_->use();
  size_t n = 1;
  EXPECT_EQ(zel_yqp_get_signed_counter(nullptr, &n, p2.data(), &n), ERR_INVALID_ARGS);

  // Through the back-end selection (flag 12): 160 bytes is the smallest
  // buffer the counter path takes, 159 is refused before the relay.
  void* s = nullptr;
  const socsim::Uuid keystore = uuid(kKeystoreUuid);
  uuid_t peer;
  memcpy(peer.bytes, keystore.data(), 16);
  ASSERT_EQ(swbcc_init(&s, &peer), 0);
  sim_->set_value("cdt.flag.12", "1");
  for (size_t room : {SIGNED_COUNTER_MIN_CAPACITY - 1, SIGNED_COUNTER_MIN_CAPACITY}) {
    SCOPED_TRACE(room);
    me_->use();
    Bytes out(room, 0);
    size_t len = 5;
    const int want = room < SIGNED_COUNTER_MIN_CAPACITY ? ERR_BAD_LEN : 0;
    EXPECT_EQ(tessaroc_server_get_bcc(s, 0, out.data(), out.size(), &len), want);
    EXPECT_EQ(len, want ? 0u : 157u);
    if (!want) {  // the counter's COSE_Sign1, ES256
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes({0x84, 0x43, 0xa1, 0x01, 0x26}));
    }
  }
  sim_->set_value("cdt.flag.12", "0");
  swbcc_close(s);
}

}  // namespace
}  // namespace tessaroc_test

namespace tessaroc_test {
namespace {

// The relay goes away while tessaroc waits for its answer: start-up ends.
// Last: the mailbox keeps the command zelproxy left unanswered.
TEST_F(ZelChain, RelayHangUpEndsStartUp) {
  auto delivered = [] {
    const std::string st = sim_->device_state("zel_delivery");
    return std::stoul(st.substr(st.find("delivered=") + 10));
  };
  const unsigned long before = delivered();
  sim_->set_fault("zel_delivery.no_answer", "1");
  sim_->set_value("cdt.flag.14", "1");
  sim_->start_app("tessaroc");
  // The request reaches morvath; zelproxy then waits for the mailbox reply.
  for (int i = 0; i < 400 && delivered() == before; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(delivered(), before);
  EXPECT_EQ(sim_->status("tessaroc").state, "running");
  sim_->stop_app("zelproxy");
  auto st = sim_->wait_exit("tessaroc", 20000);
  sim_->set_value("cdt.flag.14", "0");
  // morvath's answer is dropped before the switch goes off.
  for (int i = 0; i < 400 && sim_->device_state("zel_delivery").find("busy=1") != std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sim_->clear_fault("zel_delivery.no_answer");
  EXPECT_EQ(st.state, "exited");
  EXPECT_NE(st.code, 0);
  EXPECT_NE(sim_->log("tessaroc").find("Failed (" ), std::string::npos) << sim_->log("tessaroc");
  sim_->start_app("zelproxy");
  ASSERT_TRUE(sim_->wait_port(Cpu::kMain, ZEL_DICE_PORT));
}

}  // namespace
}  // namespace tessaroc_test
