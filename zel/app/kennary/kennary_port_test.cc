// kennary end to end: the app and the real zel-dolvane run in the simulator
// and this test is the KDN Bridge (a coprocessor client with the bridge's
// identity) on "com.ostrell.zel.kdn". Blobs, secrets and slot keys are
// checked against the OpenSSL oracle of zel-dolvane's KDN tests, slot
// commits against the KDN model's write log and committed slots.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "fingerprint.h"
#include "socsim/client.h"
#include "test_bytes.h"
#include "test_kdn_oracle.h"
#include "test_profile.h"

using socsim::Cpu;
using socsim::client::Sim;
using namespace dolvane_test;
using kennary_test::profile;

namespace {

constexpr char kPort[] = "com.ostrell.zel.kdn";
constexpr char kApp[] = "kennary";
constexpr char kBridgeUuid[] = "6b646e2d-6272-6964-6765-000000000001";
constexpr char kRoot[] = "d0176a9e5c3b8f2147e6a1c0b9d83f5e2a7c4b1e9f06d3a8c5b2e7f4a1d09c63";
constexpr uint32_t kRsp = 0x80000000u;

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

using socsim::kdn::fingerprint;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The control-register writes of one commit: apply the configuration with
// bit 0 cleared, commit the mask, then write and apply the new word.
Writes commit_writes(uint32_t cfg_before, uint32_t mask, uint32_t cfg) {
  Writes w;
  if (mask) w = {{0x4, cfg_before & ~1u}, {0x0, 0x10000}, {0x0, 0}, {0x0, mask}, {0x0, 0}};
  Writes tail = {{0x4, cfg}, {0x0, 0x10000}, {0x0, 0}};
  w.insert(w.end(), tail.begin(), tail.end());
  return w;
}

Writes cat_writes(std::initializer_list<Writes> parts) {
  Writes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Reply {
  bool answered = false;
  bool hung_up = false;
  size_t size = 0;
  uint32_t cmd = 0, status = 0, count = 0;
  uint32_t values[13] = {};
};

class Kennary : public ::testing::Test {
 protected:
  void SetUp() override { boot(profile()); }

  void boot(const nlohmann::json& p) {
    sim_ = Sim::start({.profile_json = p.dump()});
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kPort))
        << sim_->status(kApp).state << "\n" << sim_->log(kApp) << sim_->log("socsim");
    ASSERT_TRUE(socsim::parse_uuid(kBridgeUuid, &bridge_uuid_));
    bridge_ = sim_->attach(Cpu::kZel, bridge_uuid_, "zel-dolvane", "bridge");
    bridge_->use();
    void* esk = nullptr;
    ASSERT_GE(keslin_mmap(&esk, 4096, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, 301),
              0);
    esk_page_ = (const uint8_t*)esk;
    buf_ = (uint8_t*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    long h = keslin_memref_create(buf_, 4096, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
    ASSERT_GE(h, 0);
    mem_ = (handle_t)h;
    chan_ = open();
  }

  void TearDown() override {
    bridge_.reset();
    sim_.reset();
    if (buf_) munmap(buf_, 4096);
  }

  handle_t open() {
    handle_t ch = INVALID_IPC_HANDLE;
    EXPECT_EQ(kipc_connect(&ch, kPort), 0);
    return ch;
  }

  static Bytes request(uint32_t cmd, const std::vector<uint32_t>& args, uint32_t type = 0) {
    Bytes m = words({type, cmd, (uint32_t)args.size()});
    for (uint32_t a : args) m = cat({m, le32(a)});
    return m;
  }

  static long post(handle_t ch, const Bytes& msg, handle_t mem) {
    ipc_iovec_t iov = {const_cast<uint8_t*>(msg.data()), msg.size()};
    ipc_msg_t m = {1, &iov, mem == INVALID_IPC_HANDLE ? 0u : 1u, &mem};
    return keslin_send_msg(ch, &m);
  }

  // Waits up to `ms` for the reply (or the hang-up) on `ch`.
  static Reply await(handle_t ch, uint32_t ms = 20000) {
    Reply r;
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait(ch, &ev, ms) < 0) return r;
    if (ev.event & IPC_HANDLE_POLL_MSG) {
      uint8_t b[128];
      int n = kipc_recv1(ch, 0, b, sizeof b);
      if (n < 12) return r;
      r.answered = true;
      r.size = (size_t)n;
      memcpy(&r.cmd, b, 4);
      memcpy(&r.status, b + 4, 4);
      memcpy(&r.count, b + 8, 4);
      memcpy(r.values, b + 12, std::min<size_t>(52, (size_t)n - 12));
      return r;
    }
    r.hung_up = (ev.event & IPC_HANDLE_POLL_HUP) != 0;
    return r;
  }

  Reply call(uint32_t cmd, const std::vector<uint32_t>& args, bool with_buffer = true) {
    EXPECT_GE(post(chan_, request(cmd, args), with_buffer ? mem_ : INVALID_IPC_HANDLE), 0);
    Reply r = await(chan_);
    EXPECT_TRUE(r.answered) << "command " << cmd;
    EXPECT_EQ(r.size, 64u);
    EXPECT_EQ(r.cmd, cmd | kRsp);
    return r;
  }
  // A buffer command {address, address, region 4096, length, arg4}.
  Reply buffer_call(uint32_t cmd, uint32_t len, uint32_t arg4 = 0, uint32_t region = 4096) {
    return call(cmd, {0x1000, 0, region, len, arg4});
  }
  // Checks a success: status 0 with the value, or no value.
  static void expect_ok(const Reply& r, int64_t value = -1) {
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.count, value < 0 ? 0u : 1u);
    EXPECT_EQ(r.values[0], value < 0 ? 0u : (uint32_t)value);
    for (int i = 1; i < 13; i++) EXPECT_EQ(r.values[i], 0u);
  }
  static void expect_fail(const Reply& r, uint32_t status) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.count, 0u);
    for (uint32_t v : r.values) EXPECT_EQ(v, 0u);
  }

  void put(const Bytes& b) { std::copy(b.begin(), b.end(), buf_); }
  Bytes got(size_t n) const { return Bytes(buf_, buf_ + n); }
  Bytes esk() const { return Bytes(esk_page_ + 2048, esk_page_ + 2080); }

  // A persistent blob of `key` (command 70), and its per-boot rewrap (71).
  Bytes persistent_blob(const Bytes& key) {
    put(key);
    expect_ok(buffer_call(70, 32), 80);
    return got(80);
  }
  Bytes per_boot_blob(const Bytes& key) {
    put(persistent_blob(key));
    expect_ok(buffer_call(71, 80), 80);
    return got(80);
  }

  std::string kdn_state() { return sim_->device_state("kdn"); }
  Writes kdn_log() { return write_log(kdn_state()); }
  std::string log() { return sim_->log(kApp); }

  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> bridge_;
  socsim::Uuid bridge_uuid_{};
  handle_t chan_ = INVALID_IPC_HANDLE;
  handle_t mem_ = INVALID_IPC_HANDLE;
  uint8_t* buf_ = nullptr;
  const uint8_t* esk_page_ = nullptr;
};

