// The OTP driver, the fuse map and the OTP port's fuse commands over a fuse
// controller on the recording register bus: exact program commands, the
// refusals that must program nothing, and every controller failure ending
// with the controller disabled. Needs no simulator, so it also runs on the
// 32-bit build under qemu.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "fake_keslin.h"
#include "fake_otp.h"
#include "mbox.h"
#include "morvath_config.h"
#include "otp_con_regs.h"
#include "otp_srv.h"
#include "otp_user.h"

using namespace otp;
using fakeotp::Otp;

namespace {

class OtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakebus::reset();
    kfake::reset();
    fakeotp::install(o);
  }
  // Maps the windows; the start-up fusing runs on whatever the fuses hold.
  void init() {
    ASSERT_EQ(otp_init(kRwIoId, kWindowSize, kRoIoId, kWindowSize), 0);
    o.programmed.clear();
    o.commands.clear();
  }
  void set_row(uint32_t bit, const uint8_t* bytes) {
    for (uint32_t i = 0; i < 256; i++)
      if (bytes[i / 8] >> (i % 8) & 1) o.fuses.set(bit + i);
  }
  std::vector<uint8_t> row(uint32_t bit) {
    std::vector<uint8_t> b(32);
    for (uint32_t i = 0; i < 256; i++)
      if (o.fuses[bit + i]) b[i / 8] |= 1 << (i % 8);
    return b;
  }
  // The controller was left disabled: the last command was a disable.
  void expect_disabled() {
    ASSERT_FALSE(o.commands.empty());
    EXPECT_EQ(o.commands.back(), OTP_CMD_DISABLE);
    EXPECT_FALSE(o.enabled);
  }
  Otp o;
};

TEST_F(OtpTest, StartupFusesOnlyBlankKeyRows) {
  const uint8_t other[32] = {0x80};
  set_row(FUSE_ROOT_PK_HASH + 0x100, other);
  init();
  for (uint32_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> want(morvath_root_pk_hashes[i], morvath_root_pk_hashes[i] + 32);
    if (i == 1) want.assign(other, other + 32);
    EXPECT_EQ(row(FUSE_ROOT_PK_HASH + 0x100 * i), want);
  }
  for (uint32_t i = 0; i < 2; i++)
    EXPECT_EQ(row(FUSE_CUSTOM_PK_HASH + 0x100 * i),
              std::vector<uint8_t>(morvath_apm_pk_hashes[i], morvath_apm_pk_hashes[i] + 32));
  // A second start finds nothing blank.
  ASSERT_EQ(otp_init(kRwIoId, kWindowSize, kRoIoId, kWindowSize), 0);
  EXPECT_TRUE(o.programmed.empty());
}

