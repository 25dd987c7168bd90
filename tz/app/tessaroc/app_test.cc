// tessaroc as an app, through its port, over the real peers: dolvane's
// hwkey, sternwold, the configuration-flag service, zelproxy's relays with
// morvath behind them. The software chain is recomputed byte for byte from
// the keys hwkey derives for tessaroc's identity (asked by this test as that
// identity) and the ROM heap; the coprocessor-rooted chain and its
// signatures are verified link by link; the back end follows flags 12 and
// 14 and test mode per request.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cose.h"
#include "kipc/err.h"
#include "tessaroc.h"
#include "test_soc.h"

namespace tessaroc_test {
namespace {

constexpr uint32_t kAppState = 0xa8a;  // the ROM heap's byte behind system-state flag 2

class App : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = Sim::start({.profile_json = profile().dump(), .clock_scale = 1.0}).release();
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, ZEL_DICE_PORT));
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, "com.ostrell.keslin.hwkey"));
    std::string why;
    ASSERT_TRUE(import_first_stage(*sim_, &why)) << why;
    ASSERT_TRUE(import_boot_records(*sim_, 4));
    me_ = sim_->attach(Cpu::kMain, uuid(kTessarocUuid), "tessaroc", "tessaroc-id").release();
    me_->use();
    void* p = nullptr;
    ASSERT_EQ(keslin_mmap(&p, TESSAROC_ROM_HEAP_SIZE_,
                          KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                              KESLIN_MMAP_FLAG_PROT_WRITE,
                          (handle_t)1),
              0);
    rom_ = static_cast<volatile uint8_t*>(p);
    sim_->set_value("cdt.flag.14", "1");
    sim_->start_app("tessaroc");
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, kPort, 30000)) << sim_->log("tessaroc");
    sim_->set_value("cdt.flag.14", "0");
  }
  static void TearDownTestSuite() {
    delete me_;
    delete sim_;
  }
  void TearDown() override {
    sim_->set_value("cdt.flag.12", "0");
    sim_->set_value("cdt.flag.14", "0");
    if (HasFailure()) fprintf(stderr, "--- tessaroc\n%s", sim_->log("tessaroc").c_str());
    EXPECT_EQ(sim_->status("tessaroc").state, "running");
  }
  // A key hwkey derives for tessaroc's identity from a 32-byte context.
  static Bytes derive(const Bytes& ctx) {
    me_->use();
    long h = keslin_connect("com.ostrell.keslin.hwkey", IPC_CONNECT_WAIT_FOR_PORT);
    EXPECT_GE(h, 0);
    Bytes req = cat({words({2, 0, 0, 1, 0}), ctx});
    EXPECT_EQ(kipc_send1((handle_t)h, req.data(), (uint32_t)req.size()), (int)req.size());
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    EXPECT_EQ(keslin_wait((handle_t)h, &ev, 20000), 0);
    Bytes r(64);
    int n = kipc_recv1((handle_t)h, 0, r.data(), (uint32_t)r.size());
    keslin_close((handle_t)h);
    EXPECT_EQ(n, 52);
    EXPECT_EQ(rd32(r, 8), 0u);
    return Bytes(r.begin() + 20, r.begin() + 52);
  }
  static Bytes session_seed(const char* client) {
    socsim::Uuid u = uuid(client);
    Bytes ctx(32, 0);
    memcpy(ctx.data(), &u, 16);
    memcpy(ctx.data() + 16, "YqpDerivCtx", 11);
    return derive(ctx);
  }
  static Bytes payload(const Bytes& r) { return r.size() > 12 ? Bytes(r.begin() + 12, r.end()) : Bytes(); }
  static constexpr size_t TESSAROC_ROM_HEAP_SIZE_ = 4096;
  static Sim* sim_;
  static Client* me_;
  static volatile uint8_t* rom_;
};
Sim* App::sim_;
Client* App::me_;
volatile uint8_t* App::rom_;

