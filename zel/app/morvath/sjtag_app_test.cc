// The secure-JTAG service of morvath in the simulator, against the block
// model, the protection entries and the test script's debug key: the
// start-up policy's decision table with the windows it leaves, a full
// exchange that opens the protected entries and the end that closes them,
// refused keys and responses, the 400 ms step time-out in virtual time, and
// hostile clients.

#include <gtest/gtest.h>
#include <unistd.h>

#include "hw_harness.h"
#include "sjtag.h"
#include "sjtag_srv.h"

using namespace hwtest;

namespace {

constexpr char kPort[] = "com.ostrell.zel.sjtag";

class Sjtag : public ::testing::Test {
 protected:
  void boot(const char* values, double scale = 1.0) {
    json fuses = json::parse(script("sjtag-fuses"));
    sim_ = Sim::start({.profile_json = profile(json::parse(values), fuses), .clock_scale = scale});
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kPort)) << sim_->log("morvath") << sim_->log("socsim");
    port_ = std::make_unique<PortClient>(*sim_, kPort, client_uuid(kPort));
    ASSERT_EQ(port_->connected, 0);
  }
  std::string dev(const char* name) { return sim_->device_state(name); }
  bool has(const char* name, const std::string& text) {
    return dev(name).find(text) != std::string::npos;
  }
  // A data command with `len` bytes of `data` in a fresh page.
  Reply data_cmd(uint32_t cmd, const Bytes& data, uint32_t len, Page* page) {
    page->put(0, data);
    handle_t h = page->handle(*port_);
    Reply r = port_->call(cmd, {0, 0, 0, len}, h);
    keslin_close(h);
    return r;
  }
  void start_with(const std::string& key, Page* page, Reply* r) {
    Bytes input = unhex(script("sjtag-start --key " + key));
    *r = data_cmd(ZEL_MB_CMD_SJTAG_START, input, SJTAG_START_INPUT_SIZE, page);
  }
  std::unique_ptr<Sim> sim_;
  std::unique_ptr<PortClient> port_;
};

