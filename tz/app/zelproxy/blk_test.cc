// The accelerator block ports end to end: the normal world -> zelproxy ->
// mailbox -> morvath, with the images signed by the test script and loaded
// through the same mailbox as the main processor's loader does. Each step is
// checked against the exact mailbox commands, monitor calls and
// stream-security register writes it caused; wake locks; framing; a
// configuration cut short; a monitor call failing in a sequence.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clients/mbox_cmd.h"
#include "hw_harness.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "socsim/client.h"
#include "test_fragments.h"
#include "zelproxy_test_util.h"

using socsim::Cpu;
using socsim::client::Client;
using socsim::client::Sim;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;
using namespace zelproxy_test;

namespace {

constexpr char kSlot78[] = "6b736c6f-7437-3800-0000-000000000001";
constexpr char kWakeClient[] = "626c6b77-616b-656c-6f63-6b0000000001";
constexpr char kDolvane[] = "646f6c76-616e-6500-4d41-494e00000001";
constexpr char kKru[] = "com.ostrell.keslin.zel.morvath.kru";
constexpr char kRux[] = "com.ostrell.keslin.zel.morvath.rux";
constexpr char kDsp[] = "com.ostrell.keslin.zel.morvath.dsp";
constexpr char kKruLock[] = "com.ostrell.keslin.zel.morvath.kru.wakelock";
constexpr char kDspLock[] = "com.ostrell.keslin.zel.morvath.dsp.wakelock";
constexpr uint32_t kBody = 0x48000000, kHdr = 0x481f0000;  // in the firmware carve-out

// A kru configuration: morvath's fields (the whole region at the body), and
// zelproxy's: security at 0x1c, level at 0x20, the mapping table at 0x2c.
Bytes kru_cfg(uint32_t version, uint32_t level, std::vector<std::pair<uint32_t, uint32_t>> maps = {},
              uint32_t count = ~0u) {
  Bytes c(256, 0);
  auto put = [&](uint32_t off, uint32_t v) { std::memcpy(c.data() + off, &v, 4); };
  put(0x00, kBody);
  put(0x04, kBody);
  put(0x08, 0x10000);
  put(0x1c, version);
  put(0x20, level);
  put(0x24, kBody + 0x20000);
  put(0x28, 0x4000);
  put(0x2c, count == ~0u ? (uint32_t)maps.size() : count);
  for (size_t i = 0; i < maps.size(); i++) {
    put(0x30 + 8 * (uint32_t)i, maps[i].first);
    put(0x34 + 8 * (uint32_t)i, maps[i].second);
  }
  return c;
}

// The lines a trace gained since the last look.
class Trace {
 public:
  Trace(Sim& sim, std::string device) : sim_(sim), device_(std::move(device)) {}
  Lines take() {
    std::string s = sim_.device_state(device_);
    Lines all;
    uint64_t total = 0;
    size_t at = 0;
    while (at < s.size()) {
      size_t end = s.find('\n', at);
      std::string line = s.substr(at, end - at);
      at = end == std::string::npos ? s.size() : end + 1;
      if (!parse(line, &total)) continue;
      all.push_back(line);
    }
    uint64_t fresh = total - seen_;
    seen_ = total;
    Lines out;
    for (size_t i = all.size() > fresh ? all.size() - fresh : 0; i < all.size(); i++)
      out.push_back(shorten(all[i]));
    return out;
  }

 protected:
  // False for a line that is no entry; a count line sets *total.
  virtual bool parse(const std::string& line, uint64_t* total) = 0;
  virtual std::string shorten(const std::string& line) { return line; }