TEST_F(App, SoftwareChainRecomputed) {
  const Bytes seed = session_seed(kKeystoreUuid);
  Conn c(*sim_, kKeystoreUuid);
  Bytes r = c.call(header(TESSAROC_CMD_GET_BCC));
  ASSERT_EQ(rd32(r, 0), 5u);
  ASSERT_EQ(rd32(r, 4), 0u);
  ASSERT_GE(r.size(), 12u + BCC_TOTAL_SIZE);
  TempFile bf(payload(r), "sw");
  EXPECT_EQ(check("swbcc " + bf.str() + " --seed " + to_hex(seed)).substr(0, 2), "ok")
      << check("swbcc " + bf.str() + " --seed " + to_hex(seed));

  // EdDSA signatures byte for byte, at the limits of data and aad.
  for (auto [dn, an] : {std::pair<size_t, size_t>{2048, 512}, {0, 0}, {17, 3}}) {
    SCOPED_TRACE(dn);
    Bytes req = sign_request((uint16_t)dn, (uint32_t)an, dn, an);
    Bytes data(req.begin() + 24, req.begin() + 24 + dn), aad(req.begin() + 24 + dn, req.end());
    r = c.call(req);
    ASSERT_EQ(rd32(r, 0), 3u);
    ASSERT_EQ(rd32(r, 4), 0u);
    TempFile sf(payload(r), "sig");
    std::string args = "swsign " + sf.str() + " --seed " + to_hex(seed) + " --data '" +
                       to_hex(data) + "' --aad '" + to_hex(aad) + "'";
    EXPECT_EQ(check(args).substr(0, 2), "ok") << check(args);
  }
  // Other algorithms are refused.
  for (int16_t alg : {-35, -7}) EXPECT_EQ(c.call(sign_request(4, 0, 4, 0, alg)), reply(3, ERR_NOT_SUPPORTED, 0));

  // The artifacts over the UDS, measured from the ROM heap, in modes 1 and 2
  // (system-state flag 2 from the heap's app-state byte).
  const Bytes uds = derive(cat({Bytes{'U', 'd', 's', 'D', 'e', 'r', 'i', 'v', 'e', 'C', 't', 'x'},
                                Bytes(20, 0)}));
  Bytes rom(4096);
  for (size_t i = 0; i < rom.size(); i++) rom[i] = rom_[i];
  TempFile romf(rom, "rom");
  for (uint8_t app_state : {0, 1, 7}) {
    SCOPED_TRACE(app_state);
    rom_[kAppState] = app_state;
    r = c.call(header(TESSAROC_CMD_GET_DICE_ARTIFACTS, 0, 99));
    ASSERT_EQ(Bytes(r.begin(), r.begin() + 12), reply(7, 0, DICE_ARTIFACTS_WO_BCC_TOTAL_SIZE));
    TempFile af(payload(r), "art");
    std::string args = "swartifacts " + af.str() + " --uds " + to_hex(uds) + " --rom " +
                       romf.str() + " --mode " + (app_state ? "2" : "1");
    EXPECT_EQ(check(args).substr(0, 2), "ok") << check(args);
  }
  rom_[kAppState] = 0;
}

TEST_F(App, TestModeKeysDifferPerChannel) {
  Bytes keys[2][2];
  for (int ch = 0; ch < 2; ch++) {
    Conn c(*sim_, kClient1Uuid);
    for (uint32_t tm : {0u, 1u}) {
      Bytes r = c.call(header(TESSAROC_CMD_GET_BCC, tm));
      ASSERT_EQ(rd32(r, 4), 0u);
      // The COSE_Key's x: after the array header and the key's 13 bytes.
      keys[ch][tm] = Bytes(r.begin() + 12 + 1 + 13, r.begin() + 12 + 1 + 45);
    }
  }
  EXPECT_EQ(keys[0][0], keys[1][0]);
  EXPECT_NE(keys[0][1], keys[1][1]);
  EXPECT_NE(keys[0][0], keys[0][1]);
  const Bytes seed = session_seed(kClient1Uuid);
  Conn c(*sim_, kClient1Uuid);
  TempFile bf(payload(c.call(header(TESSAROC_CMD_GET_BCC))), "sw");
  EXPECT_EQ(check("swbcc " + bf.str() + " --seed " + to_hex(seed)).substr(0, 2), "ok");
}

