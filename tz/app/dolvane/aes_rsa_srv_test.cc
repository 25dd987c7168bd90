// dolvane's hwaes and hwrsa ports over the engine model: known answers
// (SP 800-38A CBC, test case 16 of the GCM paper by McGrew and Viega), items inline, in
// shared memory and mixed, the descriptor rules as a table, hwkey's opaque
// handles of every slot beside independent computations (OpenSSL), and RSA
// against OpenSSL and the CAVP SigVer vectors; admission and the framing
// refusals of each port; nothing left behind after a failure.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hwaes.h"
#include "iecs.h"
#include "iecs_test_util.h"
#include "srv_test_conn.h"
#include "sss/sss_test_sigver.h"
#include "keslin/syscalls.h"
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

// Acts as a client of two crypto ports on a simulated SoC: requests are built byte by byte, sent
// through Conn, and the replies compared whole or by status word with fixed vectors or OpenSSL's
// results. AesReq and rsa_req only lay out messages and check nothing, so the tests can send
// malformed ones. The fixture boots one SoC for the suite, and its state carries over from test to
// test. The last test raises the anti-rollback counter, so it has to run after
// OpaqueKeysOfEverySlot, which expects the slot tied to that counter to have no key.
constexpr char kAppLoader[] = "6170706c-6f61-6465-7200-000000000001";
constexpr char kFaceAuth[] = "6b736c6f-7437-3800-0000-000000000001";
constexpr char kAesClient[] = "68776165-7363-6c00-0000-000000000001";
constexpr char kCryptClient[] = "68776372-7970-7463-0000-000000000001";
constexpr char kRsaClient[] = "68777273-6163-6c00-0000-000000000001";
constexpr char kTessaroc[] = "74657373-6172-6f63-0000-000000000001";
constexpr char kHwkey[] = "com.ostrell.keslin.hwkey";
constexpr char kHwrsa[] = "com.ostrell.keslin.hwrsa";
constexpr uint32_t kPage = 4096;

// The key the test wraps into the fuse windows (slots 4 and 7), the fleet
// key and stored key 1 of the profile (slot 5).
const Bytes kFuseKey = from_hex("8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677");
// Fixed because two SoCs must share it: a black key made by the first, the probe, has to be usable
// by the second, which the tests talk to.
const char kRootSecret[] = "0f0bd22bccb41bb4b48fa411d8b8598c6cf8fa75d44e5a88cb22699769941d44";

// One CBC known answer. The plaintext and ciphertext are equally long, since the port takes whole
// blocks and adds no padding.
struct Vec {
  Bytes key, iv, pt, ct;
};
// SP 800-38A F.2.1 and F.2.5.
const Bytes kP = from_hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Vec kCbc128 = {from_hex("2b7e151628aed2a6abf7158809cf4f3c"),
                     from_hex("000102030405060708090a0b0c0d0e0f"), kP,
                     from_hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                              "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7")};
const Vec kCbc256 = {
    from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
    from_hex("000102030405060708090a0b0c0d0e0f"), kP,
    from_hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
             "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b")};
// Test case 16 of the GCM paper (McGrew, Viega).
const Bytes kGcmKey = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const Bytes kGcmIv = from_hex("cafebabefacedbaddecaf888");
const Bytes kGcmAad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
// 60 bytes, so the last block is partial; GCM accepts that, while the CBC rows below show 15 bytes
// refused.
const Bytes kGcmP = from_hex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
const Bytes kGcmC = from_hex(
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
const Bytes kGcmT = from_hex("76fc6ece0f4e1768cddf8853bb2d551b");


// The independent reference for CBC results. A 16-byte key selects AES-128 and any other length
// AES-256, so callers pass 16 or 32 bytes. With padding off, the input must be whole 16-byte
// blocks and the output has the same length.
Bytes openssl_cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool enc) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.data(), enc);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // EVP_CipherUpdate may need room for one block more than its input; the resize below cuts the
  // buffer to the bytes really written.
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + m);
  return out;
}


