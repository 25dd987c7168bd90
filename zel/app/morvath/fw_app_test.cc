// Firmware authentication and the kru manager of morvath in the simulator,
// with the test script's signed images: a kru image loads, starts and runs
// the body its digest names, every state through the control sub-ops with
// the power requests seen; one table of refusals with the status and the
// region table afterwards; unsigned images by life-cycle state; the
// debug-policy bypass outside production only; configuration bounds.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fw_harness.h"
#include "otp_srv.h"

using namespace hwtest;

namespace {

TEST_F(Fw, KruLoadsStartsAndRunsItsBody) {
  boot(2);
  sim_->set_value("kru.fetch_len", "8192");
  Image img = make({{"type", "KRUF"}, {"key", "fw_kru_key"}, {"body_size", 8192},
                    {"body_byte", 0x33}, {"cfg", kru_cfg()}});
  Reply r = auth(ZEL_MB_CMD_KRU_AUTH_IMG, img);
  ASSERT_EQ(r.status, 0u) << sim_->log("morvath");
  EXPECT_EQ(regions(), "regions=1");
  EXPECT_TRUE(has("dev/slc", "prot=0x2\n")) << sim_->device_state("dev/slc");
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
  EXPECT_EQ(ctrl(FW_CTRL_STOP).vals[0], 1u);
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
  EXPECT_EQ(port_->call(ZEL_MB_CMD_KRU_GET_IMG_CFG, {0, 0, 256}, h).status, 131u);
  keslin_close(h);
  EXPECT_EQ(ctrl(FW_CTRL_START).status, 131u);
}

TEST_F(Fw, LevelOneStartsHaltedAndUnloadPowersOff) {
  boot(2);
  Image img = make({{"type", "KRUF"}, {"body_size", 4096},
                    {"cfg", kru_cfg(kBody, 0x10000, 1, 1, kBody + 0x20000, 0x4000)}});
  ASSERT_EQ(auth(ZEL_MB_CMD_KRU_AUTH_IMG, img).status, 0u) << sim_->log("morvath");
  EXPECT_EQ(regions(), "regions=2");
  EXPECT_EQ(ctrl(FW_CTRL_START).vals[0], 4u);
  EXPECT_TRUE(has("kru", "core=halted"));
  EXPECT_TRUE(has("kru", "window0=0x10000000"));
  EXPECT_EQ(ctrl(FW_CTRL_RESUME).vals[0], 2u);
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
  uint32_t booted = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (booted != row.lcs) {
      boot(row.lcs);
      booted = row.lcs;
    }
    Reply r = auth(row.cmd, make(row.spec));
    EXPECT_EQ(r.status, row.status) << sim_->log("morvath");
    if (row.status == 0) {
      EXPECT_EQ(port_->call(ZEL_MB_CMD_KRU_UNLOAD, {}).status, 0u);
    }
    EXPECT_EQ(regions(), "regions=0");
    EXPECT_EQ(ctrl(FW_CTRL_STATE).vals[0], 0u);
  }
  std::string log = sim_->log("morvath");
  EXPECT_NE(log.find("Public key hash mismatch"), std::string::npos);
}

// Unsigned images and rollback minimums of a boot record's type.
TEST_F(Fw, UnsignedImagesAndRollbackByLifeCycleState) {
  Image probe = make({{"type", "BL31"}, {"key", "nopubkey"}, {"body_size", 4096}});
  Bytes area(probe.hdr.begin() + 0x200, probe.hdr.begin() + 0x400);
  uint32_t bits = 4096;
  area.insert(area.end(), (uint8_t*)&bits, (uint8_t*)&bits + 4);
  uint8_t kh[32];
  SHA256(area.data(), area.size(), kh);
  for (uint32_t lcs : {2u, 3u}) {
    SCOPED_TRACE(lcs);
    boot(lcs);
    Page rec;
    Bytes r(44, 0);
    memcpy(r.data(), "BL31", 4);
    uint32_t min_rb = 5;
    memcpy(r.data() + 4, &min_rb, 4);
    memcpy(r.data() + 12, kh, 32);
    rec.put(0, r);
    handle_t h = rec.handle(*port_);
    ASSERT_EQ(port_->call(0xaa, {0, 0, 1}, h).status, 0u);
    keslin_close(h);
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
    EXPECT_EQ(auth(ZEL_MB_CMD_KRU_AUTH_IMG, bad_body).status, 2u);
    EXPECT_EQ(regions(), "regions=0");
  }
}

}  // namespace