const Bytes kKey = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kKey3 = hex("3333333333333333333333333333333333333333333333333333333333333333");
const Bytes kKey7 = hex("7777777777777777777777777777777777777777777777777777777777777777");
const Bytes kZeroKey(64, 0);

TEST_F(Kennary, StartsUpAndRenewsTheBootValue) {
  // The 12-byte request {0, 74, 0} answers {0x8000004a, 0, 0, 0...}.
  expect_ok(call(74, {}, false));
  std::string l = log();
  for (const char* line : {"E| kennary:", ": Initialized KDN Driver!\n", "kennary:",
                           ": Connect to the dolvane session\n", ": Connecting to Dolvane!\n",
                           ": Service Initialized!\n"})
    EXPECT_NE(l.find(line), std::string::npos) << line << "\n" << l;
}

TEST_F(Kennary, WrapsRewrapsAndUnwrapsKeys) {
  // 70 with a 32-byte key: a persistent blob of it.
  Bytes persistent = persistent_blob(kKey);
  EXPECT_EQ(persistent[0], 1);
  EXPECT_EQ(persistent[1], 0);
  EXPECT_EQ(open_blob(persistent, persistent_key(kRoot, persistent)), kKey);

  // 70 with no input: a fresh random key.
  memset(buf_, 0xee, 4096);
  expect_ok(buffer_call(70, 0), 80);
  Bytes made = got(80);
  Bytes made_key = open_blob(made, persistent_key(kRoot, made));
  ASSERT_EQ(made_key.size(), 32u);
  EXPECT_NE(made_key, Bytes(32, 0));
  EXPECT_EQ(buf_[80], 0xee);  // nothing past the blob

  // 71: the per-boot blob of the same key.
  put(persistent);
  expect_ok(buffer_call(71, 80), 80);
  Bytes per_boot = got(80);
  EXPECT_EQ(per_boot[1], 1);
  EXPECT_EQ(open_blob(per_boot, per_boot_key(esk(), per_boot)), kKey);

  // 72: the raw secret the oracle derives.
  put(per_boot);
  expect_ok(buffer_call(72, 80), 32);
  EXPECT_EQ(got(32), kdf(kKey, kRawCtx, 32));
}

