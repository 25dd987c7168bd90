// morvath in the simulator, through its five ports as the mailbox delivery
// would reach them: admission and message lengths, the fuse commands over
// the OTP controller model (and its faults), the image-manager imports, and
// the remote-provisioning operations checked with OpenSSL, with the
// key-manager derivation recomputed from the root secret, and with cbor2 and
// cryptography for the signed counter.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fingerprint.h"
#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "morvath_config.h"
#include "otp_con_regs.h"
#include "otp_user.h"
#include "socctl_suite.h"
#include "socsim/client.h"
#include "test_bytes.h"
#include "test_ossl.h"
#include "test_p256.h"

using nlohmann::json;
using socsim::Cpu;
using socsim::client::Sim;
using namespace dolvane_test;
using namespace p256_test;

namespace {

constexpr char kRoot[] = "d0176a9e5c3b8f2147e6a1c0b9d83f5e2a7c4b1e9f06d3a8c5b2e7f4a1d09c63";
const char* const kPorts[] = {"image-manager-port", "com.ostrell.zel.otp",
                              "com.ostrell.zel.sjtag", "com.ostrell.zel.dice",
                              "com.ostrell.zel.memdump"};

json load(const std::string& name) {
  std::ifstream in(std::string(MORVATH_PROFILE_DIR) + "/" + name);
  return json::parse(in);
}

// The SoC as morvath needs it: the crypto service, morvath (started), the
// platform services, the fuse controller and the discrete chip.
// `fuse_bits` are added to the fuse controller's image.
std::string profile(bool start_morvath = true, std::vector<uint32_t> fuse_bits = {}) {
  json p = {{"values", json::object()}, {"devices", json::array()}, {"apps", json::array()},
            {"memories", json::array()}, {"services", json::object()}};
  for (const char* f : {"zel-dolvane.json", "morvath.json", "morvath-hw.json", "qiv.json"}) {
    json j = load(f);
    for (auto& [k, v] : j.items()) {
      if (k == "values" || k == "services")
        p[k].update(v);
      else
        for (auto& e : v) p[k].push_back(e);
    }
  }
  json st = load("sternwold.json");
  for (auto& d : st["devices"]) {
    if (d["name"] != "otp") continue;
    for (uint32_t b : fuse_bits) d["fuse_bits"].push_back(b);
    p["devices"].push_back(d);
  }
  for (auto& a : p["apps"])
    if (a["name"] == "morvath") a["autostart"] = start_morvath;
  return p.dump();
}

std::string uuid_of(const char* port) {
  return load("morvath.json")["values"]["morvath.client_uuid." + std::string(port)];
}

struct Reply {
  bool answered = false;
  uint32_t cmd = 0, status = 0xffff, valc = 0;
  uint32_t vals[13] = {};
};

// One client of one port, as the delivery component of that port.
struct Port {
  std::unique_ptr<socsim::client::Client> client;
  handle_t chan = INVALID_IPC_HANDLE;

  // The connection result is `connected` (the kernel refuses the normal
  // world at once; the service closes other identities).
  Port(Sim& sim, const char* port, const std::string& uuid = "") {
    socsim::Uuid id{};
    if (!uuid.empty()) socsim::parse_uuid(uuid, &id);
    client = sim.attach(Cpu::kZel, id, "", "mbox");
    client->use();
    connected = kipc_connect(&chan, port);
  }
  int connected = 0;
  ~Port() {
    client->use();
    keslin_close(chan);
  }
  long send_raw(const Bytes& msg, handle_t mem = INVALID_IPC_HANDLE) {
    client->use();
    ipc_iovec_t iov = {const_cast<uint8_t*>(msg.data()), msg.size()};
    ipc_msg_t m = {1, &iov, mem == INVALID_IPC_HANDLE ? 0u : 1u, &mem};
    return keslin_send_msg(chan, &m);
  }
  // The next event: a reply (read), a hang-up, or nothing within `ms`.
  Reply read(uint32_t ms = 20000, uint32_t* events = nullptr) {
    Reply r;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait(chan, &ev, ms) < 0) return r;
    if (events) *events = ev.event;
    if (!(ev.event & IPC_HANDLE_POLL_MSG)) return r;
    uint32_t buf[16];
    if (kipc_recv1(chan, 64, buf, 64) != 64) return r;
    r.answered = true;
    r.cmd = buf[0];
    r.status = buf[1];
    r.valc = buf[2];
    memcpy(r.vals, buf + 3, sizeof(r.vals));
    return r;
  }
  Reply call(uint32_t cmd, std::vector<uint32_t> args, handle_t mem = INVALID_IPC_HANDLE,
             uint32_t lead = 0) {
    std::vector<uint32_t> w = {lead, cmd, (uint32_t)args.size()};
    w.insert(w.end(), args.begin(), args.end());
    w.resize(16);
    Bytes msg(64);
    memcpy(msg.data(), w.data(), 64);
    if (send_raw(msg, mem) < 0) return {};
    // An answer is awaited for long: a stuck-controller case polls the
    // controller tens of thousands of times, slow on a loaded machine.
    Reply r = read(120000);
    EXPECT_EQ(r.cmd, cmd | 0x80000000u);
    return r;
  }
};

