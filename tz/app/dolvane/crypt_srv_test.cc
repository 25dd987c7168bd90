// dolvane's hwiecs and hwkeybox ports end to end: main-processor clients ->
// dolvane -> zelproxy's remote-provisioning relay -> the mailbox ->
// morvath and zel-dolvane on the coprocessor, where the device key lives.
// Cryptograms and keyboxes are checked against the independent Python
// implementation (iecs_oracle.py) both ways; admission, framing and the
// refusals of each port.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iecs.h"
#include "iecs_test_util.h"
#include "srv_test_conn.h"
#include "keslin/syscalls.h"
#include "keybox.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "socsim/client.h"
#include "test_fragments.h"

using socsim::Cpu;
using socsim::client::Client;
using socsim::client::Sim;
using Bytes = std::vector<uint8_t>;
using namespace iecs_test;

namespace {

constexpr char kTessaroc[] = "74657373-6172-6f63-0000-000000000001";
constexpr char kIecsClient[] = "69656373-636c-6900-0000-000000000001";
constexpr char kKeystore[] = "6b657973-746f-7265-0000-000000000001";
constexpr char kKeyboxClient2[] = "6b626f78-636c-3200-0000-000000000001";
constexpr char kAppLoader[] = "6170706c-6f61-6465-7200-000000000001";
constexpr char kYqp[] = "com.ostrell.keslin.zel.yqp";
constexpr char kMorvathOtp[] = "com.ostrell.zel.otp";

// The keybox signer's private key (the deployment's signer holds it; its
// public key is built into dolvane).
constexpr char kSignerPriv[] = "eca94b18f6201b150db6fa05cda34471d1078b9ad4aff6e3f2f259285af43021";
// Two keys of the tests' own.
constexpr char kPrivR[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr char kPrivS[] = "0f56db78ca460b055c500064824bed999a25aaf48ebb519ac201537b85479813";

uint32_t word(const Bytes& b, size_t i) {
  return b.size() >= 4 * i + 4 ? iecs_le32(b.data() + 4 * i) : 0xdeadbeefu;
}


// The 160-byte request header of hwiecs (and of keybox command 2000).
Bytes iecs_req(uint32_t cmd, const Bytes& key_a, const Bytes& key_b, const Bytes& payload,
               uint32_t has_a = 2, uint32_t has_b = 2) {
  Bytes h(IECS_REQ_HDR_SIZE, 0);
  iecs_put_le32(h.data(), cmd);
  iecs_put_le32(h.data() + IECS_REQ_HAS_KEY_A, has_a == 2 ? !key_a.empty() : has_a);
  iecs_put_le32(h.data() + IECS_REQ_HAS_KEY_B, has_b == 2 ? !key_b.empty() : has_b);
  std::copy(key_a.begin(), key_a.end(), h.begin() + IECS_REQ_KEY_A);
  std::copy(key_b.begin(), key_b.end(), h.begin() + IECS_REQ_KEY_B);
  iecs_put_le32(h.data() + IECS_REQ_PAYLOAD_LEN, (uint32_t)payload.size());
  return cat({h, payload});
}

class CryptSrv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = Sim::start({.profile_json = delivery_test::fragments(
                           {"zel-dolvane.json", "kennary.json", "qiv.json", "morvath.json",
                            "morvath-hw.json", "sternwold.json", "zelproxy.json", "dolvane.json",
                            "dolvane-hw.json", "dolvane-crypt.json"},
                           {"morvath", "zelproxy", "dolvane", "sternwold"}),
                       .clock_scale = 1.0})
               .release();
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, IECS_PORT, 30000)) << sim_->log("dolvane");
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, KEYBOX_PORT, 30000));
    // The device key lives behind morvath's port on the coprocessor.
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kMorvathOtp, 30000));
    Conn y(*sim_, kTessaroc, kYqp);
    Bytes r = y.call(cat({le32(1), le32(32), le32(2)}));
    ASSERT_EQ(r.size(), 72u);
    device_pub_ = to_hex(Bytes(r.begin() + 8, r.end()));
    pub_r_ = oracle({"pub", kPrivR});
    pub_s_ = oracle({"pub", kPrivS});
  }
  static void TearDownTestSuite() { delete sim_; }
  void TearDown() override {
    EXPECT_EQ(sim_->status("dolvane").state, "running") << sim_->log("dolvane");
  }
  // The mailbox's record of commands: unchanged when nothing reached the
  // coprocessor.
  static std::string mailbox() { return sim_->device_state("zel_mbox"); }

  static Sim* sim_;
  static std::string device_pub_, pub_r_, pub_s_;
};
Sim* CryptSrv::sim_;
std::string CryptSrv::device_pub_, CryptSrv::pub_r_, CryptSrv::pub_s_;

