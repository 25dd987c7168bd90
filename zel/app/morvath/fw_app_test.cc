// Firmware authentication and the kru manager of morvath in the simulator,
// with the test script's signed images: a kru image loads, starts and runs
// the body its digest names, every state through the control sub-ops with
// the power requests seen; one table of refusals with the status and the
// region table afterwards; unsigned images by life-cycle state; the
// debug-policy bypass outside production only; configuration bounds.

#include <gtest/gtest.h>

#include "fw_harness.h"

using namespace hwtest;

namespace {

TEST_F(Fw, KruLoadsStartsAndRunsItsBody) {
  boot(2);
  // The fetch length equals the body size, so the model's code_sha256 can be compared below with a
  // digest over the whole body.
  sim_->set_value("kru.fetch_len", "8192");
  Image img = make({{"type", "KRUF"}, {"key", "fw_kru_key"}, {"body_size", 8192},
                    {"body_byte", 0x33}, {"cfg", kru_cfg()}});
  Reply r = auth(ZEL_MB_CMD_KRU_AUTH_IMG, img);
  ASSERT_EQ(r.status, 0u) << sim_->log("morvath");
  EXPECT_EQ(regions(), "regions=1");
  EXPECT_TRUE(has("dev/slc", "prot=0x2\n")) << sim_->device_state("dev/slc");
  // The states seen through this sub-op are 0 for nothing loaded, 1 loaded, 2 running and 4
  // halted. The other sub-ops return the state they reach in the same reply word.
  EXPECT_EQ(ctrl(FW_CTRL_STATE).vals[0], 1u);

  Reply st = ctrl(FW_CTRL_START);
  EXPECT_EQ(st.status, 0u);
  EXPECT_EQ(st.vals[0], 2u);
  uint8_t d[32];
  SHA256(img.body.data(), img.body.size(), d);
  EXPECT_TRUE(has("kru", "power=on\ncore=running")) << sim_->device_state("kru");
  EXPECT_TRUE(has("kru", "code_sha256=" + hex(Bytes(d, d + 32)))) << sim_->device_state("kru");
  EXPECT_TRUE(has("apm", "kru_opp=3 (on)"));
  EXPECT_TRUE(has("upc1", "index 0=0x04000400")) << sim_->device_state("upc1");
  EXPECT_EQ(ctrl(FW_CTRL_START).vals[0], 0u);  // already running

  EXPECT_EQ(ctrl(FW_CTRL_HALT).vals[0], 4u);
  EXPECT_TRUE(has("kru", "core=halted"));
  EXPECT_EQ(ctrl(FW_CTRL_RESUME).vals[0], 2u);
  EXPECT_EQ(ctrl(FW_CTRL_STOP).vals[0], 1u);
  EXPECT_TRUE(has("apm", "kru_opp=0 (off)"));
  // Stopping a kru that is already stopped is no error: it reports the loaded state again.
  EXPECT_EQ(ctrl(FW_CTRL_STOP).vals[0], 1u);
  // An unknown sub-op and a call with two arguments are both refused as bad arguments, status 1.
  EXPECT_EQ(ctrl(7).status, 1u);
  EXPECT_EQ(port_->call(ZEL_MB_CMD_KRU_CTRL, {0, 0}).status, 1u);

  // The saved configuration is the signed one.
  Page page;
  handle_t h = page.handle(*port_);
  Reply cfg = port_->call(ZEL_MB_CMD_KRU_GET_IMG_CFG, {0, 0, 256}, h);
  keslin_close(h);
  EXPECT_EQ(cfg.status, 0u);
  EXPECT_EQ(cfg.vals[0], 256u);
  EXPECT_EQ(hex(page.get(0, 256)), kru_cfg());
  // The saved configuration is 256 bytes and the shared page 4096, so 255 is one byte too few and
  // 4097 one too many.
  for (uint32_t size : {0u, 255u, 4097u}) {
    SCOPED_TRACE(size);
    h = page.handle(*port_);
    EXPECT_EQ(port_->call(ZEL_MB_CMD_KRU_GET_IMG_CFG, {0, 0, size}, h).status, 1u);
    keslin_close(h);
  }

  // A second load while loaded is busy; unload frees everything.
  EXPECT_EQ(auth(ZEL_MB_CMD_KRU_AUTH_IMG, img).status, 3u);
  EXPECT_EQ(port_->call(ZEL_MB_CMD_KRU_UNLOAD, {}).status, 0u);
  EXPECT_EQ(regions(), "regions=0");
  EXPECT_EQ(ctrl(FW_CTRL_STATE).vals[0], 0u);
  h = page.handle(*port_);
  // Status 131 marks a request that does not fit the present state, as against status 1 for bad
  // arguments: the same 256-byte read worked while the image was loaded.
  EXPECT_EQ(port_->call(ZEL_MB_CMD_KRU_GET_IMG_CFG, {0, 0, 256}, h).status, 131u);
  keslin_close(h);
  EXPECT_EQ(ctrl(FW_CTRL_START).status, 131u);
}

TEST_F(Fw, LevelOneStartsHaltedAndUnloadPowersOff) {
  boot(2);
  // This configuration asks for protection level 1 and adds a second range of 0x4000 bytes at
  // kBody + 0x20000, which is why two regions are expected below.
  Image img = make({{"type", "KRUF"}, {"body_size", 4096},
                    {"cfg", kru_cfg(kBody, 0x10000, 1, 1, kBody + 0x20000, 0x4000)}});
  ASSERT_EQ(auth(ZEL_MB_CMD_KRU_AUTH_IMG, img).status, 0u) << sim_->log("morvath");
  EXPECT_EQ(regions(), "regions=2");
  EXPECT_EQ(ctrl(FW_CTRL_START).vals[0], 4u);
  EXPECT_TRUE(has("kru", "core=halted"));
  EXPECT_TRUE(has("kru", "window0=0x10000000"));
  EXPECT_EQ(ctrl(FW_CTRL_RESUME).vals[0], 2u);
  // The kru is running here and no stop was sent, so the power-off seen next has to come from the
  // unload itself.
  EXPECT_EQ(port_->call(ZEL_MB_CMD_KRU_UNLOAD, {}).status, 0u);
  EXPECT_TRUE(has("apm", "kru_opp=0 (off)"));
  EXPECT_EQ(regions(), "regions=0");
}

TEST_F(Fw, Refusals) {
  struct Row {
    const char* what;
    uint32_t lcs, cmd;
    json spec;
    uint32_t status;
  };
  const json base = {{"type", "KRUF"}, {"body_size", 4096}, {"cfg", kru_cfg()}};
  auto with = [&](const std::string& more) {
    json s = base;
    s.update(json::parse(more));
    return s;
  };
  // Status 1 is ERR_INVALID_ARGS. Status 2 covers both ERR_CHECKSUM_FAIL and ERR_NOT_ALLOWED, so a
  // wrong key, a foreign chip and a changed body look alike to the client. Status 129 is what a
  // failed signature check gives, and also a configuration with the wrong load address or an
  // unsupported protection level.
  const Row rows[] = {
      {"unknown key", 2, 0x32, with(R"({"key": "fw_other_key"})"), 2},
      {"second key outside production", 2, 0x32, with(R"({"key": "fw_kru2_key"})"), 0},
      {"second key in production", 3, 0x32, with(R"({"key": "fw_kru2_key"})"), 2},
      {"chip binding of another chip", 2, 0x32, with(R"({"chip_id": "0102030405060708"})"), 2},
      {"RSA outside WOLK", 2, 0x32, with(R"({"key": "fw_wolk_key", "rsa": true})"), 2},
      {"bad signature", 2, 0x32, with(R"({"tamper": "sig"})"), 129},
      {"header changed after signing", 2, 0x32, with(R"({"tamper": "hdr"})"), 129},
      {"body mismatch", 2, 0x32, with(R"({"tamper": "body"})"), 2},
      {"generation 3", 2, 0x32, with(R"({"gen": 3})"), 1},
      {"ECDSA in generation 1", 2, 0x32, with(R"({"gen": 1})"), 1},
      {"kru image for rux", 2, 0x5a, base, 1},
      {"kru config too small for the body", 2, 0x32,
       with(R"({"cfg": ")" + kru_cfg(kBody, 0x800) + "\"}"), 1},
      {"load address not the body's", 2, 0x32, with(R"({"cfg": ")" + kru_cfg(kBody + 0x1000) + "\"}"), 129},
      {"protection level 3", 2, 0x32, with(R"({"cfg": ")" + kru_cfg(kBody, 0x10000, 1, 3) + "\"}"), 129},
  };
  // Zero is no life-cycle state of the table, so the first row boots. Later rows reboot only when
  // their state differs from the row before.
  uint32_t booted = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (booted != row.lcs) {
      boot(row.lcs);
      booted = row.lcs;
    }
    Reply r = auth(row.cmd, make(row.spec));
    EXPECT_EQ(r.status, row.status) << sim_->log("morvath");
    // An accepted image has to be unloaded, or the next row would be answered as busy.
    if (row.status == 0) {
      EXPECT_EQ(port_->call(ZEL_MB_CMD_KRU_UNLOAD, {}).status, 0u);
    }
    // Rows share a boot, so a refusal must leave neither a region nor a changed state behind for
    // the next one.
    EXPECT_EQ(regions(), "regions=0");
    EXPECT_EQ(ctrl(FW_CTRL_STATE).vals[0], 0u);
  }
  std::string log = sim_->log("morvath");
  EXPECT_NE(log.find("Public key hash mismatch"), std::string::npos);
}