TEST_F(Sjtag, StartUpPolicyDecisionTable) {
  struct Row {
    const char* what;
    const char* values;  // JSON
    const char *fault, *fault_value;  // a switch set before morvath starts
    bool allowed;
    const char *apm, *dbg_owner, *apm_owner, *s2d;
  } rows[] = {
      {"development part", R"({"sjtag.alive_bit4": 0, "sysregs.lcs": 3})", nullptr, nullptr, true,
       "debug=mixed", "owner=0", "owner=0", "s2d=open"},
      {"not production", R"({"sjtag.alive_bit4": 1, "sysregs.lcs": 2})", nullptr, nullptr, true,
       "debug=mixed", "owner=0", "owner=0", "s2d=open"},
      {"production, chip says no", R"({"sjtag.alive_bit4": 1, "sysregs.lcs": 3})", nullptr,
       nullptr, false, "debug=locked", "owner=1", "owner=1", "s2d=locked"},
      {"production, chip allows",
       R"({"sjtag.alive_bit4": 1, "sysregs.lcs": 3, "qiv.debug_allowed": "1"})", nullptr,
       nullptr, true, "debug=unlocked", "owner=1", "owner=1", "s2d=open"},
      {"life-cycle state unknown", R"({"sjtag.alive_bit4": 1, "sysregs.lcs": 2})",
       "sysregs.status", "-1", false, "debug=locked", "owner=1", "owner=1", "s2d=locked"},
      {"claim refused", R"({"sjtag.alive_bit4": 1, "sysregs.lcs": 3})", "dbg_uasc.claim_refused",
       "1", false, "debug=locked", "owner=0", "owner=1", "s2d=locked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The switch is set before morvath starts and runs its policy.
    sim_.reset();
    json fuses = json::parse(script("sjtag-fuses"));
    sim_ = Sim::start({.profile_json = profile(json::parse(row.values), fuses), .autostart = false});
    if (row.fault) sim_->set_fault(row.fault, row.fault_value);
    sim_->start_app("zel-dolvane");
    sim_->start_app("morvath");
    ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kPort)) << sim_->log("morvath");
    port_ = std::make_unique<PortClient>(*sim_, kPort, client_uuid(kPort));

    Reply st = port_->call(ZEL_MB_CMD_SJTAG_STATUS, {});
    EXPECT_EQ(st.status, 0u);
    EXPECT_EQ(st.valc, 3u);
    EXPECT_EQ(st.vals[0], row.allowed ? 1u : 0u);
    EXPECT_TRUE(has("apm_sysregs", row.apm)) << dev("apm_sysregs");
    EXPECT_TRUE(has("dbg_uasc", row.dbg_owner)) << dev("dbg_uasc");
    EXPECT_TRUE(has("apm_uasc", row.apm_owner)) << dev("apm_uasc");
    EXPECT_TRUE(has("pmu_s2d", row.s2d)) << dev("pmu_s2d");
    if (std::string(row.apm_owner) == "owner=1") {
      EXPECT_TRUE(has("apm_uasc", "enabled=1\nrange=0x0000000015a00000-0x0000000015a3ffff\n"
                                  "access0=0 (locked)\naccess1=0 (locked)"))
          << dev("apm_uasc");
    }
    std::string log = sim_->log("morvath");
    bool prod = std::string(row.apm_owner) == "owner=1";
    EXPECT_EQ(log.find("SJTAG: allowed: (!PROD)") != std::string::npos, row.allowed && !prod);
    EXPECT_EQ(log.find("SJTAG: allowed: (QIV)") != std::string::npos, row.allowed && prod);
    if (row.fault && std::string(row.fault) == "dbg_uasc.claim_refused") {
      EXPECT_NE(log.find("Failed to grab ZEL ownership for UASC region"), std::string::npos);
    }

    // The chip id is always served; the exchange only when allowed.
    Reply id = port_->call(ZEL_MB_CMD_SJTAG_GET_CHIP_ID, {});
    EXPECT_EQ(id.status, 0u);
    EXPECT_EQ(id.valc, 2u);
    EXPECT_EQ(id.vals[0], 0x11223344u);
    EXPECT_EQ(id.vals[1], 0x55667788u);
    Page page;
    Reply kh = data_cmd(ZEL_MB_CMD_SJTAG_GET_KEY_HASH, {}, 64, &page);
    if (row.allowed) {
      EXPECT_EQ(kh.status, 0u);
      EXPECT_EQ(kh.vals[1], 64u);
      EXPECT_EQ(hex(page.get(0, 64)), script("sjtag-hash"));
    } else {
      EXPECT_EQ(kh.status, 2u);
      EXPECT_EQ(port_->call(ZEL_MB_CMD_SJTAG_END, {}).status, 2u);
      EXPECT_NE(sim_->log("morvath").find("SJTAG session is not allowed"), std::string::npos);
    }
  }
}

