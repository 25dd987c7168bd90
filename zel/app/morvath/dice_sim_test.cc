// morvath's DICE and memory-dump ports in the simulator, with the real
// zel-dolvane behind them, driven as their mailbox clients (and as clients
// they must refuse). The artifacts are checked by an independent verifier
// (testdata/dice_chain.py, cbor2 and cryptography) that also builds the
// synthetic first-stage data; the memory-dump wrap is opened with OpenSSL
// and the test key's private half.
//
// The fuse counters and the CM status come from the OTP controller model
// (the counters from the fuse image this test adds). The secure-JTAG status
// words come from memories that replace the secure-JTAG block behind
// morvath's windows; the test writes them through a fixture app that maps
// the same memories (the block's own exchange has its own tests).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dice_ops.h"
#include "dice_srv.h"
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "mbox.h"
#include "memdump_srv.h"
#include "socsim/client.h"

using socsim::Cpu;
using socsim::client::Client;
using socsim::client::Sim;
using json = nlohmann::json;

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr char kDicePort[] = "com.ostrell.zel.dice";
constexpr char kMemdumpPort[] = "com.ostrell.zel.memdump";
constexpr char kDiceUuid[] = "6d626f78-2d64-6963-0000-000000000004";
constexpr char kMemdumpUuid[] = "6d626f78-2d6d-656d-0000-000000000005";
constexpr char kFixtureUuid[] = "6d6f7276-6174-6800-7465-737400000001";
constexpr uint32_t kPage = 4096;
constexpr uint32_t kDebugBit = 1u << 8;
constexpr uint32_t kZel1 = 5, kZelf = 3;

socsim::Uuid uuid(const char* s) {
  socsim::Uuid u{};
  EXPECT_TRUE(socsim::parse_uuid(s, &u));
  return u;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The default profile as the simulator merges it, with morvath's secure-JTAG
// windows backed by memories and a fixture app that maps them too.
std::string profile() {
  json prof = json::object();
  std::vector<fs::path> parts;
  for (auto& e : fs::directory_iterator(fs::path(SOCSIM_PROFILE_DIR)))
    if (e.path().extension() == ".json") parts.push_back(e.path());
  std::sort(parts.begin(), parts.end());
  for (auto& p : parts) {
    json part = json::parse(read_file(p));
    for (auto& [k, v] : part.items()) {
      if (v.is_array()) {
        for (auto& x : v) prof[k].push_back(x);
      } else if (v.is_object()) {
        for (auto& [k2, v2] : v.items()) prof[k][k2] = v2;
      } else {
        prof[k] = v;
      }
    }
  }
  // The anti-rollback counters ZEL1 and ZELF (both copies), as thermometer
  // fuses from step 1 up.
  for (auto& dev : prof["devices"]) {
    if (dev["model"] != "otp") continue;
    for (auto [step1, v] : {std::pair{0x1478u, kZel1}, {0x1698u, kZelf}, {0x16d8u, kZelf}})
      for (uint32_t s = 1; s <= v; s++) dev["fuse_bits"].push_back(step1 + (s - 1) % 8 - 8 * ((s - 1) / 8));
  }
  struct Stand {
    uint32_t id;
    const char* memory;
    uint32_t size;
  } stands[] = {{204, "morvath_test_sjtag_zel", kPage},
                {211, "morvath_test_sjtag_ap", kPage},
                {303, "morvath_test_sjtag_alive", kPage}};
  json fixture = {{"name", "morvath-fixture"}, {"binary", "none/morvath-fixture"},
                  {"cpu", "zel"}, {"uuid", kFixtureUuid}, {"autostart", false},
                  {"windows", json::array()}};
  for (auto& app : prof["apps"]) {
    if (app["name"] != "morvath") continue;
    app["autostart"] = false;
    for (const Stand& s : stands) {
      // The test sets the status words itself: the secure-JTAG block's
      // windows give way to memories it writes.
      json kept = json::array();
      for (auto& w : app["windows"])
        if (w["id"] != s.id) kept.push_back(w);
      app["windows"] = kept;
      prof["memories"].push_back({{"name", s.memory}, {"size", s.size}, {"persist", false}});
      app["windows"].push_back({{"id", s.id}, {"memory", s.memory}, {"access", "rw"}});
      fixture["windows"].push_back({{"id", s.id}, {"memory", s.memory}, {"access", "rw"}});
    }
  }
  prof["apps"].push_back(fixture);
  return prof.dump();
}

std::string python() {
  return std::system("python3 -c 'import cbor2, cryptography' 2>/dev/null") == 0
             ? "python3"
             : "/usr/bin/python3";
}


// The wrapped key opened with the test key's private half (OAEP, SHA-256,
// empty label); empty when it does not open.
Bytes unwrap(const uint8_t* ct) {
  FILE* f = fopen(MORVATH_TESTDATA_DIR "/memdump_test_key.pem", "r");
  if (!f) return {};
  EVP_PKEY* pk = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!pk) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
  Bytes plain(512);
  size_t n = plain.size();
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_decrypt(ctx, plain.data(), &n, ct, 512) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pk);
  if (!ok) return {};
  plain.resize(n);
  return plain;
}

