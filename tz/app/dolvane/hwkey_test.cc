// hwkey end to end: clients of the port with the identities it admits (and
// some it must not) -> dolvane -> the engine model's key manager, zelproxy's
// relays -> morvath and the discrete chip, with the real sternwold. Keys are
// checked against an independent computation: OpenSSL's HMAC and CMAC over
// the key manager's documented construction (sss_test_oracle.h) and the
// coprocessor's own answers on the relay.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hwkey.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "socsim/channel.h"
#include "socsim/client.h"
#include "sss_test_oracle.h"
#include "test_fragments.h"

using socsim::Cpu;
using socsim::client::Client;
using socsim::client::Sim;
using namespace dolvane_test;

namespace {

constexpr char kYqp[] = "com.ostrell.keslin.zel.yqp";
constexpr char kKakId[] = "com.ostrell.keslin.sealmot.kak";
constexpr char kRescueOut[] = "com.ostrell.keslin.varko_rescue.outbound_kak";
constexpr char kRescueIn[] = "com.ostrell.keslin.varko_rescue.inbound_kak";
constexpr char kApploaderKey0[] = "com.ostrell.keslin.apploader.encrypt.key.0";
constexpr char kFaceauthKey0[] = "com.ostrell.keslin.faceauth.encrypt.key.0";

uint32_t word(const Bytes& b, size_t i) {
  uint32_t v = 0;
  if (b.size() >= 4 * i + 4) std::memcpy(&v, b.data() + 4 * i, 4);
  return v;
}
Bytes tail(const Bytes& b, size_t from) { return b.size() > from ? Bytes(b.begin() + from, b.end()) : Bytes{}; }

Bytes hdr(uint32_t cmd, uint32_t kdf_version = 0, const Bytes& payload = {}) {
  return cat({words({cmd, 77, 0, kdf_version, 0}), payload});
}
Bytes versioned(int32_t version, uint32_t key_length, bool shared, const Bytes& context,
                int32_t source = 0, uint32_t kdf_version = 0, int extra_index = 0) {
  hwkey_versioned_msg m{};
  m.hdr = {HWKEY_CMD_DERIVE_VERSIONED, 9, 0, kdf_version, source};
  m.rollback_versions[0] = version;
  if (extra_index) m.rollback_versions[extra_index] = 1;
  m.key_flags = shared ? HWKEY_SHARED_KEY : 0;
  m.key_length = key_length;
  Bytes b((uint8_t*)&m, (uint8_t*)&m + sizeof(m));
  return cat({b, context});
}

// One client channel to a port, as the given identity ("" = normal world).
struct Chan : socsim::client::Channel {
  Chan(Sim& sim, const std::string& uuid, const char* port = HWKEY_PORT)
      : Channel(sim, uuid.c_str(), port) {
    socsim::Uuid id{};
    EXPECT_TRUE(uuid.empty() || socsim::parse_uuid(uuid, &id)) << uuid;
  }
  // The reply to msg; empty with *hup set when the channel closed instead.
  Bytes call(const Bytes& msg, bool* hup = nullptr) { return Channel::call(msg, 30000, hup); }
  // Refused at connect or closed without a reply to a first request.
  bool refused() {
    bool hup = false;
    Bytes r = call(hdr(HWKEY_CMD_DERIVE, 0, Bytes{1}), &hup);
    return r.empty() && hup;
  }
};

// --- The independent computation -------------------------------------------

// The key manager's PRF of a device (sss_test_oracle.h: AES-256-CMAC keyed
// by the user key bound to the device's root secret) under hwkey's label.
struct Device {
  std::string root_secret;
  Bytes label;
  Bytes prf(size_t len, const Bytes& data) const { return prf_oracle(root_secret, data, label, len); }
};

Bytes uuid_bytes(const std::string& text) {
  socsim::Uuid id{};
  EXPECT_TRUE(socsim::parse_uuid(text, &id));
  return Bytes(id.begin(), id.end());
}

// The versioned derivation's input: label, identity, 28 zero bytes, context.
Bytes versioned_input(bool shared, const std::string& uuid, const Bytes& context) {
  Bytes in = str(shared ? "DERIVE VER SHARED" : "DERIVE VER UNIQUE", 18);
  in = cat({in, uuid.empty() ? Bytes(16) : uuid_bytes(uuid)});
  return cat({cat({in, Bytes(28)}), context});
}

// --- The SoC ------------------------------------------------------------------

nlohmann::json profile(const std::string& root_secret = "") {
  nlohmann::json p = nlohmann::json::parse(delivery_test::fragments(
      {"zel-dolvane.json", "qiv.json", "morvath.json", "morvath-hw.json", "sternwold.json",
       "zelproxy.json", "dolvane.json", "dolvane-hw.json"},
      {"morvath", "zelproxy", "dolvane"}));
  if (!root_secret.empty()) p["values"]["sss.root_secret"] = root_secret;
  return p;
}

// The main processor's boot records as the boot loader hands them to
// morvath (mailbox command 0xaa on its image-manager port): six images at
// rollback version 7, so the running counter is 7 and the committed one the
// lower fuse counter (dev_otp.rollback, 6).
void import_boot_records(Sim& sim) {
  socsim::Uuid id{};
  ASSERT_TRUE(socsim::parse_uuid(sim.value("mbox.uuid.0x33"), &id));
  auto c = sim.attach(Cpu::kZel, id, "", "boot-loader");
  c->use();
  handle_t ch;
  ASSERT_EQ(kipc_connect(&ch, "image-manager-port"), 0);
  uint8_t* page = (uint8_t*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const char* types[] = {"EPBL", "BL31", "LDFW", "DOVA", "BL2", "OBL"};
  for (int i = 0; i < 6; i++) {
    uint32_t min_rb = 1, rb = 7;
    memcpy(page + 44 * i, types[i], strnlen(types[i], 4));
    memcpy(page + 44 * i + 4, &min_rb, 4);
    memcpy(page + 44 * i + 8, &rb, 4);
    memset(page + 44 * i + 12, 0x42, 32);
  }
  long h = keslin_memref_create(page, 4096, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
  ASSERT_GE(h, 0);
  uint32_t req[16] = {0, 0xaa, 3, 0, 0, 6};
  ipc_iovec_t iov = {req, sizeof(req)};
  handle_t mem = (handle_t)h;
  ipc_msg_t m = {1, &iov, 1, &mem};
  ASSERT_EQ(keslin_send_msg(ch, &m), (long)sizeof(req));
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  ASSERT_EQ(keslin_wait(ch, &ev, 20000), 0);
  uint32_t rsp[16] = {};
  ASSERT_EQ(kipc_recv1(ch, 64, rsp, 64), 64);
  EXPECT_EQ(rsp[1], 0u);
  keslin_close(mem);
  keslin_close(ch);
  munmap(page, 4096);
}

std::unique_ptr<Sim> boot(nlohmann::json p) {
  p["values"]["dev_otp.rollback"] = 6;
  auto sim = Sim::start({.profile_json = p.dump(), .clock_scale = 1.0});
  EXPECT_TRUE(sim->wait_port(Cpu::kMain, HWKEY_PORT, 20000)) << sim->log("dolvane");
  EXPECT_TRUE(sim->wait_port(Cpu::kMain, kYqp, 20000));
  EXPECT_TRUE(sim->wait_port(Cpu::kZel, "image-manager-port", 20000));
  import_boot_records(*sim);
  return sim;
}

Device device_of(Sim& sim) {
  return {sim.value("sss.root_secret"), hex(sim.value("dolvane.prf_label"))};
}

class Hwkey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = boot(profile()).release(); }
  static void TearDownTestSuite() { delete sim_; }
  void TearDown() override {
    EXPECT_EQ(sim_->status("dolvane").state, "running") << sim_->log("dolvane");
  }
  static std::string uuid(const char* role) { return sim_->value(std::string("main.uuid.") + role); }
  // The relay's answer to op 4: the coprocessor's fleet key. (The relay
  // takes two channels: dolvane's and this one.)
  static Bytes fleet_key(Chan& t, const Bytes& input, uint32_t out_len, uint8_t version,
                         uint8_t selector) {
    Bytes req = cat({words({4, out_len, (uint32_t)input.size(),
                           (uint32_t)version | (uint32_t)selector << 8}),
                    input});
    Bytes r = t.call(req);
    EXPECT_EQ(word(r, 1), 0u);
    return tail(r, 8);
  }
  static Sim* sim_;
};
Sim* Hwkey::sim_;

TEST_F(Hwkey, RefusesOtherClientsAndMalformedRequests) {
  EXPECT_TRUE(Chan(*sim_, "").refused());
  EXPECT_TRUE(Chan(*sim_, "7a656c70-726f-7879-0000-000000000001").refused());  // zelproxy
  EXPECT_TRUE(Chan(*sim_, uuid("dolvane")).refused());  // the reader itself is no client
  // Too short for any command or for its command: no reply, the channel closes.
  const Bytes h = hdr(HWKEY_CMD_DERIVE), v = versioned(1, 16, true, {});
  const Bytes short_ones[] = {Bytes(11), Bytes(h.begin(), h.begin() + 19),
                              Bytes(v.begin(), v.begin() + 59), Bytes(HWKEY_MAX_MSG_SIZE + 1)};
  for (const Bytes& m : short_ones) {
    SCOPED_TRACE(m.size());
    Chan c(*sim_, uuid("tessaroc"));
    bool hup = false;
    EXPECT_TRUE(c.call(m, &hup).empty());
    EXPECT_TRUE(hup);
  }
  // Command 3: the 12-byte unsupported answer.
  Chan c(*sim_, uuid("tessaroc"));
  EXPECT_EQ(c.call(hdr(3, 0, Bytes(8, 1))), words({3, 77, HWKEY_STATUS_UNSUPPORTED}));
}

TEST_F(Hwkey, StatusRowsWithoutRelayTraffic) {
  Chan c(*sim_, uuid("tessaroc"));
  const std::string mbox = sim_->device_state("zel_mbox");
  struct Case {
    const char* what;
    Bytes req;
    uint32_t status;
    size_t reply_len;
  } cases[] = {
      {"empty key id", hdr(HWKEY_CMD_GET_KEY_SLOT), HWKEY_STATUS_NOT_FOUND, 20},
      {"another owner's slot", hdr(HWKEY_CMD_GET_KEY_SLOT, 0, str(kKakId, sizeof(kKakId) - 1)),
       HWKEY_STATUS_NOT_FOUND, 20},
      {"derive, empty context", hdr(HWKEY_CMD_DERIVE), HWKEY_STATUS_INVALID, 20},
      {"derive, kdf 7", hdr(HWKEY_CMD_DERIVE, 7, Bytes(10, 3)), HWKEY_STATUS_UNSUPPORTED, 30},
      {"derive, 465 bytes of context", hdr(HWKEY_CMD_DERIVE, 0, Bytes(465, 3)),
       HWKEY_STATUS_BAD_LENGTH, 485},
      {"versioned, key_length 1989", versioned(-1, 1989, true, Bytes(4, 1)),
       HWKEY_STATUS_BAD_LENGTH, 60},
      {"versioned, entry 3", versioned(1, 16, true, Bytes(4, 1), 0, 0, 3), HWKEY_STATUS_INVALID, 60},
      {"versioned, version 256", versioned(256, 16, true, Bytes(4, 1)), HWKEY_STATUS_INVALID, 60},
      {"versioned, key_length 0", versioned(3, 0, true, Bytes(4, 1)), HWKEY_STATUS_OK, 60},
      {"versioned, empty context", versioned(1, 16, true, {}), HWKEY_STATUS_INVALID, 60},
      {"versioned, kdf 2", versioned(1, 16, true, Bytes(4, 1), 0, 2), HWKEY_STATUS_UNSUPPORTED, 60},
      {"unversioned unique, kdf 2", versioned(0, 16, false, Bytes(4, 1), 0, 2),
       HWKEY_STATUS_UNSUPPORTED, 60},
      // Too long for the relay's messages: refused before it is asked.
      {"versioned shared, 600 bytes", versioned(0, 600, true, Bytes(4, 1)), HWKEY_STATUS_FAILURE, 60},
      {"versioned, 443 bytes of context", versioned(0, 16, true, Bytes(443, 1)),
       HWKEY_STATUS_FAILURE, 60},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes r = c.call(k.req);
    ASSERT_EQ(r.size(), k.reply_len);
    EXPECT_EQ(word(r, 0), word(k.req, 0) | 1u);
    EXPECT_EQ(word(r, 1), word(k.req, 1));
    EXPECT_EQ(word(r, 2), k.status);
    if (word(k.req, 0) == HWKEY_CMD_DERIVE) {  // 0 became 1, others stay
      EXPECT_EQ(word(r, 3), word(k.req, 3) ? word(k.req, 3) : 1u);
    }
    // No key material in a failed reply: the bytes after the header are 0.
    const size_t hl = word(k.req, 0) == HWKEY_CMD_DERIVE_VERSIONED ? 60 : 20;
    EXPECT_EQ(tail(r, hl), Bytes(r.size() - hl));
    if (word(k.req, 0) == HWKEY_CMD_DERIVE_VERSIONED) {
      EXPECT_EQ(word(r, 14), 0u);  // key_length
    }
  }
  EXPECT_EQ(sim_->device_state("zel_mbox"), mbox);
}

TEST_F(Hwkey, KeysOfTheDirectSlotsAndVersionOne) {
  const Device dev = device_of(*sim_);
  const Bytes kak_ctx = hex(sim_->value("dolvane.kak_context"));
  const Bytes kak = dev.prf(32, cat({uuid_bytes(uuid("keystore")), kak_ctx}));
  Chan ks(*sim_, uuid("keystore"));
  Bytes r = ks.call(hdr(HWKEY_CMD_GET_KEY_SLOT, 0, str(kKakId, sizeof(kKakId))));
  ASSERT_EQ(r.size(), 52u);
  EXPECT_EQ(word(r, 2), 0u);
  EXPECT_EQ(tail(r, 20), kak);

  // The rescue keys: CKDF of the key-store app's KAK, whoever asks; they
  // differ only by their label.
  Chan rescue(*sim_, uuid("slot23_owner"));
  struct {
    const char* id;
    const char* label;
  } rk[] = {{kRescueOut, "HsfqpccXcumauPcricdxdgsuZfvoSqAjXzfadfhfd"},
            {kRescueIn, "BdazqbiGbfmrbHcsbjmmneusTxeyNlzahiwyzAgMj"}};
  for (auto& k : rk) {
    SCOPED_TRACE(k.id);
    r = rescue.call(hdr(HWKEY_CMD_GET_KEY_SLOT, 0, str(k.id, strlen(k.id))));
    ASSERT_EQ(r.size(), 52u);
    EXPECT_EQ(word(r, 2), 0u);
    Bytes fixed = str(k.label, 42);
    EXPECT_EQ(tail(r, 20), cat({cmac(kak, cat({be32(1), fixed})), cmac(kak, cat({be32(2), fixed}))}));
  }

  // Version 1 under the caller's 16-byte identity, or its first 8 bytes
  // when configuration flag 0 is 1 (changed while dolvane runs).
  Chan t(*sim_, uuid("tessaroc"));
  const Bytes ctx = str("storage key", 11), id = uuid_bytes(uuid("tessaroc"));
  r = t.call(hdr(HWKEY_CMD_DERIVE, 0, ctx));
  EXPECT_EQ(word(r, 2), 0u);
  EXPECT_EQ(tail(r, 20), dev.prf(ctx.size(), cat({id, ctx})));
  sim_->set_value("cdt.flag.0", "1");
  r = t.call(hdr(HWKEY_CMD_DERIVE, 1, ctx));
  sim_->set_value("cdt.flag.0", "0");
  EXPECT_EQ(tail(r, 20), dev.prf(ctx.size(), cat({Bytes(id.begin(), id.begin() + 8), ctx})));
  // 464 bytes of context fit the 480-byte input; the versioned command's
  // unversioned unique form is the same derivation.
  const Bytes big(464, 0x5a);
  r = t.call(hdr(HWKEY_CMD_DERIVE, 0, big));
  EXPECT_EQ(word(r, 2), 0u);
  EXPECT_EQ(tail(r, 20), dev.prf(big.size(), cat({id, big})));
  r = t.call(versioned(0, 24, false, ctx));
  ASSERT_EQ(r.size(), 84u);
  EXPECT_EQ(word(r, 2), 0u);
  EXPECT_EQ(tail(r, 60), dev.prf(24, cat({id, ctx})));
}

TEST_F(Hwkey, VersionedKeysAgainstTheCoprocessor) {
  const Device dev = device_of(*sim_);
  Chan t(*sim_, uuid("tessaroc"));
  Chan y(*sim_, uuid("tessaroc"), kYqp);
  const Bytes ctx = str("versioned ctx", 13);
  // Shared: the coprocessor's fleet key itself; unique: that of the UNIQUE
  // label through the local PRF.
  Bytes r = t.call(versioned(0, 40, true, ctx));
  ASSERT_EQ(r.size(), 100u);
  EXPECT_EQ(word(r, 2), 0u);
  EXPECT_EQ(tail(r, 60), fleet_key(y, versioned_input(true, uuid("tessaroc"), ctx), 40, 0, 2));
  // Version 0 and device-unique: the version-1 derivation.
  r = t.call(versioned(0, 20, false, ctx, 1));
  EXPECT_EQ(tail(r, 60), dev.prf(20, cat({uuid_bytes(uuid("tessaroc")), ctx})));

  // Version -1: the current version of the source, shown in the reply.
  Bytes v = y.call(words({5}));
  ASSERT_EQ(v.size(), 24u);
  const uint32_t running = word(v, 2), committed = word(v, 3);
  for (int32_t source : {0, 1}) {
    SCOPED_TRACE(source);
    const uint32_t cur = source == 0 ? committed : running;
    r = t.call(versioned(-1, 16, false, ctx, source));
    ASSERT_EQ(r.size(), 76u) << sim_->log("dolvane");
    EXPECT_EQ(word(r, 2), 0u);
    EXPECT_EQ((uint32_t)word(r, 5), cur);
    Bytes secret = fleet_key(y, versioned_input(false, uuid("tessaroc"), ctx), 32, (uint8_t)cur,
                             source == 0 ? 2 : 1);
    if (cur == 0)
      EXPECT_EQ(tail(r, 60), dev.prf(16, cat({uuid_bytes(uuid("tessaroc")), ctx})));
    else
      EXPECT_EQ(tail(r, 60), dev.prf(16, secret));
    Bytes sh = t.call(versioned(-1, 32, true, ctx, source));
    EXPECT_EQ(tail(sh, 60), fleet_key(y, versioned_input(true, uuid("tessaroc"), ctx), 32, (uint8_t)cur,
                             source == 0 ? 2 : 1));
  }
  // A version above the counter, a context above the coprocessor's limit:
  // the coprocessor refuses, status 1, no key.
  for (const Bytes& req : {versioned((int32_t)running + 1, 16, true, ctx, 1),
                           versioned(1, 16, true, Bytes(131, 1), 1)}) {
    r = t.call(req);
    EXPECT_EQ(word(r, 2), 1u);
    EXPECT_EQ(r.size(), 60u);
  }
}

TEST_F(Hwkey, OpaqueHandles) {
  Chan a1(*sim_, uuid("apploader"));
  const Bytes req = hdr(HWKEY_CMD_GET_KEY_SLOT, 0, str(kApploaderKey0, sizeof(kApploaderKey0) - 1));
  Bytes r = a1.call(req);
  ASSERT_EQ(r.size(), 52u);
  EXPECT_EQ(word(r, 2), 0u);
  Bytes token = tail(r, 20);
  for (int i = 0; i < 31; i++) EXPECT_NE(token[i], 0) << i;
  EXPECT_EQ(token[31], 0);
  // Live: refused to every channel, also the owner's second one.
  Chan a2(*sim_, uuid("apploader"));
  r = a2.call(req);
  EXPECT_EQ(word(r, 2), (uint32_t)HWKEY_STATUS_ALREADY_ISSUED);
  EXPECT_EQ(r.size(), 20u);
  // The token is redeemable only by the AES service: presented by its owner
  // (with or without the NUL) it is no key id and no token it may redeem.
  for (size_t n : {31u, 32u}) {
    r = a2.call(hdr(HWKEY_CMD_GET_KEY_SLOT, 0, Bytes(token.begin(), token.begin() + n)));
    EXPECT_EQ(word(r, 2), (uint32_t)HWKEY_STATUS_NOT_FOUND);
    EXPECT_EQ(r.size(), 20u);
  }
  // Another owner's slot.
  r = a2.call(hdr(HWKEY_CMD_GET_KEY_SLOT, 0, str(kFaceauthKey0, sizeof(kFaceauthKey0) - 1)));
  EXPECT_EQ(word(r, 2), (uint32_t)HWKEY_STATUS_NOT_FOUND);

  // Closing the channel frees the slot; a scripted random stream with too
  // few non-zero bytes is drawn again.
  a1.close();
  Bytes first(34, 0);
  for (int i = 0; i < 30; i++) first[i] = (uint8_t)(i + 1);  // 30 non-zero: redraw
  Bytes second(34);
  for (int i = 0; i < 34; i++) second[i] = (uint8_t)(i == 5 || i == 17 || i == 29 ? 0 : 0x40 + i);
  std::string script;
  for (uint8_t b : cat({first, second})) {
    char h[3];
    snprintf(h, sizeof h, "%02x", b);
    script += h;
  }
  sim_->set_value("hwrng.script", script);
  Bytes want;
  for (uint8_t b : second)
    if (b && want.size() < 31) want.push_back(b);
  want.push_back(0);
  for (int attempt = 0; attempt < 50; attempt++) {
    r = a2.call(req);
    if (word(r, 2) != HWKEY_STATUS_ALREADY_ISSUED) break;  // the clean-up runs after the close
  }
  EXPECT_EQ(word(r, 2), 0u);
  EXPECT_EQ(tail(r, 20), want);
  EXPECT_NE(tail(r, 20), token);

  // The random-number service fails: its code as the status, no node kept.
  Chan f(*sim_, uuid("slot78_owner"));
  const Bytes freq = hdr(HWKEY_CMD_GET_KEY_SLOT, 0, str(kFaceauthKey0, sizeof(kFaceauthKey0) - 1));
  sim_->set_fault("hwrng.fail", "hangup");
  r = f.call(freq);
  sim_->clear_fault("hwrng.fail");
  EXPECT_GE(word(r, 2), 0x80000000u);  // a negative OS result code
  EXPECT_EQ(r.size(), 20u);
  r = f.call(freq);
  EXPECT_EQ(word(r, 2), 0u);
  EXPECT_EQ(r.size(), 52u);
}

TEST_F(Hwkey, DiagnosticLineOnce) {
  Chan d(*sim_, uuid("hwkey_diag"));
  auto lines = [] {
    std::string log = sim_->log("dolvane");
    size_t n = 0;
    for (size_t at = 0; (at = log.find("committed=", at)) != std::string::npos; at++) n++;
    return n;
  };
  const size_t before = lines();
  for (int i = 0; i < 3; i++) {
    Bytes r = d.call(hdr(HWKEY_CMD_DERIVE, 0, Bytes(8, 7)));
    EXPECT_EQ(word(r, 2), 0u);
    EXPECT_EQ(lines(), before + (i >= 1 ? 1 : 0)) << sim_->log("dolvane");
  }
  // Both passes ran at the counters the boot records give, without failures.
  const std::string log = sim_->log("dolvane");
  const size_t at = log.find("committed=");
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
  EXPECT_EQ(line.rfind("hwkey_srv: ", 0), 0u) << line;
  EXPECT_NE(line.find("committed=6/"), std::string::npos) << line;
  EXPECT_NE(line.find(" running=7/"), std::string::npos) << line;
  EXPECT_EQ(line.find("/00000000"), std::string::npos) << line;
  EXPECT_EQ(log.find("derive_key_versioned_v1 failed"), std::string::npos) << log;
}

TEST_F(Hwkey, RelayFailures) {
  Chan t(*sim_, uuid("tessaroc"));
  const Bytes ctx = str("relay", 5);
  // The mailbox fails: the relay answers 8 bytes with the error, for the
  // rollback versions and for a derivation; both give status 1, and the
  // channel to the relay stays open.
  sim_->set_fault("zel_delivery.status", "128");
  for (const Bytes& req : {versioned(-1, 16, true, ctx), versioned(1, 16, true, ctx)}) {
    Bytes r = t.call(req);
    EXPECT_EQ(word(r, 2), 1u);
    EXPECT_EQ(r.size(), 60u);
  }
  sim_->clear_fault("zel_delivery.status");
  Bytes r = t.call(versioned(-1, 16, true, ctx));
  EXPECT_EQ(word(r, 2), 0u);
  EXPECT_EQ(sim_->log("dolvane").find("read reply"), std::string::npos) << sim_->log("dolvane");
  // zelproxy restarts: the cached channel fails once, the next call reconnects.
  sim_->restart_app("zelproxy");
  ASSERT_TRUE(sim_->wait_port(Cpu::kMain, kYqp));
  r = t.call(versioned(1, 16, true, ctx));
  r = t.call(versioned(1, 16, true, ctx));
  EXPECT_EQ(word(r, 2), 0u);
}

// --- Start-up, the chip, other devices --------------------------------------

std::string chip_state(Sim& sim) { return sim.device_state("com.ostrell.zel.qiv"); }
uint64_t chip_calls(Sim& sim) {
  std::string s = chip_state(sim);
  return std::stoull(s.substr(s.find("calls=") + 6));
}
std::string digest(const Bytes& b) {
  uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  char h[17];
  for (int i = 0; i < 8; i++) snprintf(h + 2 * i, 3, "%02x", d[i]);
  return std::string("sha256:") + h;
}

Bytes get_kak(Sim& sim) {
  Chan ks(sim, sim.value("main.uuid.keystore"));
  Bytes r = ks.call(hdr(HWKEY_CMD_GET_KEY_SLOT, 0, str(kKakId, sizeof(kKakId) - 1)));
  EXPECT_EQ(word(r, 2), 0u);
  return tail(r, 20);
}

TEST(HwkeyChip, KakProvisionedOncePerBootWhileAllowed) {
  // System-state flag 1 follows configuration flag 13 (no ready-for-
  // provision fuse: provisioning allowed).
  nlohmann::json p = profile();
  p["values"]["cdt.flag.13"] = "0";
  auto sim = boot(p);
  const uint64_t calls0 = chip_calls(*sim);
  // The state query fails: no KAK sent; the next request asks again.
  sim->set_fault("qiv.link_down", "1");
  const Bytes kak = get_kak(*sim);
  sim->clear_fault("qiv.link_down");
  EXPECT_EQ(chip_state(*sim).find("preshared_secret=" + digest(kak)), std::string::npos);
  EXPECT_NE(sim->log("dolvane").find("Could not check PellixOS production status: -1"),
            std::string::npos)
      << sim->log("dolvane");
  EXPECT_EQ(get_kak(*sim), kak);
  EXPECT_NE(chip_state(*sim).find("preshared_secret=" + digest(kak)), std::string::npos)
      << chip_state(*sim);
  const uint64_t calls1 = chip_calls(*sim);
  EXPECT_GT(calls1, calls0);
  // Settled for the boot: no further chip call.
  EXPECT_EQ(get_kak(*sim), kak);
  EXPECT_EQ(chip_calls(*sim), calls1);
  // Stable across a restart of the app, and provisioned again on its boot.
  sim->restart_app("dolvane");
  ASSERT_TRUE(sim->wait_port(Cpu::kMain, HWKEY_PORT));
  EXPECT_EQ(get_kak(*sim), kak);
  EXPECT_GT(chip_calls(*sim), calls1);
}

TEST(HwkeyChip, NoProvisioningWhenNotAllowedOrInProduction) {
  // The chip's ready-for-provision bit (CM status bit 6) clear while
  // configuration flag 13 says the fuse exists: not allowed.
  nlohmann::json p = profile();
  for (auto& d : p["devices"])
    if (d["name"] == "otp") d["fuse_words"]["0xc40"] = d["fuse_words"]["0xe40"] = "0x223";
  auto sim = boot(p);
  const uint64_t calls0 = chip_calls(*sim);
  Bytes kak = get_kak(*sim);
  EXPECT_EQ(get_kak(*sim), kak);
  EXPECT_EQ(chip_calls(*sim), calls0);

  // Allowed, but the chip is in production: asked once, nothing sent.
  sim->set_value("cdt.flag.13", "0");
  sim->set_value("qiv.production", "1");
  sim->restart_app("dolvane");
  ASSERT_TRUE(sim->wait_port(Cpu::kMain, HWKEY_PORT));
  EXPECT_EQ(get_kak(*sim), kak);
  const uint64_t calls1 = chip_calls(*sim);
  EXPECT_EQ(calls1, calls0 + 1);
  EXPECT_EQ(get_kak(*sim), kak);
  EXPECT_EQ(chip_calls(*sim), calls1);
  EXPECT_EQ(chip_state(*sim).find("preshared_secret=" + digest(kak)), std::string::npos);
}

// In the sanitizer build the leak check at exit replaces the status of an
// app that returns from main (its handle set lives for the app's life).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(DolvaneStartup, EndsOnAFailedStepBeforeItsPorts) {
  nlohmann::json p = profile();
  for (auto& a : p["apps"])
    if (a["name"] == "dolvane") a["autostart"] = false;
  auto sim = Sim::start({.profile_json = p.dump(), .clock_scale = 1.0});
  // The engine driver cannot map its root-key window: no port, the error
  // as the exit status.
  sim->set_fault("kernel.mmap_fail.dolvane", "25");
  sim->start_app("dolvane");
  auto st = sim->wait_exit("dolvane");
  EXPECT_EQ(st.state, "exited");
  if (!kSanitized) {
    EXPECT_EQ(st.code, ERR_BAD_HANDLE & 0xff) << sim->log("dolvane");
  }
  EXPECT_NE(sim->log("dolvane").find("main: failed (-42) to init Crypto block\n"), std::string::npos)
      << sim->log("dolvane");
  EXPECT_FALSE(sim->wait_port(Cpu::kMain, HWKEY_PORT, 200));
  // A failed wait of the event loop ends the app with that error.
  sim->clear_fault("kernel.mmap_fail.dolvane");
  sim->start_app("dolvane");
  ASSERT_TRUE(sim->wait_port(Cpu::kMain, HWKEY_PORT, 20000));
  // (Set once dolvane is blocked in its loop: a request answered shows it.)
  Chan c(*sim, sim->value("main.uuid.tessaroc"));
  EXPECT_EQ(word(c.call(hdr(HWKEY_CMD_DERIVE, 7, Bytes{1})), 2), (uint32_t)HWKEY_STATUS_UNSUPPORTED);
  sim->set_fault("kernel.hset_wait_fail.dolvane", std::to_string(ERR_NO_MEMORY));
  c.close();  // wakes the loop; its next wait fails
  st = sim->wait_exit("dolvane");
  EXPECT_EQ(st.state, "exited");
  if (!kSanitized) {
    EXPECT_EQ(st.code, ERR_NO_MEMORY & 0xff);
  }
}