TEST_F(Sjtag, ExchangeWithTheDebugKeyOpensAndEndCloses) {
  boot(R"({"sjtag.alive_bit4": 1, "sysregs.lcs": 2})");
  Page page;
  Reply r;
  start_with("sjtag_debug_key", &page, &r);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.valc, 2u);
  EXPECT_EQ(r.vals[0] & 0xF0000000u, 0u);
  EXPECT_EQ(r.vals[0] & SJTAG_ST_CHALLENGE_READY, SJTAG_ST_CHALLENGE_READY);

  Reply ch = data_cmd(ZEL_MB_CMD_SJTAG_GET_CHALLENGE, {}, 72, &page);
  EXPECT_EQ(ch.status, 0u);
  EXPECT_EQ(ch.vals[1], 72u);
  Bytes challenge = page.get(0, 72);
  EXPECT_EQ(hex(Bytes(challenge.begin(), challenge.begin() + 8)), "4433221188776655");

  Bytes answer = unhex(script("sjtag-answer " + hex(challenge)));
  Reply ok = data_cmd(ZEL_MB_CMD_SJTAG_RESPONSE, answer, SJTAG_RESPONSE_SIZE, &page);
  EXPECT_EQ(ok.status, 0u);
  EXPECT_EQ(ok.vals[0] & 0xF0000000u, 0u);
  EXPECT_EQ(ok.vals[0] & SJTAG_ST_RESPONSE_OK, SJTAG_ST_RESPONSE_OK);
  for (const char* e : {"apm_uasc", "dbg_uasc"})
    EXPECT_TRUE(has(e, "access0=12 (unlocked)\naccess1=12 (unlocked)")) << dev(e);
  EXPECT_TRUE(has("sjtag", "debug=open"));

  Reply end = port_->call(ZEL_MB_CMD_SJTAG_END, {});
  EXPECT_EQ(end.status, 0u);
  EXPECT_EQ(end.valc, 1u);
  for (const char* e : {"apm_uasc", "dbg_uasc"})
    EXPECT_TRUE(has(e, "access0=0 (locked)\naccess1=0 (locked)")) << dev(e);
  EXPECT_TRUE(has("sjtag", "phase=5 (ended)"));
  Reply st = port_->call(ZEL_MB_CMD_SJTAG_STATUS, {});
  EXPECT_EQ(st.vals[2], 1u);  // exchanges completed

  // A new exchange may start once ended.
  start_with("sjtag_debug_key", &page, &r);
  EXPECT_EQ(r.vals[0] & 0xF0000000u, 0u);
}

TEST_F(Sjtag, RefusedStepsColourTheStatusWord) {
  boot(R"({"sjtag.alive_bit4": 0})");
  Page page;
  // A start input of the wrong length, then an end without a response.
  Reply r = data_cmd(ZEL_MB_CMD_SJTAG_START, Bytes(136, 0), 135, &page);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.vals[0] & 0xF0000000u, SJTAG_CLASS_FAILED);
  EXPECT_EQ(r.vals[1], 0u);
  EXPECT_EQ(port_->call(ZEL_MB_CMD_SJTAG_STATUS, {}).vals[1] & 0xF0000000u, SJTAG_CLASS_FAILED);
  Reply end = port_->call(ZEL_MB_CMD_SJTAG_END, {});
  EXPECT_EQ(end.status, 131u);
  EXPECT_EQ(end.vals[0] & 0xF0000000u, SJTAG_CLASS_BAD_STATE);
  for (const char* e : {"apm_uasc", "dbg_uasc"})
    EXPECT_TRUE(has(e, "access0=0 (locked)")) << dev(e);  // written, though never set up

  // A key the fuses do not name: the block refuses the input.
  start_with("sjtag_other_key", &page, &r);
  EXPECT_EQ(r.vals[0] & 0xF0000000u, SJTAG_CLASS_FAILED);
  EXPECT_TRUE(has("sjtag", "error=1"));
  EXPECT_NE(sim_->log("morvath").find("bad state = 0x"), std::string::npos);
  sim_->reboot();
  ASSERT_TRUE(sim_->wait_port(Cpu::kZel, kPort));
  port_ = std::make_unique<PortClient>(*sim_, kPort, client_uuid(kPort));

  // The right key, answered by another: refused, the entries stay locked.
  start_with("sjtag_debug_key", &page, &r);
  ASSERT_EQ(r.vals[0] & 0xF0000000u, 0u);
  data_cmd(ZEL_MB_CMD_SJTAG_GET_CHALLENGE, {}, 72, &page);
  Bytes forged = unhex(script("sjtag-answer " + hex(page.get(0, 72)) + " --key sjtag_other_key"));
  Reply bad = data_cmd(ZEL_MB_CMD_SJTAG_RESPONSE, forged, SJTAG_RESPONSE_SIZE, &page);
  EXPECT_EQ(bad.status, 0u);
  EXPECT_EQ(bad.vals[0] & 0xF0000000u, SJTAG_CLASS_FAILED);
  EXPECT_TRUE(has("sjtag", "error=2"));
  EXPECT_TRUE(has("apm_uasc", "access0=0 (locked)")) << dev("apm_uasc");
  // Before a challenge exists there is nothing to read.
  EXPECT_EQ(port_->call(ZEL_MB_CMD_SJTAG_END, {}).status, 131u);
}