// A command's output and exit status.
int run(const std::string& cmd, std::string* out) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  char buf[512];
  out->clear();
  while (f && fgets(buf, sizeof(buf), f)) *out += buf;
  return f ? pclose(f) : -1;
}

// One run of the verifier; its output and whether it succeeded.
bool run_checker(const std::string& args, std::string* out) {
  return run(python() + " " + MORVATH_TESTDATA_DIR "/dice_chain.py " + args, out) == 0;
}

// A page shared with the service by memory handle.
struct Page {
  uint8_t* p = static_cast<uint8_t*>(std::aligned_alloc(kPage, kPage));
  Page() { std::memset(p, 0, kPage); }
  ~Page() { std::free(p); }
  Page(const Page&) = delete;
  Bytes bytes(size_t off, size_t n) const { return Bytes(p + off, p + off + n); }
  uint32_t word(size_t off) const {
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
  }
  void set_word(size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
};

struct Reply {
  bool answered = false;
  mbox_rsp rsp{};
};

// A mailbox client of one port.
struct Mailbox {
  Client* as;
  handle_t chan = INVALID_IPC_HANDLE;

  Mailbox(Client* c, const char* port) : as(c) {
    as->use();
    long h = keslin_connect(port, IPC_CONNECT_WAIT_FOR_PORT);
    EXPECT_GE(h, 0);
    chan = (handle_t)h;
  }
  ~Mailbox() {
    as->use();
    if (chan != INVALID_IPC_HANDLE) keslin_close(chan);
  }
  // Sends {lead word, cmd, argc, args} (len bytes of it) with the page
  // attached when there is one.
  long send(uint32_t cmd, uint32_t argc, std::vector<uint32_t> args, Page* page = nullptr,
            uint32_t len = 64) {
    as->use();
    uint32_t msg[16] = {0, cmd, argc};
    for (size_t i = 0; i < args.size() && i < 13; i++) msg[3 + i] = args[i];
    handle_t mem = INVALID_IPC_HANDLE;
    if (page) {
      long h = keslin_memref_create(page->p, kPage,
                                    KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
      EXPECT_GE(h, 0);
      mem = (handle_t)h;
    }
    ipc_iovec_t iov = {msg, len};
    ipc_msg_t m = {1, &iov, page ? 1u : 0u, &mem};
    long rc = keslin_send_msg(chan, &m);
    if (page) keslin_close(mem);
    return rc;
  }
  Reply receive(uint32_t timeout_ms = 20000) {
    as->use();
    Reply r;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    do {
      if (keslin_wait(chan, &ev, timeout_ms) < 0) return r;
    } while (!(ev.event & (IPC_HANDLE_POLL_MSG | IPC_HANDLE_POLL_HUP)));
    if (!(ev.event & IPC_HANDLE_POLL_MSG)) return r;
    int n = kipc_recv1(chan, 0, &r.rsp, sizeof(r.rsp));
    r.answered = n == (int)sizeof(r.rsp);
    return r;
  }
  Reply call(uint32_t cmd, uint32_t argc, std::vector<uint32_t> args, Page* page = nullptr) {
    EXPECT_GE(send(cmd, argc, std::move(args), page), 0);
    Reply r = receive();
    EXPECT_TRUE(r.answered);
    if (r.answered) {
      EXPECT_EQ(r.rsp.cmd, cmd | MBOX_RSP_BIT);
    }
    return r;
  }
  // Command 110 into page (its first word the request 1).
  Reply artifacts(Page* page) { return call(ZEL_MB_CMD_GET_DICE_ARTIFACTS, 4, {0, 0, kPage, 4}, page); }
};

// What the models hold for one boot of morvath (the fuse image's CM status
// is that of a production device).
struct Device {
  uint32_t lcs = 3, prov = 1, sel = 0;
  uint32_t zel1 = kZel1, zelf = kZelf;
  uint32_t sjtag_state = 0, sjtag_ap = 0, sjtag_alive = 0;
};

class MorvathDice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = Sim::start({.profile_json = profile()}).release();
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, "com.ostrell.zel.dolvane.zel"));
    fixture_ = sim_->attach(Cpu::kZel, uuid(kFixtureUuid), "morvath-fixture", "fixture").release();
    dice_ = sim_->attach(Cpu::kZel, uuid(kDiceUuid), "", "dice-client").release();
    memdump_ = sim_->attach(Cpu::kZel, uuid(kMemdumpUuid), "", "memdump-client").release();
    fixture_->use();
    void* p = nullptr;
    for (auto [id, size, out] : {std::tuple{204u, kPage, &sjtag_zel_},
                                 std::tuple{211u, kPage, &sjtag_ap_},
                                 std::tuple{303u, kPage, &sjtag_alive_}}) {
      if (keslin_mmap(&p, size, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                                    KESLIN_MMAP_FLAG_PROT_WRITE, (handle_t)id) >= 0)
        *out = static_cast<volatile uint32_t*>(p);
    }
    bl1_path_ = fs::temp_directory_path() / ("morvath-bl1-" + std::to_string(getpid()));
    std::string out;
    ASSERT_TRUE(run_checker("make " + bl1_path_.string(), &out)) << out;
    std::string b = read_file(bl1_path_);
    ASSERT_EQ(b.size(), 1316u);
    bl1_.assign(b.begin(), b.end());
  }
  static void TearDownTestSuite() {
    fs::remove(bl1_path_);
    delete dice_;
    delete memdump_;
    delete fixture_;
    delete sim_;
  }

  void TearDown() override {
    if (HasFailure()) {
      fprintf(stderr, "--- morvath\n%s--- zel-dolvane\n%s", sim_->log("morvath").c_str(),
              sim_->log("zel-dolvane").c_str());
    }
  }

  static void poke(volatile uint32_t* base, uint32_t off, uint32_t v) {
    if (base) base[off / 4] = v;
  }
  // Sets the models and boots morvath afresh (its imports are once per boot).
  void boot(const Device& d) {
    sim_->set_value("sysregs.lcs", std::to_string(d.lcs));
    sim_->set_value("sysregs.provision_enabled", std::to_string(d.prov));
    sim_->set_value("sysregs.root_hash_sel", std::to_string(d.sel));
    poke(sjtag_zel_, 0x4, d.sjtag_state);
    poke(sjtag_ap_, 0x4, d.sjtag_ap);
    poke(sjtag_alive_, 0x4, d.sjtag_alive);
    if (sim_->status("morvath").state == "running") sim_->stop_app("morvath");
    sim_->start_app("morvath");
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kMemdumpPort));
  }

  // Command 200 with the synthetic first-stage data (mode word patched).
  static void import(Mailbox& mb, uint32_t mode_word = 1) {
    Page page;
    std::memcpy(page.p, bl1_.data(), bl1_.size());
    page.set_word(ZEL_BL1_MODE_WORD_OFFSET, mode_word);
    EXPECT_EQ(mb.call(ZEL_MB_CMD_IMPORT_DICE_DATA, 0, {}, &page).rsp.status, 0u);
  }

  // The verifier's verdict on a reply page.
  static std::string check(const Page& page, const Device& d, uint32_t mode,
                           const std::vector<std::string>& absorbs = {}) {
    fs::path rsp = bl1_path_.string() + ".rsp";
    std::ofstream(rsp, std::ios::binary).write((const char*)page.p, ZEL_DICE_RSP_SIZE);
    std::string args = "check " + bl1_path_.string() + " " + rsp.string();
    for (auto& a : absorbs) args += " --absorb " + a;
    args += " --zel1 " + std::to_string(d.zel1) + " --zelf " + std::to_string(d.zelf) +
            " --sjtag-state " + std::to_string(d.sjtag_state) + " --sjtag-alive " +
            std::to_string(d.sjtag_alive) + " --mode " + std::to_string(mode);
    std::string out;
    run_checker(args, &out);
    fs::remove(rsp);
    return out;
  }

  static Bytes absorb_args(uint8_t tag) {
    Bytes b(48);
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(tag + 3 * i);
    return b;
  }
  static std::vector<uint32_t> words(const Bytes& b) {
    std::vector<uint32_t> w(12);
    std::memcpy(w.data(), b.data(), 48);
    return w;
  }
  static std::string hex(const Bytes& b) {
    std::string s;
    char x[3];
    for (uint8_t c : b) snprintf(x, sizeof(x), "%02x", c), s += x;
    return s;
  }

  static Sim* sim_;
  static Client *fixture_, *dice_, *memdump_;
  static volatile uint32_t *sjtag_zel_, *sjtag_ap_, *sjtag_alive_;
  static fs::path bl1_path_;
  static Bytes bl1_;
};
Sim* MorvathDice::sim_;
Client *MorvathDice::fixture_, *MorvathDice::dice_, *MorvathDice::memdump_;
volatile uint32_t *MorvathDice::sjtag_zel_, *MorvathDice::sjtag_ap_, *MorvathDice::sjtag_alive_;
fs::path MorvathDice::bl1_path_;
Bytes MorvathDice::bl1_;