// Requests the service answers with a failure status, each logged with the
// status name; the buffer keeps what the bridge wrote.
TEST_F(Kennary, AnswersRefusedCommandsWithTheirStatus) {
  Bytes persistent = persistent_blob(kKey), per_boot = per_boot_blob(kKey);
  Bytes bad_size = per_boot;
  bad_size[2] = 16;
  struct {
    const char* what;
    uint32_t cmd;
    Bytes buffer;
    std::vector<uint32_t> args;
    uint32_t status;
    const char* line;
  } cases[] = {
      {"wrap with args[4] set", 70, kKey, {0, 0, 4096, 32, 1}, 129, nullptr},
      {"wrap into a region smaller than a blob", 70, kKey, {0, 0, 79, 32, 0}, 1, nullptr},
      {"rewrap of 79 bytes", 71, persistent, {0, 0, 4096, 79, 0}, 1, "Invalid blob size!\n"},
      {"rewrap of a blob with key size 16", 71, bad_size, {0, 0, 4096, 80, 0}, 1,
       "Invalid key size\n"},
      {"unwrap of 81 bytes", 72, per_boot, {0, 0, 4096, 81, 0}, 1, "Invalid blob size!\n"},
      {"program with a persistent blob", 73, persistent, {0, 0, 4096, 80, 2}, 1,
       "Invalid key type\n"},
      {"program with 32 bytes", 73, per_boot, {0, 0, 4096, 32, 2}, 129,
       "Invalid key length for programming!\n"},
      {"program slot 15", 73, per_boot, {0, 0, 4096, 80, 15}, 129, "bad Key slot\n"},
      {"set config 1", 75, {}, {1, 0}, 129, nullptr},
  };
  size_t kdn_writes = kdn_log().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t seen = count(log(), c.line ? c.line : "KDN Error received");
    memset(buf_, 0x5a, 4096);
    put(c.buffer);
    Bytes before = got(4096);
    Reply r = call(c.cmd, c.args, c.cmd != 75);
    expect_fail(r, c.status);
    EXPECT_EQ(got(4096), before);
    std::string l = log();
    if (c.line) {
      EXPECT_EQ(count(l, c.line), seen + 1) << l;
    }
    std::string name = c.status == 1 ? "InvalidArgs" : "Internal";
    EXPECT_NE(l.rfind("E| kennary:"), std::string::npos);
    EXPECT_NE(l.find(": KDN Error received (" + name + ")\n"), std::string::npos) << l;
  }
  EXPECT_EQ(kdn_log().size(), kdn_writes);  // no slot touched
  // Slots 0 to 14 are accepted.
  put(per_boot);
  expect_ok(buffer_call(73, 80, 14), 0);
}