TEST_F(CryptSrv, AdmissionOfEachPort) {
  struct Case {
    const char* uuid;
    const char* port;
    bool admitted;
  } cases[] = {
      {kTessaroc, IECS_PORT, true},      {kIecsClient, IECS_PORT, true},
      {kKeystore, IECS_PORT, false},     {"", IECS_PORT, false},
      {kKeystore, KEYBOX_PORT, true},    {kKeyboxClient2, KEYBOX_PORT, true},
      {kTessaroc, KEYBOX_PORT, false},   {"", KEYBOX_PORT, false},
      {kAppLoader, KEYBOX_PORT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.port) + " as " + (*c.uuid ? c.uuid : "the normal world"));
    Conn conn(*sim_, c.uuid, c.port);
    EXPECT_EQ(conn.open(c.admitted ? 300 : 10000), c.admitted);
  }
}

// Cryptograms both ways with given keys and with the device key.
TEST_F(CryptSrv, IecsAgainstTheIndependentImplementation) {
  Conn c(*sim_, kTessaroc, IECS_PORT);
  Bytes clear = from_hex("00112233445566778899aabbccddeeff0102");
  // dolvane seals to R from S; Python opens with R expecting S.
  Bytes r = c.call(iecs_req(IECS_CMD_ENCRYPT_SIGN, from_hex(pub_r_), from_hex(kPrivS), clear));
  ASSERT_EQ(word(r, 0), 3u);
  ASSERT_EQ(word(r, 1), 0u);
  ASSERT_EQ(word(r, 2), clear.size() + IECS_OVERHEAD);
  Bytes cg(r.begin() + 16, r.end());
  EXPECT_EQ(oracle({"open", kPrivR, pub_s_, to_hex(cg)}), to_hex(clear));
  // Counter 0, L, reserved 0.
  EXPECT_EQ(Bytes(cg.begin() + 130, cg.begin() + 144),
            cat({le64(0), le32((uint32_t)clear.size()), Bytes(2, 0)}));

  // Python seals to R from S; dolvane opens with R expecting S.
  Bytes theirs = oracle_bytes({"seal", pub_r_, kPrivS, to_hex(clear), "7"});
  r = c.call(iecs_req(IECS_CMD_DECRYPT_VERIFY, cat({from_hex(kPrivR), Bytes(32, 0xaa)}),
                      from_hex(pub_s_), theirs));
  ASSERT_EQ(word(r, 1), 0u) << sim_->log("dolvane");
  EXPECT_EQ(Bytes(r.begin() + 16, r.end()), clear);

  // The device key as sender: Python opens expecting the device's public key.
  r = c.call(iecs_req(IECS_CMD_ENCRYPT_SIGN, from_hex(pub_r_), {}, clear));
  ASSERT_EQ(word(r, 1), 0u);
  EXPECT_EQ(oracle({"open", kPrivR, device_pub_, to_hex(Bytes(r.begin() + 16, r.end()))}),
            to_hex(clear));
  // The device key as receiver: Python seals to the device's public key.
  theirs = oracle_bytes({"seal", device_pub_, kPrivS, to_hex(clear)});
  r = c.call(iecs_req(IECS_CMD_DECRYPT_VERIFY, {}, from_hex(pub_s_), theirs));
  ASSERT_EQ(word(r, 1), 0u);
  EXPECT_EQ(Bytes(r.begin() + 16, r.end()), clear);
  // Both keys absent on both sides; an empty cleartext is a 172-byte
  // cryptogram; the same cleartext twice gives two cryptograms.
  for (const Bytes& text : {clear, Bytes{}}) {
    Bytes a = c.call(iecs_req(IECS_CMD_ENCRYPT_SIGN, {}, {}, text));
    Bytes b = c.call(iecs_req(IECS_CMD_ENCRYPT_SIGN, {}, {}, text));
    ASSERT_EQ(a.size(), 16 + IECS_OVERHEAD + text.size());
    EXPECT_NE(a, b);
    r = c.call(iecs_req(IECS_CMD_DECRYPT_VERIFY, {}, {}, Bytes(a.begin() + 16, a.end())));
    EXPECT_EQ(r, cat({le32(1), le32(0), le32((uint32_t)text.size()), le32(0), text}));
  }
}