// Two measurements, the layer, and the independent check of every field;
// a repeated 110 gives the same layer, and the measurement is then fixed.
TEST_F(MorvathDice, LayerVerifiesAndRecomputes) {
  Device d;
  d.sjtag_state = 0x00050000;
  d.sjtag_alive = 0x10;
  boot(d);
  Mailbox mb(dice_, kDicePort);
  import(mb);
  Bytes a = absorb_args(1), b = absorb_args(2);
  EXPECT_EQ(mb.call(ZEL_MB_CMD_DICE_ABSORB_HASH, 12, words(a)).rsp.status, 0u);
  EXPECT_EQ(mb.call(ZEL_MB_CMD_DICE_ABSORB_HASH, 12, words(b)).rsp.status, 0u);

  Page first;
  first.set_word(0, 1);
  Reply r = mb.artifacts(&first);
  ASSERT_EQ(r.rsp.status, 0u);
  EXPECT_EQ(r.rsp.valc, 1u);
  EXPECT_EQ(r.rsp.vals[0], ZEL_DICE_RSP_SIZE);
  EXPECT_EQ(check(first, d, 1, {hex(a), hex(b)}), "ok\n");
  // The verifier sees a changed byte in each part of the layer.
  for (uint32_t off : {ZEL_DICE_RSP_CERT3 + 20, ZEL_DICE_RSP_CERT3 + 316, ZEL_DICE_RSP_CERT3 + 500,
                       ZEL_DICE_RSP_CDI_SEAL + 3, ZEL_DICE_RSP_PRIVATE_KEY + 47}) {
    SCOPED_TRACE(off);
    Page bad;
    std::memcpy(bad.p, first.p, kPage);
    bad.p[off] ^= 1;
    EXPECT_NE(check(bad, d, 1, {hex(a), hex(b)}), "ok\n");
  }
  // Nothing past the reply is written.
  EXPECT_EQ(first.bytes(ZEL_DICE_RSP_SIZE, kPage - ZEL_DICE_RSP_SIZE),
            Bytes(kPage - ZEL_DICE_RSP_SIZE, 0));

  Page again;
  again.set_word(0, 1);
  ASSERT_EQ(mb.artifacts(&again).rsp.status, 0u);
  EXPECT_EQ(again.bytes(0, ZEL_DICE_RSP_CERT3 + 446), first.bytes(0, ZEL_DICE_RSP_CERT3 + 446));
  EXPECT_EQ(again.bytes(ZEL_DICE_RSP_CDI_ATTEST, 112), first.bytes(ZEL_DICE_RSP_CDI_ATTEST, 112));
  EXPECT_EQ(check(again, d, 1, {hex(a), hex(b)}), "ok\n");

  EXPECT_EQ(mb.call(ZEL_MB_CMD_DICE_ABSORB_HASH, 12, words(a)).rsp.status, 131u);
  EXPECT_EQ(mb.call(ZEL_MB_CMD_IMPORT_DICE_DATA, 0, {}, &again).rsp.status, 131u);
  EXPECT_NE(sim_->log("morvath").find("Already imported DICE data"), std::string::npos);
  // The refused import left the first data in place.
  Page third;
  third.set_word(0, 1);
  ASSERT_EQ(mb.artifacts(&third).rsp.status, 0u);
  EXPECT_EQ(check(third, d, 1, {hex(a), hex(b)}), "ok\n");
}