TEST_F(Kennary, ProgramsCommitsAndClearsASlot) {
  Bytes blob = per_boot_blob(kKey);
  Bytes inline_key = kdf(kKey, kInlineCtx, 64);
  size_t before = kdn_log().size();
  put(blob);
  expect_ok(buffer_call(73, 80, 5), 0);

  // Staged by zel-dolvane with configuration 1, committed, staged keys wiped.
  Writes w = kdn_log();
  Writes tail(w.begin() + (long)before, w.end());
  EXPECT_EQ(tail, cat_writes({slot_load_writes(5, 1, inline_key), commit_writes(0, 0x20, 3),
                              slot_load_writes(5, 0, kZeroKey)}));
  std::string st = kdn_state();
  EXPECT_NE(st.find("applied_config=0x00000003\n"), std::string::npos) << st;
  EXPECT_NE(st.find("staged=0x0000\n"), std::string::npos) << st;
  EXPECT_NE(st.find("slot 5 cfg=0x00000001 key=" + fingerprint(inline_key) + "\n"),
            std::string::npos)
      << st;

  // Length 0 clears the slot: a zero key committed, the record forgotten.
  before = kdn_log().size();
  expect_ok(buffer_call(73, 0, 5), 0);
  w = kdn_log();
  EXPECT_EQ(Writes(w.begin() + (long)before, w.end()),
            cat_writes({slot_load_writes(5, 0, kZeroKey), commit_writes(3, 0x20, 3)}));
  st = kdn_state();
  EXPECT_NE(st.find("slot 5 cfg=0x00000000 key=" + fingerprint(kZeroKey) + "\n"),
            std::string::npos)
      << st;
  before = kdn_log().size();
  expect_ok(call(74, {}, false));
  w = kdn_log();
  EXPECT_EQ(Writes(w.begin() + (long)before, w.end()), commit_writes(3, 0, 3));
}

TEST_F(Kennary, NewBootValueReprogramsTheRememberedSlots) {
  Bytes b7 = per_boot_blob(kKey7), b3 = per_boot_blob(kKey3);
  put(b7);
  expect_ok(buffer_call(73, 80, 7), 0);
  put(b3);
  expect_ok(buffer_call(73, 80, 3), 0);
  Writes sys = write_log(sim_->device_state("zelcore_sysreg"));
  ASSERT_GE(sys.size(), 16u);
  Writes old_value(sys.end() - 16, sys.end());

  size_t before = kdn_log().size();
  Reply r = call(74, {}, false);
  expect_ok(r);
  Bytes k3 = kdf(kKey3, kInlineCtx, 64), k7 = kdf(kKey7, kInlineCtx, 64);
  Writes w = kdn_log();
  EXPECT_EQ(Writes(w.begin() + (long)before, w.end()),
            cat_writes({slot_load_writes(3, 1, k3), slot_load_writes(7, 1, k7),
                        commit_writes(3, 0x88, 3), slot_load_writes(3, 0, kZeroKey),
                        slot_load_writes(7, 0, kZeroKey)}));
  std::string st = kdn_state();
  EXPECT_NE(st.find("slot 3 cfg=0x00000001 key=" + fingerprint(k3)), std::string::npos) << st;
  EXPECT_NE(st.find("slot 7 cfg=0x00000001 key=" + fingerprint(k7)), std::string::npos) << st;
  EXPECT_NE(st.find("staged=0x0000\n"), std::string::npos) << st;

  // The new boot value reached the system registers before the slots.
  sys = write_log(sim_->device_state("zelcore_sysreg"));
  Writes new_value(sys.end() - 16, sys.end());
  EXPECT_NE(new_value, old_value);
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(new_value[i].first, 4 * i);
}

TEST_F(Kennary, NewBootValueWipesEverySlotStagedBeforeAFailure) {
  Bytes b7 = per_boot_blob(kKey7);
  put(b7);
  expect_ok(buffer_call(73, 80, 7), 0);
  // zel-dolvane's next life cannot open slot 7's per-boot blob any more.
  sim_->restart_app("zel-dolvane");
  ASSERT_TRUE(sim_->wait_port(Cpu::kZel, "com.ostrell.zel.dolvane.sss.kdn"));
  expect_fail(call(74, {}, false), 129);  // the old connection is gone: replaced
  EXPECT_NE(log().find(": Failed (-15) send request\n"), std::string::npos) << log();
  EXPECT_NE(log().find(": XORs failed!\n"), std::string::npos);
  Bytes b3 = per_boot_blob(kKey3);
  put(b3);
  expect_ok(buffer_call(73, 80, 3), 0);

  size_t before = kdn_log().size();
  expect_fail(call(74, {}, false), 128);
  Writes w = kdn_log();
  // Slot 3 staged, slot 7 refused: no commit, both wiped.
  EXPECT_EQ(Writes(w.begin() + (long)before, w.end()),
            cat_writes({slot_load_writes(3, 1, kdf(kKey3, kInlineCtx, 64)),
                        slot_load_writes(3, 0, kZeroKey), slot_load_writes(7, 0, kZeroKey)}));
  EXPECT_NE(kdn_state().find("staged=0x0000\n"), std::string::npos);
}