// A page shared with morvath for one command.
struct Page {
  uint8_t* p;
  Page() { p = (uint8_t*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
  ~Page() { munmap(p, 4096); }
  handle_t handle() {
    long h = keslin_memref_create(p, 4096, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
    EXPECT_GE(h, 0);
    return (handle_t)h;
  }
  void put(uint32_t off, const Bytes& b) { memcpy(p + off, b.data(), b.size()); }
  Bytes get(uint32_t off, uint32_t n) const { return Bytes(p + off, p + off + n); }
  uint32_t word(uint32_t off) const {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
  }
};

// A boot record of the main processor's boot diary.
Bytes boot_record(const char* type, uint32_t min_rb, int32_t rb, uint8_t hash_byte = 0x42) {
  Bytes r(44, 0);
  memcpy(r.data(), type, strnlen(type, 4));
  memcpy(r.data() + 4, &min_rb, 4);
  memcpy(r.data() + 8, &rb, 4);
  memset(r.data() + 12, hash_byte, 32);
  return r;
}

class App : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvath-state-XXXXXX";
    state_dir_ = mkdtemp(tmpl);
    boot();
  }
  void TearDown() override {
    sim_.reset();
    std::filesystem::remove_all(state_dir_);
  }
  void boot(const std::string& prof = profile(), double clock_scale = 1.0) {
    sim_.reset();
    sim_ = Sim::start({.profile_json = prof, .clock_scale = clock_scale, .state_dir = state_dir_});
    for (const char* p : kPorts) ASSERT_TRUE(sim_->wait_port(Cpu::kZel, p)) << p;
  }
  std::unique_ptr<Port> port(int i) { return std::make_unique<Port>(*sim_, kPorts[i], uuid_of(kPorts[i])); }

  // Imports boot records for the six images the rollback minimum reads.
  void import_boot_records(int32_t rollback = 4, bool with_ldfw = true) {
    Page page;
    const char* types[] = {"EPBL", "BL31", "LDFW", "DOVA", "BL2", "OBL"};
    uint32_t n = 0;
    for (const char* t : types) {
      if (!with_ldfw && !strcmp(t, "LDFW")) continue;
      page.put(44 * n++, boot_record(t, 1, rollback));
    }
    auto im = port(0);
    handle_t h = page.handle();
    Reply r = im->call(0xaa, {0, 0, n}, h);
    keslin_close(h);
    ASSERT_EQ(r.status, 0u);
  }

  std::unique_ptr<Sim> sim_;
  std::filesystem::path state_dir_;
};

TEST_F(App, EachPortAdmitsItsOwnIdentityOnly) {
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(kPorts[i]);
    {
      Port own(*sim_, kPorts[i], uuid_of(kPorts[i]));
      ASSERT_EQ(own.connected, 0);
      Reply r = own.call(0x77, {});
      EXPECT_TRUE(r.answered);
      EXPECT_EQ(r.status, 1u);  // a command the port does not serve
      // 60 bytes: the last argument word is missing; served.
      Bytes msg = words({0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
      ASSERT_EQ(msg.size(), 60u);
      ASSERT_EQ(own.send_raw(msg), 60);
      EXPECT_EQ(own.read().status, 1u);
      // The kernel refuses a message above the port's size.
      EXPECT_EQ(own.send_raw(Bytes(65, 0)), ERR_TOO_BIG);
      // 59 bytes: the channel is closed without a reply.
      ASSERT_EQ(own.send_raw(Bytes(59, 0)), 59);
      uint32_t ev = 0;
      EXPECT_FALSE(own.read(20000, &ev).answered);
      EXPECT_TRUE(ev & IPC_HANDLE_POLL_HUP);
    }
    // Another port's identity and the normal world are refused.
    for (const std::string& who : {uuid_of(kPorts[(i + 1) % 5]), std::string()}) {
      Port other(*sim_, kPorts[i], who);
      if (other.connected == ERR_ACCESS_DENIED) continue;
      ASSERT_EQ(other.connected, 0);
      Bytes msg(64, 0);
      long rc = other.send_raw(msg);
      uint32_t ev = 0;
      Reply r = other.read(20000, &ev);
      EXPECT_FALSE(r.answered);
      EXPECT_TRUE(rc < 0 || (ev & IPC_HANDLE_POLL_HUP));
    }
  }
  EXPECT_EQ(sim_->status("morvath").state, "running");
}

// A peer that hangs up before its reply, or sends again without reading,
// does not stop the port: the next client is served once it has gone.
TEST_F(App, PeersThatLeaveOrNeverReadLoseOnlyTheirChannel) {
  Bytes get_counters = words({0, 0x58, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  {
    Port gone(*sim_, kPorts[1], uuid_of(kPorts[1]));
    ASSERT_EQ(gone.send_raw(get_counters), 64);
  }
  {
    Port deaf(*sim_, kPorts[1], uuid_of(kPorts[1]));
    ASSERT_EQ(deaf.send_raw(get_counters), 64);
    usleep(100000);
    deaf.send_raw(get_counters);
    usleep(100000);
  }
  auto otp = port(1);
  EXPECT_EQ(otp->call(0x58, {}).status, 0u);
  EXPECT_EQ(sim_->status("morvath").state, "running");
}

TEST_F(App, AntiRollbackCountersOncePerBootAndAcrossRestarts) {
  {
    auto otp = port(1);
    Reply r = otp->call(0x58, {});
    EXPECT_EQ(r.valc, 2u);
    EXPECT_EQ(otp->call(0x51, {5, 1}).status, 1u);  // argument count 2; the lock stays clear
    EXPECT_EQ(otp->call(0x51, {3, 2, 7}).status, 0u);
    r = otp->call(0x58, {});
    EXPECT_EQ(r.vals[0], 3u);
    EXPECT_EQ(r.vals[1], 7u);
    EXPECT_EQ(otp->call(0x51, {4, 2, 7}).status, 131u);
    EXPECT_EQ(otp->call(0x57, {0}).status, 0u);
    r = otp->call(0x57, {2});
    EXPECT_EQ(r.valc, 1u);
    EXPECT_EQ(r.vals[0] & 4, 4u);
  }
  // A new simulator on the same state directory: the fuses are kept, the
  // lock is not.
  boot();
  auto otp = port(1);
  Reply r = otp->call(0x58, {});
  EXPECT_EQ(r.vals[0], 3u);
  EXPECT_EQ(r.vals[1], 7u);
  EXPECT_EQ(otp->call(0x51, {2, 2, 7}).status, 1u);  // lowering ZELF is refused
  EXPECT_EQ(otp->call(0x51, {3, 2, 8}).status, 0u);
}

TEST_F(App, ControllerFaultsGiveTheirCodesAndLeaveItClosed) {
  struct Case {
    const char* fault;
    const char* value;
    uint32_t status;
    uint32_t op;
  } cases[] = {
      {"otp.program_fail", "5", 128, 0},  // programming failed
      {"otp.program_fail", "7", 128, 0},  // secure refusal
      {"otp.program_fail", "8", 128, 0},  // region locked
      {"otp.done_stuck", "1", 130, 0},    // enable never completes
      {"otp.done_stuck", "4", 130, 0},    // program never completes (the bit blows)
      {"otp.done_stuck", "8", 130, 1},    // disable never completes
  };
  auto otp = port(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + "=" + c.value);
    sim_->set_fault(c.fault, c.value);
    EXPECT_EQ(otp->call(0x57, {c.op}).status, c.status);
    sim_->clear_fault(c.fault);
    EXPECT_NE(sim_->device_state("otp").find("zel: command=8"), std::string::npos)
        << sim_->device_state("otp");
  }
  Reply r = otp->call(0x57, {2});
  EXPECT_EQ(r.vals[0], 1u << 2 | 1u << 16 | 1u << 24);
}

// Row programming at start-up meets each read and blow fault: the fusing
// stops with the error logged, and the app serves on.
TEST(AppStartup, KeyHashFusingStopsAtAControllerFault) {
  struct Case {
    const char* fault;
    const char* value;
    const char* line;
  } cases[] = {
      {"otp.dead_fuse", "0xd00", "failed to fuse ZEL PKHASH1! ret=0xffffffe4"},
      {"otp.secure_fail", "1", "failed to fuse ZEL PKHASH1! ret=0xffffffff"},
      {"otp.done_stuck", "2", "failed to fuse ZEL PKHASH1! ret=0xfffffff3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto sim = Sim::start({.profile_json = profile(false)});
    sim->set_fault(c.fault, c.value);
    sim->start_app("morvath");
    // A stuck done bit costs the full poll budget, each poll a round trip
    // to the simulator: on a loaded host that takes seconds.
    ASSERT_TRUE(sim->wait_port(Cpu::kZel, "com.ostrell.zel.otp", 60000));
    std::string log = sim->log("morvath");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(sim->device_state("otp").find("zel: command=8"), std::string::npos);
    sim->clear_fault(c.fault);
    Port otp(*sim, "com.ostrell.zel.otp", uuid_of("com.ostrell.zel.otp"));
    EXPECT_EQ(otp.call(0x58, {}).status, 0u);
  }
}

TEST_F(App, BootRecordsAndDebugPolicyImports) {
  auto im = port(0);
  Page page;
  handle_t h = page.handle();
  EXPECT_EQ(im->call(0xaa, {0, 0, 94}, h).status, 1u);
  EXPECT_EQ(im->call(0xaa, {0, 0}, h).status, 1u);
  EXPECT_EQ(im->call(0xaa, {0, 0, 0}).status, 1u);  // no page
  EXPECT_EQ(im->call(0xaa, {0, 0, 0}, h).status, 0u);
  EXPECT_EQ(im->call(0xaa, {0, 0, 0}, h).status, 131u);  // once per boot
  EXPECT_EQ(im->call(0xcd, {}).status, 131u);              // no page
  EXPECT_EQ(im->call(0xcd, {}, h).status, 0u);
  EXPECT_EQ(im->call(0xcd, {}, h).status, 131u);
  keslin_close(h);
}

// --- The key shared with the discrete chip --------------------------------------

// The pre-shared key rows as the coprocessor reads them (in this process,
// with morvath's windows).
struct PskRows {
  Bytes copy1, copy2;
};
PskRows psk_rows(Sim& sim) {
  auto reader = sim.attach(Cpu::kZel, socsim::client::make_uuid(0x51), "morvath", "reader");
  reader->use();
  EXPECT_EQ(otp_map(otp::kRwIoId, otp::kWindowSize, otp::kRoIoId, otp::kWindowSize), 0);
  void* rw = nullptr;
  keslin_mmap(&rw, otp::kWindowSize, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ,
              otp::kRwIoId);
  PskRows rows{Bytes(32), Bytes(32)};
  for (uint32_t i = 0; i < 8; i++) {
    uint32_t a = mmio_read32((volatile uint32_t*)rw + (otp::SHADOW_PSK1 + 4 * i) / 4);
    uint32_t b = mmio_read32((volatile uint32_t*)rw + (otp::SHADOW_PSK2 + 4 * i) / 4);
    memcpy(rows.copy1.data() + 4 * i, &a, 4);
    memcpy(rows.copy2.data() + 4 * i, &b, 4);
  }
  return rows;
}
using socsim::kdn::fingerprint;
using socsim::kdn::to_hex;
size_t fuses_set(Sim& sim) {
  std::string st = sim.device_state("otp");
  return std::stoul(st.substr(st.find("fuses_set=") + 10));
}

TEST_F(App, PskIsFusedInBothCopiesOnceTheChipEchoesIt) {
  auto otp = port(1);
  EXPECT_EQ(otp->call(0x53, {}).status, 0u);
  PskRows rows = psk_rows(*sim_);
  EXPECT_NE(rows.copy1, Bytes(32));
  EXPECT_EQ(rows.copy1, rows.copy2);
  std::string chip = sim_->device_state("com.ostrell.zel.qiv");
  EXPECT_NE(chip.find("psk=" + fingerprint(rows.copy1)), std::string::npos) << chip;

  // A repeat sends the fused key again and fuses nothing.
  size_t before = fuses_set(*sim_);
  otp->client->use();
  EXPECT_EQ(otp->call(0x53, {}).status, 0u);
  EXPECT_EQ(fuses_set(*sim_), before);
  EXPECT_NE(sim_->device_state("com.ostrell.zel.qiv").find("calls=2"), std::string::npos);
  // The key never shows in the log.
  std::string log = sim_->log("morvath");
  EXPECT_EQ(log.find(to_hex(rows.copy1.data(), 32)), std::string::npos);
}

TEST_F(App, PskIsNotFusedWhenTheChipCallFails) {
  struct Case {
    const char* fault;
    const char* value;
    uint32_t status;
  } cases[] = {
      {"qiv.alter_echo", "1", 2},      // a different key comes back
      {"qiv.echo_len", "31", 129},     // a short echo (ERR_BAD_LEN)
      {"qiv.app_status", "5", 128},    // the chip app refuses
      {"qiv.link_down", "1", 128},     // the relay reports an error
      {"qiv.malformed", "oversize", 128},  // a longer echo than asked
      {"qiv.malformed", "10", 128},        // a reply cut inside its header
      {"qiv.no_answer", "1", 128},     // silence for 5000 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + "=" + c.value);
    std::filesystem::remove_all(state_dir_);
    std::filesystem::create_directories(state_dir_);
    boot();
    bool silent = !strcmp(c.fault, "qiv.no_answer");
    if (silent) sim_->set_clock_scale(0);  // the clock stands still
    size_t before = fuses_set(*sim_);
    sim_->set_fault(c.fault, c.value);
    auto otp = port(1);
    Bytes msg = words({0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(otp->send_raw(msg), 64);
    if (silent) {
      // Once the chip has the call, morvath waits 5000 ms of virtual time.
      for (int i = 0; i < 200 && sim_->device_state("com.ostrell.zel.qiv").find("calls=1") ==
                                     std::string::npos;
           i++)
        usleep(10000);
      usleep(50000);
      sim_->step_ns(4'999'000'000);
      EXPECT_FALSE(otp->read(0).answered);
      sim_->step_ns(2'000'000);
    }
    Reply r = otp->read();
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(fuses_set(*sim_), before);
    PskRows rows = psk_rows(*sim_);
    EXPECT_EQ(rows.copy1, Bytes(32));
    EXPECT_EQ(rows.copy2, Bytes(32));
  }
}

TEST(AppPsk, NotAllowedOnceTheDeviceIsLocked) {
  // Security-word bit 27 and CM status bit 8.
  auto sim = Sim::start({.profile_json = profile(true, {0x2000 + 27, 0xc48})});
  ASSERT_TRUE(sim->wait_port(Cpu::kZel, "com.ostrell.zel.otp"));
  Port otp(*sim, "com.ostrell.zel.otp", uuid_of("com.ostrell.zel.otp"));
  EXPECT_EQ(otp.call(0x53, {}).status, 2u);
  EXPECT_NE(sim->device_state("com.ostrell.zel.qiv").find("calls=0"), std::string::npos);
}

// --- Remote provisioning -----------------------------------------------------------

struct Yqp {
  uint32_t len = 0;   // reply length (vals[0])
  uint32_t status = 0;  // mailbox status
  Page page;
};

class Provisioning : public App {
 protected:
  void SetUp() override {
    App::SetUp();
    import_boot_records();
  }
  // Runs one operation: `req` at the start of the buffer, w = req.size().
  std::unique_ptr<Yqp> yqp(const Bytes& req, uint32_t cap = 4096, int w = -1) {
    auto y = std::make_unique<Yqp>();
    y->page.put(0, req);
    auto otp = port(1);
    handle_t h = y->page.handle();
    Reply r = otp->call(0x54, {0, 0, cap, w < 0 ? (uint32_t)req.size() : (uint32_t)w}, h);
    keslin_close(h);
    y->status = r.status;
    y->len = r.valc == 1 ? r.vals[0] : 0xffffffffu;
    return y;
  }
  Bytes device_key() {
    auto y = yqp(words({1, 32, 2}));
    EXPECT_EQ(y->len, 72u);
    return y->page.get(8, 64);
  }
};

TEST_F(Provisioning, PublicKeyAndEcdhAgainstOpenSSL) {
  Bytes priv = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  EC_KEY* k = p256(priv);
  auto y = yqp(cat({words({1, 32, 1}), priv}));
  ASSERT_EQ(y->len, 72u);
  EXPECT_EQ(y->page.word(0), 0x80000001u);
  EXPECT_EQ(y->page.word(4), 0u);
  EXPECT_EQ(y->page.get(8, 64), pub_of(k));

  // ECDH with a given key and with the device key: OpenSSL agrees, the
  // latter through the device's public key of operation 1.
  EC_KEY* peer = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EC_KEY_generate_key(peer);
  y = yqp(cat({words({2, 32, 64, 1}), pub_of(peer), priv}));
  ASSERT_EQ(y->len, 40u);
  EXPECT_EQ(y->page.get(8, 32), ecdh(peer, pub_of(k)));
  Bytes dev = device_key();
  y = yqp(cat({words({2, 32, 64, 2}), pub_of(peer)}));
  ASSERT_EQ(y->len, 40u);
  EXPECT_EQ(y->page.get(8, 32), ecdh(peer, dev));
  EC_KEY_free(peer);
  EC_KEY_free(k);
}

Bytes derive_request(uint32_t op, uint32_t L, uint8_t min_ver, uint8_t source, const Bytes& ctx) {
  return cat({words({op, L, (uint32_t)ctx.size()}), Bytes{min_ver, source, 0, 0}, ctx});
}
const Bytes kLabel = cat({str("zelyqpkdfinp", 12), hex("3e91c04d7ab25f1866d0e2a94c7b1f05")});

TEST_F(Provisioning, DerivationsAgainstIndependentComputations) {
  Bytes ctx = str("fleet context", 13);
  // Operation 3: HKDF expansion keyed by the key manager from the label.
  auto y = yqp(derive_request(3, 48, 2, 1, ctx));
  ASSERT_EQ(y->len, 56u);
  Bytes info = cat({Bytes{2, 1}, ctx});
  Bytes key = ossl_hmac(EVP_sha512(), hex(kRoot), cat({str("hash", 5), kLabel}));
  Bytes want, t;
  for (uint8_t i = 1; want.size() < 48; i++) {
    t = ossl_hmac(EVP_sha256(), key, cat({t, info, Bytes{i}}));
    want = cat({want, t});
  }
  want.resize(48);
  EXPECT_EQ(y->page.get(8, 48), want);

  // Operation 4: RFC 5869 HKDF-SHA-256 of APM key-hash row 0 with the label
  // as salt (the same on every device).
  y = yqp(derive_request(4, 40, 3, 1, ctx));
  ASSERT_EQ(y->len, 48u);
  EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(k);
  EVP_PKEY_CTX_set_hkdf_md(k, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(k, morvath_apm_pk_hashes[0], 32);
  EVP_PKEY_CTX_set1_hkdf_salt(k, kLabel.data(), (int)kLabel.size());
  Bytes info4 = cat({Bytes{3, 1}, ctx});
  EVP_PKEY_CTX_add1_hkdf_info(k, info4.data(), (int)info4.size());
  Bytes want4(40);
  size_t n = 40;
  EVP_PKEY_derive(k, want4.data(), &n);
  EVP_PKEY_CTX_free(k);
  EXPECT_EQ(y->page.get(8, 40), want4);
}

TEST_F(Provisioning, RollbackVersionsAndTheSignedCounter) {
  sim_->set_value("dev_otp.rollback", "6");
  auto y = yqp(words({5}));
  ASSERT_EQ(y->len, 24u);
  EXPECT_EQ(y->page.get(0, 24), words({0x80000005u, 0, 4, 4, 0, 0}));
  sim_->set_value("dev_otp.rollback", "3");
  y = yqp(words({5}));
  EXPECT_EQ(y->page.get(8, 8), words({4, 3}));

  Bytes dev = device_key();
  y = yqp(words({6, 0, 0, 0, 100}));
  ASSERT_EQ(y->len, 200u);
  Bytes reply = y->page.get(0, 200);
  std::string cmd = std::string(MORVATH_PYTHON) + " " + MORVATH_COSE_CHECK + " " +
                    to_hex(reply.data(), reply.size()) + " 3 " + to_hex(dev.data(), dev.size());
  FILE* p = popen(cmd.c_str(), "r");
  char out[256] = {};
  size_t got = fread(out, 1, sizeof out - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(out, got), "ok\n");
}

TEST_F(Provisioning, Refusals) {
  Bytes key(32, 7), peer(64, 1);
  struct Case {
    const char* name;
    Bytes req;
    int w;           // request length given (-1: the request's)
    uint32_t cap;    // buffer size given
    uint32_t len;    // reply length expected
    int32_t status;  // status word of the reply (when answered)
  } cases[] = {
      {"op 1 J=2 with a key", cat({words({1, 32, 2}), key}), -1, 4096, 8, ERR_INVALID_ARGS},
      {"op 1 key length 31", words({1, 31, 2}), -1, 4096, 8, ERR_INVALID_ARGS},
      {"op 1 J=3", words({1, 32, 3}), -1, 4096, 8, ERR_INVALID_ARGS},
      {"op 1 short", words({1, 32}), -1, 4096, 8, ERR_INVALID_ARGS},
      {"op 2 public length 65", cat({words({2, 32, 65, 2}), peer}), -1, 4096, 8, ERR_INVALID_ARGS},
      {"op 2 J=1 without its key", cat({words({2, 32, 64, 1}), peer}), -1, 4096, 8,
       ERR_INVALID_ARGS},
      {"op 3 context 193", derive_request(3, 32, 0, 1, Bytes(193, 1)), -1, 4096, 8,
       ERR_INVALID_ARGS},
      {"op 3 length word off", cat({words({3, 32, 5}), Bytes{0, 1, 0, 0}, Bytes(4, 1)}), -1, 4096,
       8, ERR_INVALID_ARGS},
      {"op 3 output 4089", derive_request(3, 4089, 0, 1, {}), -1, 4096, 8, ERR_INVALID_ARGS},
      {"op 3 output 257 (the service's bound)", derive_request(3, 257, 0, 1, {}), -1, 4096, 8,
       ERR_INVALID_ARGS},
      {"op 4 minimum above the images'", derive_request(4, 32, 5, 1, {}), -1, 4096, 8,
       ERR_INVALID_ARGS},
      {"op 4 source 3", derive_request(4, 32, 0, 3, {}), -1, 4096, 8, ERR_INVALID_ARGS},
      {"op 1 reply above the buffer", words({1, 32, 2}), -1, 64, 8, ERR_NOT_ENOUGH_BUFFER},
      {"op 3 reply above the buffer", derive_request(3, 64, 0, 1, {}), -1, 70, 8,
       ERR_NOT_ENOUGH_BUFFER},
      {"op 7", words({7}), -1, 4096, 0, 0},
      {"request of 3 bytes", words({1}), 3, 4096, 0, 0},
      {"op 6 word 4 above 3915", words({6, 0, 0, 0, 3916}), -1, 4096, 8, ERR_INVALID_ARGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes marker(16, 0xee);
    auto y = std::make_unique<Yqp>();
    y = yqp(cat({c.req, marker}), c.cap, c.w < 0 ? (int)c.req.size() : c.w);
    EXPECT_EQ(y->status, 0u);
    EXPECT_EQ(y->len, c.len);
    if (c.len == 8) {
      EXPECT_EQ(y->page.word(0), (*(const uint32_t*)c.req.data()) | 0x80000000u);
      EXPECT_EQ((int32_t)y->page.word(4), c.status);
    } else {
      EXPECT_EQ(y->page.get(0, (uint32_t)c.req.size()), c.req);  // left as it was
    }
  }
  // The mailbox refuses a bad shape before the buffer is touched.
  auto otp = port(1);
  Page page;
  handle_t h = page.handle();
  EXPECT_EQ(otp->call(0x54, {0, 0, 4097, 4}, h).status, 1u);
  EXPECT_EQ(otp->call(0x54, {0, 0, 64, 65}, h).status, 1u);
  EXPECT_EQ(otp->call(0x54, {0, 0, 64}, h).status, 1u);
  EXPECT_EQ(otp->call(0x54, {0, 0, 64, 4}).status, 1u);
  keslin_close(h);
}

TEST_F(App, RollbackMinimumNeedsEveryBootRecord) {
  import_boot_records(4, false);  // no LDFW record
  auto otp = port(1);
  Page page;
  page.put(0, derive_request(3, 32, 0, 1, {}));
  handle_t h = page.handle();
  Reply r = otp->call(0x54, {0, 0, 4096, 16}, h);
  keslin_close(h);
  EXPECT_EQ(r.vals[0], 8u);
  EXPECT_EQ((int32_t)page.word(4), ERR_INVALID_ARGS);
}

TEST_F(App, SignedCounterAbove23IsNotSupported) {
  import_boot_records(30);
  sim_->set_value("dev_otp.rollback", "24");
  auto otp = port(1);
  Page page;
  page.put(0, words({6}));
  handle_t h = page.handle();
  Reply r = otp->call(0x54, {0, 0, 4096, 4}, h);
  keslin_close(h);
  EXPECT_EQ(r.vals[0], 8u);
  EXPECT_EQ(page.get(0, 8), words({0x80000006u, (uint32_t)ERR_NOT_SUPPORTED}));
}

// --- socctl -----------------------------------------------------------------------

class MorvathSocctl : public socctl_test::SocctlSuite {
 protected:
  static void SetUpTestSuite() { boot(profile()); }
  // The booted SoC, for reading its fuses directly.
  static Sim* sim() {
    static std::unique_ptr<Sim> s = Sim::connect(std::filesystem::path(run_dir_) / "ctl" / "control.sock");
    return s.get();
  }
};

TEST_F(MorvathSocctl, MailboxCommandsAndFuseFields) {
  auto r = run("mbox com.ostrell.zel.otp 0x51 4 2 6");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "cmd=0x80000051 status=0 (success) values=0\n");
  r = run("mbox com.ostrell.zel.otp 0x58");
  EXPECT_EQ(r.out, "cmd=0x80000058 status=0 (success) values=2 0x4 0x6\n");
  r = run("mbox com.ostrell.zel.otp 0x51 4 2 6");
  EXPECT_NE(r.out.find("status=131 (bad state)"), std::string::npos) << r.out;
  r = run("otp ar_zelf ar_zel1 ar_counter3 fw_ctrl");
  EXPECT_EQ(r.out,
            "ar_zelf: 4\nar_zel1: 6\nar_counter3: 2\n"
            "fw_ctrl: 0x00000000 fuse_op0=0 fw_pk_hash0_revoked=0 fw_pk_hash1_revoked=0\n");

  // The pre-shared key shows as programmed with a fingerprint, never as bytes.
  r = run("mbox com.ostrell.zel.otp 0x53");
  EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out;
  r = run("otp zel_qiv_psk");
  std::string fp = fingerprint(psk_rows(*sim()).copy1);
  EXPECT_EQ(r.out, "zel_qiv_psk: copy1 programmed " + fp + ", copy2 programmed " + fp + "\n");
  r = run("otp");
  EXPECT_NE(r.out.find("root_pk_hash1: 7ddb61b4"), std::string::npos) << r.out;
  EXPECT_EQ(run("otp no_such_field").code, 2);

  // A page travels with the command and comes back.
  std::string in = run_dir_ + "/records.bin", out = run_dir_ + "/out.bin";
  {
    Bytes recs = cat({boot_record("EPBL", 1, 3), boot_record("LDFW", 1, 3)});
    std::ofstream(in, std::ios::binary).write((const char*)recs.data(), (long)recs.size());
  }
  r = run("mbox image-manager-port 0xaa 0 0 2 --page " + in + " --page-out " + out);
  EXPECT_EQ(r.out, "cmd=0x800000aa status=0 (success) values=0\n");
  EXPECT_EQ(std::filesystem::file_size(out), 4096u);
  EXPECT_NE(run("mbox no.such.port 1").code, 0);
}

}  // namespace

