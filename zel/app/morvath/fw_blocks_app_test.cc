// The rux and DSP image managers of morvath in the simulator, over the block
// models and the test script's signed images: each block loads, starts and
// runs the body its digest names; every state through the control
// sub-ops with the register writes and power requests seen; the DSP's four
// parts, their overlaps, the MCU's power state and the UASC windows'
// refusals; unload and the configuration's bounds.

#include <gtest/gtest.h>

#include "dsp_mgr.h"
#include "fw_harness.h"

using namespace hwtest;

namespace {

constexpr uint32_t kBootloaderMagic = 0x4c425852;  // "RXBL"

// A rux configuration whose bootloader (at bl_off) boots `code_len` bytes
// at the body.
std::string rux_cfg(uint32_t level = 0, uint32_t code_len = 4096, uint32_t version = 0,
                    uint32_t load = kBody, uint32_t fw_size = 0x10000, uint16_t bl_off = 0x40,
                    uint16_t bl_len = 12) {
  // Bytes not set below stay zero. The bootloader's offset and length are stored as given, even
  // when they are out of bounds, so that refusals can be tested.
  Bytes c(256, 0);
  put32(c, 0x00, version);
  put32(c, 0x04, load);
  put32(c, 0x08, fw_size);
  put32(c, 0x0c, level);
  memcpy(c.data() + 0x10, &bl_off, 2);
  memcpy(c.data() + 0x12, &bl_len, 2);
  // The 12 bytes are written only where they fit. With offset 256 the configuration carries just
  // the offset and length, and the buffer is not overrun.
  if (bl_off + 12 <= 256) {
    put32(c, bl_off, kBootloaderMagic);
    put32(c, bl_off + 4, load);
    put32(c, bl_off + 8, code_len);
  }
  return hex(c);
}

// A DSP region descriptor: base, size in MiB, attribute bit.
constexpr uint32_t desc(uint32_t base, uint32_t mib, uint32_t attr = 0) {
  // The shift binds tighter than the OR, so desc(0x50000000, 1, 1) is 0x50000000 | 2 | 1 =
  // 0x50000003.
  return base | mib << 1 | attr;
}
constexpr uint32_t kRo = desc(kDspBody, 4), kData = desc(0x50000000, 1, 1);

// The defaults describe a valid part: a 4 MiB read-only region at the body, a 1 MiB data region
// with its attribute set, and an empty third descriptor. That gives the two regions the tests
// count.
std::string dsp_cfg(uint32_t part, uint32_t load, uint32_t level = 0, uint32_t ro = kRo,
                    uint32_t r1 = kData, uint32_t r2 = 0, uint32_t present = 1) {
  Bytes c(256, 0);
  put32(c, 0x04, load);
  put32(c, 0x0c, part);
  put32(c, 0x1c, present);
  put32(c, 0x20, level);
  put32(c, 0xd0, ro);
  put32(c, 0xd4, r1);
  put32(c, 0xd8, r2);
  return hex(c);
}

Image rux_image(const std::string& cfg, uint32_t body_size = 4096, json more = json::object()) {
  json spec = {{"type", "RUX"}, {"key", "fw_rux_key"}, {"body_size", body_size},
               {"body_byte", 0x7e}, {"cfg", cfg}};
  // Entries in `more` replace those of the same name, so a test can add a tamper step or change
  // the key.
  spec.update(more);
  return make(spec);
}

Image dsp_image(const std::string& cfg, uint32_t part, json more = json::object()) {
  // The filler byte depends on the part number, so the parts' bodies have different digests and
  // the one that ran can be told from the others.
  json spec = {{"type", "DSPF"}, {"key", "fw_dsp_key"}, {"body_size", 4096},
               {"body_byte", 0x10 + part}, {"cfg", cfg}};
  spec.update(more);
  return make(spec);
}

class Blocks : public Fw {
 protected:
  Reply rux(uint32_t sub) { return ctrl(sub, ZEL_MB_CMD_RUX_CTRL); }
  Reply dsp(uint32_t sub) { return ctrl(sub, ZEL_MB_CMD_DSP_CTRL); }
  // Parts lie 64 KiB apart with bodies of 4096 bytes, so they do not touch, and part 3 at +0x30000
  // is still well inside the 4 MiB read-only region.
  uint32_t part_addr(uint32_t part) { return kDspBody + 0x10000 * part; }
  // Loads parts [from, to) at their addresses; 0 or the first refusal.
  uint32_t load_dsp(uint32_t from = 0, uint32_t to = DSP_PARTS, uint32_t level = 0) {
    // Ascending order matters, because the manager refuses a part that is not the next one. Parts
    // loaded before a refusal remain loaded.
    for (uint32_t p = from; p < to; p++) {
      Reply r = auth(ZEL_MB_CMD_DSP_AUTH_IMG, dsp_image(dsp_cfg(p, part_addr(p), level), p),
                     part_addr(p));
      if (r.status) return r.status;
    }
    return 0;
  }
  bool logged(const std::string& line) {
    return sim_->log("morvath").find(line) != std::string::npos;
  }
};

TEST_F(Blocks, RuxLoadsStartsAndRunsItsBody) {
  boot(2);
  // The bootloader's code length and the body size are both 8192, so the digest of the code that
  // ran can be compared with that of the whole body.
  Image img = rux_image(rux_cfg(0, 8192), 8192);
  ASSERT_EQ(auth(ZEL_MB_CMD_RUX_AUTH_IMG, img).status, 0u) << sim_->log("morvath");
  EXPECT_EQ(regions(), "regions=1");
  EXPECT_TRUE(has("dev/slc", "size=0x10000 prot=0x2a\n")) << sim_->device_state("dev/slc");
  EXPECT_EQ(rux(FW_CTRL_STATE).vals[0], 1u);
  EXPECT_TRUE(has("rux", "core=in reset\nboots=0"));

  Reply st = rux(FW_CTRL_START);
  EXPECT_EQ(st.status, 0u);
  EXPECT_EQ(st.vals[0], 2u);
  EXPECT_TRUE(has("rux", "core=running\nboots=1\nbootloader=entry 0x48000000 len 0x2000"))
      << sim_->device_state("rux");
  EXPECT_TRUE(has("rux", "code_sha256=" + sha256_hex(img.body)));
  // Level 0: stream type 2 (enable and B set, A clear) in both directions.
  EXPECT_TRUE(has("rux", "ssmt enable=0xffffffff,0xffffffff a=0x00000000,0x00000000 "
                         "b=0xffffffff,0xffffffff"))
      << sim_->device_state("rux");
  EXPECT_TRUE(has("upc1", "index 0=0x10001000")) << sim_->device_state("upc1");
  EXPECT_FALSE(has("apm", "served=4"));  // rux asks for no power: kru and DSP off at start-up
  // A repeated start reports 0 in place of the state, as for the kru. The DSP answers the same
  // request with its state.
  EXPECT_EQ(rux(FW_CTRL_START).vals[0], 0u);  // already running

  EXPECT_EQ(rux(FW_CTRL_HALT).vals[0], 4u);
  EXPECT_TRUE(has("rux", "core=in reset"));
  EXPECT_EQ(rux(FW_CTRL_HALT).vals[0], 4u);
  // Halting put the core into reset, so resuming boots it anew, which the boot count of 2 shows.
  EXPECT_EQ(rux(FW_CTRL_RESUME).vals[0], 2u);
  EXPECT_TRUE(has("rux", "core=running\nboots=2"));
  EXPECT_EQ(rux(FW_CTRL_STOP).vals[0], 1u);
  EXPECT_TRUE(has("rux", "core=in reset"));
  // Stop went back to the loaded state, from which a resume is refused; the halted state above
  // allowed it.
  EXPECT_EQ(rux(FW_CTRL_RESUME).status, 131u);
  EXPECT_EQ(rux(FW_CTRL_STOP).vals[0], 1u);
  EXPECT_EQ(rux(2).status, 1u);
  EXPECT_EQ(port_->call(ZEL_MB_CMD_RUX_CTRL, {0, 0}).status, 1u);

  Page page;
  // The sum is 256, exactly the size of the configuration. The first term alone is too small and
  // is refused further down.
  Reply cfg = config(ZEL_MB_CMD_RUX_GET_IMG_CFG, 100 + 156, page);
  EXPECT_EQ(cfg.status, 0u);
  EXPECT_EQ(cfg.vals[0], 256u);
  EXPECT_EQ(hex(page.get(0, 256)), rux_cfg(0, 8192));
  EXPECT_EQ(config(ZEL_MB_CMD_RUX_GET_IMG_CFG, 100, page).status, 1u);

  EXPECT_EQ(auth(ZEL_MB_CMD_RUX_AUTH_IMG, img).status, 3u);  // already loaded
  EXPECT_EQ(port_->call(ZEL_MB_CMD_RUX_UNLOAD, {}).status, 0u);
  EXPECT_EQ(regions(), "regions=0");
  EXPECT_EQ(rux(FW_CTRL_STATE).vals[0], 0u);
  EXPECT_EQ(config(ZEL_MB_CMD_RUX_GET_IMG_CFG, 256, page).status, 131u);
  EXPECT_EQ(rux(FW_CTRL_START).status, 131u);
}

TEST_F(Blocks, RuxAboveLevelZeroStartsInResetAndUnloadWhileRunning) {
  boot(2);
  Image img = rux_image(rux_cfg(2));
  ASSERT_EQ(auth(ZEL_MB_CMD_RUX_AUTH_IMG, img).status, 0u) << sim_->log("morvath");
  EXPECT_TRUE(has("dev/slc", "prot=0xcc\n")) << sim_->device_state("dev/slc");
  // At level 2 start ends in state 4, with the core waiting for a resume, where level 0 went
  // straight to running.
  EXPECT_EQ(rux(FW_CTRL_START).vals[0], 4u);
  // The bootloader is in SRAM, the core still in reset.
  EXPECT_TRUE(has("rux", "core=in reset\nboots=0"));
  EXPECT_FALSE(has("rux", "ssmt enable=0xffffffff"));  // type 5 clears the enables
  EXPECT_TRUE(has("upc0", "index 0=0x10001000"));
  // At level 2 the value goes to index 0 of upc0 and index 1 of upc1; at level 0 it was index 0 of
  // upc1.
  EXPECT_TRUE(has("upc1", "index 1=0x10001000"));
  EXPECT_EQ(rux(FW_CTRL_RESUME).vals[0], 2u);
  EXPECT_TRUE(has("rux", "code_sha256=" + sha256_hex(img.body)));
  // Unloading a running rux needs no stop first: the core is back in reset and the region is gone
  // afterwards.
  EXPECT_EQ(port_->call(ZEL_MB_CMD_RUX_UNLOAD, {}).status, 0u);
  EXPECT_TRUE(has("rux", "core=in reset"));
  EXPECT_EQ(regions(), "regions=0");
  EXPECT_EQ(rux(FW_CTRL_STATE).vals[0], 0u);
}

TEST_F(Blocks, RuxRefusals) {
  boot(2);
  struct Row {
    const char* what;
    std::string cfg;
    uint32_t status;
  };
  // Unsupported contents give 129 and broken bounds give 1. A region of 0xff0 bytes is 16 short of
  // the 4096-byte body. For the bootloader, 200 + 56 = 256 just fits and 200 + 57 = 257 does not.
  // Offset 256 is refused even with length 0, although the sum is 256, because the offset itself
  // must lie inside the configuration.
  const Row rows[] = {
      {"version 1", rux_cfg(0, 4096, 1), 129},
      {"protection level 3", rux_cfg(3), 129},
      {"load address not the body's", rux_cfg(0, 4096, 0, kBody + 0x1000), 129},
      {"body above the region", rux_cfg(0, 4096, 0, kBody, 0xff0), 1},
      {"bootloader to the last byte", rux_cfg(0, 4096, 0, kBody, 0x10000, 200, 56), 0},
      {"bootloader one byte past", rux_cfg(0, 4096, 0, kBody, 0x10000, 200, 57), 1},
      {"bootloader offset past the end", rux_cfg(0, 4096, 0, kBody, 0x10000, 256, 0), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(auth(ZEL_MB_CMD_RUX_AUTH_IMG, rux_image(row.cfg)).status, row.status)
        << sim_->log("morvath");
    if (row.status == 0) port_->call(ZEL_MB_CMD_RUX_UNLOAD, {});
    EXPECT_EQ(regions(), "regions=0");
    EXPECT_EQ(rux(FW_CTRL_STATE).vals[0], 0u);
  }
  EXPECT_TRUE(logged("Invalid bootloader params: off=200 len=57"));
  // A body that fails its hash after the load frees the region.
  EXPECT_EQ(auth(ZEL_MB_CMD_RUX_AUTH_IMG, rux_image(rux_cfg(), 4096, {{"tamper", "body"}})).status,
            2u);
  // The load had already created the region when body_hash failed, so it is the dispatcher's call
  // to fw_release that frees it.
  EXPECT_EQ(regions(), "regions=0");
}

TEST_F(Blocks, DspLoadsItsPartsStartsAndRunsPartZero) {
  boot(2);
  sim_->set_value("dsp.fetch_len", "4096");
  // Three of the four parts leave the manager in DSP_STATE_PARTIAL (1). The DSP numbers its states
  // differently from the other blocks: 2 is loaded, 3 started and 4 locked.
  ASSERT_EQ(load_dsp(0, 3), 0u) << sim_->log("morvath");
  EXPECT_EQ(dsp(FW_CTRL_STATE).vals[0], 1u);
  Page page;
  // The size is right here, so the refusal comes from the missing fourth part.
  EXPECT_EQ(config(ZEL_MB_CMD_DSP_GET_IMG_CFG, 1024, page).status, 131u);
  EXPECT_TRUE(logged("Firmware are not all loaded"));
  EXPECT_EQ(dsp(FW_CTRL_START).status, 131u);
  // Until the fourth part the regions stay at protection 1.
  EXPECT_TRUE(has("dev/slc", "regions=2\n"));
  EXPECT_TRUE(has("dev/slc", "base=0x10000000 size=0x400000 prot=0x1\n"));

  ASSERT_EQ(load_dsp(3, 4), 0u) << sim_->log("morvath");
  EXPECT_EQ(dsp(FW_CTRL_STATE).vals[0], 2u);
  // The read-only region (attribute clear) gets (0x22 & 7) | 8, the data
  // region (attribute set) the full 0x22.
  EXPECT_TRUE(has("dev/slc", "base=0x10000000 size=0x400000 prot=0xa\n"))
      << sim_->device_state("dev/slc");
  EXPECT_TRUE(has("dev/slc", "base=0x50000000 size=0x100000 prot=0x22\n"));
  EXPECT_EQ(auth(ZEL_MB_CMD_DSP_AUTH_IMG, dsp_image(dsp_cfg(0, part_addr(0)), 0), part_addr(0))
                .status,
            3u);  // a fifth part
  EXPECT_TRUE(logged("DSP fw is already loaded"));

  // The DSP returns the configurations of its four parts together, 4 * 256 = 1024 bytes, so 1023
  // is one byte short.
  for (uint32_t size : {100u, 1023u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(config(ZEL_MB_CMD_DSP_GET_IMG_CFG, size, page).status, 1u);
  }
  Reply cfg = config(ZEL_MB_CMD_DSP_GET_IMG_CFG, 1024, page);
  EXPECT_EQ(cfg.status, 0u);
  EXPECT_EQ(cfg.vals[0], 1024u);
  // The configurations lie in part order; part 2, for example, starts at byte 512.
  for (uint32_t p = 0; p < DSP_PARTS; p++)
    EXPECT_EQ(hex(page.get(256 * p, 256)), dsp_cfg(p, part_addr(p)));

  Reply st = dsp(FW_CTRL_START);
  EXPECT_EQ(st.status, 0u);
  EXPECT_EQ(st.vals[0], 3u);
  EXPECT_TRUE(has("apm", "dsp_opp=178000 (on)"));
  std::string s = sim_->device_state("dsp");
  EXPECT_NE(s.find("power=on\nmcu=running"), std::string::npos) << s;
  // The window spans the read-only region: 0x10000000 plus 4 MiB is 0x10400000. The boot address
  // is that of part 0.
  EXPECT_NE(s.find("boot_addr=0x10000000\nwindow=enabled 0x10000000-0x10400000 -> 0x10000000\n"
                   "attr=0x800,0x800\nirq_ctrl=0x00000008\nssmt=1,1\n"),
            std::string::npos)
      << s;
  Image part0 = dsp_image(dsp_cfg(0, part_addr(0)), 0);
  EXPECT_NE(s.find("code_sha256=" + sha256_hex(part0.body)), std::string::npos) << s;
  EXPECT_NE(s.find("p0 owner=claimed enabled=1 range=0x00280000-0x002e7fff access=locked,locked"),
            std::string::npos);
  // After start P0 is already locked while P1 is still open. P1 is closed by the resume further
  // down.
  EXPECT_NE(s.find("p1 owner=claimed enabled=1 range=0x00000000-0xffffffff access=open,open"),
            std::string::npos);
  EXPECT_EQ(dsp(FW_CTRL_START).vals[0], 3u);  // already started
  EXPECT_EQ(dsp(FW_CTRL_HALT).status, 1u);    // the DSP has no halt

  sim_->step_ns(1'000'000);  // the MCU reaches its running power state
  // For the DSP a resume is the lock: it takes the state from started (3) to locked (4) and closes
  // P1. It requires the MCU's running power state, hence the time step before it. Repeating it
  // changes nothing.
  EXPECT_EQ(dsp(FW_CTRL_RESUME).vals[0], 4u);
  EXPECT_TRUE(has("dsp", "p1 owner=claimed enabled=1 range=0x00000000-0xffffffff "
                         "access=locked,locked"));
  EXPECT_TRUE(has("dsp", "irq_ctrl=0x00000000"));  // cleared by the lock
  EXPECT_EQ(dsp(FW_CTRL_RESUME).vals[0], 4u);
  // Stop returns to loaded (2) and keeps the firmware, so the DSP can be started again without a
  // new load.
  EXPECT_EQ(dsp(FW_CTRL_STOP).vals[0], 2u);
  s = sim_->device_state("dsp");
  EXPECT_NE(s.find("power=off\nmcu=stopped\npsm=0 (off)"), std::string::npos) << s;
  EXPECT_NE(s.find("ssmt=0,0"), std::string::npos);
  // P0 keeps its owner and range across the stop; only its access changes, from locked to open.
  EXPECT_NE(s.find("p0 owner=claimed enabled=1 range=0x00280000-0x002e7fff access=open,open"),
            std::string::npos);
  EXPECT_TRUE(has("apm", "dsp_opp=0 (off)"));
  EXPECT_EQ(dsp(FW_CTRL_STOP).vals[0], 2u);

  // A second start runs the MCU again; unload from started stops and frees.
  EXPECT_EQ(dsp(FW_CTRL_START).vals[0], 3u);
  EXPECT_TRUE(has("dsp", "boots=2"));
  // Unloading from the started state goes through the lock, so the MCU again needs time to reach
  // its running power state.
  sim_->step_ns(1'000'000);
  EXPECT_EQ(port_->call(ZEL_MB_CMD_DSP_UNLOAD, {}).status, 0u);
  EXPECT_EQ(dsp(FW_CTRL_STATE).vals[0], 0u);
  EXPECT_EQ(regions(), "regions=0");
  EXPECT_TRUE(has("apm", "dsp_opp=0 (off)"));
  EXPECT_EQ(config(ZEL_MB_CMD_DSP_GET_IMG_CFG, 1024, page).status, 131u);
}

TEST_F(Blocks, DspMcuThatNeverRunsKeepsItStarted) {
  boot(2);
  // This fault holds the MCU's power state at 1, so the time step below does not help and the lock
  // stays refused.
  sim_->set_fault("dsp.psm_never", "1");
  ASSERT_EQ(load_dsp(), 0u) << sim_->log("morvath");
  EXPECT_EQ(dsp(FW_CTRL_START).vals[0], 3u);
  sim_->step_ns(1'000'000);
  EXPECT_EQ(dsp(FW_CTRL_RESUME).status, 131u);
  EXPECT_TRUE(logged("Invalid MCU PSM state: 1"));
  // A refused lock leaves the state at started, not at some value in between.
  EXPECT_EQ(dsp(FW_CTRL_STATE).vals[0], 3u);
  // The refused lock leaves P1 open and the interrupt controls as they were.
  EXPECT_TRUE(has("dsp", "irq_ctrl=0x00000008"));
  EXPECT_TRUE(has("dsp", "p1 owner=claimed enabled=1 range=0x00000000-0xffffffff access=open,open"));
  // Neither stop nor unload gets past the lock; the firmware stays.
  EXPECT_EQ(dsp(FW_CTRL_STOP).status, 131u);
  EXPECT_EQ(port_->call(ZEL_MB_CMD_DSP_UNLOAD, {}).status, 131u);
  EXPECT_EQ(dsp(FW_CTRL_STATE).vals[0], 3u);
  EXPECT_TRUE(has("dev/slc", "regions=2"));
  sim_->set_fault("dsp.psm_never", "");
  // Once the fault is gone the same stop succeeds, so the earlier refusals left the manager usable
  // without a reboot.
  EXPECT_EQ(dsp(FW_CTRL_STOP).vals[0], 2u);
}

TEST_F(Blocks, DspUascRefusalsPowerTheDspOffAgain) {
  // The two faults hit start at different points, enabling P0 and claiming P1, and both must end
  // with the DSP powered off.
  for (const char* fault : {"dsp.p0_enable_refused", "dsp.p1_claim_refused"}) {
    SCOPED_TRACE(fault);
    boot(2);
    ASSERT_EQ(load_dsp(), 0u) << sim_->log("morvath");
    sim_->set_fault(fault, "1");
    EXPECT_EQ(dsp(FW_CTRL_START).status, 131u);
    // The failed start falls back to loaded, which is why the retry below works without loading
    // the parts again.
    EXPECT_EQ(dsp(FW_CTRL_STATE).vals[0], 2u);
    EXPECT_TRUE(has("apm", "dsp_opp=0 (off)"));
    EXPECT_TRUE(has("dsp", "mcu=stopped"));
    // Character 5 is the digit after "dsp.p", so it tells the P0 fault from the P1 fault and picks
    // the expected message.
    EXPECT_TRUE(logged(fault[5] == '0' ? "Failed to enable the region"
                                       : "Failed to acquire the region owner"));
    sim_->set_fault(fault, "");
    EXPECT_EQ(dsp(FW_CTRL_START).vals[0], 3u);
  }
}

TEST_F(Blocks, DspPartRefusals) {
  boot(2);
  struct Row {
    const char* what;
    // Parts 0 to loaded - 1 are put in place first. Where this is below the row's own part number,
    // the part is out of turn, as in the first row.
    uint32_t loaded;  // parts loaded first
    uint32_t part, addr;
    std::string cfg;
    uint32_t status;
    // A null pointer means that no log line is checked for the row.
    const char* line;
  };
  const uint32_t a1 = kDspBody + 0x10000;
  // The address rows work at exact limits. Part 1 fills a1 to a1 + 4095, so part 2 at a1 + 4095
  // shares one byte and at a1 + 4096 is accepted. Part 0 placed 0x800 before the end of the
  // read-only region runs 0x800 past it with its 4096 bytes. A data region at +3 MiB lies inside
  // the 4 MiB region, and 0xfff00000 plus 2 MiB does not fit in 32 bits.
  const Row rows[] = {
      {"part 1 first", 0, 1, a1, dsp_cfg(1, a1), 129, "Firmware version doesn't match"},
      {"not present", 0, 0, kDspBody, dsp_cfg(0, kDspBody, 0, kRo, kData, 0, 0), 129, nullptr},
      {"load address not the body's", 0, 0, kDspBody, dsp_cfg(0, kDspBody + 16), 129,
       "Load address doesn't match image body address"},
      {"protection level 3", 0, 0, kDspBody, dsp_cfg(0, kDspBody, 3), 129,
       "Unsupported prot level: 0x3"},
      {"read-only region with its attribute", 0, 0, kDspBody,
       dsp_cfg(0, kDspBody, 0, kRo | 1), 1, nullptr},
      {"part 0 outside the read-only region", 0, 0, kDspBody + 0x400000 - 0x800,
       dsp_cfg(0, kDspBody + 0x400000 - 0x800), 1, "Firmware isn't within RO region"},
      {"data region over the read-only one", 0, 0, kDspBody,
       dsp_cfg(0, kDspBody, 0, kRo, desc(kDspBody + 0x300000, 1)), 1,
       "Protected memory regions overlap"},
      {"region past 4 GiB", 0, 0, kDspBody, dsp_cfg(0, kDspBody, 0, kRo, desc(0xfff00000, 2)), 1,
       "the calculation overflows"},
      {"part 2 one byte over part 1", 2, 2, a1 + 4095, dsp_cfg(2, a1 + 4095), 1,
       "Firmware memories overlap"},
      {"part 2 just after part 1", 2, 2, a1 + 4096, dsp_cfg(2, a1 + 4096), 0, nullptr},
      {"part 1 outside the read-only region", 1, 1, kDspBody + 0x400000,
       dsp_cfg(1, kDspBody + 0x400000), 1, "Firmware isn't within RO region"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(load_dsp(0, row.loaded), 0u) << sim_->log("morvath");
    EXPECT_EQ(auth(ZEL_MB_CMD_DSP_AUTH_IMG, dsp_image(row.cfg, row.part), row.addr).status,
              row.status)
        << sim_->log("morvath");
    if (row.line) {
      EXPECT_TRUE(logged(row.line)) << row.line;
    }
    // A refused part leaves the earlier ones in place.
    EXPECT_EQ(dsp(FW_CTRL_STATE).vals[0], row.loaded || row.status == 0 ? 1u : 0u);
    // Two regions exist as soon as one part is in place, so the count does not grow with further
    // parts.
    EXPECT_EQ(regions(), row.loaded || row.status == 0 ? "regions=2" : "regions=0");
    // Unload also succeeds when the row left nothing loaded, so the cleanup needs no condition.
    EXPECT_EQ(port_->call(ZEL_MB_CMD_DSP_UNLOAD, {}).status, 0u);
    EXPECT_EQ(regions(), "regions=0");
  }
  // A part whose body fails its hash drops every part loaded so far.
  ASSERT_EQ(load_dsp(0, 2), 0u);
  // The header and load of part 2 are accepted here and only the hash fails. The dispatcher then
  // calls fw_release, which drops parts 0 and 1 as well, unlike the refusals in the table.
  EXPECT_EQ(auth(ZEL_MB_CMD_DSP_AUTH_IMG,
                 dsp_image(dsp_cfg(2, part_addr(2)), 2, {{"tamper", "body"}}), part_addr(2))
                .status,
            2u);
  EXPECT_EQ(dsp(FW_CTRL_STATE).vals[0], 0u);
  EXPECT_EQ(regions(), "regions=0");
}

}  // namespace
