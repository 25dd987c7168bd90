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
constexpr uint32_t kDspBody = 0x10000000;                   // the DSP's carve-out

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
  uint8_t* dsp_carve = nullptr;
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
    EXPECT_GE(keslin_mmap(&p, 0x400000,
                          KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                              KESLIN_MMAP_FLAG_PROT_WRITE,
                          2),
              0);
    dsp_carve = (uint8_t*)p;
    socsim::Uuid id{};
    socsim::parse_uuid("6c6f6164-6572-0000-0000-000000000001", &id);
    main = sim.attach(Cpu::kMain, id, "zelproxy", "loader");
    main->use();
    EXPECT_EQ(mbox_dev_init(&dev, 20, 4096, nullptr), 0);
    dev.wait_forever = 1;
  }
  // The mailbox status of the authentication of an image of `type` with
  // its body at `at` (in one of the carve-outs).
  uint32_t load(uint32_t cmd, const std::string& type, const std::string& key, const Bytes& cfg,
                uint32_t at = kBody) {
    hwtest::json spec = {{"type", type}, {"key", key}, {"body_size", 4096}, {"cfg", hwtest::hex(cfg)}};
    hwtest::json j = hwtest::json::parse(hwtest::script("image '" + spec.dump() + "'"));
    Bytes hdr = hwtest::unhex(j["hdr"]), body = hwtest::unhex(j["body"]);
    std::memcpy(at >= kBody ? carve + (at - kBody) : dsp_carve + (at - kDspBody), body.data(),
                body.size());
    std::memcpy(carve + (kHdr - kBody), hdr.data(), hdr.size());
    main->use();
    mbox_req req = {cmd, 4, {kHdr, 0, at, 0}};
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
    uint32_t st = loader_->load(0x32, "KRUF", "fw_kru_key", cfg);
    mbox_->take();
    return st;
  }
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<Loader> loader_;
  std::unique_ptr<MboxTrace> mbox_;
  std::unique_ptr<SmcTrace> smc_;
  std::unique_ptr<RegTrace> kru_regs_;
};

// A rux configuration: morvath's fields (the bootloader at 0x40 boots the
// body) and zelproxy's: protection at 0x0c, the system-MMU table's offset
// and length at 0x14 and 0x16, `entries` at `off`.
Bytes rux_cfg(uint32_t level, uint16_t off = 0, uint16_t len = 0,
              std::vector<uint64_t> entries = {}) {
  Bytes c(256, 0);
  auto put = [&](uint32_t o, uint32_t v) { std::memcpy(c.data() + o, &v, 4); };
  put(0x04, kBody);
  put(0x08, 0x10000);
  put(0x0c, level);
  const uint16_t bl_off = 0x40, bl_len = 12;
  std::memcpy(c.data() + 0x10, &bl_off, 2);
  std::memcpy(c.data() + 0x12, &bl_len, 2);
  put(0x40, 0x4c425852);  // "RXBL"
  put(0x44, kBody);
  put(0x48, 4096);
  std::memcpy(c.data() + 0x14, &off, 2);
  std::memcpy(c.data() + 0x16, &len, 2);
  for (size_t i = 0; i < entries.size(); i++) std::memcpy(c.data() + off + 8 * i, &entries[i], 8);
  return c;
}

// One part of a DSP configuration: morvath's fields (the part's load
// address, index, level, regions) and zelproxy's mapping table at 0x2c.
Bytes dsp_part(uint32_t part, uint32_t level, std::vector<std::pair<uint32_t, uint32_t>> maps = {},
               uint32_t count = ~0u) {
  Bytes c(256, 0);
  auto put = [&](uint32_t o, uint32_t v) { std::memcpy(c.data() + o, &v, 4); };
  put(0x04, kDspBody + 0x10000 * part);
  put(0x0c, part);
  put(0x1c, 1);
  put(0x20, level);
  put(0x2c, count == ~0u ? (uint32_t)maps.size() : count);
  for (size_t i = 0; i < maps.size(); i++) {
    put(0x30 + 8 * (uint32_t)i, maps[i].first);
    put(0x34 + 8 * (uint32_t)i, maps[i].second);
  }
  put(0xd0, kDspBody | 4 << 1);        // read-only: the carve-out, 4 MiB
  put(0xd4, 0x50000000 | 1 << 1 | 1);  // data: 1 MiB
  return c;
}