TEST_F(CryptSrv, IecsRefusals) {
  Conn c(*sim_, kIecsClient, IECS_PORT);
  Bytes clear(40, 0x5c);
  Bytes cg = oracle_bytes({"seal", pub_r_, kPrivS, to_hex(clear)});
  ASSERT_EQ(cg.size(), 212u);
  auto open = [&](const Bytes& g, const Bytes& sender) {
    Bytes r = c.call(iecs_req(IECS_CMD_DECRYPT_VERIFY, from_hex(kPrivR), sender, g));
    return r.size() == 8 ? (int)word(r, 1) : r.size() > 8 ? 0 : -1;
  };
  ASSERT_EQ(open(cg, from_hex(pub_s_)), 0);
  struct Change {
    const char* what;
    size_t at;
    int status;
  } changes[] = {{"counter", 130, IECS_STATUS_AUTH_FAILED},
                 {"reserved", 142, IECS_STATUS_AUTH_FAILED},
                 {"nonce", 150, IECS_STATUS_AUTH_FAILED},
                 {"ciphertext", 160, IECS_STATUS_AUTH_FAILED},
                 {"tag", 211, IECS_STATUS_AUTH_FAILED},
                 {"L", 138, IECS_STATUS_INVALID},
                 {"encoding", 0, IECS_STATUS_INVALID}};
  for (const Change& k : changes) {
    SCOPED_TRACE(k.what);
    Bytes g = cg;
    g[k.at] ^= 0x01;
    EXPECT_EQ(open(g, from_hex(pub_s_)), k.status);
  }
  // A cryptogram counter of any value opens (no replay state).
  Bytes late = oracle_bytes({"seal", pub_r_, kPrivS, to_hex(clear), "18446744073709551615"});
  EXPECT_EQ(open(late, from_hex(pub_s_)), 0);

  // Refused before any key agreement reaches the coprocessor: another
  // expected sender, an ephemeral key off the curve, a length near 2^32.
  std::string before = mailbox();
  EXPECT_EQ(open(cg, from_hex(pub_r_)), IECS_STATUS_INVALID);
  Bytes off = cg;
  off[129] ^= 0x01;
  EXPECT_EQ(open(off, from_hex(pub_s_)), IECS_STATUS_INVALID);
  Bytes wrap(156, 0);
  wrap[0] = wrap[65] = 4;
  iecs_put_le32(wrap.data() + IECS_CG_LEN, 0xfffffff0u);  // + 172 wraps to 156 in 32 bits
  EXPECT_EQ(open(wrap, from_hex(pub_s_)), IECS_STATUS_INVALID);
  EXPECT_EQ(mailbox(), before);
  EXPECT_NE(sim_->log("dolvane").find("Public key not on curve"), std::string::npos);

  // Header checks, the largest cleartext, other commands.
  Bytes ok = iecs_req(IECS_CMD_ENCRYPT_SIGN, from_hex(pub_r_), {}, Bytes(1876, 1));
  Bytes r = c.call(ok);
  EXPECT_EQ(word(r, 1), 0u);
  EXPECT_EQ(r.size(), 16u + 2048u);
  EXPECT_EQ(c.call(iecs_req(IECS_CMD_ENCRYPT_SIGN, from_hex(pub_r_), {}, Bytes(1877, 1))),
            cat({le32(3), le32(IECS_STATUS_INVALID)}));
  Bytes bad_len = ok;
  iecs_put_le32(bad_len.data() + IECS_REQ_PAYLOAD_LEN, 1875);
  EXPECT_EQ(c.call(bad_len), cat({le32(3), le32(IECS_STATUS_INVALID)}));
  EXPECT_EQ(c.call(iecs_req(IECS_CMD_DECRYPT_VERIFY, from_hex(kPrivR), {}, cg, 2)),
            cat({le32(1), le32(IECS_STATUS_INVALID)}));
  EXPECT_EQ(c.call(iecs_req(1, {}, {}, {})), cat({le32(1), le32(IECS_STATUS_INVALID)}));

  // A message too short to be a request is dropped, unanswered, and the
  // channel serves the next one (the queue holds one message).
  EXPECT_EQ(c.send(Bytes{0, 0, 0, 0}), 4);
  EXPECT_TRUE(c.reply(300).empty());
  EXPECT_EQ(c.call(iecs_req(1, {}, {}, {})), cat({le32(1), le32(IECS_STATUS_INVALID)}));
}