TEST_F(Kennary, RemembersTheBlobItChecked) {
  // The bridge rewrites its buffer while the service is inside command 73
  // (held in the slot commit); the service keeps the blob it checked.
  Bytes checked = per_boot_blob(kKey3), other = per_boot_blob(kKey7);
  sim_->set_fault("kdn.status_stuck", "1");
  put(checked);
  size_t before = kdn_log().size();
  ASSERT_GE(post(chan_, request(73, {0, 0, 4096, 80, 2}), mem_), 0);
  // Wait until the service is held in the commit (its first command went out).
  bool held = false;
  for (int i = 0; i < 20000 && !held; i++) {
    Writes w = kdn_log();
    held = std::find(w.begin() + (long)std::min(before, w.size()), w.end(),
                     std::pair<uint32_t, uint32_t>{0x0, 0x10000}) != w.end();
    if (!held) usleep(1000);
  }
  ASSERT_TRUE(held);
  put(other);
  sim_->clear_fault("kdn.status_stuck");
  Reply r = await(chan_);
  ASSERT_TRUE(r.answered);
  expect_ok(r, 0);

  expect_ok(call(74, {}, false));
  std::string st = kdn_state();
  EXPECT_NE(st.find("slot 2 cfg=0x00000001 key=" + fingerprint(kdf(kKey3, kInlineCtx, 64))),
            std::string::npos)
      << st;
}

TEST_F(Kennary, SetConfigGatesSlotProgramming) {
  Bytes blob = per_boot_blob(kKey);
  put(blob);
  expect_ok(buffer_call(73, 80, 3), 0);

  size_t before = kdn_log().size();
  expect_ok(call(75, {0, 0}, false));
  Writes clears;
  for (uint32_t s = 0; s < 16; s++) {
    Writes one = slot_load_writes(s, 0, kZeroKey);
    clears.insert(clears.end(), one.begin(), one.end());
  }
  Writes w = kdn_log();
  EXPECT_EQ(Writes(w.begin() + (long)before, w.end()),
            cat_writes({clears, commit_writes(3, 0xffff, 1)}));
  std::string st = kdn_state();
  EXPECT_NE(st.find("applied_config=0x00000001\n"), std::string::npos) << st;
  EXPECT_NE(st.find("slot 3 cfg=0x00000000 key=" + fingerprint(kZeroKey)), std::string::npos);

  for (int i = 0; i < 2; i++) {
    put(blob);
    expect_fail(buffer_call(73, 80, 3), 129);
    EXPECT_EQ(count(log(), ": KDN Config has MKE set: Operation not permitted\n"), i + 1u);
    // 1 is refused and changes nothing.
    expect_fail(call(75, {1, 1}, false), 129);
    EXPECT_NE(kdn_state().find("applied_config=0x00000001\n"), std::string::npos);
  }
  expect_ok(call(75, {2, 1}, false));
  EXPECT_NE(kdn_state().find("applied_config=0x00000007\n"), std::string::npos);
  put(blob);
  expect_ok(buffer_call(73, 80, 4), 0);
  EXPECT_NE(kdn_state().find("applied_config=0x00000007\n"), std::string::npos);

  // The cleared record of slot 3 is not programmed again; slot 4's is.
  before = kdn_log().size();
  expect_ok(call(74, {}, false));
  w = kdn_log();
  Bytes k = kdf(kKey, kInlineCtx, 64);
  EXPECT_EQ(Writes(w.begin() + (long)before, w.end()),
            cat_writes({slot_load_writes(4, 1, k), commit_writes(7, 0x10, 7),
                        slot_load_writes(4, 0, kZeroKey)}));
}