// The coprocessor's chain through the port: the artifacts fetched at
// tessaroc's start-up, the chain, an ES384 signature under its leaf, the
// handover for the normal world.
TEST_F(App, CoprocessorChainThroughThePort) {
  sim_->set_value("cdt.flag.14", "1");
  auto c = std::make_unique<Conn>(*sim_, kKeystoreUuid);
  Bytes r = c->call(header(TESSAROC_CMD_GET_BCC));
  ASSERT_EQ(Bytes(r.begin(), r.begin() + 12), reply(5, 0, ZEL_BCC_SIZE));
  TempFile bf(payload(r), "bcc");
  EXPECT_EQ(check("chain " + bf.str()).substr(0, 2), "ok") << check("chain " + bf.str());
  Bytes req = sign_request(40, 20, 40, 20, -8);  // the algorithm is not used: always ES384
  r = c->call(req);
  ASSERT_EQ(rd32(r, 4), 0u);
  TempFile sf(payload(r), "sig");
  std::string args = "sign1 " + sf.str() + " --bcc " + bf.str() + " --data " +
                     to_hex(Bytes(req.begin() + 24, req.begin() + 64)) + " --aad " +
                     to_hex(Bytes(req.begin() + 64, req.end()));
  EXPECT_EQ(check(args).substr(0, 2), "ok") << check(args);
  // The secure client's artifacts stay the software chain's.
  r = c->call(header(TESSAROC_CMD_GET_DICE_ARTIFACTS));
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 12), reply(7, 0, DICE_ARTIFACTS_WO_BCC_TOTAL_SIZE));
  c.reset();  // one channel at a time

  // The normal world's handover, against the coprocessor's CDIs (a fetch of
  // this test's own gives the same).
  zel_dice_artifacts a;
  me_->use();
  ASSERT_EQ(zel_dice_get_artifacts(&a), 0);
  Conn ns(*sim_, "");
  r = ns.call(header(TESSAROC_CMD_GET_DICE_ARTIFACTS));
  ASSERT_EQ(rd32(r, 4), 0u);
  TempFile hf(payload(r), "ho");
  args = "handover " + hf.str() + " --bcc " + bf.str() + " --cdi-attest " +
         to_hex(a.cdi_attest, 32) + " --cdi-seal " + to_hex(a.cdi_seal, 32);
  EXPECT_EQ(check(args).substr(0, 2), "ok") << check(args);
}