// Unsigned images and rollback minimums of a boot record's type.
TEST_F(Fw, UnsignedImagesAndRollbackByLifeCycleState) {
  Image probe = make({{"type", "BL31"}, {"key", "nopubkey"}, {"body_size", 4096}});
  // Rebuilds the message that check_signature hashes for the key: the 512 bytes at header offset
  // 0x200, then the key size as four little-endian bytes (4096 gives 00 10 00 00). Without the
  // size the hash would not match the record.
  Bytes area(probe.hdr.begin() + 0x200, probe.hdr.begin() + 0x400);
  uint32_t bits = 4096;
  area.insert(area.end(), (uint8_t*)&bits, (uint8_t*)&bits + 4);
  uint8_t kh[32];
  SHA256(area.data(), area.size(), kh);
  for (uint32_t lcs : {2u, 3u}) {
    SCOPED_TRACE(lcs);
    boot(lcs);
    Page rec;
    // The record holds the image type at 0, the minimum rollback version at 4 and the key hash at
    // 12. Bytes 8 to 11 stay zero.
    Bytes r(44, 0);
    memcpy(r.data(), "BL31", 4);
    uint32_t min_rb = 5;
    memcpy(r.data() + 4, &min_rb, 4);
    memcpy(r.data() + 12, kh, 32);
    rec.put(0, r);
    handle_t h = rec.handle(*port_);
    ASSERT_EQ(port_->call(0xaa, {0, 0, 1}, h).status, 0u);
    keslin_close(h);
    // The key hash matches the record in both states. In production accept_key applies the minimum
    // of 5 and check_signature turns unsigned images away; either refusal reaches the client as 2.
    // In state 2 neither applies.
    EXPECT_EQ(auth(ZEL_MB_CMD_AUTH_IMG, probe).status, lcs == 3 ? 2u : 0u);
    EXPECT_NE(sim_->log("morvath").find("Allow NOPUBKEY signed image") != std::string::npos,
              lcs == 3);
    // Command 1 takes no manager callbacks and names its mailbox.
    EXPECT_EQ(auth(ZEL_MB_CMD_AUTH_IMG, probe, kBody, 3).status, 1u);
  }
}