 private:
  Sim& sim_;
  std::string device_;
  uint64_t seen_ = 0;
};

// Mailbox commands as "0x33/1" (a control command and its sub-operation) or
// "0x35".
class MboxTrace : public Trace {
 public:
  using Trace::Trace;
  bool parse(const std::string& l, uint64_t* total) override {
    unsigned long long n;
    if (sscanf(l.c_str(), "delivered=%*u busy=%*d commands=%llu", &n) == 1) *total = n;
    return l.rfind("cmd=", 0) == 0;
  }
  std::string shorten(const std::string& l) override {
    unsigned cmd, arg0 = 0, status = 0;
    sscanf(l.c_str(), "cmd=0x%x", &cmd);
    sscanf(l.substr(l.find("status=")).c_str(), "status=%u", &status);
    sscanf(l.substr(l.find("arg0=")).c_str(), "arg0=%u", &arg0);
    char b[32];
    if (cmd == 0x33 || cmd == 0x5b || cmd == 0xf1) snprintf(b, sizeof b, "0x%x/%u", cmd, arg0);
    else snprintf(b, sizeof b, "0x%x", cmd);
    return std::string(b) + (status ? " status=" + std::to_string(status) : "");
  }
};

// Monitor calls as "NAME args" (and the result when not 0).
class SmcTrace : public Trace {
 public:
  using Trace::Trace;
  bool parse(const std::string& l, uint64_t* total) override {
    unsigned long long n;
    if (sscanf(l.c_str(), "calls=%llu", &n) == 1) *total = n;
    return l.rfind("call ", 0) == 0;
  }
  std::string shorten(const std::string& l) override {
    size_t fid = l.find(" fid=");
    std::string rest = l.substr(l.find(' ', fid + 1) + 1);  // "NAME args=... result=..."
    size_t r = rest.find(" result=0x0");
    if (r != std::string::npos && r + 11 == rest.size()) rest.resize(r);
    return rest;
  }
};

// Register writes as "W 0x0100=0x000000af".
class RegTrace : public Trace {
 public:
  using Trace::Trace;
  bool parse(const std::string& l, uint64_t* total) override {
    unsigned long long n;
    if (sscanf(l.c_str(), "writes=%llu", &n) == 1) *total = n;
    return l.rfind("W ", 0) == 0;
  }
};

// The loader of the main processor: places an image's body and header in
// the firmware carve-out and has the coprocessor authenticate it through
// the mailbox (between zelproxy's commands, which are done by then).
struct Loader {
  std::unique_ptr<Client> zel, main;
  uint8_t* carve = nullptr;
  mbox_dev dev{};
  explicit Loader(Sim& sim) {
    zel = sim.attach(Cpu::kZel, socsim::client::make_uuid(0x46), "fw-loader");
    zel->use();
    void* p = nullptr;
    EXPECT_GE(keslin_mmap(&p, 0x200000,
                          KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                              KESLIN_MMAP_FLAG_PROT_WRITE,
                          1),
              0);
    carve = (uint8_t*)p;
    socsim::Uuid id{};
    socsim::parse_uuid("6c6f6164-6572-0000-0000-000000000001", &id);
    main = sim.attach(Cpu::kMain, id, "zelproxy", "loader");
    main->use();
    EXPECT_EQ(mbox_dev_init(&dev, 20, 4096, nullptr), 0);
    dev.wait_forever = 1;
  }
  // The mailbox status of the authentication.
  uint32_t load(uint32_t cmd, const std::string& type, const Bytes& cfg) {
    hwtest::json spec = {{"type", type}, {"body_size", 4096}, {"cfg", hwtest::hex(cfg)}};
    hwtest::json j = hwtest::json::parse(hwtest::script("image '" + spec.dump() + "'"));
    Bytes hdr = hwtest::unhex(j["hdr"]), body = hwtest::unhex(j["body"]);
    std::memcpy(carve, body.data(), body.size());
    std::memcpy(carve + (kHdr - kBody), hdr.data(), hdr.size());
    main->use();
    mbox_req req = {cmd, 4, {kHdr, 0, kBody, 0}};
    mbox_rsp rsp = {};
    mbox_send_zel_cmd(&dev, &req, &rsp);
    return rsp.status;
  }
};

std::string soc_profile() {
  return delivery_test::fragments({"zel-dolvane.json", "qiv.json", "morvath.json",
                                   "morvath-hw.json", "sternwold.json", "zelproxy.json"},
                                  {"morvath", "zelproxy"});
}

class Blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = Sim::start({.profile_json = soc_profile(), .clock_scale = 1.0});
    ASSERT_TRUE(sim_->wait_port(Cpu::kMain, kDsp));
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, "image-manager-port"));
    loader_ = std::make_unique<Loader>(*sim_);
    mbox_ = std::make_unique<MboxTrace>(*sim_, "zel_delivery");
    smc_ = std::make_unique<SmcTrace>(*sim_, "com.ostrell.keslin.kernel.smc");
    kru_regs_ = std::make_unique<RegTrace>(*sim_, "ssmt_kru");
    mbox_->take();
    smc_->take();
    kru_regs_->take();
  }
  void TearDown() override {
    EXPECT_EQ(sim_->status("zelproxy").state, "running") << sim_->log("zelproxy");
  }
  uint32_t load_kru(const Bytes& cfg) {
    uint32_t st = loader_->load(0x32, "KRUF", cfg);
    mbox_->take();
    return st;
  }
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<Loader> loader_;
  std::unique_ptr<MboxTrace> mbox_;
  std::unique_ptr<SmcTrace> smc_;
  std::unique_ptr<RegTrace> kru_regs_;
};