TEST_F(MorvathDice, AbsorbOrderChangesCdis) {
  Device d;
  Bytes a = absorb_args(7), b = absorb_args(9);
  Bytes cdis[2];
  for (int order = 0; order < 2; order++) {
    SCOPED_TRACE(order);
    boot(d);
    Mailbox mb(dice_, kDicePort);
    import(mb);
    for (const Bytes& m : order ? std::vector<Bytes>{b, a} : std::vector<Bytes>{a, b})
      ASSERT_EQ(mb.call(ZEL_MB_CMD_DICE_ABSORB_HASH, 12, words(m)).rsp.status, 0u);
    Page page;
    page.set_word(0, 1);
    ASSERT_EQ(mb.artifacts(&page).rsp.status, 0u);
    EXPECT_EQ(check(page, d, 1, order ? std::vector<std::string>{hex(b), hex(a)}
                                      : std::vector<std::string>{hex(a), hex(b)}),
              "ok\n");
    cdis[order] = page.bytes(ZEL_DICE_RSP_CDI_ATTEST, 64);
  }
  EXPECT_NE(Bytes(cdis[0].begin(), cdis[0].begin() + 32),
            Bytes(cdis[1].begin(), cdis[1].begin() + 32));
  // The sealing CDI does not see the code hash.
  EXPECT_EQ(Bytes(cdis[0].begin() + 32, cdis[0].end()), Bytes(cdis[1].begin() + 32, cdis[1].end()));
}