// One hwaes request in the making: items inline (appended in order) or in
// shared memory.
struct AesReq {
  // The order is part of the wire format: desc uses the value as the index of the item's record in
  // the header, so reordering the names would describe the wrong items.
  enum { KEY, IV, AAD, TEXT_IN, TAG_IN, TEXT_OUT, TAG_OUT };
  Bytes hdr = Bytes(HWAES_REQ_HDR_SIZE, 0);
  std::vector<Bytes> shm_descs;
  Bytes data;
  // Inline outputs lie in the reply, not in the request, so their offsets start just past the
  // reply's header and advance with each call of out.
  size_t out_cursor = HWAES_RSP_HDR_SIZE;
  AesReq(uint32_t mode, bool encrypt, uint32_t key_type = HWAES_KEY_PLAIN) {
    iecs_put_le32(&hdr[0], HWAES_CMD_CRYPT);
    iecs_put_le32(&hdr[HWAES_REQ_KEY_TYPE], key_type);
    iecs_put_le32(&hdr[HWAES_REQ_MODE], mode);
    iecs_put_le32(&hdr[HWAES_REQ_ENCRYPT], encrypt);
  }
  // Stores the numbers unchecked and leaves the word at byte 20 of the record alone. A second call
  // for an item replaces the first, which is how the rule table spoils one field of a valid
  // request.
  void desc(int item, uint64_t off, uint64_t len, uint32_t shm) {
    uint8_t* d = &hdr[HWAES_REQ_KEY + HWAES_DATA_DESC_SIZE * item];
    iecs_put_le64(d, off);
    iecs_put_le64(d + 8, len);
    iecs_put_le32(d + 16, shm);
  }
  // An input item inline, after the header and the shared-memory records
  // (their number must be final by then).
  void in(int item, const Bytes& b) {
    // Offsets count from the start of the message. With two shared-memory records and a 32-byte
    // key already added, the next item starts at the header size + 32 + 32.
    desc(item, HWAES_REQ_HDR_SIZE + 16 * shm_descs.size() + data.size(), b.size(), HWAES_INLINE);
    data.insert(data.end(), b.begin(), b.end());
  }
  // An output item inline in the reply.
  void out(int item, size_t len) {
    desc(item, out_cursor, len, HWAES_INLINE);
    out_cursor += len;
  }
  // Returns the index that desc takes as shm. The record holds just the size and the write flag;
  // the handles travel beside the message, so the buffers must be given to Conn::call in the order
  // they were added here.
  uint32_t add_shm(const Shm& s) {
    Bytes d(16, 0);
    iecs_put_le64(&d[0], s.size);
    iecs_put_le32(&d[8], s.write);
    shm_descs.push_back(d);
    return (uint32_t)shm_descs.size() - 1;
  }
  // The handle count is filled in here, on a copy of the header, so the request can be edited and
  // sent again. A test that wants a wrong count has to alter the finished bytes.
  Bytes bytes() const {
    Bytes h = hdr;
    iecs_put_le32(&h[HWAES_REQ_NUM_HANDLES], (uint32_t)shm_descs.size());
    Bytes out = h;
    for (const auto& d : shm_descs) out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
};


// The reply's second word. A reply too short to hold it, such as the empty one from a closed
// channel, gives a value that matches no expected status, so silence cannot pass for success.
uint32_t status(const Bytes& r) { return r.size() >= 8 ? iecs_le32(&r[4]) : 0xdeadbeefu; }

class AesRsaSrv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nlohmann::json p = nlohmann::json::parse(delivery_test::fragments(
        {"zel-dolvane.json", "kennary.json", "qiv.json", "morvath.json", "morvath-hw.json",
         "sternwold.json", "zelproxy.json", "dolvane.json", "dolvane-hw.json",
         "dolvane-crypt.json"},
        {"morvath", "zelproxy", "dolvane", "sternwold"}));
    p["values"]["sss.root_secret"] = kRootSecret;
    // The fuse windows hold the black key of kFuseKey for this root secret,
    // made by a first SoC of the same profile.
    {
      // The probe lives only in this block and is gone before the SoC under test starts.
      auto probe = Sim::start({.profile_json = p.dump(), .autostart = false});
      Bytes black = socsim::client::sss_black_key(*probe, "sss_main", kFuseKey);
      EXPECT_EQ(black.size(), 48u);
      // The 48-byte black key is split over two memories: bytes 0 to 31 fill the first, and bytes
      // 32 to 47 go to offset 0x10 of the second. The same pass picks up the fleet key, from which
      // OpaqueKeysOfEverySlot computes the keys it expects.
      for (auto& m : p["memories"]) {
        if (m["name"] == "rom_heap") fleet_key_ = m["hex_at"]["0xa60"];
        if (m["name"] == "fuse_sw_custom_config_1") m["hex"] = iecs_test::to_hex(slice(black, 0, 32));
        if (m["name"] == "fuse_kavren_spare")
          m["hex_at"] = {{"0x10", iecs_test::to_hex(slice(black, 32, 16))}};
      }
    }
    // Released from its owner because the SoC must outlive this function; TearDownTestSuite
    // deletes it.
    sim_ = Sim::start({.profile_json = p.dump(), .clock_scale = 1.0}).release();
    // With the ports known to be up, a connection that fails in Admission was refused, and did not
    // merely come too early.
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, kHwrsa, 30000)) << sim_->log("dolvane");
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, HWAES_PORT, 30000));
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, "com.ostrell.zel.otp", 30000));  // slot 6's relay
  }
  static void TearDownTestSuite() { delete sim_; }
  void TearDown() override {
    EXPECT_EQ(sim_->status("dolvane").state, "running") << sim_->log("dolvane");
  }
  static Sim* sim_;
  static std::string fleet_key_;  // the profile's, in ROM_HEAP at 0xa60
};
Sim* AesRsaSrv::sim_;
std::string AesRsaSrv::fleet_key_;

// The rows cross the identities with the ports, so that being admitted to one port is seen not to
// open the other: kAesClient and kRsaClient each get one, kCryptClient gets both, and the normal
// world gets neither.
TEST_F(AesRsaSrv, Admission) {
  struct Case {
    const char* uuid;
    const char* port;
    bool admitted;
  } cases[] = {
      {kAppLoader, HWAES_PORT, true}, {kFaceAuth, HWAES_PORT, true},
      {kAesClient, HWAES_PORT, true}, {kCryptClient, HWAES_PORT, true},
      {kRsaClient, HWAES_PORT, false}, {"", HWAES_PORT, false},
      {kCryptClient, kHwrsa, true},   {kRsaClient, kHwrsa, true},
      {kAesClient, kHwrsa, false},    {kTessaroc, kHwrsa, false},
      {"", kHwrsa, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.port) + " as " + (*c.uuid ? c.uuid : "the normal world"));
    Conn conn(*sim_, c.uuid, c.port);
    EXPECT_EQ(conn.open(c.admitted ? 300 : 10000), c.admitted);
  }
}