// Keyboxes made by the Python implementation.
TEST_F(CryptSrv, KeyboxUnwrap) {
  Conn c(*sim_, kKeystore, KEYBOX_PORT);
  auto unwrap0 = [&](const Bytes& box) {
    return c.call(cat({le32(KEYBOX_CMD_UNWRAP), le32(0), le64(box.size()), box}));
  };
  for (size_t body_len : {16u, 1960u}) {
    SCOPED_TRACE(body_len);
    Bytes body(body_len);
    for (size_t i = 0; i < body_len; i++) body[i] = (uint8_t)(i * 7);
    Bytes box = oracle_bytes({"keybox", device_pub_, kSignerPriv, to_hex(body)});
    ASSERT_EQ(box.size(), body_len + 232);
    EXPECT_EQ(unwrap0(box), cat({le32(1), le32(0), le64(body_len), body}));
    Bytes bad = box;
    bad.back() ^= 0x80;  // the body's tag
    EXPECT_EQ(unwrap0(bad), cat({le32(1), le32(KEYBOX_STATUS_DECRYPT_FAILED)}));
  }
  Bytes body(15, 9);
  Bytes short_box = oracle_bytes({"keybox", device_pub_, kSignerPriv, to_hex(body)});
  EXPECT_EQ(unwrap0(short_box), cat({le32(1), le32(KEYBOX_STATUS_BAD_FORMAT)}));
  // Signed by another key than the built-in signer's.
  Bytes other = oracle_bytes({"keybox", device_pub_, kPrivS, to_hex(Bytes(16, 3))});
  EXPECT_EQ(unwrap0(other), cat({le32(1), le32(KEYBOX_STATUS_DECRYPT_FAILED)}));
  // A length field one byte short of the message; another command.
  Bytes box = oracle_bytes({"keybox", device_pub_, kSignerPriv, to_hex(Bytes(16, 3))});
  EXPECT_EQ(c.call(cat({le32(0), le32(0), le64(box.size() - 1), box})),
            cat({le32(1), le32(KEYBOX_STATUS_BAD_FORMAT)}));
  EXPECT_EQ(c.call(cat({le32(1), le32(0)})), cat({le32(1), le32(KEYBOX_STATUS_BAD_FORMAT)}));

  // Command 2000 with given keys, up to 2048 bytes; the expected signer
  // must be the one named.
  Bytes big = oracle_bytes({"keybox", pub_r_, kPrivS, to_hex(Bytes(1816, 0x42))});
  ASSERT_EQ(big.size(), 2048u);
  Bytes req = iecs_req(KEYBOX_CMD_UNWRAP_WITH_KEYS, from_hex(kPrivR), from_hex(pub_s_), big);
  Bytes r = c.call(req);
  EXPECT_EQ(r, cat({le32(2001), le32(0), le64(1816), Bytes(1816, 0x42)}));
  EXPECT_EQ(c.call(iecs_req(KEYBOX_CMD_UNWRAP_WITH_KEYS, from_hex(kPrivR), from_hex(pub_r_), big)),
            cat({le32(2001), le32(KEYBOX_STATUS_DECRYPT_FAILED)}));
  EXPECT_EQ(c.call(iecs_req(KEYBOX_CMD_UNWRAP_WITH_KEYS, from_hex(kPrivR), {}, big, 1, 3)),
            cat({le32(2001), le32(KEYBOX_STATUS_BAD_FORMAT)}));

  // Both keys absent: the expected signer is the device itself. Its header
  // comes from hwiecs (the device signs and encrypts the body key to
  // itself); the body from Python.
  Conn t(*sim_, kTessaroc, IECS_PORT);
  Bytes key(32, 0x17), nonce(12, 0x21);
  Bytes hdr = t.call(iecs_req(IECS_CMD_ENCRYPT_SIGN, {}, {}, key));
  ASSERT_EQ(hdr.size(), 16u + KEYBOX_HDR_SIZE);
  Bytes tail = oracle_bytes({"keybox", device_pub_, kSignerPriv, to_hex(Bytes(20, 0x66)),
                             to_hex(key), to_hex(nonce)});
  Bytes own = cat({Bytes(hdr.begin() + 16, hdr.end()), Bytes(tail.begin() + 204, tail.end())});
  EXPECT_EQ(c.call(iecs_req(KEYBOX_CMD_UNWRAP_WITH_KEYS, {}, {}, own)),
            cat({le32(2001), le32(0), le64(20), Bytes(20, 0x66)}));
  EXPECT_EQ(unwrap0(own), cat({le32(1), le32(KEYBOX_STATUS_DECRYPT_FAILED)}));

  // Too short to be a request: dropped, and the channel goes on.
  EXPECT_EQ(c.send(Bytes{0, 0, 0}), 3);
  EXPECT_TRUE(c.reply(300).empty());
  EXPECT_EQ(c.call(cat({le32(1), le32(0)})), cat({le32(1), le32(KEYBOX_STATUS_BAD_FORMAT)}));
}

}  // namespace