TEST(HwkeyDevices, SharedKeysEqualUniqueKeysNot) {
  const std::string other = "0badc0de5c3b8f2147e6a1c0b9d83f5e2a7c4b1e9f06d3a8c5b2e7f4a1d09c63";
  const Bytes ctx = str("two devices", 11);
  Bytes kak[2], shared[2], unique[2], v1[2];
  for (int i = 0; i < 2; i++) {
    auto sim = boot(profile(i ? other : ""));
    kak[i] = get_kak(*sim);
    Chan t(*sim, sim->value("main.uuid.tessaroc"));
    shared[i] = tail(t.call(versioned(1, 32, true, ctx)), 60);
    unique[i] = tail(t.call(versioned(1, 32, false, ctx)), 60);
    v1[i] = tail(t.call(hdr(HWKEY_CMD_DERIVE, 0, ctx)), 20);
    if (i == 1) {
      // The app ends when configuration flag 0 cannot be read.
      sim->set_fault("cdt.fail", "error");
      t.call(hdr(HWKEY_CMD_DERIVE, 0, ctx));
      auto st = sim->wait_exit("dolvane");
      EXPECT_EQ(st.state, "exited");
      EXPECT_EQ(st.code, 127);
      EXPECT_NE(sim->log("dolvane").find("get_uuid_size failed -1"), std::string::npos);
    }
  }
  EXPECT_EQ(kak[0].size(), 32u);
  EXPECT_NE(kak[0], kak[1]);
  EXPECT_EQ(shared[0].size(), 32u);
  EXPECT_EQ(shared[0], shared[1]);
  EXPECT_EQ(unique[0].size(), 32u);
  EXPECT_NE(unique[0], unique[1]);
  EXPECT_NE(v1[0], v1[1]);
}

}  // namespace