// SP 800-38A and GCM test case 16: inline, in shared memory and mixed.
TEST_F(AesRsaSrv, KnownAnswersInlineSharedAndMixed) {
  Conn c(*sim_, kAesClient, HWAES_PORT);
  for (const Vec* v : {&kCbc128, &kCbc256}) {
    SCOPED_TRACE(v->key.size());
    for (bool enc : {true, false}) {
      const Bytes& in = enc ? v->pt : v->ct;
      const Bytes& want = enc ? v->ct : v->pt;
      AesReq r(HWAES_MODE_CBC, enc);
      r.in(AesReq::KEY, v->key);
      r.in(AesReq::IV, v->iv);
      r.in(AesReq::TEXT_IN, in);
      r.out(AesReq::TEXT_OUT, in.size());
      // Comparing the whole reply also fixes its length: two words of header, then exactly the 64
      // bytes of text.
      EXPECT_EQ(c.call(r.bytes()), cat({le32(3), le32(0), want}));
      // text_in in a read-only buffer, text_out in a writable one.
      Shm src(1, false), dst(2);
      // Offset 100 here, and 8 bytes into the second page for the output, show that text in shared
      // memory needs no block alignment and may start beyond the first page.
      memcpy(src.p + 100, in.data(), in.size());
      AesReq s(HWAES_MODE_CBC, enc);
      // The declarations run left to right, so a is 0 and b is 1, matching the order of the
      // buffers in the call below. Both come before the inline items, whose offsets depend on the
      // number of records.
      uint32_t a = s.add_shm(src), b = s.add_shm(dst);
      s.in(AesReq::KEY, v->key);
      s.in(AesReq::IV, v->iv);
      s.desc(AesReq::TEXT_IN, 100, in.size(), a);
      s.desc(AesReq::TEXT_OUT, kPage + 8, in.size(), b);
      EXPECT_EQ(c.call(s.bytes(), {&src, &dst}), cat({le32(3), le32(0)}));
      EXPECT_EQ(Bytes(dst.p + kPage + 8, dst.p + kPage + 8 + in.size()), want);
    }
  }
  // GCM encryption: AAD and text in shared memory in place, the tag inline.
  Shm buf(1);
  memcpy(buf.p, kGcmAad.data(), kGcmAad.size());
  memcpy(buf.p + 64, kGcmP.data(), kGcmP.size());
  // The additional data takes bytes 0 to 19 of the page and the text bytes 64 to 123. Input and
  // output name the same range, so the ciphertext replaces the plaintext and the reply carries the
  // tag alone.
  AesReq g(HWAES_MODE_GCM, true);
  uint32_t i = g.add_shm(buf);
  g.in(AesReq::KEY, kGcmKey);
  g.in(AesReq::IV, kGcmIv);
  g.desc(AesReq::AAD, 0, kGcmAad.size(), i);
  g.desc(AesReq::TEXT_IN, 64, kGcmP.size(), i);
  g.desc(AesReq::TEXT_OUT, 64, kGcmP.size(), i);
  g.out(AesReq::TAG_OUT, 16);
  EXPECT_EQ(c.call(g.bytes(), {&buf}), cat({le32(3), le32(0), kGcmT}));
  EXPECT_EQ(Bytes(buf.p + 64, buf.p + 64 + kGcmC.size()), kGcmC);
  // GCM decryption all inline; a 4-byte tag checks 4 bytes.
  for (size_t tag_len : {16u, 4u}) {
    SCOPED_TRACE(tag_len);
    AesReq d(HWAES_MODE_GCM, false);
    d.in(AesReq::KEY, kGcmKey);
    d.in(AesReq::IV, kGcmIv);
    d.in(AesReq::AAD, kGcmAad);
    d.in(AesReq::TEXT_IN, kGcmC);
    d.in(AesReq::TAG_IN, slice(kGcmT, 0, tag_len));
    d.out(AesReq::TEXT_OUT, kGcmC.size());
    EXPECT_EQ(c.call(d.bytes()), cat({le32(3), le32(0), kGcmP}));
  }
  // A tag that does not match: status 1 and no cleartext left in the
  // caller's writable buffer.
  Shm out(1);
  // The filler tells wiped bytes from untouched ones: after the failure the 60 bytes of the output
  // range must be zero, and byte 60, just past it, must still be 0xee.
  memset(out.p, 0xee, kPage);
  AesReq bad(HWAES_MODE_GCM, false);
  uint32_t o = bad.add_shm(out);
  bad.in(AesReq::KEY, kGcmKey);
  bad.in(AesReq::IV, kGcmIv);
  bad.in(AesReq::AAD, kGcmAad);
  bad.in(AesReq::TEXT_IN, kGcmC);
  Bytes t = kGcmT;
  t[15] ^= 1;
  bad.in(AesReq::TAG_IN, t);
  bad.desc(AesReq::TEXT_OUT, 0, kGcmC.size(), o);
  EXPECT_EQ(c.call(bad.bytes(), {&out}), cat({le32(3), le32(HWAES_STATUS_FAILURE)}));
  EXPECT_EQ(Bytes(out.p, out.p + kGcmC.size()), Bytes(kGcmC.size(), 0));
  EXPECT_EQ(out.p[kGcmC.size()], 0xee);
}