namespace {

// The context hub's image is the one RSA-signed type, in both generations.
TEST_F(Fw, ContextHubImagesAreRsaSigned) {
  boot(2);
  struct Row {
    const char* what;
    json spec;
    uint32_t status;
  };
  const Row rows[] = {
      {"generation 2", {{"gen", 2}}, 0},
      {"generation 1", {{"gen", 1}}, 0},
      {"bad signature", {{"tamper", "sig"}}, 129},
      {"header changed after signing", {{"tamper", "hdr"}}, 129},
      {"body mismatch", {{"gen", 1}, {"tamper", "body"}}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    json spec = {{"type", "WOLK"}, {"key", "fw_wolk_key"}, {"rsa", true}, {"body_size", 4096}};
    spec.update(row.spec);
    EXPECT_EQ(auth(ZEL_MB_CMD_AUTH_IMG, make(spec)).status, row.status) << sim_->log("morvath");
  }
}

// The coprocessor's own images: ZELF against the two built-in key hashes
// (key index 0 and 2) unless the fuses revoke them, ZEL1 against the fused
// root key-hash row of its key index; both against their fused counters.
TEST_F(Fw, CoprocessorImagesByKeyRevokeBitsAndCounters) {
  struct Row {
    const char* what;
    const char* type;
    const char* key;
    uint32_t key_index, rollback, status;
  };
  auto run = [&](const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      Image img = make({{"type", row.type}, {"key", row.key}, {"key_index", row.key_index},
                        {"rollback", row.rollback}, {"body_size", 4096}});
      EXPECT_EQ(auth(ZEL_MB_CMD_AUTH_IMG, img).status, row.status) << sim_->log("morvath");
    }
  };
  // Root key-hash row 1 holds the hash of fw_other_key.
  json row1 = json::parse(script("root-fuses 1 --key fw_other_key"));

  boot(2, json::object(), row1);
  run({{"first key", "ZELF", "fw_zelf0_key", 0, 0, 0},
       {"second key", "ZELF", "fw_zelf2_key", 2, 0, 0},
       {"first key named as the second", "ZELF", "fw_zelf0_key", 2, 0, 2},
       {"key index 1", "ZELF", "fw_zelf0_key", 1, 0, 2},
       {"key index 3", "ZELF", "fw_zelf2_key", 3, 0, 2},
       {"fused row 1", "ZEL1", "fw_other_key", 1, 0, 0},
       {"fused row 0 is another key's", "ZEL1", "fw_other_key", 0, 0, 2}});
  // Counters: ZELF 3, ZEL1 5.
  PortClient otp(*sim_, "com.ostrell.zel.otp", client_uuid("com.ostrell.zel.otp"));
  ASSERT_EQ(otp.call(ZEL_MB_CMD_SET_AR_COUNTERS, {3, 0, 5}).status, 0u);
  port_->use();
  run({{"ZELF below its counter", "ZELF", "fw_zelf0_key", 0, 2, 2},
       {"ZELF at its counter", "ZELF", "fw_zelf0_key", 0, 3, 0},
       {"ZEL1 below its counter", "ZEL1", "fw_other_key", 1, 4, 2},
       {"ZEL1 at its counter", "ZEL1", "fw_other_key", 1, 5, 0}});
  EXPECT_NE(sim_->log("morvath").find(
                "Image rollback verison (2) is smaller than OTP rollback version (3)"),
            std::string::npos);

  for (uint32_t bit : {16u, 24u}) {
    SCOPED_TRACE(bit);
    boot(2, json::object(), {{"0x1480", 1u << bit}});
    run({{"first key", "ZELF", "fw_zelf0_key", 0, 0, bit == 16 ? 2u : 0u},
         {"second key", "ZELF", "fw_zelf2_key", 2, 0, bit == 24 ? 2u : 0u}});
  }
}

// The debug policy's rollback relaxation of ZELF images (mode 1, flag bit 2)
// counts outside production only.
TEST_F(Fw, ZelfRollbackRelaxationOutsideProductionOnly) {
  for (uint32_t lcs : {2u, 3u}) {
    SCOPED_TRACE(lcs);
    boot(lcs);
    PortClient otp(*sim_, "com.ostrell.zel.otp", client_uuid("com.ostrell.zel.otp"));
    ASSERT_EQ(otp.call(ZEL_MB_CMD_SET_AR_COUNTERS, {3, 0, 0}).status, 0u);
    Page pol;
    uint32_t words[5] = {1, 0, 0, 1u << 2, 0};
    pol.put(0, Bytes((uint8_t*)words, (uint8_t*)words + 20));
    handle_t h = pol.handle(*port_);
    ASSERT_EQ(port_->call(ZEL_MB_CMD_SET_DEBUG_POLICY, {}, h).status, 0u);
    keslin_close(h);
    Image old = make({{"type", "ZELF"}, {"key", "fw_zelf0_key"}, {"rollback", 1}});
    EXPECT_EQ(auth(ZEL_MB_CMD_AUTH_IMG, old).status, lcs == 2 ? 0u : 2u);
  }
}

// The header page is read once: a client rewriting it during the request
// (another signed configuration, then garbage) never gets anything saved but
// the configuration it sent and morvath checked.
TEST_F(Fw, PageRewrittenDuringTheRequestChangesNothingKept) {
  boot(2);
  Image signed_img = make({{"type", "KRUF"}, {"body_size", 4096}, {"cfg", kru_cfg()}});
  Image other = make({{"type", "KRUF"}, {"body_size", 4096},
                      {"cfg", kru_cfg(kBody, 0x20000, 1, 2, kBody + 0x40000, 0x1000)}});
  memcpy(carveout_, signed_img.body.data(), signed_img.body.size());
  Page page;
  page.put(0, signed_img.hdr);
  std::atomic<bool> stop{false};
  // A writer on the same pages, flipping between the other header and noise.
  std::thread writer([&] {
    for (uint32_t i = 0; !stop; i++) {
      if (i % 2) page.put(0, other.hdr);
      else memset(page.p + 0x400, (int)i, 0x300);
    }
  });
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    page.put(0, signed_img.hdr);
    handle_t h = page.handle(*port_);
    port_->send(ZEL_MB_CMD_KRU_AUTH_IMG, {0, 0, kBody, 0}, h);
    keslin_close(h);
    Reply r = port_->reply();
    ASSERT_TRUE(r.answered);
    if (r.status != 0) {
      EXPECT_EQ(ctrl(FW_CTRL_STATE).vals[0], 0u);
      EXPECT_EQ(regions(), "regions=0");
      continue;
    }
    Page out;
    Reply cfg = config(ZEL_MB_CMD_KRU_GET_IMG_CFG, 256, out);
    ASSERT_EQ(cfg.status, 0u);
    // Whatever copy was taken, the saved configuration is the one that
    // passed: the signed image's or the other signed image's, never a mix.
    std::string saved = hex(out.get(0, 256));
    EXPECT_TRUE(saved == kru_cfg() || saved == kru_cfg(kBody, 0x20000, 1, 2, kBody + 0x40000, 0x1000))
        << saved;
    EXPECT_EQ(port_->call(ZEL_MB_CMD_KRU_UNLOAD, {}).status, 0u);
  }
  stop = true;
  writer.join();
}

}  // namespace