// The layer's mode from the DICE mode (fuses, LCS, system registers), the
// secure-JTAG debug bit and the imported mode word.
TEST_F(MorvathDice, ModeTable) {
  struct Case {
    const char* name;
    Device d;
    uint32_t mode_word, want;
  } cases[] = {
      {"LCS 2 (DICE mode 1)", {.lcs = 2}, 1, 0},
      {"provisioning disabled", {.prov = 0}, 1, 0},
      {"root-hash selection 3", {.sel = 3}, 1, 0},
      {"normal", {}, 1, 1},
      {"maintenance", {}, 2, 3},
      {"debug on the coprocessor side", {.sjtag_state = kDebugBit | 0x50000}, 1, 2},
      {"debug on the AP side", {.sjtag_ap = kDebugBit}, 2, 2},
      {"debug bit in the alive word only", {.sjtag_alive = kDebugBit}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.d);
    Mailbox mb(dice_, kDicePort);
    import(mb, c.mode_word);
    Page page;
    page.set_word(0, 1);
    ASSERT_EQ(mb.artifacts(&page).rsp.status, 0u);
    EXPECT_EQ(page.p[ZEL_DICE_RSP_CERT3 + 316], c.want);
    if (c.want != 1) {
      EXPECT_EQ(check(page, c.d, c.want), "ok\n");
    }
  }
  // An LCS that could not be read at start-up gives no DICE mode.
  sim_->set_fault("sysregs.cmd", "0");
  sim_->set_fault("sysregs.status", "-1");
  boot(Device{});
  sim_->clear_fault("sysregs.cmd");
  sim_->clear_fault("sysregs.status");
  Mailbox mb(dice_, kDicePort);
  import(mb);
  Page page;
  page.set_word(0, 1);
  ASSERT_EQ(mb.artifacts(&page).rsp.status, 0u);
  EXPECT_EQ(page.p[ZEL_DICE_RSP_CERT3 + 316], 0u);
}

// Every refusal answers its status and leaves the caller's buffer as it was;
// a refusal after the buffer was mapped carries the value 0.
TEST_F(MorvathDice, RefusalsLeaveBufferUntouched) {
  boot(Device{});
  Mailbox mb(dice_, kDicePort);
  EXPECT_EQ(mb.call(ZEL_MB_CMD_DICE_ABSORB_HASH, 12, words(absorb_args(1))).rsp.status, 131u);
  struct Case {
    const char* name;
    uint32_t argc, size, len, first;
    bool page;
    uint32_t status;
    bool mapped;
  } cases[] = {
      {"before the import", 4, kPage, 4, 1, true, 131, true},
      {"argc 3", 3, kPage, 4, 1, true, 1, false},
      {"buffer above a page", 4, kPage + 1, 4, 1, true, 1, false},
      {"request longer than the buffer", 4, 100, 101, 1, true, 1, false},
      {"request length 3", 4, kPage, 3, 1, true, 1, true},
      {"request word 2", 4, kPage, 4, 2, true, 1, true},
      {"no buffer", 4, kPage, 4, 1, false, 1, false},
  };
  bool imported = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!imported && c.status != 131) {
      import(mb);
      imported = true;
    }
    Page page;
    std::memset(page.p, 0xa5, kPage);
    page.set_word(0, c.first);
    Bytes before = page.bytes(0, kPage);
    Reply r = mb.call(ZEL_MB_CMD_GET_DICE_ARTIFACTS, c.argc, {0, 0, c.size, c.len},
                      c.page ? &page : nullptr);
    EXPECT_EQ(r.rsp.status, c.status);
    EXPECT_EQ(r.rsp.valc, c.mapped ? 1u : 0u);
    EXPECT_EQ(r.rsp.vals[0], 0u);
    EXPECT_EQ(page.bytes(0, kPage), before);
  }
  EXPECT_NE(sim_->log("morvath").find("bad request length"), std::string::npos);
  EXPECT_EQ(mb.call(ZEL_MB_CMD_DICE_ABSORB_HASH, 11, {}).rsp.status, 1u);
  EXPECT_EQ(mb.call(8, 0, {}).rsp.status, 1u);
  // An import without its page.
  boot(Device{});
  Mailbox fresh(dice_, kDicePort);
  EXPECT_EQ(fresh.call(ZEL_MB_CMD_IMPORT_DICE_DATA, 0, {}).rsp.status, 131u);
  import(fresh);
}