// The descriptor and operation rules, one change each to a valid request.
TEST_F(AesRsaSrv, DescriptorRules) {
  Conn c(*sim_, kCryptClient, HWAES_PORT);
  Shm ro(1, false), rw(1);
  // Makes the read-only page index 0 and the writable one index 1. Their two 16-byte records put
  // the inline key at HWAES_REQ_HDR_SIZE + 32 and the IV at + 64, the layout that the edits below
  // start from.
  auto base = [&](AesReq& r) {
    r.add_shm(ro);
    r.add_shm(rw);
  };
  // Each edit runs after the valid request is complete and breaks a rule by overwriting fields. In
  // the two overflow rows, ~0ull - 4 plus a length of 32 wraps round to 27, so a bounds check made
  // on the sum alone would accept them.
  struct Case {
    const char* what;
    std::function<void(AesReq&)> edit;
    uint32_t status;
  } cases[] = {
      {"valid", [](AesReq&) {}, 0},
      {"iv before key", [&](AesReq& r) {
         // The two items trade places within the same 48 bytes, so the bounds and lengths still
         // hold and just the order is wrong.
         r.desc(AesReq::KEY, HWAES_REQ_HDR_SIZE + 32 + 16, 32, HWAES_INLINE);
         r.desc(AesReq::IV, HWAES_REQ_HDR_SIZE + 32, 16, HWAES_INLINE);
       }, 2},
      {"inline past the message", [&](AesReq& r) { r.desc(AesReq::TEXT_IN, 4000, 32, HWAES_INLINE); }, 2},
      {"offset overflow", [&](AesReq& r) { r.desc(AesReq::TEXT_IN, ~0ull - 4, 32, HWAES_INLINE); }, 2},
      {"text_out in read-only memory", [&](AesReq& r) { r.desc(AesReq::TEXT_OUT, 0, 32, 0); }, 3},
      {"shm index 2 of 2", [&](AesReq& r) { r.desc(AesReq::TEXT_IN, 0, 32, 2); }, 3},
      {"past the buffer", [&](AesReq& r) { r.desc(AesReq::TEXT_OUT, kPage - 16, 32, 1); }, 2},
      {"shm end overflow", [&](AesReq& r) { r.desc(AesReq::TEXT_IN, ~0ull - 4, 32, 0); }, 2},
      {"reserved word of a descriptor", [&](AesReq& r) { r.hdr[HWAES_REQ_KEY + 20] = 1; }, 3},
      {"shm write flag 2", [&](AesReq& r) { r.shm_descs[0][8] = 2; }, 3},
      {"shm reserved", [&](AesReq& r) { r.shm_descs[0][12] = 1; }, 3},
      {"shm size not pages", [&](AesReq& r) { iecs_put_le64(&r.shm_descs[1][0], 100); }, 2},
      {"shm larger than the buffer", [&](AesReq& r) { iecs_put_le64(&r.shm_descs[1][0], 2 * kPage); }, 4},
      {"padding", [&](AesReq& r) { r.hdr[HWAES_REQ_PADDING] = 1; }, 5},
      {"mode 2", [&](AesReq& r) { r.hdr[HWAES_REQ_MODE] = 2; }, 5},
      {"key type 2", [&](AesReq& r) { r.hdr[HWAES_REQ_KEY_TYPE] = 2; }, 2},
      {"no key", [&](AesReq& r) { r.desc(AesReq::KEY, 0, 0, HWAES_INLINE); }, 2},
      {"20-byte key", [&](AesReq& r) { r.desc(AesReq::KEY, HWAES_REQ_HDR_SIZE + 32, 20, HWAES_INLINE); }, 2},
      {"no iv", [&](AesReq& r) { r.desc(AesReq::IV, 0, 0, HWAES_INLINE); }, 2},
      {"text lengths differ", [&](AesReq& r) { r.desc(AesReq::TEXT_OUT, 0, 16, 1); }, 2},
      {"cbc 15 bytes", [&](AesReq& r) {
         // Both lengths change together; otherwise the rule that text lengths must agree would
         // refuse the request before the block size mattered.
         r.desc(AesReq::TEXT_IN, 0, 15, 0);
         r.desc(AesReq::TEXT_OUT, 0, 15, 1);
       }, 2},
      {"cbc with aad", [&](AesReq& r) { r.desc(AesReq::AAD, 64, 16, 0); }, 2},
      {"cbc with a tag", [&](AesReq& r) { r.desc(AesReq::TAG_OUT, 64, 16, 1); }, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AesReq r(HWAES_MODE_CBC, true);
    base(r);
    r.in(AesReq::KEY, kCbc256.key);
    r.in(AesReq::IV, kCbc256.iv);
    r.desc(AesReq::TEXT_IN, 0, 32, 0);
    r.desc(AesReq::TEXT_OUT, 0, 32, 1);
    k.edit(r);
    Bytes reply = c.call(r.bytes(), {&ro, &rw});
    EXPECT_EQ(status(reply), k.status);
    // The output goes to shared memory, so even the valid row is answered with the bare 8-byte
    // header, and a refusal adds nothing to it.
    EXPECT_EQ(reply.size(), 8u);
  }
  // GCM's own rules.
  struct Gcm {
    // A tag length of 0 leaves that item out of the request. The statuses tell two kinds of
    // failure apart: 2 for a shape that breaks the rules, and 1 for the 10-byte IV, which passes
    // them and fails in the engine.
    const char* what;
    bool encrypt;
    size_t iv, tag_in, tag_out;
    uint32_t status;
  } gcm[] = {{"12-byte iv", true, 12, 0, 16, 0},   {"10-byte iv: the engine", true, 10, 0, 16, 1},
             {"13-byte iv", true, 13, 0, 16, 2},   {"tag_in while encrypting", true, 12, 16, 16, 2},
             {"no tag_out", true, 12, 0, 0, 2},    {"17-byte tag_out", true, 12, 0, 17, 2},
             {"no tag_in", false, 12, 0, 0, 2},    {"tag_out while decrypting", false, 12, 16, 16, 2},
             {"17-byte tag_in", false, 12, 17, 0, 2}};
  for (const Gcm& k : gcm) {
    SCOPED_TRACE(k.what);
    AesReq r(HWAES_MODE_GCM, k.encrypt);
    r.in(AesReq::KEY, kGcmKey);
    r.in(AesReq::IV, Bytes(k.iv, 1));
    r.in(AesReq::TEXT_IN, Bytes(32, 2));
    if (k.tag_in) r.in(AesReq::TAG_IN, Bytes(k.tag_in, 3));
    r.out(AesReq::TEXT_OUT, 32);
    if (k.tag_out) r.out(AesReq::TAG_OUT, k.tag_out);
    EXPECT_EQ(status(c.call(r.bytes())), k.status);
  }
  // Command 1 is answered; framing errors close the channel unanswered.
  AesReq one(HWAES_MODE_CBC, true);
  // Apart from its command and mode this request is nearly empty, without key, IV or text. The
  // answer still names the command as unsupported, so the command is judged before the items.
  one.hdr[0] = 1;
  EXPECT_EQ(c.call(one.bytes()), cat({le32(1), le32(HWAES_STATUS_UNSUPPORTED)}));
  std::vector<std::function<void(AesReq&, std::vector<const Shm*>&)>> framing = {
      [](AesReq& r, auto&) { r.hdr[4] = 1; },
      [](AesReq& r, auto&) { r.hdr[HWAES_REQ_RESERVED2] = 1; },
      [&](AesReq&, auto& s) { s.push_back(&rw); },  // a handle the header does not count
  };
  for (size_t i = 0; i < framing.size(); i++) {
    SCOPED_TRACE(i);
    // A new channel for each row, as the refusal closes the one it arrived on.
    Conn f(*sim_, kCryptClient, HWAES_PORT);
    AesReq r(HWAES_MODE_CBC, true);
    std::vector<const Shm*> shms;
    framing[i](r, shms);
    // An empty reply alone could also mean that nothing came in time; hup shows that the service
    // really closed the channel.
    bool hup = false;
    EXPECT_TRUE(f.call(r.bytes(), shms, &hup).empty());
    EXPECT_TRUE(hup);
  }
}

// Eight handles are served, nine close the channel; failures leave no
// memory object or DMA region behind.
TEST_F(AesRsaSrv, HandleCountsAndCleanUp) {
  Conn c(*sim_, kAesClient, HWAES_PORT);
  std::vector<Shm> bufs;
  // Filled completely before with takes addresses of the elements, because a growing vector moves
  // them.
  for (int i = 0; i < 9; i++) bufs.emplace_back(1);
  // Builds a valid request over the first n buffers, with the text read from the last and written
  // to the first. For n = 8 that uses index 7, so the highest handle has to work too. n must be at
  // least 1.
  auto with = [&](size_t n) {
    AesReq r(HWAES_MODE_CBC, true);
    std::vector<const Shm*> s;
    for (size_t i = 0; i < n; i++) {
      r.add_shm(bufs[i]);
      s.push_back(&bufs[i]);
    }
    r.in(AesReq::KEY, kCbc128.key);
    r.in(AesReq::IV, kCbc128.iv);
    r.desc(AesReq::TEXT_IN, 0, 64, (uint32_t)n - 1);
    r.desc(AesReq::TEXT_OUT, 64, 64, 0);
    return std::make_pair(r, s);
  };
  // dolvane releases a message's handles right after its reply: wait for it.
  auto settled = [&](int want) {
    // Polls for up to 1000 times 10 ms, about 10 seconds, and returns as soon as the count
    // matches.
    for (int i = 0; i < 1000; i++) {
      if (sim_->stats()["mem_objects"].get<int>() == want) return true;
      usleep(10000);
    }
    return false;
  };
  // The baseline is read before the first request, so a count that stays above it means that a
  // request left something behind.
  int before = sim_->stats()["mem_objects"].get<int>();
  auto [r8, s8] = with(8);
  EXPECT_EQ(status(c.call(r8.bytes(), s8)), 0u);
  EXPECT_TRUE(settled(before));
  // Failures after mapping, in the descriptors and in the operation.
  for (uint32_t bad : {(uint32_t)HWAES_REQ_PADDING, (uint32_t)HWAES_REQ_KEY + 20u}) {
    SCOPED_TRACE(bad);
    auto [r, s] = with(8);
    r.hdr[bad] = 1;
    EXPECT_NE(status(c.call(r.bytes(), s)), 0u);
    EXPECT_TRUE(settled(before));
    EXPECT_EQ(sim_->stats()["dma_regions"].get<int>(), 0);
  }
  // Framing refusals close the channel unanswered and still close the
  // handles that came: a handle count the header does not give, reserved
  // words. (Nine handles never reach the service: the kernel carries at most
  // eight per message.)
  bool hup = false;
  for (uint32_t bad : {(uint32_t)HWAES_REQ_NUM_HANDLES, 4u, (uint32_t)HWAES_REQ_RESERVED2}) {
    SCOPED_TRACE(bad);
    auto [r, s] = with(2);
    Bytes msg = r.bytes();
    // Flipping the low bit turns the handle count 2 into 3, one more than was sent, and makes a
    // reserved word nonzero in the other two cases. It is done on the finished bytes because
    // bytes() writes the count itself.
    msg[bad] ^= 1;
    Conn e(*sim_, kAesClient, HWAES_PORT);
    EXPECT_TRUE(e.call(msg, s, &hup).empty());
    EXPECT_TRUE(hup);
    EXPECT_TRUE(settled(before));
  }
  auto [r9, s9] = with(9);
  std::vector<handle_t> hs;
  // The loop above used clients of its own, so c's client is put in use again for the direct
  // system calls that follow.
  c.client->use();
  for (const Shm* b : s9)
    hs.push_back((handle_t)keslin_memref_create(b->p, b->size, KESLIN_MEMREF_FLAG_READ));
  Bytes msg = r9.bytes();
  ipc_iovec_t iov = {msg.data(), msg.size()};
  ipc_msg_t m = {1, &iov, 9, hs.data()};
  EXPECT_EQ(keslin_send_msg((handle_t)c.ch, &m), ERR_INVALID_ARGS);
  // Sending does not take the handles away from the sender, so the test closes them itself.
  for (handle_t h : hs) keslin_close(h);
}

// A token from hwkey (as the slot's owner) used on hwaes.
struct Token {
  std::unique_ptr<Conn> hwkey;  // the token lives while this channel is open
  Bytes token;
  uint32_t status;
};
// Asks hwkey for the slot's token, with the slot name sent after five words and without a final
// NUL. The status is read at byte 8 and the token from byte 20 on. A reply under 12 bytes gives
// ~0u, so an unanswered request fails the caller's check. The caller keeps the result for as long
// as it needs the token.
Token token_of(Sim& sim, const char* owner, const std::string& slot) {
  Token t;
  t.hwkey = std::make_unique<Conn>(sim, owner, kHwkey);
  Bytes req = cat({le32(0), le32(7), le32(0), le32(0), le32(0)});
  req.insert(req.end(), slot.begin(), slot.end());
  Bytes r = t.hwkey->call(req);
  t.status = r.size() >= 12 ? iecs_le32(&r[8]) : ~0u;
  if (r.size() > 20) t.token.assign(r.begin() + 20, r.end());
  return t;
}

TEST_F(AesRsaSrv, OpaqueKeysOfEverySlot) {
  // Slot 5's key: stored key 1 decrypted under the fleet key (the profile's
  // ROM_HEAP at 0xa60).
  Bytes fleet = from_hex(fleet_key_);
  // Each stored key is a 16-byte IV followed by 32 bytes of ciphertext. The table decrypts them
  // with OpenSSL, the first for the app loader's slot and the second for the face authentication
  // slot, to get keys that do not come from the service under test.
  Bytes stored1 = from_hex(sim_->value("dolvane.stored_key_1"));
  Bytes stored2 = from_hex(sim_->value("dolvane.stored_key_2"));
  ASSERT_EQ(stored1.size(), 48u);
  struct Slot {
    const char* owner;
    std::string id;
    Bytes key;  // empty: no key (the slot refuses)
  } slots[] = {
      {kAppLoader, "com.ostrell.keslin.apploader.encrypt.key.0", kFuseKey},
      {kAppLoader, "com.ostrell.keslin.apploader.encrypt.key.1",
       openssl_cbc(fleet, slice(stored1, 0, 16), slice(stored1, 16, 32), false)},
      {kFaceAuth, "com.ostrell.keslin.faceauth.encrypt.key.0", kFuseKey},
      {kFaceAuth, "com.ostrell.keslin.faceauth.encrypt.key.1",
       openssl_cbc(fleet, slice(stored2, 0, 16), slice(stored2, 16, 32), false)},
      // The running anti-rollback counter is below 5: no key.
      {kAppLoader, "com.ostrell.keslin.apploader.encrypt.key.2", {}},
  };
  for (const Slot& s : slots) {
    SCOPED_TRACE(s.id);
    Token t = token_of(*sim_, s.owner, s.id);
    // This holds for the slot without a key as well: hwkey issues a token for it all the same, and
    // the refusal comes from hwaes once the token is used.
    ASSERT_EQ(t.status, 0u);
    ASSERT_EQ(t.token.size(), 32u);
    Conn c(*sim_, s.owner, HWAES_PORT);
    AesReq r(HWAES_MODE_CBC, true, HWAES_KEY_OPAQUE);
    r.in(AesReq::KEY, t.token);
    r.in(AesReq::IV, kCbc256.iv);
    r.in(AesReq::TEXT_IN, kP);
    r.out(AesReq::TEXT_OUT, kP.size());
    Bytes reply = c.call(r.bytes());
    if (s.key.empty()) {
      EXPECT_EQ(reply, cat({le32(3), le32(HWAES_STATUS_BAD_DESCRIPTOR)}));
    } else {
      EXPECT_EQ(reply, cat({le32(3), le32(0), openssl_cbc(s.key, kCbc256.iv, kP, true)}));
    }
    // Once the issuing channel has closed, the token stands for nothing.
    t.hwkey.reset();
    EXPECT_EQ(c.call(r.bytes()), cat({le32(3), le32(HWAES_STATUS_BAD_DESCRIPTOR)}));
  }
  // Handles of the wrong shape: 129 bytes, no final NUL, unknown; a 1-byte
  // handle at the very end of a mapping matches nothing and nothing past it
  // is read.
  Conn c(*sim_, kAppLoader, HWAES_PORT);
  struct Bad {
    const char* what;
    Bytes handle;
    uint32_t status;
  } bad[] = {{"129 bytes", Bytes(128, 'a'), 2},
             {"no NUL", Bytes(31, 'a'), 2},
             {"unknown", cat({Bytes(31, 'a'), Bytes(1, 0)}), 3}};
  for (Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // The first row gets its final NUL here, which brings it to 129 bytes, so its length is the
    // only thing wrong with it.
    if (b.handle.size() == 128) b.handle.push_back(0);
    AesReq r(HWAES_MODE_CBC, true, HWAES_KEY_OPAQUE);
    r.in(AesReq::KEY, b.handle);
    r.in(AesReq::IV, kCbc256.iv);
    r.in(AesReq::TEXT_IN, kP);
    r.out(AesReq::TEXT_OUT, kP.size());
    EXPECT_EQ(c.call(r.bytes()), cat({le32(3), le32(b.status)}));
  }
  Shm edge(1, false);
  AesReq r(HWAES_MODE_CBC, true, HWAES_KEY_OPAQUE);
  uint32_t i = r.add_shm(edge);
  // Offset 4095 plus length 1 ends exactly at the page's end, so the bounds hold and the handle
  // itself is what gets refused.
  r.desc(AesReq::KEY, kPage - 1, 1, i);
  r.in(AesReq::IV, kCbc256.iv);
  r.in(AesReq::TEXT_IN, kP);
  r.out(AesReq::TEXT_OUT, kP.size());
  EXPECT_EQ(c.call(r.bytes(), {&edge}), cat({le32(3), le32(HWAES_STATUS_BAD_DESCRIPTOR)}));
  // The same as the last byte of a 4096-byte request (the end of the
  // service's request buffer: ASan sees any read past it).
  Shm io(1);
  memcpy(io.p, kCbc256.iv.data(), 16);
  // With the IV and the text in shared memory, the key is the only inline item. Its descriptor
  // points past what bytes() produces, and the resize below pads the message to its maximum size
  // so that this last byte exists.
  AesReq last(HWAES_MODE_CBC, true, HWAES_KEY_OPAQUE);
  uint32_t k = last.add_shm(io);
  last.desc(AesReq::IV, 0, 16, k);
  last.desc(AesReq::TEXT_IN, 16, 64, k);
  last.desc(AesReq::TEXT_OUT, 128, 64, k);
  last.desc(AesReq::KEY, HWAES_MSG_MAX_SIZE - 1, 1, HWAES_INLINE);
  Bytes msg = last.bytes();
  msg.resize(HWAES_MSG_MAX_SIZE, 0);
  EXPECT_EQ(c.call(msg, {&io}), cat({le32(3), le32(HWAES_STATUS_BAD_DESCRIPTOR)}));
}

// ---- hwrsa ----

struct RsaKey {
  // A new key pair for each object, with exponent 65537, the value the request helpers use by
  // default. n is the modulus as big-endian bytes, padded to bits / 8, which is 256 for a 2048-bit
  // key.
  RSA* rsa = nullptr;
  Bytes n;
  explicit RsaKey(int bits) {
    rsa = RSA_new();
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    RSA_generate_key_ex(rsa, bits, e, nullptr);
    BN_free(e);
    n.resize(bits / 8);
    BN_bn2binpad(RSA_get0_n(rsa), n.data(), (int)n.size());
  }
  ~RsaKey() { RSA_free(rsa); }
  // A PKCS #1 v1.5 signature. RSA_sign takes the finished SHA-256 digest, so hash must be those 32
  // bytes and not the message.
  Bytes sign(const Bytes& hash) const {
    Bytes sig(RSA_size(rsa));
    unsigned len = 0;
    RSA_sign(NID_sha256, hash.data(), (unsigned)hash.size(), sig.data(), &len, rsa);
    return sig;
  }
  Bytes oaep_decrypt(const Bytes& ct) const {
    EVP_PKEY* k = EVP_PKEY_new();
    // EVP_PKEY_assign_RSA takes over one reference and EVP_PKEY_free drops it. The extra one keeps
    // rsa alive for later calls and for the destructor.
    RSA_up_ref(rsa);
    EVP_PKEY_assign_RSA(k, rsa);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    // Both the OAEP digest and the mask function's are set, since OpenSSL would otherwise use
    // SHA-1; decryption succeeds only if the service encrypted with the same pair.
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    Bytes out(ct.size());
    size_t len = out.size();
    if (EVP_PKEY_decrypt(ctx, out.data(), &len, ct.data(), ct.size()) != 1) len = 0;
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(k);
    return out;
  }
};

// {cmd, 0, e, 0, three {offset, length}} and the items back to back.
Bytes rsa_req(uint32_t cmd, uint32_t e, const std::vector<std::pair<uint64_t, Bytes>>& items,
              std::array<std::pair<uint64_t, uint64_t>, 3> descs) {
  // The header is 16 bytes plus three descriptors of 16. Items are placed at absolute offsets and
  // the message grows to fit them, while the descriptors are written as given. The two need not
  // agree, and RsaLayout uses that to describe bytes that are not there.
  Bytes r(64, 0);
  iecs_put_le32(&r[0], cmd);
  iecs_put_le32(&r[8], e);
  for (int i = 0; i < 3; i++) {
    iecs_put_le64(&r[16 + 16 * i], descs[i].first);
    iecs_put_le64(&r[24 + 16 * i], descs[i].second);
  }
  for (const auto& [at, b] : items) {
    if (r.size() < at + b.size()) r.resize(at + b.size());
    std::copy(b.begin(), b.end(), r.begin() + (long)at);
  }
  return r;
}
// Plaintext and modulus follow the header; the third descriptor is a place in the reply, where 8
// is the first byte after the two words. For 190 bytes of text and a 2048-bit key, n is at 254 and
// the reply has 264 bytes. A ct_len of 0 stands for the modulus length.
Bytes encrypt_req(const Bytes& pt, const Bytes& n, uint64_t ct_off = 8, uint64_t ct_len = 0) {
  return rsa_req(2, 65537, {{64, pt}, {64 + pt.size(), n}},
                 {{{64, pt.size()}, {64 + pt.size(), n.size()}, {ct_off, ct_len ? ct_len : n.size()}}});
}
// Here all three descriptors are inputs. With a 2048-bit key n is at 64, the hash at 320 and the
// signature at 352, which makes 608 bytes.
Bytes verify_req(const Bytes& n, const Bytes& hash, const Bytes& sig, uint32_t e = 65537) {
  return rsa_req(4, e, {{64, n}, {64 + n.size(), hash}, {64 + n.size() + hash.size(), sig}},
                 {{{64, n.size()}, {64 + n.size(), hash.size()},
                   {64 + n.size() + hash.size(), sig.size()}}});
}

TEST_F(AesRsaSrv, RsaAgainstOpenSSL) {
  Conn c(*sim_, kRsaClient, kHwrsa);
  RsaKey k2048(2048);
  // The longest text OAEP with SHA-256 can hold under a 256-byte modulus is 256 - 2 * 32 - 2 = 190
  // bytes, so the request with 191 below must be refused.
  Bytes msg(190, 0x61);
  Bytes r = c.call(encrypt_req(msg, k2048.n));
  ASSERT_EQ(r.size(), 264u);
  EXPECT_EQ(slice(r, 0, 8), cat({le32(3), le32(0)}));
  // OAEP is randomised, so the ciphertext cannot be compared with a fixed value; decrypting it
  // with the private key is the check.
  EXPECT_EQ(k2048.oaep_decrypt(slice(r, 8, 256)), msg);
  EXPECT_EQ(c.call(encrypt_req(Bytes(191, 1), k2048.n)), cat({le32(3), le32((uint32_t)ERR_INVALID_ARGS)}));

  Bytes hash(32), other(32, 0x77);
  SHA256((const uint8_t*)"hwrsa", 5, hash.data());
  for (int bits : {1024, 2048, 4096}) {
    SCOPED_TRACE(bits);
    RsaKey k(bits);
    Bytes sig = k.sign(hash);
    EXPECT_EQ(c.call(verify_req(k.n, hash, sig)), cat({le32(5), le32(0)}));
    EXPECT_EQ(c.call(verify_req(k.n, other, sig)), cat({le32(5), le32((uint32_t)ERR_NOT_VALID)}));
    Bytes flipped = sig;
    // The middle byte of the signature, for example byte 128 of 256 for a 2048-bit key.
    flipped[bits / 16] ^= 0x01;
    EXPECT_EQ(c.call(verify_req(k.n, hash, flipped)), cat({le32(5), le32((uint32_t)ERR_NOT_VALID)}));
  }
  // The signature plus n (still k bytes when it fits) is the same residue:
  // refused.
  RsaKey small(1024);
  Bytes sig = small.sign(hash);
  BIGNUM* s = BN_bin2bn(sig.data(), (int)sig.size(), nullptr);
  BN_add(s, s, RSA_get0_n(small.rsa));
  // The key is random, and the sum may need 129 bytes; it then does not fit the signature field
  // and the case is skipped.
  if (BN_num_bytes(s) <= 128) {
    Bytes big(128);
    BN_bn2binpad(s, big.data(), 128);
    EXPECT_EQ(c.call(verify_req(small.n, hash, big)), cat({le32(5), le32((uint32_t)ERR_NOT_VALID)}));
  }
  BN_free(s);
}

// Every CAVP SigVer vector through the port: the file's verdict, except the
// 1536-bit moduli, which pass the port's range check and are then refused
// by the accelerator.
TEST_F(AesRsaSrv, VerifyFollowsTheCavpSigVerVectors) {
  Conn c(*sim_, kRsaClient, kHwrsa);
  auto vectors = dolvane_test::load_sigver();
  // Without this count, a vector file that loads empty or in part would let the loop pass while
  // checking little or nothing.
  ASSERT_EQ(vectors.size(), 90u);
  int i = 0;
  for (const auto& v : vectors) {
    size_t k = v.n.size();
    SCOPED_TRACE(std::to_string(k * 8) + "-bit vector " + std::to_string(i++) +
                 (v.pass ? " (P)" : " (F)"));
    Bytes hash(32);
    SHA256(v.msg.data(), v.msg.size(), hash.data());
    // 192 bytes are 1536 bits, and that test comes first, so the vector's own verdict does not
    // count for those moduli.
    int want = k == 192 ? ERR_INVALID_ARGS : v.pass ? 0 : ERR_NOT_VALID;
    EXPECT_EQ(c.call(verify_req(v.n, hash, v.sig, v.e)), cat({le32(5), le32((uint32_t)want)}));
  }
}

TEST_F(AesRsaSrv, RsaLayout) {
  Conn c(*sim_, kCryptClient, kHwrsa);
  RsaKey k(1024);
  Bytes pt(16, 5), hash(32, 9);
  const uint32_t inv = (uint32_t)ERR_INVALID_ARGS;
  // With 16 bytes of text and a 128-byte modulus, the valid layout is text at 64, n at 80 and
  // ciphertext at 8 of the reply. Rows depart from it, for instance by describing n at 80 in a
  // message that ends there. The replies show that the first word is the command with its low bit
  // set: 2 gives 3, 4 gives 5, and 3 stays 3.
  struct Case {
    const char* what;
    Bytes req;
    Bytes reply;
  } cases[] = {
      {"ct_out at 16", encrypt_req(pt, k.n, 16), cat({le32(3), le32(inv)})},
      {"ct_out shorter than n", encrypt_req(pt, k.n, 8, 64), cat({le32(3), le32(inv)})},
      {"ct_out past the reply", encrypt_req(pt, k.n, 8, 4089), cat({le32(3), le32(inv)})},
      {"n before pt", rsa_req(2, 3, {{64, k.n}, {64 + 128, pt}}, {{{192, 16}, {64, 128}, {8, 128}}}),
       cat({le32(3), le32(inv)})},
      {"a gap", rsa_req(2, 3, {{68, pt}}, {{{68, 16}, {84, 128}, {8, 128}}}), cat({le32(3), le32(inv)})},
      {"past the message", rsa_req(2, 3, {{64, pt}}, {{{64, 16}, {80, 128}, {8, 128}}}),
       cat({le32(3), le32(inv)})},
      {"e 0", rsa_req(2, 0, {{64, pt}, {80, k.n}}, {{{64, 16}, {80, 128}, {8, 128}}}),
       cat({le32(3), le32(inv)})},
      {"20-byte hash", verify_req(k.n, Bytes(20, 1), Bytes(128, 2)), cat({le32(5), le32(inv)})},
      {"200-byte modulus", verify_req(Bytes(200, 0xc1), hash, Bytes(200, 2)), cat({le32(5), le32(inv)})},
      {"127-byte modulus", verify_req(Bytes(127, 0xc1), hash, Bytes(127, 2)), cat({le32(5), le32(inv)})},
      {"no signature", rsa_req(4, 3, {{64, k.n}, {192, hash}}, {{{64, 128}, {192, 32}, {0, 0}}}),
       cat({le32(5), le32(inv)})},
      {"command 3", rsa_req(3, 3, {}, {}), cat({le32(3), le32((uint32_t)ERR_NOT_IMPLEMENTED)})},
  };
  // These refusals are answered and leave the channel open, so one connection serves all the rows;
  // the case that closes it has to come last.
  for (const Case& k2 : cases) {
    SCOPED_TRACE(k2.what);
    EXPECT_EQ(c.call(k2.req), k2.reply);
  }
  // A reserved word closes the channel unanswered.
  Bytes bad = encrypt_req(pt, k.n);
  bad[4] = 1;
  bool hup = false;
  EXPECT_TRUE(c.call(bad, {}, &hup).empty());
  EXPECT_TRUE(hup);
}

}  // namespace