class OtherBlocks : public Blocks {
 protected:
  void SetUp() override {
    Blocks::SetUp();
    rux_regs_ = std::make_unique<RegTrace>(*sim_, "ssmt_rux");
    dsp_regs_ = std::make_unique<RegTrace>(*sim_, "ssmt_dsp");
    rux_regs_->take();
    dsp_regs_->take();
  }
  uint32_t load_rux(const Bytes& cfg) {
    uint32_t st = loader_->load(0x5a, "RUX", "fw_rux_key", cfg);
    mbox_->take();
    return st;
  }
  // The four parts; 0 or the first refusal.
  uint32_t load_dsp(const std::vector<Bytes>& parts) {
    for (uint32_t p = 0; p < parts.size(); p++) {
      uint32_t st = loader_->load(0xf0, "DSPF", "fw_dsp_key", parts[p], kDspBody + 0x10000 * p);
      if (st) return st;
    }
    mbox_->take();
    return 0;
  }
  std::unique_ptr<RegTrace> rux_regs_, dsp_regs_;
};

// rux's programming: the four register pairs, then the two runs of 33
// words, interleaved.
Lines rux_ssmt() {
  Lines l;
  char b[40];
  for (auto [a, z] : {std::pair{0x100, 0x120}, {0x110, 0x130}, {0x104, 0x124}, {0x114, 0x134}}) {
    snprintf(b, sizeof b, "W 0x%04x=0xffffffff", a);
    l.push_back(b);
    snprintf(b, sizeof b, "W 0x%04x=0x00000000", z);
    l.push_back(b);
  }
  for (int i = 0; i <= 32; i++) {
    snprintf(b, sizeof b, "W 0x%04x=0x80000000", 0x3000 + 4 * i);
    l.push_back(b);
    snprintf(b, sizeof b, "W 0x%04x=0x80000000", 0x3200 + 4 * i);
    l.push_back(b);
  }
  return l;
}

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