// Flags 12 and 14, read per request (and changed while tessaroc runs), test
// mode and the peer choose the back end; an unreadable flag counts as set.
TEST_F(App, BackEndFollowsFlagsPerRequest) {
  enum { kClear, kSet, kFail };
  enum Want { kSoftware, kZel, kCounter };
  struct Case {
    int f12, f14;
    uint32_t test_mode;
    Want bcc;
  } cases[] = {
      {kClear, kClear, 0, kSoftware}, {kClear, kSet, 0, kZel},      {kClear, kFail, 0, kZel},
      {kSet, kClear, 0, kCounter},    {kSet, kSet, 0, kCounter},    {kFail, kClear, 0, kCounter},
      {kSet, kSet, 1, kSoftware},     {kClear, kSet, 1, kSoftware}, {kFail, kFail, 1, kSoftware},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.f12) + "/" + std::to_string(k.f14) + "/" +
                 std::to_string(k.test_mode));
    sim_->set_value("cdt.flag.12", k.f12 == kSet ? "1" : "0");
    sim_->set_value("cdt.flag.14", k.f14 == kSet ? "1" : "0");
    // Only these two flags fail (dolvane reads others).
    if (k.f12 == kFail && k.f14 == kFail)
      sim_->set_fault("cdt.fail_flag", "12,14");
    else if (k.f12 == kFail)
      sim_->set_fault("cdt.fail_flag", "12");
    else if (k.f14 == kFail)
      sim_->set_fault("cdt.fail_flag", "14");
    auto c = std::make_unique<Conn>(*sim_, kKeystoreUuid);
    Bytes r = c->call(header(TESSAROC_CMD_GET_BCC, k.test_mode));
    ASSERT_EQ(rd32(r, 0), 5u);
    ASSERT_EQ(rd32(r, 4), 0u);
    Bytes p = payload(r);
    switch (k.bcc) {
      case kSoftware:  // [Ed25519 COSE_Key, certificate]
        EXPECT_EQ(p[0], 0x82);
        EXPECT_EQ(p[2], 0x01);  // kty
        EXPECT_EQ(p[3], 0x01);  // OKP
        break;
      case kZel:
        EXPECT_EQ(p.size(), ZEL_BCC_SIZE);
        break;
      case kCounter: {  // the counter's COSE_Sign1, ES256
        EXPECT_EQ(p.size(), 157u);
        EXPECT_EQ(Bytes(p.begin(), p.begin() + 5), Bytes({0x84, 0x43, 0xa1, 0x01, 0x26}));
        break;
      }
    }
    // The encrypt-and-sign path takes a MAC key of 32 bytes only; nothing
    // else goes to hwiecs.
    if (k.bcc == kCounter) {
      EXPECT_EQ(c->call(sign_request(31, 0, 31, 0)), reply(3, ERR_INVALID_ARGS, 0));
      EXPECT_EQ(c->call(sign_request(33, 4, 33, 4)), reply(3, ERR_INVALID_ARGS, 0));
    }
    c.reset();  // one channel at a time
    // The normal world is refused whatever the flags.
    Conn ns(*sim_, "");
    EXPECT_EQ(ns.call(header(TESSAROC_CMD_GET_BCC, k.test_mode)), reply(5, ERR_ACCESS_DENIED, 0));
    EXPECT_EQ(ns.call(sign_request(32, 0, 32, 0)), reply(3, ERR_ACCESS_DENIED, 0));
    sim_->clear_fault("cdt.fail_flag");
  }
  // A counter buffer of exactly 160 is the smallest the path takes: the
  // port lends 3072; the signed counter's part 1 of 21 bytes is refused.
  sim_->set_value("cdt.flag.12", "1");
  Conn c(*sim_, kKeystoreUuid);
  sim_->set_fault("zel_delivery.patch.0x54", "16:15000000");
  EXPECT_EQ(c.call(header(TESSAROC_CMD_GET_BCC)), reply(5, ERR_INVALID_ARGS, 0));
  sim_->clear_fault("zel_delivery.patch.0x54");
  Bytes r = c.call(header(TESSAROC_CMD_GET_BCC));
  EXPECT_EQ(rd32(r, 4), 0u);
  EXPECT_EQ(r.size(), 12u + 157u);
}

}  // namespace
}  // namespace tessaroc_test