// Identities the port does not admit, and a client that leaves before its
// answer: the next client is served.
TEST_F(MorvathDice, HostileClients) {
  boot(Device{});
  auto ns = sim_->attach_normal_world(Cpu::kZel);
  for (Client* c : {memdump_, ns.get()}) {
    c->use();
    long h = keslin_connect(kDicePort, 0);
    if (h >= 0) {
      uevent ev = UEVENT_INITIAL_VALUE(ev);
      ASSERT_GE(keslin_wait((handle_t)h, &ev, 30000), 0);
      EXPECT_TRUE(ev.event & IPC_HANDLE_POLL_HUP);
      keslin_close((handle_t)h);
    }
  }
  // The page outlives the channel: the service still writes its reply there.
  Page left;
  left.set_word(0, 1);
  {
    Mailbox mb(dice_, kDicePort);
    import(mb);
    ASSERT_GE(mb.send(ZEL_MB_CMD_GET_DICE_ARTIFACTS, 4, {0, 0, kPage, 4}, &left), 0);
  }  // closed before the answer
  {
    // A message of the wrong length is not answered; the channel goes.
    Mailbox mb(dice_, kDicePort);
    ASSERT_GE(mb.send(ZEL_MB_CMD_GET_DICE_ARTIFACTS, 4, {0, 0, kPage, 4}, nullptr, 59), 0);
    EXPECT_FALSE(mb.receive(5000).answered);
  }
  Mailbox mb(dice_, kDicePort);
  Page page;
  page.set_word(0, 1);
  ASSERT_EQ(mb.artifacts(&page).rsp.status, 0u);
  EXPECT_EQ(check(page, Device{}, 1), "ok\n");
}

// A crypto service that restarts between requests costs one request: the
// stale channel fails it and leaves nothing in the buffer, and the next one
// succeeds with the same layer.
TEST_F(MorvathDice, CryptoServiceRestart) {
  boot(Device{});
  Mailbox mb(dice_, kDicePort);
  import(mb);
  Page good;
  good.set_word(0, 1);
  ASSERT_EQ(mb.artifacts(&good).rsp.status, 0u);
  Bytes secrets = good.bytes(ZEL_DICE_RSP_CDI_ATTEST, 112);

  sim_->restart_app("zel-dolvane");
  ASSERT_TRUE(sim_->wait_port(Cpu::kZel, "com.ostrell.zel.dolvane.zel"));
  Page stale;
  stale.set_word(0, 1);
  EXPECT_EQ(mb.artifacts(&stale).rsp.status, 131u);
  EXPECT_EQ(stale.bytes(4, kPage - 4), Bytes(kPage - 4, 0));
  Page next;
  next.set_word(0, 1);
  ASSERT_EQ(mb.artifacts(&next).rsp.status, 0u);
  EXPECT_EQ(next.bytes(ZEL_DICE_RSP_CDI_ATTEST, 112), secrets);
}