TEST_F(OtherBlocks, RuxStatesAndSystemMmuTables) {
  Conn drv(*sim_, "", kRux);
  // One entry of each field's lowest bit.
  const Bytes cfg = rux_cfg(1, 0x80, 24, {1ull, 1ull << 20, 1ull << 44});
  ASSERT_EQ(load_rux(cfg), 0u) << sim_->log("morvath");
  const Lines start = {"0x5b/0", "0x5d", "0x5b/1", "0x5b/5"};
  const Lines protect = {"RUX_MAP_RESET args=0x0,0x0,0x0", "SET_PROTECTION args=0x0,0x18,0x1",
                         "RUX_SYSMMU_MAP args=0x1000,0x0,0x0", "RUX_SYSMMU_MAP args=0x0,0x1000,0x0",
                         "RUX_SYSMMU_MAP args=0x0,0x0,0x1000"};
  const Lines off = {"0x5b/6", "0x5b/4"};
  const Lines unprotect = {"RUX_MAP_RESET args=0x0,0x0,0x0", "SET_PROTECTION args=0x0,0x18,0x0"};
  struct Step {
    const char* what;
    const char* fail_nth;  // smc.fail_nth during the step
    Bytes request, reply;
    Lines mbox, smc, regs;
  } steps[] = {
      {"on, stopped", "", set_state(kOn), ok(2), start, protect, rux_ssmt()},
      {"on while running", "", set_state(kOn), ok(2), {"0x5b/0"}, {}, {}},
      {"off", "", set_state(kOff), ok(1), off, unprotect, {}},
      // Nothing of the configuration is remembered: every start applies all.
      {"on again", "", set_state(kOn), ok(2), start, protect, rux_ssmt()},
      {"off stopped by a failing reset call, left halted", "1", set_state(kOff), fail(1, -1),
       {"0x5b/6"}, {"RUX_MAP_RESET args=0x0,0x0,0x0 result=0x1"}, {}},
      {"on while halted", "", set_state(kOn), fail(1, ERR_BAD_STATE), {"0x5b/0"}, {}, {}},
      {"off from halted", "", set_state(kOff), ok(1), off, unprotect, {}},
      {"unload", "", words({2}), fail(2, 0), {"0x5c"}, {}, {}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    sim_->set_fault("smc.fail_nth", st.fail_nth);
    EXPECT_EQ(drv.call(st.request), st.reply);
    EXPECT_EQ(mbox_->take(), st.mbox);
    EXPECT_EQ(smc_->take(), st.smc);
    EXPECT_EQ(rux_regs_->take(), st.regs);
  }
  sim_->clear_fault("smc.fail_nth");

  // The system-MMU table's bounds (the offset need not be aligned).
  struct Table {
    const char* what;
    uint32_t level;
    uint16_t off, len;
    std::vector<uint64_t> entries;
    Bytes reply;
    Lines smc;  // after the reset call (and the protection call at level 1)
  } tables[] = {
      {"the last 8 bytes", 1, 248, 8, {0x0123456789abcdefull}, ok(2),
       {"RUX_SYSMMU_MAP args=0xbcdef000,0x56789a000,0x1234000"}},
      {"two entries from byte 4", 1, 4, 16, {}, ok(2),
       // bytes 4-11: the load address and size; 12-19: level 1, the
       // bootloader's offset and length, the table's own offset
       {"RUX_SYSMMU_MAP args=0x0,0x480000,0x10000", "RUX_SYSMMU_MAP args=0x1000,0x40000000,0xc0000"}},
      {"empty", 1, 100, 0, {}, ok(2), {}},
      {"past the end", 1, 250, 8, {}, fail(1, ERR_INVALID_ARGS), {}},
      {"not whole entries", 1, 0x80, 12, {}, fail(1, ERR_INVALID_ARGS), {}},
      {"level 0: no protection, no table", 0, 0x80, 8, {1}, ok(2), {}},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.what);
    ASSERT_EQ(load_rux(rux_cfg(t.level, t.off, t.len, t.entries)), 0u) << sim_->log("morvath");
    EXPECT_EQ(drv.call(set_state(kOn)), t.reply);
    Lines want = {"RUX_MAP_RESET args=0x0,0x0,0x0"};
    if (t.level == 1) want.push_back("SET_PROTECTION args=0x0,0x18,0x1");
    want.insert(want.end(), t.smc.begin(), t.smc.end());
    EXPECT_EQ(smc_->take(), want);
    EXPECT_EQ(rux_regs_->take().size(), t.level == 1 ? 74u : 0u);
    EXPECT_EQ(drv.call(set_state(kOff)), ok(1));
    EXPECT_EQ(drv.call(words({2})), fail(2, 0));
    smc_->take();
    mbox_->take();
  }
  std::string log = sim_->log("zelproxy");
  EXPECT_NE(log.find("RUX: Invalid sysmmu table (8 @ 250)"), std::string::npos) << log;
  EXPECT_NE(log.find("RUX: Invalid sysmmu table (12 @ 128)"), std::string::npos);
}