namespace tessaroc_test {
namespace {

std::string socctl(Sim& sim, const std::string& args) {
  std::string out;
  run(std::string(SOCCTL_EXE) + " --run-dir " + sim.run_dir().string() + " " + args, &out);
  return out;
}

// socctl tessaroc: statuses by name, the payload decoded, CDIs only as
// fingerprints unless asked; last, deprivileging from the command line.
TEST_F(App, SocctlDecodesAndShowsNoSecrets) {
  EXPECT_EQ(socctl(*sim_, "tessaroc bcc"), "reply 5, status ERR_ACCESS_DENIED (-43), payload 0 bytes\n");
  std::string out = socctl(*sim_, std::string("tessaroc bcc --uuid ") + kKeystoreUuid);
  EXPECT_NE(out.find("status NO_ERROR (0)"), std::string::npos) << out;
  EXPECT_NE(out.find("COSE_Key: kty OKP, alg EdDSA, crv Ed25519"), std::string::npos) << out;
  for (const char* claim : {"issuer:", "subject:", "code hash:", "configuration descriptor:",
                            "mode: 00", "subject public key:", "key usage: 20"})
    EXPECT_NE(out.find(claim), std::string::npos) << claim << "\n" << out;

  Bytes raw;
  {
    Conn c(*sim_, kKeystoreUuid);
    raw = payload(c.call(header(TESSAROC_CMD_GET_DICE_ARTIFACTS)));
  }
  ASSERT_EQ(raw.size(), DICE_ARTIFACTS_WO_BCC_TOTAL_SIZE);
  const std::string cdi = to_hex(Bytes(raw.begin() + 4, raw.begin() + 36));
  out = socctl(*sim_, std::string("tessaroc artifacts --uuid ") + kKeystoreUuid);
  EXPECT_NE(out.find("CDI_Attest: sha256:"), std::string::npos) << out;
  EXPECT_EQ(out.find(cdi), std::string::npos) << out;
  out = socctl(*sim_, std::string("tessaroc artifacts --reveal --uuid ") + kKeystoreUuid);
  EXPECT_NE(out.find("CDI_Attest: " + cdi), std::string::npos) << out;

  out = socctl(*sim_, std::string("tessaroc sign --data 0102 --aad 03 --uuid ") + kKeystoreUuid);
  EXPECT_NE(out.find("COSE_Sign1: alg EdDSA, payload 2 bytes, signature 64 bytes"), std::string::npos) << out;
  out = socctl(*sim_, std::string("tessaroc sign --alg -35 --data 0102 --uuid ") + kKeystoreUuid);
  EXPECT_EQ(out, "reply 3, status ERR_NOT_SUPPORTED (-24), payload 0 bytes\n");

  EXPECT_EQ(socctl(*sim_, "tessaroc deprivilege"), "reply 9, status NO_ERROR (0), payload 0 bytes\n");
  out = socctl(*sim_, "tessaroc artifacts");
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
}

}  // namespace
}  // namespace tessaroc_test