TEST_F(OtpTest, ReadRowAndItsRefusals) {
  init();
  o.set_word(0x2000, 0xdeadbeef);
  o.set_word(0x2000 + 224, 0x01020304);
  uint32_t w[8] = {};
  ASSERT_EQ(otp_read_32(0x2000, w), 0);
  EXPECT_EQ(w[0], 0xdeadbeefu);
  EXPECT_EQ(w[7], 0x01020304u);
  expect_disabled();

  struct Case {
    const char* name;
    uint32_t address;
    bool secure, stuck;
    int rc;
  } cases[] = {
      {"hardware-only bank 13", 13 * 1024, false, false, ERR_INVALID_ARGS},
      {"hardware-only bank 21", 21 * 1024 + 32, false, false, ERR_INVALID_ARGS},
      {"secure region", 0x2000, true, false, ERR_GENERIC},
      {"read never completes", 0x2000, false, true, ERR_TIMED_OUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    o.commands.clear();
    o.read_secure_fail = c.secure;
    o.stuck_read = c.stuck;
    EXPECT_EQ(otp_read_32(c.address, w), c.rc);
    if (c.rc == ERR_INVALID_ARGS) {
      std::vector<uint32_t> want = {OTP_CMD_ENABLE, OTP_CMD_DISABLE};
      EXPECT_EQ(o.commands, want);  // no word was read
    }
    expect_disabled();
  }
}

TEST_F(OtpTest, RowProgrammingFromBlankOnly) {
  init();
  uint8_t data[32] = {};
  data[0] = 0x81;
  data[31] = 0x40;
  ASSERT_EQ(otp_write_and_read_array(0x2400, data), 0);
  std::vector<uint32_t> want = {0x2400, 0x2407, 0x2400 + 8 * 31 + 6};
  EXPECT_EQ(o.programmed, want);
  EXPECT_EQ(row(0x2400), std::vector<uint8_t>(data, data + 32));
  expect_disabled();

  // A row holding any bit is refused before any program command.
  o.programmed.clear();
  EXPECT_EQ(otp_write_and_read_array(0x2400, data), ERR_BAD_STATE);
  EXPECT_TRUE(o.programmed.empty());
  expect_disabled();

  // All-zero data programs nothing and succeeds on a blank row.
  const uint8_t zero[32] = {};
  EXPECT_EQ(otp_write_and_read_array(0x2500, zero), 0);
  EXPECT_TRUE(o.programmed.empty());
}

TEST_F(OtpTest, ProgramFailuresStopAtTheFirstBit) {
  init();
  struct Case {
    const char* name;
    uint32_t end;
    bool stuck;
    int rc;
    const char* line;
  } cases[] = {
      {"locked and done", OTP_ST_LOCKED | OTP_ST_PROGRAM_DONE, false, ERR_GENERIC,
       "Region locked"},
      {"secure refusal", OTP_ST_SECURE_FAIL, false, ERR_GENERIC, "Secure region accessed"},
      {"program failure", OTP_ST_PROGRAM_FAILED, false, ERR_GENERIC, "Programing failed"},
      {"program never ends", 0, true, ERR_TIMED_OUT, "otp program ERR_TIMED_OUT"},
  };
  uint32_t at = 0x2600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    o.programmed.clear();
    o.commands.clear();
    o.program_end = c.end;
    o.stuck_program = c.stuck;
    const uint8_t data[32] = {0x03};
    testing::internal::CaptureStderr();
    EXPECT_EQ(otp_write_and_read_array(at, data), c.rc);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(o.programmed, std::vector<uint32_t>{at});
    expect_disabled();
    at += 0x100;
  }

  // A fuse that does not blow: programming reports done, the read-back
  // differs.
  o.stuck_program = false;
  const uint8_t one[32] = {0x01};
  o.program_end = OTP_ST_PROGRAM_DONE;
  fakebus::state().on_write = [this](uint32_t w, uint32_t off, uint32_t v) {
    bool program = w == kRwIoId && off == OTP_CMD && v == OTP_CMD_PROGRAM;
    o.write(w, off, v);
    if (program) o.fuses.reset(o.addr & 0x7FFF);
  };
  EXPECT_EQ(otp_write_and_read_array(0x3800, one), ERR_CHECKSUM_FAIL);
}

TEST_F(OtpTest, StuckEnableOrDisableIsBoundedAndEndsWithADisable) {
  init();
  uint32_t w[8];
  o.stuck_enable = true;
  EXPECT_EQ(otp_read_32(0x2000, w), ERR_TIMED_OUT);
  EXPECT_EQ(o.commands.back(), OTP_CMD_DISABLE);
  o.stuck_enable = false;
  o.stuck_disable = true;
  EXPECT_EQ(otp_read_32(0x2000, w), ERR_TIMED_OUT);
  EXPECT_EQ(otp_set_fw_ctrl_bit(), ERR_TIMED_OUT);
  EXPECT_EQ(o.commands.back(), OTP_CMD_DISABLE);
}

// Sets counter steps directly in the fuses.
void set_steps(Otp& o, uint32_t fuse, uint32_t steps, std::initializer_list<uint32_t> vs) {
  for (uint32_t v : vs) o.fuses.set(step1_of(fuse, steps) + (v - 1) % 8 - 8 * ((v - 1) / 8));
}

