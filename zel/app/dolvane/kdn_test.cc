// zel-dolvane's KDN port, end to end: the app runs in the simulator and this
// test talks to it as its one admitted client. Blobs, secrets and slot keys
// are checked against OpenSSL computations of the same derivations.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "socsim/client.h"
#include "test_bytes.h"
#include "test_kdn_oracle.h"

using socsim::Cpu;
using socsim::client::Sim;
using namespace dolvane_test;

namespace {

// Boots the app in a simulator for each fixture test, connects under the admitted identity and
// sends raw command messages. Replies are compared with keys and secrets computed separately,
// using the ESK read from the app's own page, and register effects are checked through the
// simulator's write logs. Later tests remove an I/O window or hold a status bit to check how the
// app ends. The fixture owns the simulator, client and channel, and each boot replaces them in
// that order.
constexpr char kPort[] = "com.ostrell.zel.dolvane.sss.kdn";
constexpr char kApp[] = "zel-dolvane";

struct Reply {
  uint32_t cmd = 0;
  // Starts at 1, which no test expects, so a missing reply cannot pass for a result.
  int32_t status = 1;
  Bytes data;
};

class KdnPort : public ::testing::Test {
 protected:
  void SetUp() override { boot(); }

  // Can be called again within a test. The client is dropped before the simulator it belongs to,
  // and the state directory is kept, so the second boot sees the same device.
  void boot() {
    if (sim_) {
      client_.reset();
      sim_.reset();
    }
    sim_ = Sim::start({.profile_json = profile_text(), .state_dir = state_dir_});
    // The root from which the tests compute the expected keys of persistent blobs.
    root_ = "d0176a9e5c3b8f2147e6a1c0b9d83f5e2a7c4b1e9f06d3a8c5b2e7f4a1d09c63";
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kPort))
        << sim_->status(kApp).state << "\n" << sim_->log(kApp) << sim_->log("socsim");
    socsim::Uuid kennary;
    // The port admits one client identity, so the test has to attach under it before it connects.
    ASSERT_TRUE(socsim::parse_uuid("6b656e6e-6172-7900-4b44-4e0000000001", &kennary));
    client_ = sim_->attach(Cpu::kZel, kennary, kApp, "kennary");
    client_->use();
    connect();
    void* page = nullptr;
    // Maps the same window as the app, read-only, so that the tests can derive per-boot keys
    // themselves.
    ASSERT_GE(keslin_mmap(&page, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, 301), 0);
    esk_page_ = (const uint8_t*)page;
  }

  // The old channel is closed first because the port serves one at a time.
  void connect() {
    if (chan_ != INVALID_IPC_HANDLE) keslin_close(chan_);
    ASSERT_EQ(kipc_connect(&chan_, kPort), 0);
  }

  // The channel to the previous instance ends with it, so a new connection is needed.
  void restart_app() {
    sim_->restart_app(kApp);
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kPort));
    connect();
  }

  // No command leaves a key in the AES or hash engine.
  void expect_no_engine_key() {
    std::string st = sim_->device_state("sss");
    EXPECT_NE(st.find("raw_key_held=0 km_key_loaded=0"), std::string::npos) << st;
    // Checked as separate text, so both pairs of flags in the device state must be zero.
    EXPECT_NE(st.find("key_held=0 km_key=0"), std::string::npos) << st;
  }

  // Copied out at each call, so a test works with the ESK in force at that moment.
  Bytes esk() const { return Bytes(esk_page_ + 2048, esk_page_ + 2080); }

  // Sends the command, a zero word and the body, then waits up to 30 seconds. A missing reply is
  // recorded as a failure and the default Reply is returned, so the test goes on.
  Reply call(uint32_t cmd, const Bytes& body) {
    Bytes msg = cat({le32(cmd), le32(0), body});
    EXPECT_EQ(kipc_send1(chan_, msg.data(), (uint32_t)msg.size()), (int)msg.size());
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    Reply r;
    if (keslin_wait(chan_, &ev, 30000) < 0 || !(ev.event & IPC_HANDLE_POLL_MSG)) {
      ADD_FAILURE() << "no reply, event 0x" << std::hex << ev.event;
      return r;
    }
    uint8_t buf[256];
    int n = kipc_recv1(chan_, 8, buf, sizeof buf);
    EXPECT_GE(n, 8);
    // Shorter than a header, so the fields below would read bytes that were not received.
    if (n < 8) return r;
    memcpy(&r.cmd, buf, 4);
    memcpy(&r.status, buf + 4, 4);
    r.data.assign(buf + 8, buf + n);
    return r;
  }

  // Uses the long form: 8 header bytes, 4 of flags and the 32-byte key make the 44 that the app
  // expects.
  Bytes wrap(const Bytes& key, uint32_t flags) {
    Reply r = call(70, cat({le32(flags), key}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data.size(), 80u);
    return r.data;
  }

  std::vector<std::pair<uint32_t, uint32_t>> log_of(const char* dev) {
    return write_log(sim_->device_state(dev));
  }

  // The process id and test name keep tests that run at the same time from sharing device state.
  std::filesystem::path state_dir_ =
      std::filesystem::temp_directory_path() /
      ("dolvane-kdn-" + std::to_string(getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> client_;
  handle_t chan_ = INVALID_IPC_HANDLE;
  const uint8_t* esk_page_ = nullptr;
  std::string root_;
};

const Bytes kKey = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// Checks the blob from both sides: the test opens it with its own derivation, and the app derives
// a secret from it that must match the test's.
TEST_F(KdnPort, WrapsAndUnwrapsPerBootBlobs) {
  Bytes blob = wrap(kKey, 1);
  // Fatal, because the indexing below needs all 80 bytes.
  ASSERT_EQ(blob.size(), 80u);
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(blob[1], 1);
  EXPECT_EQ(blob[2], 32);
  EXPECT_EQ(blob[3], 0);
  // Proves the wrapping key as well as the content, since the key is rebuilt from the ESK and the
  // blob's salt.
  EXPECT_EQ(open_blob(blob, per_boot_key(esk(), blob)), kKey);
  // The raw secret is the same for one blob within one boot.
  Reply r1 = call(73, blob), r2 = call(73, blob);
  EXPECT_EQ(r1.cmd, 73u | 0x80000000u);
  EXPECT_EQ(r1.status, 0);
  EXPECT_EQ(r1.data, kdf(kKey, kRawCtx, 32));
  EXPECT_EQ(r2.data, r1.data);

  // The short form makes the key; the blob carries the other flag bits.
  Reply g = call(70, le32(0x81));
  ASSERT_EQ(g.status, 0);
  // 0x81 is the per-boot bit plus one that the service gives no meaning to; both must come back.
  EXPECT_EQ(g.data[1], 0x81);
  Bytes made = open_blob(g.data, per_boot_key(esk(), g.data));
  ASSERT_EQ(made.size(), 32u);
  // A key that was not drawn would show up as zeros.
  EXPECT_NE(made, Bytes(32, 0));
  EXPECT_EQ(call(73, g.data).data, kdf(made, kRawCtx, 32));
  EXPECT_NE(call(70, le32(1)).data, g.data);  // fresh salt, IV and key each time
  expect_no_engine_key();
}

// Follows one key through a rewrap, an app restart and a new simulator. The derived secret must
// stay the same each time, although every rewrap makes a different blob.
TEST_F(KdnPort, PersistentBlobsSurviveRestartsPerBootBlobsDoNot) {
  Bytes persistent = wrap(kKey, 0);
  EXPECT_EQ(persistent[1], 0);
  EXPECT_EQ(open_blob(persistent, persistent_key(root_, persistent)), kKey);

  Reply rw = call(72, persistent);
  ASSERT_EQ(rw.status, 0);
  Bytes per_boot = rw.data;
  // The input blob had flags 0, so this bit was set by the rewrap.
  EXPECT_EQ(per_boot[1], 1);
  EXPECT_EQ(open_blob(per_boot, per_boot_key(esk(), per_boot)), kKey);
  Bytes secret = kdf(kKey, kRawCtx, 32);
  EXPECT_EQ(call(73, per_boot).data, secret);

  restart_app();
  EXPECT_EQ(call(73, per_boot).status, -1);  // the ESK of the last start is gone
  Reply again = call(72, persistent);
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(call(73, again.data).data, secret);

  // Has to come before boot(), which discards the simulator whose state it reads.
  expect_no_engine_key();
  boot();  // a new simulator on the same device
  Reply after = call(72, persistent);
  ASSERT_EQ(after.status, 0);
  EXPECT_EQ(call(73, after.data).data, secret);
}

// The lengths in the case names include the 8-byte header, so a 12-byte body is a message of 20.
TEST_F(KdnPort, RefusesMalformedRequests) {
  Bytes per_boot = wrap(kKey, 1), persistent = wrap(kKey, 0);
  Bytes bad_tag = persistent;
  // Byte 40 lies in the tag, which spans bytes 32 to 47, so the blob passes the header checks and
  // fails in the decryption.
  bad_tag[40] ^= 1;
  Bytes bad_size = persistent;
  // The low byte of the key size. It is refused before any decryption, hence -8 and not the -1 of
  // an altered blob.
  bad_size[2] = 16;
  Bytes bad_aad = per_boot;
  bad_aad[10] ^= 1;  // the salt is covered by the tag
  struct {
    const char* what;
    uint32_t cmd;
    Bytes body;
    // -32 is a wrong message length, -8 a refused argument, and -1 a blob that does not
    // authenticate.
    int32_t status;
  } cases[] = {
      {"wrap of 20 bytes", 70, Bytes(12), -32},
      {"wrap of 45 bytes", 70, Bytes(37), -32},
      {"rewrap of 87 bytes", 72, Bytes(persistent.begin(), persistent.end() - 1), -32},
      {"rewrap of a per-boot blob", 72, per_boot, -8},
      {"rewrap of a blob with another key size", 72, bad_size, -8},
      {"rewrap of an altered blob", 72, bad_tag, -1},
      {"unwrap of 89 bytes", 73, cat({per_boot, Bytes(1)}), -32},
      {"unwrap of a persistent blob", 73, persistent, -8},
      {"unwrap of an altered blob", 73, bad_aad, -1},
      {"program of 12 bytes", 74, le32(1), -32},
      {"program of slot 16", 74, cat({le32(16), le32(0)}), -8},
      {"program of 20 bytes", 74, cat({le32(1), le32(0), le32(0)}), -32},
      {"program with a persistent blob", 74, cat({le32(1), le32(0), persistent}), -8},
      {"command 71", 71, {}, -8},
      {"command 0", 0, {}, -8},
  };
  // Taken after start-up, so that any slot write during the cases shows as a larger count.
  size_t kdn_writes = log_of("kdn").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = call(c.cmd, c.body);
    EXPECT_EQ(r.cmd, c.cmd | 0x80000000u);
    EXPECT_EQ(r.status, c.status);
    // An error reply is the header alone.
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_EQ(log_of("kdn").size(), kdn_writes);  // no slot touched
  EXPECT_EQ(call(73, per_boot).status, 0);    // and the service still serves
}

TEST_F(KdnPort, ProgramsAndClearsSlots) {
  auto hsi2 = log_of("hsi2_sysreg");
  ASSERT_GE(hsi2.size(), 4u);
  const std::vector<std::pair<uint32_t, uint32_t>> zeroed = {
      {0xC888, 0}, {0xE888, 0}, {0xC088, 0}, {0xE088, 0}};
  // Start-up writes these zeros before anything else reaches this window, in this order.
  EXPECT_EQ(std::vector(hsi2.begin(), hsi2.begin() + 4), zeroed);

  Bytes blob = wrap(kKey, 1);
  // Looks at the last 16 writes to each window, which belong to the latest slot programming, and
  // requires the same words in both. The argument says whether all of them must be zero.
  auto check_boot_value = [&](bool zero) {
    auto h = log_of("hsi2_sysreg"), z = log_of("zelcore_sysreg");
    ASSERT_GE(h.size(), 16u);
    ASSERT_GE(z.size(), 16u);
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 16; i++) {
      auto hw = h[h.size() - 16 + i], zw = z[z.size() - 16 + i];
      EXPECT_EQ(hw.first, 0x1100 + 4 * i);
      EXPECT_EQ(zw.first, 4 * i);
      EXPECT_EQ(hw.second, zw.second);
      words.push_back(hw.second);
    }
    EXPECT_EQ(words == std::vector<uint32_t>(16, 0), zero);
  };
  auto check_slot = [&](uint32_t slot, uint32_t cfg, const Bytes& key) {
    auto k = log_of("kdn");
    // One load is 17 writes: the configuration word and 16 key words.
    ASSERT_GE(k.size(), 17u);
    std::vector<std::pair<uint32_t, uint32_t>> tail(k.end() - 17, k.end());
    EXPECT_EQ(tail, slot_load_writes(slot, cfg, key));
  };

  // Before any new boot value the registers see zeros.
  ASSERT_EQ(call(74, cat({le32(3), le32(0xc0ffee), blob})).status, 0);
  check_boot_value(true);
  check_slot(3, 0xc0ffee, kdf(kKey, kInlineCtx, 64));

  ASSERT_EQ(call(75, {}).status, 0);
  ASSERT_EQ(call(74, cat({le32(15), le32(7), blob})).status, 0);
  check_boot_value(false);
  // The same key as in slot 3: the boot value goes to the registers and has no part in the
  // derivation.
  check_slot(15, 7, kdf(kKey, kInlineCtx, 64));

  ASSERT_EQ(call(74, cat({le32(15), le32(7)})).status, 0);
  // The request carried configuration 7, but a clear writes 0.
  check_slot(15, 0, Bytes(64, 0));
  expect_no_engine_key();
}

// The drawn value can't be read directly, so it is observed through the registers that each slot
// programming fills.
TEST_F(KdnPort, NewBootValueReportsAFailedGenerator) {
  Bytes blob = wrap(kKey, 1);
  ASSERT_EQ(call(75, {}).status, 0);
  ASSERT_EQ(call(74, cat({le32(0), le32(0), blob})).status, 0);
  auto before = log_of("zelcore_sysreg");
  // The 16 words in force before the failure, to compare with those after it.
  std::vector<std::pair<uint32_t, uint32_t>> value(before.end() - 16, before.end());

  sim_->set_fault("sss.trng.fail", "11");  // health test fails through every restart
  // The generator's own error code is passed on to the client.
  EXPECT_EQ(call(75, {}).status, -31);
  sim_->clear_fault("sss.trng.fail");

  // The boot value of the last successful draw stays in force.
  ASSERT_EQ(call(74, cat({le32(0), le32(0), blob})).status, 0);
  auto after = log_of("zelcore_sysreg");
  EXPECT_EQ(std::vector(after.end() - 16, after.end()), value);
}

TEST_F(KdnPort, AdmitsOnlyItsClient) {
  // The port serves one channel at a time: free it for the other identity.
  keslin_close(chan_);
  chan_ = INVALID_IPC_HANDLE;
  auto other = sim_->attach(Cpu::kZel, socsim::client::make_uuid(7), "", "intruder");
  other->use();
  handle_t ch = INVALID_IPC_HANDLE;
  // Connecting succeeds even for a stranger; the refusal shows afterwards as a hang-up without a
  // message.
  ASSERT_EQ(kipc_connect(&ch, kPort), 0);
  Bytes msg = cat({le32(70), le32(0), le32(1)});
  // The result is ignored, since the channel may already be closed by the other side.
  kipc_send1(ch, msg.data(), (uint32_t)msg.size());
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  ASSERT_GE(keslin_wait(ch, &ev, 30000), 0);
  EXPECT_TRUE(ev.event & IPC_HANDLE_POLL_HUP);
  EXPECT_FALSE(ev.event & IPC_HANDLE_POLL_MSG);
  keslin_close(ch);
  client_->use();
  connect();
  // A refused peer must not leave the port blocked for its real client.
  EXPECT_EQ(call(70, le32(1)).status, 0);
}

// Removes one window from the profile per case. The app has to exit with a line from the code that
// failed to map it and a line from the caller that gave up.
TEST(KdnStartUp, StopsOnAMissingWindow) {
  struct {
    uint32_t window;
    const char *first, *second;
  } cases[] = {
      {100, "sss-user: ", "mb mmap failed\n"},
      {301, "dolvane-kdn: ", "esk mmap failed\n"},
      {300, "kdn-dev: ", "kdn mmap failed\n"},
      {302, "dolvane-kdn: ", "hsi2 sysregs mmap failed\n"},
      {303, "dolvane-kdn: ", "zelcore sysregs mmap failed\n"},
  };
  // Window 100 fails while the sss device starts; the others fail later, in the KDN service.
  const char* after[] = {"failed (-1) to init sss device\n", "failed (-1) to create KDN service\n"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    auto p = nlohmann::json::parse(profile_text());
    auto& windows = p["apps"][0]["windows"];
    for (size_t i = 0; i < windows.size(); i++)
      if (windows[i]["id"] == c.window) windows.erase(i);
    auto sim = Sim::start({.profile_json = p.dump()});
    auto st = sim->wait_exit(kApp, 20000);
    EXPECT_EQ(st.state, "exited");
#ifdef __SANITIZE_ADDRESS__
    EXPECT_NE(st.code, 0);  // the leak checker reports the app's lifetime records
#else
    // An exit status keeps 8 bits, so -1 is seen as 255.
    EXPECT_EQ(st.code, 255);  // main's -1
#endif
    std::string log = sim->log(kApp);
    EXPECT_NE(log.find(std::string(c.first)), std::string::npos) << log;
    EXPECT_NE(log.find(c.second), std::string::npos) << log;
    EXPECT_NE(log.find(c.window == 100 ? after[0] : after[1]), std::string::npos) << log;
    // Windows 302 and 303 are both mapped in kdn_sysregs_init, whose caller logs a line of its
    // own.
    if (c.window >= 302) {
      EXPECT_NE(log.find("Failed (-1) to init kdn sysregs\n"), std::string::npos) << log;
    }
  }
}

// One status bit held at a fixed level, the request that runs into it, and what the log must then
// contain. min_ns counts simulated time.
struct StuckCase {
  const char* what;
  const char* fault;
  const char* value;
  uint32_t cmd;
  uint32_t flags;
  double clock_scale;
  int64_t min_ns;
  const char* line;
  const char* assertion;
};

class KdnStuck : public KdnPort, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(KdnStuck, EndsTheAppWithTheTimeOutLine) {
  const StuckCase& c = GetParam();
  // Made while the engines still work; the fault is set afterwards.
  Bytes blob = wrap(kKey, c.flags);
  sim_->set_fault(c.fault, c.value);
  sim_->set_clock_scale(c.clock_scale);
  int64_t t0 = sim_->now_ns();
  // Command 70 is sent in its short form, so the app has to draw the key itself; the other command
  // needs the finished blob.
  Bytes msg = cat({le32(c.cmd), le32(0), c.cmd == 70 ? le32(c.flags) : blob});
  kipc_send1(chan_, msg.data(), (uint32_t)msg.size());
  // No reply is read, because the app is expected to end inside the command.
  auto st = sim_->wait_exit(kApp, 20000);
  EXPECT_EQ(st.state, "exited");
  EXPECT_EQ(st.code, 127);
  // The lower bound shows that the app waited out its limit and did not fail at once.
  EXPECT_GE(sim_->now_ns() - t0, c.min_ns);
  std::string log = sim_->log(kApp);
  EXPECT_NE(log.find(c.line), std::string::npos) << log;
  EXPECT_NE(log.find(c.assertion), std::string::npos) << log;
}

// The flags steer each case to its wait: 0 makes a persistent blob, which needs the key manager,
// while 1 avoids it, so that the generator or the CMAC is the part that hangs.
INSTANTIATE_TEST_SUITE_P(
    Waits, KdnStuck,
    ::testing::Values(
        StuckCase{"cmac never done", "sss.stuck0.AES_STATUS", "0x8", 73, 1, 1.0, 100000000,
                  "Waiting for AES status=0x", "Assert fail: (mmio_read32((volatile uint32_t *)(base + ((0x00400) + 0x0004))) & mask) == val (wait: sss_aes_status_wait_for_value: "},
        StuckCase{"key manager busy", "sss.stuck1.KM_STATUS", "0x10", 70, 0, 200.0, 4000000000LL,
                  "Waiting for KM status=0x", "(wait: sss_km_status_wait_for_value: "},
        StuckCase{"trng never ready", "sss.stuck0.TRNG_STATUS", "0x2", 70, 1, 1.0, 100000000,
                  "Waiting for TRNG status=0x", "(wait: sss_trng_status_wait_for_value: "}),
    [](const auto& info) {
      // Test names may not contain spaces, so they become underscores.
      std::string n = info.param.what;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

}  // namespace