// The memory-dump key wrapped in place opens with the test key's private
// half (OAEP, SHA-256, empty label).
TEST_F(MorvathDice, MemdumpWrapsKeyInPlace) {
  boot(Device{});
  Mailbox mb(memdump_, kMemdumpPort);
  Page page;
  Bytes key(MEMDUMP_KEY_SIZE);
  for (size_t i = 0; i < key.size(); i++) key[i] = (uint8_t)(0x30 + i);
  std::memcpy(page.p, key.data(), key.size());
  Reply r = mb.call(ZEL_MB_CMD_MEMDUMP_WRAP_KEY, 0, {}, &page);
  ASSERT_EQ(r.rsp.status, 0u);
  EXPECT_EQ(r.rsp.valc, 0u);
  EXPECT_NE(page.bytes(0, key.size()), key);

  EXPECT_EQ(unwrap(page.p), key);

  EXPECT_EQ(mb.call(ZEL_MB_CMD_MEMDUMP_WRAP_KEY, 0, {}).rsp.status, 131u);
  EXPECT_EQ(mb.call(ZEL_MB_CMD_MEMDUMP_WRAP_KEY + 1, 0, {}, &page).rsp.status, 1u);

  // A stale crypto channel fails one wrap; the next one succeeds.
  sim_->restart_app("zel-dolvane");
  ASSERT_TRUE(sim_->wait_port(Cpu::kZel, "com.ostrell.zel.dolvane.zel"));
  std::memcpy(page.p, key.data(), key.size());
  EXPECT_NE(mb.call(ZEL_MB_CMD_MEMDUMP_WRAP_KEY, 0, {}, &page).rsp.status, 0u);
  std::memcpy(page.p, key.data(), key.size());
  EXPECT_EQ(mb.call(ZEL_MB_CMD_MEMDUMP_WRAP_KEY, 0, {}, &page).rsp.status, 0u);
}

// The memory-dump port admits only its own identity.
TEST_F(MorvathDice, MemdumpRefusesOtherIdentities) {
  boot(Device{});
  dice_->use();
  long h = keslin_connect(kMemdumpPort, 0);
  ASSERT_GE(h, 0);
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  ASSERT_GE(keslin_wait((handle_t)h, &ev, 30000), 0);
  EXPECT_TRUE(ev.event & IPC_HANDLE_POLL_HUP);
  keslin_close((handle_t)h);
}

}  // namespace