TEST_F(OtpTest, ThermometerCounters) {
  init();
  set_steps(o, FUSE_AR_ZEL1, 128, {3, 10});
  uint32_t zel1, zelf;
  otp_get_ar_counters(&zel1, &zelf);
  EXPECT_EQ(zel1, 10u);
  EXPECT_EQ(zelf, 0u);

  EXPECT_EQ(otp_set_ar_counters(10, 0), 0);
  EXPECT_TRUE(o.programmed.empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(otp_set_ar_counters(9, 0), ERR_INVALID_ARGS);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Obsolete version: 0x9 (new) vs. 0xa (current)"),
            std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(otp_set_ar_counters(11, 65), ERR_INVALID_ARGS);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Invalid version: 0x41 (new) vs. 0x40 (max)"),
            std::string::npos);
  EXPECT_TRUE(o.programmed.empty());

  // 0 -> 1 is the step-1 bit; 8 -> 9 the bit 8 below it; ZELF in both copies.
  EXPECT_EQ(otp_set_ar_counter3(1), 0);
  EXPECT_EQ(otp_set_ar_counters(10, 8), 0);
  EXPECT_EQ(otp_set_ar_counters(10, 9), 0);
  std::vector<uint32_t> want = {0x1558, 0x1698 + 7, 0x16D8 + 7, 0x1698 - 8, 0x16D8 - 8};
  EXPECT_EQ(o.programmed, want);
  EXPECT_EQ(otp_get_ar_counter3(), 1u);
  otp_get_ar_counters(&zel1, &zelf);
  EXPECT_EQ(zelf, 9u);

  // Copy 2 behind copy 1: the value is the higher of the two.
  set_steps(o, FUSE_AR_ZELF1, 64, {64});
  otp_get_ar_counters(&zel1, &zelf);
  EXPECT_EQ(zelf, 64u);
  EXPECT_EQ(otp_set_ar_counter3(129), ERR_INVALID_ARGS);
  EXPECT_EQ(otp_set_ar_counter3(128), 0);
  EXPECT_EQ(o.programmed.back(), FUSE_AR_CNT3 + 7);  // bit 7 of the first byte
}

TEST_F(OtpTest, PreSharedKeyCopies) {
  init();
  o.set_word(FUSE_PSK1, 0x000000f0);
  o.set_word(FUSE_PSK2, 0x0000000f);
  o.set_word(FUSE_PSK2 + 32, 0x12000000);
  uint8_t key[32];
  ASSERT_EQ(otp_read_zel_qiv_pre_shared_key(key, sizeof(key)), 0);
  EXPECT_EQ(key[0], 0xff);
  EXPECT_EQ(key[7], 0x12);

  Otp fresh;
  o.fuses = fresh.fuses;
  o.set_word(FUSE_PSK1, 1);
  const uint8_t want[32] = {1, 2, 3};
  EXPECT_EQ(otp_provision_zel_qiv_pre_shared_key(want, sizeof(want)), ERR_BAD_STATE);
  EXPECT_EQ(row(FUSE_PSK2), std::vector<uint8_t>(32));
  o.fuses = fresh.fuses;
  EXPECT_EQ(otp_provision_zel_qiv_pre_shared_key(want, sizeof(want)), 0);
  EXPECT_EQ(row(FUSE_PSK1), std::vector<uint8_t>(want, want + 32));
  EXPECT_EQ(row(FUSE_PSK2), std::vector<uint8_t>(want, want + 32));
}