TEST_F(Sjtag, StepTimesOutAfter400msOfVirtualTime) {
  boot(R"({"sjtag.alive_bit4": 0})", 0);
  sim_->set_fault("sjtag.bit_never", "0x80");
  Page page;
  page.put(0, unhex(script("sjtag-start")));
  handle_t h = page.handle(*port_);
  port_->send(ZEL_MB_CMD_SJTAG_START, {0, 0, 0, SJTAG_START_INPUT_SIZE}, h);
  keslin_close(h);
  // The block took the input and morvath waits for the challenge bit.
  for (int i = 0; i < 10000 && !has("sjtag", "phase=3 "); i++) usleep(1000);
  ASSERT_TRUE(has("sjtag", "phase=3 ")) << dev("sjtag");
  sim_->step_ns(399'000'000);
  usleep(50000);
  EXPECT_EQ(sim_->log("morvath").find("timed out"), std::string::npos);
  // morvath may have read its start time a moment after the block showed
  // the phase (so after the first step): step on in 2 ms until it answers,
  // no further than 400 ms more.
  Reply r;
  for (int i = 0; i < 200 && !r.answered; i++) {
    sim_->step_ns(2'000'000);
    for (int w = 0; w < 20 && !r.answered; w++) {  // real time for morvath to see it
      r = port_->reply(0);
      if (!r.answered) usleep(2000);
    }
  }
  // Past the deadline now: a slow host (the 32-bit build under qemu, say)
  // may still need real time to get round to answering.
  for (int w = 0; w < 5000 && !r.answered; w++) {
    r = port_->reply(0);
    if (!r.answered) usleep(2000);
  }
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.vals[0] & 0xF0000000u, SJTAG_CLASS_FAILED);
  EXPECT_NE(sim_->log("morvath").find("Waiting for 0x80 timed out"), std::string::npos);
}

TEST_F(Sjtag, HostileClients) {
  boot(R"({"sjtag.alive_bit4": 0})");
  // Another identity and the normal world never get a channel that serves.
  PortClient other(*sim_, kPort, "6d626f78-2d6f-7470-0000-000000000002");
  if (other.connected == 0) {
    EXPECT_FALSE(other.call(ZEL_MB_CMD_SJTAG_STATUS, {}, -1, 500).answered);
  }
  PortClient ns(*sim_, kPort, "");
  EXPECT_NE(ns.connected, 0);

  port_ = std::make_unique<PortClient>(*sim_, kPort, client_uuid(kPort));
  Page page;
  handle_t h = page.handle(*port_);
  // Wrong argument count, an over-long length, no memory handle, unknown command.
  EXPECT_EQ(port_->call(ZEL_MB_CMD_SJTAG_GET_KEY_HASH, {0, 0, 64}, h).status, 1u);
  keslin_close(h);
  h = page.handle(*port_);
  EXPECT_EQ(port_->call(ZEL_MB_CMD_SJTAG_GET_KEY_HASH, {0, 0, 0, 4097}, h).status, 1u);
  keslin_close(h);
  EXPECT_EQ(port_->call(ZEL_MB_CMD_SJTAG_GET_CHALLENGE, {0, 0, 0, 72}).status, 1u);
  EXPECT_EQ(port_->call(107, {}).status, 1u);
  // None of it moved the block.
  EXPECT_TRUE(has("sjtag", "phase=0 (idle)"));
}

}  // namespace