constexpr uint32_t kQuery = 0, kOn = 1, kOff = 4;
Bytes set_state(uint32_t s) { return words({1, s}); }
Bytes ok(uint32_t state) { return words({0x80000001u, 0, state}); }
Bytes fail(uint32_t cmd, int32_t code) { return words({cmd | 0x80000000u, (uint32_t)code}); }

// The kru programming from the profile's initial words, in bank 0 then 1.
const Lines kKruSsmt = {"W 0x0100=0x000000af", "W 0x0120=0x000000f0", "W 0x0110=0x0000000f",
                        "W 0x0130=0x00000000", "W 0x10100=0x0000000f", "W 0x10120=0x00000000",
                        "W 0x10110=0x0000010f", "W 0x10130=0x000000f0"};
const Lines kKruStart = {"0x33/0", "0x35", "0x33/1", "0x33/5"};

TEST_F(Blocks, KruStatesAndConfigurationsAgainstTheTrace) {
  Conn drv(*sim_, "", kKru);
  // Two mappings: 5 pages at 0x90000000 (bit 11 counts pages), 4096 << 3 at
  // 0x91000000.
  const Bytes protected_cfg = kru_cfg(1, 1, {{0x11, 0x90000805}, {0x22, 0x91000003}});
  const Lines protect_and_map = {"KRU_MAP_RESET args=0x0,0x0,0x0",
                                 "SET_PROTECTION args=0x0,0x15,0x1",
                                 "KRU_MAP_REGION args=0x11,0x90000000,0x5000",
                                 "KRU_MAP_REGION args=0x22,0x91000000,0x8000"};
  struct Step {
    const char* what;
    const Bytes* load;  // an image loaded first, with this configuration
    const char* lock;   // "take" / "drop": the kru wake lock first
    Bytes request, reply;
    Lines mbox, smc, regs;
  };
  const Bytes open_cfg = kru_cfg(1, 0), plain_cfg = kru_cfg(0, 0), level2_cfg = kru_cfg(1, 2);
  Conn* holder = nullptr;
  std::unique_ptr<Conn> lock;
  const Step steps[] = {
      {"query without firmware", nullptr, "", set_state(kQuery), ok(0), {"0x33/0"}, {}, {}},
      {"on without firmware", nullptr, "", set_state(kOn), fail(1, ERR_BAD_STATE), {"0x33/0"}, {}, {}},
      {"on, stopped, level 1: protection, mappings, stream security", &protected_cfg, "",
       set_state(kOn), ok(2), kKruStart, protect_and_map, kKruSsmt},
      {"on while running touches nothing", nullptr, "", set_state(kOn), ok(2), {"0x33/0"}, {}, {}},
      {"off", nullptr, "", set_state(kOff), ok(1), {"0x33/6", "0x33/4"},
       {"SET_PROTECTION args=0x0,0x15,0x0"}, {}},
      {"on with the same configuration maps nothing again", nullptr, "", set_state(kOn), ok(2),
       kKruStart, {"SET_PROTECTION args=0x0,0x15,0x1"}, kKruSsmt},
      {"off under a held wake lock halts and refuses", nullptr, "take", set_state(kOff),
       fail(1, ERR_BUSY), {"0x33/6"}, {}, {}},
      {"on while halted resumes", nullptr, "", set_state(kOn), ok(2), {"0x33/0", "0x33/5"}, {}, {}},
      {"unload under a held wake lock sends nothing", nullptr, "", words({2}), fail(2, ERR_BUSY), {},
       {}, {}},
      {"off once the holder hung up", nullptr, "drop", set_state(kOff), ok(1), {"0x33/6", "0x33/4"},
       {"SET_PROTECTION args=0x0,0x15,0x0"}, {}},
      {"unload", nullptr, "", words({2}), fail(2, 0), {"0x34"}, {}, {}},
      {"on, level 0: stream security only", &open_cfg, "", set_state(kOn), ok(2), kKruStart,
       {"KRU_MAP_RESET args=0x0,0x0,0x0"}, kKruSsmt},
      {"off without protection", nullptr, "", set_state(kOff), ok(1), {"0x33/6", "0x33/4"}, {}, {}},
      {"unload again", nullptr, "", words({2}), fail(2, 0), {"0x34"}, {}, {}},
      {"on, no security settings", &plain_cfg, "", set_state(kOn), ok(2), kKruStart,
       {"KRU_MAP_RESET args=0x0,0x0,0x0"}, {}},
      {"unload a running block", nullptr, "", words({2}), fail(2, 0), {"0x34"}, {}, {}},
      {"on, level 2: neither protection nor stream security", &level2_cfg, "", set_state(kOn),
       ok(2), kKruStart, {"KRU_MAP_RESET args=0x0,0x0,0x0"}, {}},
      {"query", nullptr, "", set_state(kQuery), ok(2), {"0x33/0"}, {}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.load) {
      ASSERT_EQ(load_kru(*s.load), 0u) << sim_->log("morvath");
    }
    if (std::string(s.lock) == "take") {
      lock = std::make_unique<Conn>(*sim_, kSlot78, kKruLock);
      holder = lock.get();
      EXPECT_EQ(holder->call(words({1})), words({0x80000001u, 0}));
      mbox_->take();
    } else if (std::string(s.lock) == "drop") {
      lock.reset();
      holder = nullptr;
    }
    EXPECT_EQ(drv.call(s.request), s.reply);
    EXPECT_EQ(mbox_->take(), s.mbox);
    EXPECT_EQ(smc_->take(), s.smc);
    EXPECT_EQ(kru_regs_->take(), s.regs);
  }
  // The saved configuration comes back whole.
  Bytes cfg = drv.call(words({3}));
  ASSERT_EQ(cfg.size(), 8u + 256u);
  EXPECT_EQ(Bytes(cfg.begin() + 8, cfg.end()), level2_cfg);
  EXPECT_EQ(mbox_->take(), Lines{"0x35"});
}