TEST_F(OtpTest, IdentificationAndStatusWords) {
  init();
  struct Case {
    uint32_t product, revision, want;
  } cases[] = {
      {0x7315000, 0, 0x7315000}, {0x7315001, 0, 0x7315001}, {0x7335000, 0, 0x7335000},
      {0x7335001, 0, 0x7335001}, {0x7325000, 3u << 20, 0x7325003}, {0x7325001, 0, 0},
      {0x1234, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    o.product = c.product;
    o.revision = c.revision;
    EXPECT_EQ(otp_get_product_id(), c.want);
  }
  uint8_t id[32] = {};
  otp_get_chip_id(id, sizeof(id));
  EXPECT_EQ(memcmp(id, "\x44\x33\x22\x11\x88\x77\x66\x55", 8), 0);

  // The CM status is the OR of its two copies.
  o.cm1 = 1u << 5 | 1u << 9 | 1;
  o.cm2 = 1u << 6 | 2 | 1u << 8;
  EXPECT_TRUE(otp_cm_status_bit0() && otp_cm_status_bit1() && otp_cm_status_bits_5_6_9());
  o.cm2 = 2;
  EXPECT_FALSE(otp_cm_status_bits_5_6_9());

  struct Allowed {
    uint32_t security, cm;
    int want;
  } allowed[] = {{0, 0, 1}, {1u << 27, 0, 1}, {0, 1u << 8, 1}, {1u << 27, 1u << 8, 0}};
  for (const Allowed& a : allowed) {
    o.security = a.security;
    o.cm1 = a.cm;
    o.cm2 = 0;
    EXPECT_EQ(otp_psk_provision_allowed(), a.want);
  }
}

// --- The OTP port's commands ----------------------------------------------------

struct Reply {
  int rc;
  mbox_rsp rsp;
};
Reply run(uint32_t cmd, std::vector<uint32_t> args) {
  mbox_req req = {};
  req.cmd = cmd;
  req.argc = (uint32_t)args.size();
  for (size_t i = 0; i < args.size(); i++) req.args[i] = args[i];
  Reply r{};
  handle_t mem = INVALID_IPC_HANDLE;
  r.rc = morvath_otp_dispatch(0, &req, &r.rsp, &mem);
  return r;
}

TEST_F(OtpTest, FuseOperations) {
  init();
  EXPECT_EQ(run(ZEL_MB_CMD_FUSE_OP, {}).rc, ERR_INVALID_ARGS);
  EXPECT_EQ(run(ZEL_MB_CMD_FUSE_OP, {3}).rc, ERR_INVALID_ARGS);
  EXPECT_EQ(run(ZEL_MB_CMD_FUSE_OP, {0}).rc, 0);
  EXPECT_EQ(run(ZEL_MB_CMD_FUSE_OP, {0}).rc, 0);
  EXPECT_EQ(o.programmed, std::vector<uint32_t>{0x1482});
  Reply r = run(ZEL_MB_CMD_FUSE_OP, {2});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.rsp.valc, 1u);
  EXPECT_EQ(r.rsp.vals[0], 1u << 2);

  // Revoking: both bits once; a half-revoked pair is refused and left.
  EXPECT_EQ(run(ZEL_MB_CMD_FUSE_OP, {1}).rc, 0);
  EXPECT_EQ(run(ZEL_MB_CMD_FUSE_OP, {1}).rc, 0);
  std::vector<uint32_t> want = {0x1482, 0x1490, 0x1498};
  EXPECT_EQ(o.programmed, want);
  o.fuses.reset(0x1498);
  EXPECT_EQ(run(ZEL_MB_CMD_FUSE_OP, {1}).rc, ERR_BAD_STATE);
  EXPECT_EQ(o.programmed, want);
  EXPECT_EQ(mbox_status_from_err(run(0x52, {}).rc), 1u);
}

TEST_F(OtpTest, CountersAreRaisedOncePerBoot) {
  init();
  set_steps(o, FUSE_AR_ZEL1, 128, {2});
  // Refusals leave the lock clear and program nothing: a wrong argument
  // count, a lower ZELF, a counter-3 value beyond its field.
  EXPECT_EQ(run(ZEL_MB_CMD_SET_AR_COUNTERS, {5, 1}).rc, ERR_INVALID_ARGS);
  set_steps(o, FUSE_AR_ZELF1, 64, {4});
  EXPECT_EQ(run(ZEL_MB_CMD_SET_AR_COUNTERS, {3, 1, 2}).rc, ERR_INVALID_ARGS);
  EXPECT_EQ(run(ZEL_MB_CMD_SET_AR_COUNTERS, {5, 129, 3}).rc, ERR_INVALID_ARGS);
  EXPECT_TRUE(o.programmed.empty());

  // On product 0x7335000 the first-stage counter stays as fused, also when
  // it is above 0 and a higher value is asked.
  o.product = 0x7335000;
  Reply r = run(ZEL_MB_CMD_SET_AR_COUNTERS, {5, 1, 7});
  EXPECT_EQ(r.rc, 0);
  std::vector<uint32_t> want = {0x1698 + 4, 0x16D8 + 4, 0x1558};
  EXPECT_EQ(o.programmed, want);
  r = run(ZEL_MB_CMD_GET_AR_COUNTERS, {});
  EXPECT_EQ(r.rsp.valc, 2u);
  EXPECT_EQ(r.rsp.vals[0], 5u);  // ZELF first
  EXPECT_EQ(r.rsp.vals[1], 2u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(mbox_status_from_err(run(ZEL_MB_CMD_SET_AR_COUNTERS, {6, 2, 3}).rc), 131u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ARs are locked"), std::string::npos);
  EXPECT_EQ(o.programmed, want);
}

}  // namespace