namespace {

std::string fingerprint(const uint8_t* p, size_t n) {
  uint8_t d[32];
  unsigned len = 0;
  EVP_Digest(p, n, d, &len, EVP_sha256(), nullptr);
  char x[17];
  for (int i = 0; i < 8; i++) snprintf(x + 2 * i, 3, "%02x", d[i]);
  return std::string("sha256:") + x;
}

// socctl's dice and memdump commands on this SoC: the chain decoded, the
// CDIs only as fingerprints and nothing of the private key; the wrapped key
// printed in hex opens with the test key.
TEST_F(MorvathDice, SocctlCommands) {
  Device d;
  d.sjtag_alive = 0x10;
  boot(d);
  std::string socctl = std::string(SOCCTL_EXE) + " --run-dir " + sim_->run_dir().string();
  std::string out;
  ASSERT_EQ(run(socctl + " dice import " + bl1_path_.string(), &out), 0) << out;
  EXPECT_EQ(out, "status 0\n");
  Bytes m = absorb_args(5);
  ASSERT_EQ(run(socctl + " dice absorb " + hex(m), &out), 0) << out;
  ASSERT_EQ(run(socctl + " dice get", &out), 0) << out;

  Mailbox mb(dice_, kDicePort);
  Page page;
  page.set_word(0, 1);
  ASSERT_EQ(mb.artifacts(&page).rsp.status, 0u);
  EXPECT_EQ(check(page, d, 1, {hex(m)}), "ok\n");
  const uint8_t* cert3 = page.p + ZEL_DICE_RSP_CERT3;
  std::string issuer((const char*)cert3 + ZEL_DICE_CERT_ISSUER, 40);
  std::string subject((const char*)cert3 + ZEL_DICE_CERT_SUBJECT, 40);
  EXPECT_NE(out.find("cert 3: issuer " + issuer + " subject " + subject + " mode 1\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("configuration: product 00cef413 zel1 5 zelf 3 sjtag state 0x00000000 "
                     "alive 0x00000010\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("CDI_Attest: " + fingerprint(page.p + ZEL_DICE_RSP_CDI_ATTEST, 32)),
            std::string::npos) << out;
  EXPECT_NE(out.find("CDI_Seal: " + fingerprint(page.p + ZEL_DICE_RSP_CDI_SEAL, 32)),
            std::string::npos) << out;
  for (uint32_t off : {ZEL_DICE_RSP_CDI_ATTEST, ZEL_DICE_RSP_CDI_SEAL, ZEL_DICE_RSP_PRIVATE_KEY})
    EXPECT_EQ(out.find(hex(page.bytes(off, 8))), std::string::npos) << off;
  EXPECT_EQ(out.find(fingerprint(page.p + ZEL_DICE_RSP_PRIVATE_KEY, 48)), std::string::npos);

  fs::path key_file = bl1_path_.string() + ".key";
  Bytes key(MEMDUMP_KEY_SIZE, 0x6b);
  std::ofstream(key_file, std::ios::binary).write((const char*)key.data(), key.size());
  ASSERT_EQ(run(socctl + " memdump wrap " + key_file.string(), &out), 0) << out;
  fs::remove(key_file);
  ASSERT_EQ(out.substr(0, 9), "status 0\n");
  Bytes ct;
  for (size_t i = 9; i + 1 < out.size() && ct.size() < 512; i += 2)
    ct.push_back((uint8_t)std::stoul(out.substr(i, 2), nullptr, 16));
  ASSERT_EQ(ct.size(), 512u);
  EXPECT_EQ(unwrap(ct.data()), key);
}

}  // namespace

namespace {

int op_errors;
void count_error() { op_errors++; }

// The platform operations from this process as morvath's identity: a hash
// input of the whole shared buffer is taken and one byte more is refused
// (with the error callback); a context without a session sends nothing.
TEST_F(MorvathDice, PlatformOperationBounds) {
  if (sim_->status("morvath").state == "running") sim_->stop_app("morvath");
  auto me = sim_->attach(Cpu::kZel, uuid("6d6f7276-6174-6800-5a45-4c0000000001"), "", "ops");
  me->use();
  handle_t chan = INVALID_IPC_HANDLE;
  ASSERT_EQ(kipc_connect(&chan, "com.ostrell.zel.dolvane.zel"), 0);
  Page shm;
  long h = keslin_memref_create(shm.p, kPage, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
  ASSERT_GE(h, 0);
  dice_zel_ctx ctx;
  dice_zel_ctx_init(&ctx, &chan, (handle_t)h, shm.p, kPage, count_error);

  Bytes in(kPage + 1);
  for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(i * 7 + 1);
  Bytes out(64), want(64);
  unsigned n = 0;
  op_errors = 0;
  ASSERT_EQ(dice_zel_hash(&ctx, in.data(), kPage, out.data()), DICE_OK);
  EVP_Digest(in.data(), kPage, want.data(), &n, EVP_sha512(), nullptr);
  EXPECT_EQ(out, want);
  EXPECT_EQ(shm.bytes(0, kPage), Bytes(kPage, 0));  // the buffer is cleared after use
  EXPECT_EQ(op_errors, 0);
  EXPECT_EQ(dice_zel_hash(&ctx, in.data(), kPage + 1, out.data()), DICE_PLATFORM_ERROR);
  EXPECT_EQ(op_errors, 1);

  // A signature that does not verify, and a key record of another type.
  Bytes seed(32, 0x11), pub(96), sig(96), msg(100, 0x42);
  dice_zel_key key;
  ASSERT_EQ(dice_zel_keypair_from_seed(&ctx, seed.data(), pub.data(), &key), DICE_OK);
  ASSERT_EQ(dice_zel_sign(&ctx, msg.data(), msg.size(), &key, sig.data()), DICE_OK);
  EXPECT_EQ(dice_zel_verify(&ctx, msg.data(), msg.size(), sig.data(), pub.data()), DICE_OK);
  sig[95] ^= 1;
  EXPECT_EQ(dice_zel_verify(&ctx, msg.data(), msg.size(), sig.data(), pub.data()),
            DICE_PLATFORM_ERROR);
  EXPECT_EQ(op_errors, 2);
  key.key_type = 2;
  EXPECT_EQ(dice_zel_sign(&ctx, msg.data(), msg.size(), &key, sig.data()), DICE_PLATFORM_ERROR);
  EXPECT_EQ(op_errors, 3);

  keslin_close(chan);
  chan = INVALID_IPC_HANDLE;
  EXPECT_EQ(dice_zel_hash(&ctx, in.data(), 10, out.data()), DICE_PLATFORM_ERROR);
  EXPECT_EQ(dice_zel_kdf(&ctx, 32, seed.data(), 32, seed.data(), 32, seed.data(), 8, out.data()),
            DICE_PLATFORM_ERROR);
  EXPECT_EQ(op_errors, 3);
  keslin_close((handle_t)h);
}

}  // namespace