TEST_F(Blocks, KruStartFailures) {
  Conn drv(*sim_, "", kKru);
  const Bytes three = kru_cfg(1, 1, {{1, 0x90000000}, {2, 0x91000000}, {3, 0x92000000}});
  ASSERT_EQ(load_kru(three), 0u) << sim_->log("morvath");

  // A configuration cut short is no configuration: the start ends at once.
  sim_->set_fault("zel_delivery.val0", "0x35:128");
  EXPECT_EQ(drv.call(set_state(kOn)), fail(1, -1));
  EXPECT_EQ(mbox_->take(), (Lines{"0x33/0", "0x35"}));
  EXPECT_EQ(smc_->take(), Lines{});
  sim_->clear_fault("zel_delivery.val0");

  // The third of five monitor calls fails: exactly three are made, the
  // sequence ends with its code, the block stays halted where it stopped.
  sim_->set_fault("smc.fail_nth", "3:0x7");
  EXPECT_EQ(drv.call(set_state(kOn)), fail(1, -1));
  EXPECT_EQ(mbox_->take(), (Lines{"0x33/0", "0x35", "0x33/1"}));
  EXPECT_EQ(smc_->take(), (Lines{"KRU_MAP_RESET args=0x0,0x0,0x0", "SET_PROTECTION args=0x0,0x15,0x1",
                                 "KRU_MAP_REGION args=0x1,0x90000000,0x1000 result=0x7"}));
  sim_->clear_fault("smc.fail_nth");
  // The failed start forgot the configuration: "on" from halted resumes.
  EXPECT_EQ(drv.call(set_state(kOn)), ok(2));
  EXPECT_EQ(mbox_->take(), (Lines{"0x33/0", "0x33/5"}));
  EXPECT_EQ(drv.call(set_state(kOff)), ok(1));
  smc_->take();
  // A new start maps everything again.
  EXPECT_EQ(drv.call(set_state(kOn)), ok(2));
  EXPECT_EQ(smc_->take().size(), 5u);
  EXPECT_EQ(drv.call(set_state(kOff)), ok(1));
  EXPECT_EQ(drv.call(words({2})), fail(2, 0));

  // 17 mappings are refused before any mapping call, silently; 16 are made,
  // a size-0 entry too (which this monitor refuses).
  std::vector<std::pair<uint32_t, uint32_t>> sixteen(16, {0, 0x90000000});
  ASSERT_EQ(load_kru(kru_cfg(1, 1, sixteen, 17)), 0u);
  smc_->take();
  EXPECT_EQ(drv.call(set_state(kOn)), fail(1, ERR_INVALID_ARGS));
  EXPECT_EQ(smc_->take(), (Lines{"KRU_MAP_RESET args=0x0,0x0,0x0", "SET_PROTECTION args=0x0,0x15,0x1"}));
  EXPECT_EQ(sim_->log("zelproxy").find("Invalid mapping count"), std::string::npos);
  EXPECT_EQ(drv.call(set_state(kOff)), ok(1));
  EXPECT_EQ(drv.call(words({2})), fail(2, 0));
  sixteen.back() = {9, 0x00100014};  // shift 20: size 0
  ASSERT_EQ(load_kru(kru_cfg(1, 1, sixteen)), 0u);
  smc_->take();
  EXPECT_EQ(drv.call(set_state(kOn)), fail(1, -1));
  Lines calls = smc_->take();
  ASSERT_EQ(calls.size(), 18u);
  EXPECT_EQ(calls.back(), "KRU_MAP_REGION args=0x9,0x100000,0x0 result=0xfffffffffffffffe");
}