TEST_F(OtherBlocks, DspStatesMappingsAndWakeLock) {
  Conn drv(*sim_, "", kDsp);
  // Part 0: five pages at 0x50000000 and an entry of size 0 (skipped);
  // part 2: two pages at 0x60000000.
  const std::vector<Bytes> parts = {dsp_part(0, 1, {{5, 0x50000805}, {6, 0x00100014}}),
                                    dsp_part(1, 1), dsp_part(2, 1, {{7, 0x60000001}}),
                                    dsp_part(3, 1)};
  EXPECT_EQ(drv.call(set_state(kOn)), fail(1, ERR_BAD_STATE));  // no firmware
  mbox_->take();
  ASSERT_EQ(load_dsp(parts), 0u) << sim_->log("morvath");
  const Lines ssmt = {"W 0x0100=0x0000003f", "W 0x0120=0x00000000", "W 0x0110=0x0000000f",
                      "W 0x0130=0x00000010", "W 0x10100=0x0000000f", "W 0x10120=0x00000000",
                      "W 0x10110=0x0000000f", "W 0x10130=0x00000000"};
  const Lines start = {"0xf1/0", "0xf3", "0xf1/1"}, off = {"0xf1/5", "0xf1/4"};
  std::unique_ptr<Conn> lock;
  struct Step {
    const char* what;
    const char* lock;
    Bytes request, reply;
    Lines mbox, smc, regs;
  } steps[] = {
      {"on, stopped", "", set_state(kOn), ok(3), start,
       {"DSP_MAP_RESET args=0x0,0x0,0x0", "SET_PROTECTION args=0x0,0x17,0x1",
        "DSP_MAP_REGION args=0x5,0x50000000,0x5000", "DSP_MAP_REGION args=0x7,0x60000000,0x2000"},
       ssmt},
      {"on while running", "", set_state(kOn), ok(3), {"0xf1/0"}, {}, {}},
      {"off", "", set_state(kOff), ok(2), off, {"SET_PROTECTION args=0x0,0x17,0x0"}, {}},
      {"on with the same configuration", "", set_state(kOn), ok(3), start,
       {"SET_PROTECTION args=0x0,0x17,0x1"}, ssmt},
      {"off under a held lock leaves the block running", "take", set_state(kOff),
       fail(1, ERR_BUSY), {}, {}, {}},
      {"unload under a held lock", "", words({2}), fail(2, ERR_BUSY), {}, {}, {}},
      {"off once released", "release", set_state(kOff), ok(2), off,
       {"SET_PROTECTION args=0x0,0x17,0x0"}, {}},
      {"unload", "", words({2}), fail(2, 0), {"0xf2"}, {}, {}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (std::string(st.lock) == "take") {
      lock = std::make_unique<Conn>(*sim_, kWakeClient, kDspLock);
      EXPECT_EQ(lock->call(words({1})), fail(1, 0));
      mbox_->take();
    } else if (std::string(st.lock) == "release") {
      EXPECT_EQ(lock->call(words({0})), fail(0, 0));
    }
    EXPECT_EQ(drv.call(st.request), st.reply);
    EXPECT_EQ(mbox_->take(), st.mbox);
    EXPECT_EQ(smc_->take(), st.smc);
    EXPECT_EQ(dsp_regs_->take(), st.regs);
  }

  // 17 mappings in part 1: refused with a line, before the start; the
  // tables of part 0 are mapped by then.
  std::vector<std::pair<uint32_t, uint32_t>> many(16, {8, 0x70000000});
  ASSERT_EQ(load_dsp({dsp_part(0, 0, {{5, 0x50000000}}), dsp_part(1, 0, many, 17), dsp_part(2, 0),
                      dsp_part(3, 0)}),
            0u)
      << sim_->log("morvath");
  EXPECT_EQ(drv.call(set_state(kOn)), fail(1, ERR_INVALID_ARGS));
  EXPECT_EQ(mbox_->take(), (Lines{"0xf1/0", "0xf3"}));
  EXPECT_EQ(smc_->take(),
            (Lines{"DSP_MAP_RESET args=0x0,0x0,0x0", "DSP_MAP_REGION args=0x5,0x50000000,0x1000"}));
  EXPECT_NE(sim_->log("zelproxy").find("Invalid mapping count 17"), std::string::npos);
  // The failed start forgot the configuration: the next one maps again.
  sim_->set_fault("zel_delivery.val0", "0xf3:1000");
  EXPECT_EQ(drv.call(set_state(kOn)), fail(1, -1));
  EXPECT_EQ(smc_->take(), Lines{});
  sim_->clear_fault("zel_delivery.val0");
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