namespace {

// With "com.ostrell.keslin.hwkey" taken before dolvane starts, its
// registration is refused and the other four ports still serve.
TEST(CryptSrvStartUp, RefusedHwkeyLeavesTheOtherFourServing) {
  nlohmann::json p = nlohmann::json::parse(delivery_test::fragments(
      {"zel-dolvane.json", "kennary.json", "qiv.json", "morvath.json", "morvath-hw.json",
       "sternwold.json", "zelproxy.json", "dolvane.json", "dolvane-hw.json",
       "dolvane-crypt.json"},
      {"morvath", "zelproxy", "sternwold"}));
  for (auto& a : p["apps"])
    if (a["name"] == "dolvane") a["autostart"] = false;
  auto sim = Sim::start({.profile_json = p.dump(), .clock_scale = 1.0});
  auto squatter = sim->attach(Cpu::kMain, socsim::client::make_uuid(0x51));
  squatter->use();
  ASSERT_GE(keslin_port_create("com.ostrell.keslin.hwkey", 1, 64, IPC_PORT_ALLOW_SECURE_CONNECT),
            0);
  sim->start_app("dolvane");
  for (const char* port : {IECS_PORT, KEYBOX_PORT, "com.ostrell.keslin.hwrsa",
                           "com.ostrell.keslin.hwaes"})
    EXPECT_TRUE(sim->wait_port(Cpu::kMain, port, 30000)) << port;
  EXPECT_NE(sim->log("dolvane").find("failed (-14) to start HWKEY service"), std::string::npos)
      << sim->log("dolvane");
  Conn iecs(*sim, kTessaroc, IECS_PORT);
  EXPECT_EQ(iecs.call(cat({le32(1), le32(0)})), cat({le32(1), le32(IECS_STATUS_INVALID)}));
  Conn rsa(*sim, "68777273-6163-6c00-0000-000000000001", "com.ostrell.keslin.hwrsa");
  Bytes req(64, 0);
  req[0] = 3;
  EXPECT_EQ(rsa.call(req), cat({le32(3), le32((uint32_t)ERR_NOT_IMPLEMENTED)}));
  EXPECT_EQ(sim->status("dolvane").state, "running");
}

}  // namespace
