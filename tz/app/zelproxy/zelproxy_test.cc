// zelproxy end to end: main-processor clients with the identities its ports
// admit -> zelproxy -> mailbox -> the coprocessor's services (morvath, the
// chip's receiver) and back. The chip relay's framing and bounds, the
// remote-provisioning relay against OpenSSL, the DICE relay's refusals, and
// the clients each port must not admit.

// The P-256 oracle uses OpenSSL's EC_KEY calls (see test_p256.h).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "socsim/client.h"

#include "test_fragments.h"
#include "zelproxy_test_util.h"
#include "test_p256.h"

using socsim::Cpu;
using socsim::client::Client;
using socsim::client::Sim;
using Bytes = std::vector<uint8_t>;
using namespace p256_test;
using namespace zelproxy_test;

namespace {

constexpr char kDolvane[] = "646f6c76-616e-6500-4d41-494e00000001";
constexpr char kSlot78[] = "6b736c6f-7437-3800-0000-000000000001";
constexpr char kTessaroc[] = "74657373-6172-6f63-0000-000000000001";
constexpr char kMuteClient[] = "6d757465-636c-6965-6e74-000000000001";
constexpr char kQiv[] = "com.ostrell.zel.qiv";
constexpr char kMute[] = "com.ostrell.keslin.sensor_mute_proxy";
constexpr char kKeystore[] = "6b657973-746f-7265-0000-000000000001";
constexpr char kHwwsk[] = "com.ostrell.keslin.hwwsk";
constexpr char kYqp[] = "com.ostrell.keslin.zel.yqp";
constexpr char kDice[] = "com.ostrell.keslin.zel.dice";

Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
  return out;
}

class Zelproxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With the discrete-chip client library in an app of dolvane's identity.
    nlohmann::json p = nlohmann::json::parse(delivery_test::fragments(
        {"zel-dolvane.json", "kennary.json", "qiv.json", "morvath.json", "morvath-hw.json",
         "sternwold.json", "zelproxy.json"},
        {"morvath", "zelproxy"}));
    p["apps"].push_back({{"name", "qiv-testapp"}, {"binary", "tz/base/lib/qiv/qiv_testapp"},
                         {"cpu", "main"}, {"uuid", kDolvane}, {"autostart", true}});
    // What the DICE layer measures, known to the verifier: the secure-JTAG
    // status words (memories left zero in place of the block's windows) and
    // the anti-rollback counters ZEL1 5 and ZELF 3 (fuses from step 1 up).
    for (auto& app : p["apps"]) {
      if (app["name"] != "morvath") continue;
      nlohmann::json kept = nlohmann::json::array();
      for (auto& w : app["windows"])
        if (w["id"] != 204 && w["id"] != 211 && w["id"] != 303) kept.push_back(w);
      for (int id : {204, 211, 303}) {
        std::string mem = "zelproxy_test_sjtag_" + std::to_string(id);
        p["memories"].push_back({{"name", mem}, {"size", 4096}});
        kept.push_back({{"id", id}, {"memory", mem}, {"access", "rw"}});
      }
      app["windows"] = kept;
    }
    for (auto& dev : p["devices"]) {
      if (dev["model"] != "otp") continue;
      for (auto [step1, v] : {std::pair{0x1478u, 5u}, {0x1698u, 3u}, {0x16d8u, 3u}})
        for (uint32_t st = 1; st <= v; st++)
          dev["fuse_bits"].push_back(step1 + (st - 1) % 8 - 8 * ((st - 1) / 8));
    }
    sim_ = Sim::start({.profile_json = p.dump(), .clock_scale = 1.0}).release();
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, kDice));
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, "com.ostrell.zel.otp"));
    import_dice_data();
  }
  // The first-stage DICE data, imported as the boot loader does before the
  // main processor asks for anything (morvath's DICE port admits one
  // channel: this one is closed before the delivery opens its own).
  static void import_dice_data() {
    bl1_ = std::filesystem::temp_directory_path() / ("zelproxy-bl1-" + std::to_string(getpid()));
    std::string out;
    ASSERT_EQ(run(std::string(ZELPROXY_PYTHON) + " " + DICE_CHAIN + " make " + bl1_.string(), &out), 0)
        << out;
    std::ifstream in(bl1_, std::ios::binary);
    Bytes bl1((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bl1.size(), 1316u);
    socsim::Uuid id{};
    socsim::parse_uuid(sim_->value("mbox.uuid.0x6e"), &id);
    auto boot = sim_->attach(Cpu::kZel, id);
    boot->use();
    handle_t ch;
    ASSERT_EQ(kipc_connect(&ch, "com.ostrell.zel.dice"), 0);
    uint8_t* page = (uint8_t*)std::aligned_alloc(4096, 4096);
    std::memset(page, 0, 4096);
    std::memcpy(page, bl1.data(), bl1.size());
    handle_t mem = (handle_t)keslin_memref_create(page, 4096, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
    uint32_t msg[16] = {0, 200, 0};
    ipc_iovec_t iov = {msg, sizeof msg};
    ipc_msg_t m = {1, &iov, 1, &mem};
    ASSERT_EQ(keslin_send_msg(ch, &m), 64);
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    ASSERT_EQ(keslin_wait(ch, &ev, 20000), 0);
    uint32_t rsp[16] = {};
    ASSERT_EQ(kipc_recv1(ch, 64, rsp, sizeof rsp), 64);
    EXPECT_EQ(rsp[0], 0x800000c8u);
    EXPECT_EQ(rsp[1], 0u);
    keslin_close(mem);
    keslin_close(ch);
  }
  static int run(const std::string& cmd, std::string* out) {
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    char buf[512];
    out->clear();
    while (f && fgets(buf, sizeof(buf), f)) *out += buf;
    return f ? pclose(f) : -1;
  }
  // The delivery's fingerprint of the last buffer it carried.
  static std::string last_buffer() {
    std::string s = sim_->device_state("zel_delivery");
    size_t at = s.find("last_buffer=");
    return at == std::string::npos ? "" : s.substr(at + 12, s.find('\n', at) - at - 12);
  }
  static std::filesystem::path bl1_;
  static void TearDownTestSuite() {
    std::filesystem::remove(bl1_);
    delete sim_;
  }
  void TearDown() override {
    EXPECT_EQ(sim_->status("zelproxy").state, "running") << sim_->log("zelproxy");
  }
  static Sim* sim_;
};
Sim* Zelproxy::sim_;
std::filesystem::path Zelproxy::bl1_;

TEST_F(Zelproxy, ChipCallsOverTheRelay) {
  Conn c(*sim_, kDolvane, kQiv);
  ASSERT_TRUE(c.open());
  // App 0 method 19: the one-byte debug answer.
  Bytes r = c.call(words({0, 0, 19, 16}));
  EXPECT_EQ(r, words({0x80000000u, 0, 0}, Bytes{0}));
  // An empty body with max_reply 0: the app's answer does not fit.
  r = c.call(words({0, 0, 19, 0}));
  EXPECT_EQ(r, words({0x80000000u, 0, 0x104}));
  // max_reply 2112 is accepted, 2113 refused.
  r = c.call(words({0, 0, 19, 2112}));
  EXPECT_EQ(r, words({0x80000000u, 0, 0}, Bytes{0}));
  r = c.call(words({0, 0, 19, 2113}));
  EXPECT_EQ(r, words({0x80000000u, (uint32_t)ERR_BAD_LEN}));
  // A cmd word other than 0, and a header cut short.
  r = c.call(words({5, 0, 19, 16}));
  EXPECT_EQ(r, words({0x80000005u, (uint32_t)ERR_INVALID_ARGS}));
  r = c.call(words({0, 0}));
  EXPECT_EQ(r, words({0x80000000u, (uint32_t)ERR_INVALID_ARGS}));
  // The key the chip keeps comes back through the relay.
  Bytes key(32);
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(7 * i + 1);
  r = c.call(words({0, 0, 23, 64}, key));
  ASSERT_GE(r.size(), 12u);
  EXPECT_EQ(word(r, 1), 0u);
  EXPECT_EQ(Bytes(r.begin() + 12, r.end()), key);
}

TEST_F(Zelproxy, ChipClientLibraryOverTheRelay) {
  ASSERT_TRUE(sim_->wait_port(Cpu::kMain, "com.ostrell.keslin.qivtest"));
  Conn app(*sim_, "7a656c70-7465-7374-0000-000000000001", "com.ostrell.keslin.qivtest");
  // The production state, then the key the chip keeps (seen as a digest).
  EXPECT_EQ(app.call(words({1})), words({1, 0, 0}));
  Bytes key(32);
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(0x5C ^ (i * 11));
  EXPECT_EQ(app.call(words({2}, key)), words({2, 0, 0}));
  uint8_t d[32];
  SHA256(key.data(), key.size(), d);
  char held[64];
  snprintf(held, sizeof held, "preshared_secret=sha256:%02x%02x%02x%02x%02x%02x%02x%02x", d[0], d[1],
           d[2], d[3], d[4], d[5], d[6], d[7]);
  EXPECT_NE(sim_->device_state("com.ostrell.zel.qiv").find(held), std::string::npos)
      << sim_->device_state("com.ostrell.zel.qiv");
  // A request above the relay port's message size is not sent: transport
  // failure, and the library's channel stays usable.
  EXPECT_EQ(app.call(words({3, 2200})), words({3, 4, 0}));
  EXPECT_EQ(app.call(words({1})), words({1, 0, 0}));
}

TEST_F(Zelproxy, ChipRelayFailures) {
  Conn c(*sim_, kSlot78, kQiv);
  ASSERT_TRUE(c.open());
  // A reply length above max_reply, a value count of 14 (malformed, and
  // zelproxy goes on), a command word without bit 31, a failure status.
  const char* faults[][2] = {{"oversize", "1"}, {"valc", "14"}, {"no_rewrite", "1"},
                             {"status", "128"}};
  for (auto& f : faults) {
    SCOPED_TRACE(f[0]);
    sim_->set_fault(std::string("zel_delivery.") + f[0], f[1]);
    EXPECT_EQ(c.call(words({0, 0, 19, 16})), words({0x80000000u, 0xffffffffu}));
    sim_->clear_fault(std::string("zel_delivery.") + f[0]);
  }
  EXPECT_EQ(c.call(words({0, 0, 19, 16})), words({0x80000000u, 0, 0}, Bytes{0}));
  // A 3-byte message is not a call: no reply, the channel closes.
  bool hup = false;
  EXPECT_TRUE(c.call(Bytes{0, 0, 0}, &hup).empty());
  EXPECT_TRUE(hup);
}

TEST_F(Zelproxy, RemoteProvisioningAgainstOpenSSL) {
  Conn d(*sim_, kDolvane, kYqp);
  Conn t(*sim_, kTessaroc, kYqp);
  ASSERT_TRUE(d.open());
  ASSERT_TRUE(t.open());
  Bytes priv = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  EC_KEY* k = p256(priv);
  Bytes r = d.call(words({1, 32, 1}, priv));
  ASSERT_EQ(r.size(), 72u);
  EXPECT_EQ(word(r, 0), 0x80000001u);
  EXPECT_EQ(Bytes(r.begin() + 8, r.end()), pub_of(k));

  // The device key is stable, and ECDH with it is OpenSSL's.
  Bytes dev1 = t.call(words({1, 32, 2}));
  Bytes dev2 = d.call(words({1, 32, 2}));
  ASSERT_EQ(dev1.size(), 72u);
  EXPECT_EQ(dev1, dev2);
  EC_KEY* peer = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EC_KEY_generate_key(peer);
  r = t.call(words({2, 32, 64, 2}, pub_of(peer)));
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(Bytes(r.begin() + 8, r.end()), ecdh(peer, Bytes(dev1.begin() + 8, dev1.end())));
  EC_KEY_free(peer);
  EC_KEY_free(k);

  // Operations outside 1-6 never reach the mailbox.
  std::string before = sim_->device_state("zel_mbox");
  EXPECT_EQ(d.call(words({0})), words({0x80000000u, (uint32_t)ERR_INVALID_ARGS}));
  EXPECT_EQ(d.call(words({7, 1, 2})), words({0x80000007u, (uint32_t)ERR_INVALID_ARGS}));
  EXPECT_EQ(sim_->device_state("zel_mbox"), before);

  // A length beyond the buffer from the coprocessor is refused.
  sim_->set_fault("zel_delivery.oversize", "1");
  EXPECT_EQ(d.call(words({1, 32, 2})), words({0x80000001u, 0xffffffffu}));
  sim_->clear_fault("zel_delivery.oversize");
}

// tessaroc's road at start-up: command 1 on the DICE relay, mailbox command
// 0x6e, morvath's DICE layer; the 1846-byte answer is checked by the
// independent verifier against the imported data and what the layer
// measured (LCS 2: DICE mode 0).
TEST_F(Zelproxy, DiceArtifactsVerifyIndependently) {
  Conn t(*sim_, kTessaroc, kDice);
  Bytes r = t.call(words({1}));
  ASSERT_EQ(r.size(), 1846u) << sim_->log("morvath");
  EXPECT_EQ(word(r, 1), 0u);
  EXPECT_EQ(word(r, 2), 1834u);
  std::filesystem::path rsp = bl1_.string() + ".rsp";
  std::ofstream(rsp, std::ios::binary).write((const char*)r.data(), (std::streamsize)r.size());
  std::string out;
  run(std::string(ZELPROXY_PYTHON) + " " + DICE_CHAIN + " check " + bl1_.string() + " " +
          rsp.string() + " --zel1 5 --zelf 3 --sjtag-state 0 --sjtag-alive 0 --mode 0",
      &out);
  EXPECT_EQ(out, "ok\n");
  // A changed byte of the chain is caught.
  r[96 + 2 * 542 + 20] ^= 1;
  std::ofstream(rsp, std::ios::binary).write((const char*)r.data(), (std::streamsize)r.size());
  run(std::string(ZELPROXY_PYTHON) + " " + DICE_CHAIN + " check " + bl1_.string() + " " +
          rsp.string() + " --zel1 5 --zelf 3 --sjtag-state 0 --sjtag-alive 0 --mode 0",
      &out);
  EXPECT_NE(out, "ok\n");
  std::filesystem::remove(rsp);
  // The layer is the same on a second request.
  Bytes again = t.call(words({1}));
  r[96 + 2 * 542 + 20] ^= 1;
  EXPECT_EQ(Bytes(again.begin() + 12, again.begin() + 96), Bytes(r.begin() + 12, r.begin() + 96));
}

// Each wiping relay leaves msg_buf zero: the next remote-provisioning
// request hands the coprocessor all 2112 bytes of it, which must then be
// the 4-byte request and zeros (seen by the delivery's fingerprint).
TEST_F(Zelproxy, MessageBufferIsZeroAfterEachWipingRelay) {
  Bytes probe(2112, 0);
  probe[0] = 5;
  uint8_t d[32];
  SHA256(probe.data(), probe.size(), d);
  char want[40];
  snprintf(want, sizeof want, "2112 sha256:%02x%02x%02x%02x%02x%02x%02x%02x", d[0], d[1], d[2], d[3],
           d[4], d[5], d[6], d[7]);
  Conn yqp(*sim_, kDolvane, kYqp);
  Conn dice(*sim_, kTessaroc, kDice);
  Conn wsk(*sim_, kKeystore, kHwwsk);
  Conn chip(*sim_, kSlot78, kQiv);
  Bytes secret(32);
  for (int i = 0; i < 32; i++) secret[i] = (uint8_t)(0xa5 ^ i);
  struct Case {
    const char* what;
    Conn* c;
    Bytes request;
    size_t reply_size;
  } cases[] = {
      {"DICE artifacts", &dice, words({1}), 1846},
      {"a key wrapped", &wsk, words({1, 0, 256, 0}, secret), 88},
      {"a public key of a given private key", &yqp, words({1, 32, 1}, secret), 72},
      {"a chip call with a key", &chip, words({0, 0, 23, 64}, secret), 44},
      {"a refused operation", &yqp, words({9, 1, 2, 3}, secret), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.c->call(c.request).size(), c.reply_size);
    // (Without boot records morvath cannot answer it: the error reply.)
    EXPECT_EQ(yqp.call(words({5})), words({0x80000005u, (uint32_t)ERR_INVALID_ARGS}));
    EXPECT_EQ(last_buffer(), want);
  }
}

// A chip reply above the port's message size cannot be sent: the chip's
// answer of 2100 bytes fits max_reply but not 12 + 2100 in 2064. The
// channel closes, zelproxy goes on.
TEST_F(Zelproxy, ChipReplyAboveThePortSizeClosesTheChannel) {
  {
    Conn c(*sim_, kDolvane, kQiv);
    sim_->set_fault("qiv.echo_len", "2100");
    bool hup = false;
    EXPECT_TRUE(c.call(words({0, 0, 23, 2112}, Bytes(32, 1)), &hup).empty());
    EXPECT_TRUE(hup);
    sim_->clear_fault("qiv.echo_len");
  }
  // The next call is served.
  Conn c(*sim_, kDolvane, kQiv);
  EXPECT_EQ(c.call(words({0, 0, 19, 16})), words({0x80000000u, 0, 0}, Bytes{0}));
}

TEST_F(Zelproxy, DiceRelayRefusals) {
  Conn t(*sim_, kTessaroc, kDice);
  ASSERT_TRUE(t.open());
  EXPECT_EQ(t.call(words({2})), words({0x80000002u, (uint32_t)ERR_INVALID_ARGS}));
  bool hup = false;
  EXPECT_TRUE(t.call(Bytes{1, 0, 0}, &hup).empty());
  EXPECT_TRUE(hup);
}

TEST_F(Zelproxy, WrappedKeysThroughKennary) {
  Conn c(*sim_, kKeystore, kHwwsk);
  ASSERT_TRUE(c.open());
  Bytes key(32);
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(0x40 + i);
  // A fresh key and a given one (word 1 is not examined): 80-byte blobs.
  Bytes fresh = c.call(words({1, 0xdeadbeef, 256, 0}));
  ASSERT_EQ(fresh.size(), 88u);
  EXPECT_EQ(word(fresh, 0), 0x80000001u);
  EXPECT_EQ(word(fresh, 1), 0u);
  Bytes given = c.call(words({1, 0, 256, 0}, key));
  ASSERT_EQ(given.size(), 88u);
  EXPECT_EQ(std::search(given.begin(), given.end(), key.begin(), key.end()), given.end());
  // The blob rewraps.
  Bytes rewrapped = c.call(words({2, 0}, Bytes(given.begin() + 8, given.end())));
  ASSERT_EQ(rewrapped.size(), 88u);
  EXPECT_EQ(word(rewrapped, 0), 0x80000002u);
  EXPECT_EQ(word(rewrapped, 1), 0u);

  // Refusals that send nothing, then coprocessor failures.
  std::string before = sim_->device_state("zel_mbox");
  EXPECT_EQ(c.call(words({1, 0, 256, 0, 7})), words({0x80000001u, 3}));
  EXPECT_EQ(c.call(words({1, 0, 128, 0})), words({0x80000001u, 4}));
  EXPECT_EQ(c.call(words({1, 0, 256, 1})), words({0x80000001u, 4}));
  EXPECT_EQ(c.call(words({3, 0})), words({0x80000003u, 2}));
  EXPECT_EQ(sim_->device_state("zel_mbox"), before);
  // An output longer than its region, a failure status.
  for (const char* f : {"oversize", "status"}) {
    SCOPED_TRACE(f);
    sim_->set_fault(std::string("zel_delivery.") + f, "1");
    EXPECT_EQ(c.call(words({1, 0, 256, 0})), words({0x80000001u, 1}));
    sim_->clear_fault(std::string("zel_delivery.") + f);
  }
}

TEST_F(Zelproxy, SensorMute) {
  Conn c(*sim_, kMuteClient, kMute);
  ASSERT_TRUE(c.open());
  struct Case {
    const char* what;
    Bytes request;
    const char* fault;  // mic.status
    Bytes reply;
    const char* mic;  // the switch afterwards
  } cases[] = {
      {"mute", words({1, 0}), "", words({1, 0}), "mic=off switches=1"},
      {"power on", words({1, 1}), "", words({1, 0}), "mic=on switches=2"},
      {"the receiver refuses a value", words({1, 2}), "", words({1, 0xffffffffu}), "mic=on switches=2"},
      {"the receiver fails", words({1, 0}), "5", words({1, 0xffffffffu}), "mic=on switches=2"},
      {"another command", words({2, 0}), "", words({2, (uint32_t)ERR_INVALID_ARGS}), "mic=on switches=2"},
      {"four bytes", words({1}), "", words({1, (uint32_t)ERR_BAD_LEN}), "mic=on switches=2"},
      {"three bytes", Bytes{1, 0, 0}, "", words({0, (uint32_t)ERR_BAD_LEN}), "mic=on switches=2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim_->set_fault("mic.status", k.fault);
    EXPECT_EQ(c.call(k.request), k.reply);
    EXPECT_EQ(sim_->device_state("com.ostrell.zel.mic_switch"), std::string(k.mic) + "\n");
  }
  sim_->clear_fault("mic.status");
}

TEST_F(Zelproxy, AdmissionAndChannelLimits) {
  struct Case {
    const char* uuid;
    const char* port;
    bool admitted;
  } cases[] = {
      {"", kQiv, false},           {kTessaroc, kQiv, false}, {kSlot78, kYqp, false},
      {"", kYqp, false},           {kDolvane, kDice, false}, {"", kDice, false},
      {kTessaroc, kDice, true},    {kDolvane, kMute, false}, {"", kMute, false},
      {kDolvane, kHwwsk, false},   {"", kHwwsk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.port) + " as " + (*c.uuid ? c.uuid : "the normal world"));
    Conn conn(*sim_, c.uuid, c.port);
    EXPECT_EQ(conn.open(c.admitted ? 300 : 10000), c.admitted);
  }
  // Two channels to yqp, one to dice: one more waits, unserved, until a
  // channel closes.
  struct Limit {
    const char* port;
    std::vector<const char*> ids;  // the admitted channels, then one more
    Bytes request;
  } limits[] = {{kYqp, {kDolvane, kTessaroc, kDolvane}, words({7})},
                {kDice, {kTessaroc, kTessaroc}, words({2})}};
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.port);
    std::vector<std::unique_ptr<Conn>> conns;
    for (const char* id : l.ids) conns.push_back(std::make_unique<Conn>(*sim_, id, l.port));
    for (size_t i = 0; i + 1 < conns.size(); i++) EXPECT_TRUE(conns[i]->open());
    Conn& extra = *conns.back();
    extra.send(l.request);
    EXPECT_TRUE(extra.reply(nullptr, 300).empty());
    conns.front().reset();
    EXPECT_EQ(word(extra.reply(), 1), (uint32_t)ERR_INVALID_ARGS);
  }
}

// A coprocessor that never answers holds zelproxy in its poll for ever (the
// mailbox has no deadline); the simulator and the other apps go on.
TEST(ZelproxySilentMailbox, BlocksOnlyZelproxy) {
  auto sim = Sim::start({.profile_json = delivery_test::fragments(
                             {"qiv.json", "zelproxy.json"}, {"zelproxy"}),
                         .clock_scale = 1.0});
  ASSERT_TRUE(sim->wait_port(Cpu::kMain, kMute));
  sim->set_fault("zel_delivery.no_answer", "1");
  Conn mute(*sim, kMuteClient, kMute);
  mute.send(words({1, 0}));
  EXPECT_TRUE(mute.reply(nullptr, 500).empty());
  EXPECT_NE(sim->device_state("zel_mbox").find("busy=1"), std::string::npos);
  EXPECT_EQ(sim->status("zelproxy").state, "running");
  // Another app's round trip to a service of the simulator still completes.
  Conn other(*sim, kDolvane, "com.ostrell.keslin.kernel.smc");
  Bytes r = other.call(words({0x82002010, 0, 0, 0, 0x15, 0, 1, 0}));
  EXPECT_EQ(r.size(), 36u);
  EXPECT_EQ(word(r, 0), 0u);
}

}  // namespace