TEST_F(Kennary, DropsMalformedRequests) {
  struct {
    const char* what;
    Bytes msg;
    bool with_buffer;
  } cases[] = {
      {"type word 6", request(74, {}, 6), false},
      {"14 bytes", cat({request(74, {}), Bytes(2)}), false},
      {"argc 14", cat({words({0, 74, 14}), Bytes(13 * 4)}), false},
      {"argc beyond the message", words({0, 75, 2, 0}), false},
      {"command 76", request(76, {}), false},
      {"command 8", request(8, {}), false},
      {"command 1, accepted but not served", request(1, {}), false},
      {"70 without a handle", request(70, {0, 0, 4096, 32, 0}), false},
      {"70 with four arguments", request(70, {0, 0, 4096, 32}), true},
      {"70 with a length above the region", request(70, {0, 0, 16, 32, 0}), true},
      {"72 with a length above 4096", request(72, {0, 0, 8192, 4097, 0}), true},
      {"74 with an argument", request(74, {0}), true},
      {"75 with args[0] 3", request(75, {3, 0}), false},
      {"75 with args[1] 2", request(75, {0, 2}), false},
  };
  long mems = sim_->stats()["mem_objects"].get<long>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handle_t ch = open();
    ASSERT_GE(post(ch, c.msg, c.with_buffer ? mem_ : INVALID_IPC_HANDLE), 0);
    Reply r = await(ch);
    EXPECT_FALSE(r.answered);
    EXPECT_TRUE(r.hung_up);
    keslin_close(ch);
    // The handle that came with it was closed: no memory object stays behind.
    EXPECT_EQ(sim_->stats()["mem_objects"].get<long>(), mems);
  }
  expect_ok(call(74, {}, false));  // and the service still serves
}

TEST_F(Kennary, ClosesExtraHandlesAndAnswersBadHandles) {
  long mems = sim_->stats()["mem_objects"].get<long>();
  // Handles after the first are closed at once.
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  handle_t extra[2] = {mem_, (handle_t)keslin_memref_create(p, 4096, KESLIN_MEMREF_FLAG_READ |
                                                                         KESLIN_MEMREF_FLAG_WRITE)};
  ASSERT_GE(extra[1], 0);
  put(kKey);
  Bytes m = request(70, {0, 0, 4096, 32, 0});
  ipc_iovec_t iov = {m.data(), m.size()};
  ipc_msg_t msg = {1, &iov, 2, extra};
  ASSERT_GE(keslin_send_msg(chan_, &msg), 0);
  Reply r = await(chan_);
  expect_ok(r, 80);
  keslin_close(extra[1]);
  munmap(p, 4096);
  EXPECT_EQ(sim_->stats()["mem_objects"].get<long>(), mems);

  // A handle that cannot be mapped read-write answers BadHandle.
  void* small = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  handle_t ro = (handle_t)keslin_memref_create(small, 4096, KESLIN_MEMREF_FLAG_READ);
  ASSERT_GE(ro, 0);
  ASSERT_GE(post(chan_, request(70, {0, 0, 4096, 32, 0}), ro), 0);
  r = await(chan_);
  EXPECT_TRUE(r.answered);
  expect_fail(r, 6);
  keslin_close(ro);
  munmap(small, 4096);
}

TEST_F(Kennary, AdmitsOnlyTheBridge) {
  auto other = sim_->attach(Cpu::kZel, socsim::client::make_uuid(9), "", "intruder");
  auto ns = sim_->attach_normal_world(Cpu::kZel);
  for (auto* c : {other.get(), ns.get()}) {
    c->use();
    handle_t ch = INVALID_IPC_HANDLE;
    long rc = keslin_connect(kPort, 0);
    if (rc < 0) {
      EXPECT_EQ(c, ns.get());  // the kernel refuses the normal world itself
      continue;
    }
    ch = (handle_t)rc;
    post(ch, request(74, {}), INVALID_IPC_HANDLE);
    Reply r = await(ch);
    EXPECT_FALSE(r.answered);
    EXPECT_TRUE(r.hung_up);
    keslin_close(ch);
  }
  EXPECT_EQ(count(log(), ": Unknown UUID connected? Disconnecting\n"), 1u) << log();
  bridge_->use();
  expect_ok(call(74, {}, false));
  EXPECT_EQ(count(log(), ": Connected to KDN Bridge\n"), 1u) << log();
}