TEST_F(Fw, DebugPolicyBypassOnlyOutsideProduction) {
  for (uint32_t lcs : {2u, 3u}) {
    SCOPED_TRACE(lcs);
    boot(lcs);
    Page pol;
    // The first word 2 and the bit 0x200 in the fifth are what bypassed looks for on a KRUF image.
    // The same policy would not cover a RUX image, whose bit is 0x100.
    uint32_t words[5] = {2, 0, 0, 0, 0x200};
    pol.put(0, Bytes((uint8_t*)words, (uint8_t*)words + 20));
    handle_t h = pol.handle(*port_);
    ASSERT_EQ(port_->call(0xcd, {}, h).status, 0u);
    keslin_close(h);
    Image forged = make({{"type", "KRUF"}, {"key", "fw_other_key"}, {"body_size", 4096},
                         {"cfg", kru_cfg()}});
    EXPECT_EQ(auth(ZEL_MB_CMD_KRU_AUTH_IMG, forged).status, lcs == 2 ? 0u : 2u);
    // The body hash still counts under the bypass.
    port_->call(ZEL_MB_CMD_KRU_UNLOAD, {});
    Image bad_body = make({{"type", "KRUF"}, {"key", "fw_other_key"}, {"body_size", 4096},
                           {"cfg", kru_cfg()}, {"tamper", "body"}});
    // Both states answer 2, for different reasons. In state 3 the unknown key is refused before
    // the manager loads anything; in state 2 the load succeeds, body_hash fails and the release
    // frees the region again.
    EXPECT_EQ(auth(ZEL_MB_CMD_KRU_AUTH_IMG, bad_body).status, 2u);
    EXPECT_EQ(regions(), "regions=0");
  }
}

}  // namespace