namespace {

// Slot 6 once the running anti-rollback counter reaches 5 (boot records of
// the six images imported into morvath with version 5): AES-128 under the
// 16 bytes the coprocessor derives for the app loader, fetched here through
// the relay with the same input.
TEST_F(AesRsaSrv, ApploaderDerivedKeyAtVersionFive) {
  {
    socsim::Uuid id{};
    socsim::parse_uuid(sim_->value("morvath.client_uuid.image-manager-port"), &id);
    auto im = sim_->attach(Cpu::kZel, id, "", "mbox");
    im->use();
    handle_t ch;
    ASSERT_EQ(kipc_connect(&ch, "image-manager-port"), 0);
    Shm page(1);
    // Each record is 44 bytes: a name padded with NULs to 4, two words and 32 bytes. The version 5
    // is the second word. n ends at 6 and is then sent as the record count in the message.
    uint32_t n = 0;
    for (const char* t : {"EPBL", "BL31", "LDFW", "DOVA", "BL2", "OBL"}) {
      Bytes r = cat({Bytes(t, t + strlen(t)), Bytes(4 - strlen(t), 0), le32(1), le32(5),
                     Bytes(32, 0x42)});
      memcpy(page.p + 44 * n++, r.data(), r.size());
    }
    Bytes msg = cat({le32(0), le32(0xaa), le32(3), le32(0), le32(0), le32(n)});
    msg.resize(64, 0);
    handle_t h = (handle_t)keslin_memref_create(page.p, page.size,
                                                KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
    ipc_iovec_t iov = {msg.data(), msg.size()};
    ipc_msg_t m = {1, &iov, 1, &h};
    ASSERT_EQ(keslin_send_msg(ch, &m), 64);
    // This closes just the test's handle. The page stays mapped to the end of the block, after the
    // reply has been received.
    keslin_close(h);
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    ASSERT_EQ(keslin_wait(ch, &ev, 30000), 0);
    uint32_t rsp[16];
    ASSERT_EQ(kipc_recv1(ch, 64, rsp, 64), 64);
    ASSERT_EQ(rsp[1], 0u);
    keslin_close(ch);
  }
  // The input must match byte for byte what the service derives the key from: 17 + 1 + 16 + 28 +
  // 24 + 1 = 87 bytes, with the app loader's uuid in its raw form in the middle.
  std::string label = "DERIVE VER SHARED";
  std::string tail = "apploader_encryption_key";
  socsim::Uuid loader{};
  socsim::parse_uuid(kAppLoader, &loader);
  Bytes input = cat({Bytes(label.begin(), label.end()), Bytes(1, 0),
                     Bytes(loader.begin(), loader.end()), Bytes(28, 0),
                     Bytes(tail.begin(), tail.end()), Bytes(1, 0)});
  ASSERT_EQ(input.size(), 87u);
  Conn y(*sim_, kTessaroc, "com.ostrell.keslin.zel.yqp");
  // The second word asks for 16 bytes of key and the third gives the input's length, so a good
  // reply has 8 + 16 = 24 bytes.
  Bytes r = y.call(cat({le32(4), le32(16), le32(87), Bytes{5, 1, 0, 0}, input}));
  ASSERT_EQ(r.size(), 24u);
  ASSERT_EQ(status(r), 0u);
  Bytes key = slice(r, 8, 16);

  // The same slot that yielded no key in OpaqueKeysOfEverySlot; the records imported above are
  // what make the difference.
  Token t = token_of(*sim_, kAppLoader, "com.ostrell.keslin.apploader.encrypt.key.2");
  ASSERT_EQ(t.status, 0u);
  Conn c(*sim_, kAppLoader, HWAES_PORT);
  AesReq q(HWAES_MODE_CBC, true, HWAES_KEY_OPAQUE);
  q.in(AesReq::KEY, t.token);
  q.in(AesReq::IV, kCbc128.iv);
  q.in(AesReq::TEXT_IN, kP);
  q.out(AesReq::TEXT_OUT, kP.size());
  // The derived key has 16 bytes, so openssl_cbc picks AES-128 here, where the slots tested
  // earlier used 32-byte keys and AES-256.
  EXPECT_EQ(c.call(q.bytes()), cat({le32(3), le32(0), openssl_cbc(key, kCbc128.iv, kP, true)}));
}

}  // namespace