TEST_F(Kennary, ReconnectsAfterAKdnError) {
  size_t connects = count(log(), ": Connecting to Dolvane!\n");
  put(kKey);
  // zel-dolvane refuses a 5-byte key with -32.
  expect_fail(buffer_call(70, 5), 129);
  EXPECT_EQ(count(log(), ": Connecting to Dolvane!\n"), connects + 1);
  expect_ok(buffer_call(70, 32), 80);
  // A request the KDN port cannot take (above its 128 bytes) fails to send.
  expect_fail(buffer_call(70, 200), 129);
  EXPECT_NE(log().find("dolvane-zel-client: "), std::string::npos);
  EXPECT_NE(log().find(": Failed (-25) send request\n"), std::string::npos) << log();
  EXPECT_EQ(count(log(), ": Connecting to Dolvane!\n"), connects + 2);

  // A rewrap the KDN port refuses (a per-boot blob) logs and reconnects too.
  Bytes per_boot = per_boot_blob(kKey);
  put(per_boot);
  expect_fail(buffer_call(71, 80), 1);
  EXPECT_EQ(count(log(), ": Bad Rewrap!\n"), 1u);
  EXPECT_EQ(count(log(), ": Connecting to Dolvane!\n"), connects + 3);
}

TEST_F(Kennary, PerBootBlobsEndWithTheKdnServicesLife) {
  Bytes per_boot = per_boot_blob(kKey);
  Bytes persistent = persistent_blob(kKey);
  sim_->restart_app("zel-dolvane");
  ASSERT_TRUE(sim_->wait_port(Cpu::kZel, "com.ostrell.zel.dolvane.sss.kdn"));
  // The first request finds the old connection gone and replaces it.
  put(per_boot);
  expect_fail(buffer_call(72, 80), 129);
  // The new ESK does not open the old per-boot blob (the tag fails: -1).
  put(per_boot);
  expect_fail(buffer_call(72, 80), 128);
  EXPECT_NE(log().find(": KDN Error received (Generic)\n"), std::string::npos);
  // The persistent blob still rewraps, under the new ESK.
  put(persistent);
  expect_ok(buffer_call(71, 80), 80);
  put(got(80));
  expect_ok(buffer_call(72, 80), 32);
  EXPECT_EQ(got(32), kdf(kKey, kRawCtx, 32));
}

TEST_F(Kennary, NoReplyWhileTheStatusIsStuck) {
  Bytes blob = per_boot_blob(kKey);
  sim_->set_fault("kdn.status_stuck", "1");
  put(blob);
  ASSERT_GE(post(chan_, request(73, {0, 0, 4096, 80, 1}), mem_), 0);
  Reply r = await(chan_, 300);
  EXPECT_FALSE(r.answered);
  EXPECT_FALSE(r.hung_up);
  sim_->clear_fault("kdn.status_stuck");
  r = await(chan_);
  ASSERT_TRUE(r.answered);
  expect_ok(r, 0);
}

TEST(KennaryStartUp, EndsWithTheFailingStepsCode) {
  nlohmann::json p = profile();
  p["apps"][1]["autostart"] = false;
  auto sim = Sim::start({.profile_json = p.dump()});
  ASSERT_TRUE(sim->wait_port(Cpu::kZel, "com.ostrell.zel.dolvane.sss.kdn"));
  sim->set_fault("sss.trng.fail", "11");  // the boot value cannot be drawn
  sim->start_app(kApp);
  auto st = sim->wait_exit(kApp, 20000);
  EXPECT_EQ(st.state, "exited");
  EXPECT_EQ(st.code, 256 - 31);  // main's -31 from zel-dolvane
  std::string l = sim->log(kApp);
  EXPECT_NE(l.find(": Connecting to Dolvane!\n"), std::string::npos) << l;
  EXPECT_EQ(l.find("Service Initialized!"), std::string::npos) << l;
  sim->clear_fault("sss.trng.fail");

  // Without its KDN window the device set-up fails.
  p["apps"][1]["windows"] = nlohmann::json::array();
  auto sim2 = Sim::start({.profile_json = p.dump()});
  sim2->start_app(kApp);
  st = sim2->wait_exit(kApp, 20000);
  EXPECT_EQ(st.state, "exited");
  EXPECT_EQ(st.code, 255);  // main's -1
  l = sim2->log(kApp);
  EXPECT_NE(l.find("kdn-dev: "), std::string::npos) << l;
  EXPECT_NE(l.find("kdn mmap failed\n"), std::string::npos) << l;
  EXPECT_NE(l.find("E| kennary:"), std::string::npos) << l;
  EXPECT_NE(l.find(": Failed to add kdn device!\n"), std::string::npos) << l;
}