TEST_F(Blocks, FramingAndRefusals) {
  Conn drv(*sim_, "", kKru);
  // Not commands: no reply, the channel closes (an 8-byte "set state" only).
  const Bytes bad[] = {words({1}), words({1, 0, 0}), words({4, 0, 0, 0, 0}), words({4}), Bytes{1, 0, 0}};
  for (const Bytes& b : bad) {
    SCOPED_TRACE(b.size());
    Conn c(*sim_, "", kKru);
    bool hup = false;
    EXPECT_TRUE(c.call(b, &hup).empty());
    EXPECT_TRUE(hup);
  }
  EXPECT_EQ(drv.call(words({5})), fail(5, ERR_INVALID_ARGS));
  EXPECT_EQ(drv.call(set_state(2)), fail(1, ERR_INVALID_ARGS));
  EXPECT_EQ(mbox_->take(), Lines{});
  // The configuration of a block without firmware: the coprocessor's
  // failure.
  EXPECT_EQ(drv.call(words({3})), fail(3, -1));
  // Secure apps do not reach the block ports; the normal world does not
  // reach the wake locks.
  for (const char* port : {kKru, kRux, kDsp}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(Conn(*sim_, kDolvane, port).refused());
  }
  for (const char* port : {kKruLock, kDspLock}) {
    for (const char* who : {"", kDolvane}) {
      SCOPED_TRACE(std::string(port) + " " + who);
      EXPECT_TRUE(Conn(*sim_, who, port).refused());
    }
  }
}

TEST_F(Blocks, WakeLocks) {
  Conn drv(*sim_, "", kKru);
  {
    Conn lock(*sim_, kWakeClient, kKruLock);
    // Stopped (no firmware): no lock.
    EXPECT_EQ(lock.call(words({1})), fail(1, ERR_BAD_STATE));
    EXPECT_EQ(lock.call(words({0})), fail(0, ERR_BAD_STATE));
    EXPECT_EQ(lock.call(words({2})), fail(2, ERR_INVALID_ARGS));
  }
  ASSERT_EQ(load_kru(kru_cfg(0, 0)), 0u);
  EXPECT_EQ(drv.call(set_state(kOn)), ok(2));
  {
    Conn lock(*sim_, kWakeClient, kKruLock);
    EXPECT_EQ(lock.call(words({1})), fail(1, 0));
    EXPECT_EQ(lock.call(words({1})), fail(1, ERR_BAD_STATE));
    EXPECT_EQ(lock.call(words({0})), fail(0, 0));
    EXPECT_EQ(lock.call(words({0})), fail(0, ERR_BAD_STATE));
    EXPECT_EQ(lock.call(words({1})), fail(1, 0));
    // One channel at a time: a second holder waits unserved.
    Conn other(*sim_, kSlot78, kKruLock);
    other.client->use();
    other.send(words({1}));
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    EXPECT_EQ(keslin_wait((handle_t)other.ch, &ev, 300), ERR_TIMED_OUT);
    EXPECT_EQ(drv.call(words({2})), fail(2, ERR_BUSY));
    EXPECT_EQ(drv.call(set_state(kOff)), fail(1, ERR_BUSY));
  }
  // Both hung up: the lock is free, "off" goes through.
  EXPECT_EQ(drv.call(set_state(kOn)), ok(2));
  EXPECT_EQ(drv.call(set_state(kOff)), ok(1));
  {
    // A 5-byte message gets no reply and closes the channel, whose lock
    // stays as it was.
    Conn lock(*sim_, kSlot78, kKruLock);
    bool hup = false;
    EXPECT_TRUE(lock.call(Bytes{1, 0, 0, 0, 0}, &hup).empty());
    EXPECT_TRUE(hup);
  }
  EXPECT_EQ(drv.call(set_state(kOn)), ok(2));
  EXPECT_EQ(drv.call(set_state(kOff)), ok(1));
  // The DSP's lock is the DSP's: taking it asks the DSP's state, which
  // without firmware refuses it.
  mbox_->take();
  Conn dsp_lock(*sim_, kWakeClient, kDspLock);
  Bytes r = dsp_lock.call(words({1}));
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[3], 0x80);
  EXPECT_NE(Bytes(r.begin() + 4, r.end()), Bytes(4, 0));
  Lines trace = mbox_->take();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].rfind("0xf1/0", 0), 0u);
}

}  // namespace