namespace tessaroc_test {
namespace {

// The recipient key's private half (labelled for tests), as hex.
std::string recipient_private_hex() {
  std::string out;
  run(python() + " -c \"from cryptography.hazmat.primitives import serialization as s; "
                 "k = s.load_pem_private_key(open('" TESSAROC_SOURCE_DIR
                 "/testdata/iecs_recipient_test_key.pem', 'rb').read(), None); "
                 "print('%064x' % k.private_numbers().private_value)\"",
      &out);
  return out.substr(0, 64);
}

// The device's P-256 public key, from the relay as tessaroc.
Bytes device_public_key(Client* me) {
  me->use();
  long h = keslin_connect(ZEL_YQP_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  Bytes req = words({1, 32, 2});
  kipc_send1((handle_t)h, req.data(), (uint32_t)req.size());
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  keslin_wait((handle_t)h, &ev, 20000);
  Bytes r(72);
  int n = kipc_recv1((handle_t)h, 0, r.data(), (uint32_t)r.size());
  keslin_close((handle_t)h);
  return n == 72 ? Bytes(r.begin() + 8, r.end()) : Bytes();
}

// SHA-256 of the CBOR byte string of aad, from Python (an independent
// encoder and hash).
Bytes aad_digest(const Bytes& aad) {
  std::string out;
  run(python() + " -c \"import cbor2, hashlib; print(hashlib.sha256(cbor2.dumps(bytes.fromhex('" +
          to_hex(aad) + "'))).hexdigest())\"",
      &out);
  return dolvane_test::hex(out.substr(0, 64));
}

// The encrypt-and-sign path over dolvane's hwiecs: the MAC key and the
// aad's digest wrapped for the recipient, opened here with the recipient's
// private key and the device's public key as sender.
TEST_F(App, MacKeyCryptogramOpensForTheRecipient) {
  sim_->set_value("cdt.flag.12", "1");
  ASSERT_TRUE(sim_->wait_port(Cpu::kMain, HWIECS_PORT));
  const Bytes dev = device_public_key(me_);
  ASSERT_EQ(dev.size(), 64u);
  const std::string recv = recipient_private_hex();
  ASSERT_EQ(recv.size(), 64u);
  Conn c(*sim_, kKeystoreUuid);
  for (size_t an : {size_t(0), size_t(1), size_t(24), size_t(509)}) {
    SCOPED_TRACE(an);
    Bytes req = sign_request(32, (uint32_t)an, 32, an);
    for (size_t i = 24; i < req.size(); i++) req[i] = (uint8_t)(i * 13 + an);
    const Bytes key(req.begin() + 24, req.begin() + 56), aad(req.begin() + 56, req.end());
    Bytes r = c.call(req);
    ASSERT_EQ(Bytes(r.begin(), r.begin() + 12), reply(3, 0, IECS_MAC_OUTPUT_SIZE));
    Bytes p = payload(r);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 7), Bytes({0xda, 0x00, 0x38, 0xcc, 0x7a, 0x58, 0xdc}));
    std::string out;
    run(python() + " " IECS_ORACLE " open " + recv + " " + to_hex(dev) + " " +
            to_hex(Bytes(p.begin() + 7, p.end())),
        &out);
    Bytes d = aad_digest(aad);
    EXPECT_EQ(out, to_hex(cat({key, Bytes(d.begin(), d.begin() + 16)})) + "\n");
  }
  // 510 bytes of aad do not fit the digest's encoding.
  EXPECT_EQ(c.call(sign_request(32, 510, 32, 510)), reply(3, ERR_NOT_ENOUGH_BUFFER, 0));
  // The coprocessor's key operation fails: hwiecs's positive status passes
  // through.
  sim_->set_fault("zel_delivery.status", "128");
  EXPECT_EQ(c.call(sign_request(32, 0, 32, 0)), Bytes(words({3, 4, 0})));
  sim_->clear_fault("zel_delivery.status");
  EXPECT_EQ(rd32(c.call(sign_request(32, 0, 32, 0)), 4), 0u);
  // hwiecs's reply rewritten on the way to a consistent one (output length
  // and message length agree) with a cryptogram of 219 or 221 bytes: only
  // the size rule refuses it.
  for (auto [size, value] : {std::pair<int, const char*>{219, "235,8:db000000"},
                             {221, "237,8:dd000000"}}) {
    SCOPED_TRACE(size);
    sim_->set_fault("kernel.send_rewrite.dolvane." HWIECS_PORT, value);
    EXPECT_EQ(c.call(sign_request(32, 0, 32, 0)), reply(3, ERR_BAD_LEN, 0));
    const std::string line = "unexpected cryptogram size.                Expected: 220, Actual: " +
                             std::to_string(size) + "\n";
    EXPECT_NE(sim_->log("tessaroc").find(line), std::string::npos);
    EXPECT_EQ(rd32(c.call(sign_request(32, 0, 32, 0)), 4), 0u);
  }
}

}  // namespace
}  // namespace tessaroc_test

namespace tessaroc_test {
namespace {

// tessaroc started with flag 14 clear fetched nothing: a later set or
// unreadable flag finds no chain to serve, not a zero-filled one.
TEST_F(App, CoprocessorPathWithoutAFetchIsRefused) {
  sim_->set_value("cdt.flag.14", "0");
  sim_->restart_app("tessaroc");
  ASSERT_TRUE(sim_->wait_port(Cpu::kMain, kPort, 30000));
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable);
    select_zel_path(*sim_, unreadable);
    {
      Conn c(*sim_, kKeystoreUuid);
      EXPECT_EQ(c.call(header(TESSAROC_CMD_GET_BCC)), reply(5, ERR_BAD_STATE, 0));
      EXPECT_EQ(c.call(sign_request(32, 0, 32, 0)), reply(3, ERR_BAD_STATE, 0));
      // Test mode still has the software chain.
      EXPECT_EQ(rd32(c.call(header(TESSAROC_CMD_GET_BCC, 1)), 4), 0u);
    }
    Conn ns(*sim_, "");
    EXPECT_EQ(ns.call(header(TESSAROC_CMD_GET_DICE_ARTIFACTS)), reply(7, ERR_BAD_STATE, 0));
    sim_->clear_fault("cdt.fail_flag");
  }
}

}  // namespace
}  // namespace tessaroc_test