// --- The IPC library, through the port ---------------------------------------

TEST_F(Kennary, AcceptsTheThirdConnectionWhenOneCloses) {
  handle_t second = open();
  auto served = [&](handle_t ch, uint32_t ms) {
    EXPECT_GE(post(ch, request(74, {}), INVALID_IPC_HANDLE), 0);
    return await(ch, ms).answered;
  };
  EXPECT_TRUE(served(chan_, 20000));
  EXPECT_TRUE(served(second, 20000));
  handle_t third = open();
  EXPECT_FALSE(served(third, 300));  // waits on the masked port
  keslin_close(second);
  Reply r = await(third);
  ASSERT_TRUE(r.answered);
  expect_ok(r);
  EXPECT_TRUE(served(chan_, 20000));
  keslin_close(third);
}

TEST_F(Kennary, APeerThatNeverReadsIsDropped) {
  // The reply queue holds one reply. A second reply waits until the bridge
  // reads the first.
  ASSERT_GE(post(chan_, request(74, {}), INVALID_IPC_HANDLE), 0);
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  ASSERT_GE(keslin_wait(chan_, &ev, 20000), 0);  // reply 1 queued, not read
  // The service's queue holds one request: retry until it has taken the last.
  auto post_when_room = [&](const Bytes& m) {
    long rc;
    for (int i = 0; (rc = post(chan_, m, INVALID_IPC_HANDLE)) == ERR_NOT_ENOUGH_BUFFER && i < 20000;
         i++)
      usleep(500);
    return rc;
  };
  ASSERT_GE(post_when_room(request(74, {})), 0);
  Reply r = await(chan_);
  expect_ok(r);  // reply 1
  r = await(chan_);
  ASSERT_TRUE(r.answered);  // reply 2, sent once there was room
  expect_ok(r);

  // Now a bridge that sends again before reading: the service's reply is
  // Busy and the connection is dropped.
  ASSERT_GE(post(chan_, request(74, {}), INVALID_IPC_HANDLE), 0);
  ASSERT_GE(keslin_wait(chan_, &ev, 20000), 0);
  ASSERT_GE(post_when_room(request(74, {})), 0);
  ASSERT_GE(post_when_room(request(74, {})), 0);
  // The unread reply keeps the channel signalled: poll for the hang-up.
  bool hup = false;
  for (int i = 0; i < 20000 && !hup; i++) {
    uevent e = UEVENT_INITIAL_VALUE(e);
    hup = keslin_wait(chan_, &e, 100) >= 0 && (e.event & IPC_HANDLE_POLL_HUP);
    if (!hup) usleep(500);
  }
  EXPECT_TRUE(hup);
  keslin_close(chan_);
  chan_ = open();
  expect_ok(call(74, {}, false));
}

TEST_F(Kennary, SurvivesATimedOutWaitAndEndsOnABadHandle) {
  sim_->set_fault("kernel.hset_wait_fail.kennary", "-13");
  expect_ok(call(74, {}, false));  // the wait after this one fails
  expect_ok(call(74, {}, false));
  EXPECT_EQ(sim_->status(kApp).state, "running");

  // The failing wait may come before or after this request: either way the
  // loop ends.
  size_t connects = count(log(), ": Connecting to Dolvane!\n");
  sim_->set_fault("kernel.hset_wait_fail.kennary", "-42");
  post(chan_, request(74, {}), INVALID_IPC_HANDLE);
  auto st = sim_->wait_exit(kApp, 20000);
  EXPECT_EQ(st.state, "exited");
  EXPECT_EQ(st.code, 256 - 42);  // main returns the loop's error
  // The last act was a new boot value on a fresh connection.
  EXPECT_EQ(count(log(), ": Connecting to Dolvane!\n"), connects + 1);
}

}  // namespace
