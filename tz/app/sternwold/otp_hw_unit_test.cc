// The OTP device layer over a recording register bus: the exact controller
// sequences, the poll bounds, the read port of each bank, refused addresses,
// the copy row, bank markers and side write, and the read-only instance.
// Runs on every target (qemu-aarch64 for tz). Also the assertions of the
// flag code and the kidl server.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "fake_bus.h"
#include "otp_dev.h"
#include "otp_err.h"
#include "otp_regs.h"
#include "kidl.h"
#include "sys_state.h"

namespace {

using fakebus::Access;

constexpr uint32_t kWin = 23;

// A controller that answers each command's done bit at once, unless told to
// add failure bits or never to finish.
struct ScriptedController {
  uint32_t command = 0;
  uint32_t address = 0;
  uint32_t config = 0;
  uint32_t side_done = 0;         // word at 0xb008
  uint32_t fail_bits = 0;         // added to the status of read/program commands
  bool never_done = false;        // read/program commands never finish
  std::map<uint32_t, uint32_t> words;  // fuse words by bit address

  uint32_t read(uint32_t off) const {
    switch (off) {
      case OTP_CON_STATUS: {
        uint32_t done = command == OTP_CMD_READ || command == OTP_CMD_PROGRAM
                            ? (never_done ? 0 : command) | fail_bits
                            : command;
        return done;
      }
      case OTP_CON_RDATA0:
      case OTP_CON_RDATA1: {
        auto it = words.find(address);
        return it == words.end() ? 0 : it->second;
      }
      case OTP_CON_CONFIG: return config;
      case OTP_SFR_SIDE_WRITE_DONE: return side_done;
      default: return 0;
    }
  }
};

class OtpHwBus : public ::testing::Test {
 protected:
  void SetUp() override {
    fakebus::reset();
    otp_sfr = reinterpret_cast<volatile uint32_t *>(fakebus::base_of(kWin));
    otp_hw_side_write_latch = 0;
    fakebus::state().read = [this](uint32_t, uint32_t off) { return ctl.read(off); };
    fakebus::state().on_write = [this](uint32_t, uint32_t off, uint32_t v) {
      if (off == OTP_CON_COMMAND) ctl.command = v;
      if (off == OTP_CON_ADDRESS) ctl.address = v;
    };
  }
  // Bit addresses programmed, in order.
  std::vector<uint32_t> programmed() const {
    std::vector<uint32_t> out;
    for (const Access &a : fakebus::writes_to(kWin))
      if (a.offset == OTP_CON_ADDRESS && (a.value & OTP_ADDRESS_PROGRAM)) out.push_back(a.value & 0x7fff);
    return out;
  }
  size_t accesses() const { return fakebus::state().reads.size() + fakebus::state().writes.size(); }
  size_t status_reads() const {
    size_t n = 0;
    for (const Access &a : fakebus::state().reads) n += a.offset == OTP_CON_STATUS;
    return n;
  }

  ScriptedController ctl;
};

TEST_F(OtpHwBus, WordReadOpensCommandsAndCloses) {
  ctl.words[0xc40] = 0x263;
  uint32_t w = 0;
  ASSERT_EQ(otp_hw_ops.otp_read_words(0xc40, &w, 1), OTP_OK);
  EXPECT_EQ(w, 0x263u);
  // Status reads answer the command in force: 1 while opening, 2 after the
  // read command, 8 while closing.
  const std::vector<Access> want = {
      {kWin, OTP_CON_COMMAND, OTP_CMD_IDLE}, {kWin, OTP_CON_STATUS, 0},
      {kWin, OTP_CON_COMMAND, OTP_CMD_OPEN}, {kWin, OTP_CON_STATUS, OTP_ST_OPEN_DONE},
      {kWin, OTP_CON_ADDRESS, 0xc40},        {kWin, OTP_CON_COMMAND, OTP_CMD_READ},
      {kWin, OTP_CON_STATUS, OTP_ST_READ_DONE}, {kWin, OTP_CON_COMMAND, OTP_CMD_IDLE},
      {kWin, OTP_CON_STATUS, 0},             {kWin, OTP_CON_COMMAND, OTP_CMD_CLOSE},
      {kWin, OTP_CON_STATUS, OTP_ST_CLOSE_DONE},
  };
  EXPECT_EQ(fakebus::writes_to(kWin), want);
}

TEST_F(OtpHwBus, EachBankReadsItsPort) {
  const std::vector<uint32_t> first = {1, 2, 7, 9, 11, 12, 16, 17, 21, 31};
  for (uint32_t bank = 0; bank < 32; bank++) {
    if (bank == 18 || bank == 20) continue;
    SCOPED_TRACE(bank);
    fakebus::state().reads.clear();
    uint32_t w;
    ASSERT_EQ(otp_hw_ops.otp_read_bit(bank << 10, &w), OTP_OK);
    bool port0 = std::find(first.begin(), first.end(), bank) != first.end();
    size_t r0 = 0, r1 = 0;
    for (const Access &a : fakebus::state().reads) {
      r0 += a.offset == OTP_CON_RDATA0;
      r1 += a.offset == OTP_CON_RDATA1;
    }
    EXPECT_EQ(r0, port0 ? 1u : 0u);
    EXPECT_EQ(r1, port0 ? 0u : 1u);
  }
}

TEST_F(OtpHwBus, RefusedAddressesTouchNoRegister) {
  uint32_t v;
  uint32_t words[2];
  const uint32_t zero[1] = {1};
  struct Case {
    const char *what;
    int (*call)(uint32_t *, uint32_t *, const uint32_t *);
    int code;
  };
  const Case cases[] = {
      {"read bit in bank 18", [](uint32_t *v, uint32_t *, const uint32_t *) { return otp_hw_ops.otp_read_bit(0x4800, v); }, OTP_ERR_INVALID_ACCESS},
      {"read bit in bank 20", [](uint32_t *v, uint32_t *, const uint32_t *) { return otp_hw_ops.otp_read_bit(0x53ff, v); }, OTP_ERR_INVALID_ACCESS},
      {"read bit at 0x8000", [](uint32_t *v, uint32_t *, const uint32_t *) { return otp_hw_ops.otp_read_bit(0x8000, v); }, OTP_ERR_INVALID_ACCESS},
      {"read bit far out", [](uint32_t *v, uint32_t *, const uint32_t *) { return otp_hw_ops.otp_read_bit(0xffffffe0u, v); }, OTP_ERR_INVALID_ACCESS},
      {"read words unaligned", [](uint32_t *, uint32_t *w, const uint32_t *) { return otp_hw_ops.otp_read_words(0xc41, w, 1); }, OTP_ERR_INVALID_ADDRESS},
      {"read words no output", [](uint32_t *, uint32_t *, const uint32_t *) { return otp_hw_ops.otp_read_words(0xc40, nullptr, 1); }, OTP_ERR_NULL_POINTER},
      {"write bit in bank 18", [](uint32_t *, uint32_t *, const uint32_t *) { return otp_hw_ops.otp_write_bit(0x4801); }, OTP_ERR_INVALID_ACCESS},
      {"write bit in bank 20", [](uint32_t *, uint32_t *, const uint32_t *) { return otp_hw_ops.otp_write_bit(0x5000); }, OTP_ERR_INVALID_ACCESS},
      {"write bit at 0x8000", [](uint32_t *, uint32_t *, const uint32_t *) { return otp_hw_ops.otp_write_bit(0x8000); }, OTP_ERR_INVALID_ACCESS},
      {"write words unaligned", [](uint32_t *, uint32_t *, const uint32_t *z) { return otp_hw_ops.otp_write_words(0x2d01, z, 1); }, OTP_ERR_INVALID_ADDRESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fakebus::reset();
    SetUp();
    EXPECT_EQ(c.call(&v, words, zero), c.code);
    EXPECT_EQ(accesses(), 0u);
  }
  // No words to read is no transaction at all.
  EXPECT_EQ(otp_hw_ops.otp_read_words(0xc40, words, 0), OTP_OK);
  EXPECT_EQ(accesses(), 0u);
}

TEST_F(OtpHwBus, FailureBitsGiveTheirCodesAndTheControllerIsClosed) {
  struct Case {
    bool program;
    uint32_t bits;
    int code;
  } cases[] = {
      {true, OTP_ST_SECURE_FAIL, OTP_ERR_SECURE_FAIL},
      {true, OTP_ST_PROGRAM_FAIL, OTP_ERR_WRITE_FAIL},
      {true, OTP_ST_LOCK_WRITE_FAIL, OTP_ERR_LOCK_WRITE_FAIL},
      {true, OTP_ST_WRITE_LOCKED, OTP_ERR_WRITE_LOCK},
      // Tested in the order 7, 5, 6, 8 on each read.
      {true, OTP_ST_SECURE_FAIL | OTP_ST_PROGRAM_FAIL, OTP_ERR_SECURE_FAIL},
      {true, OTP_ST_PROGRAM_FAIL | OTP_ST_LOCK_WRITE_FAIL | OTP_ST_WRITE_LOCKED, OTP_ERR_WRITE_FAIL},
      {true, OTP_ST_LOCK_WRITE_FAIL | OTP_ST_WRITE_LOCKED, OTP_ERR_LOCK_WRITE_FAIL},
      {false, OTP_ST_SECURE_FAIL, OTP_ERR_SECURE_FAIL},
      // A read does not look at the program failure bits.
      {false, OTP_ST_PROGRAM_FAIL | OTP_ST_WRITE_LOCKED, OTP_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.program ? "program " : "read ") << std::hex << c.bits);
    fakebus::reset();
    SetUp();
    ctl.fail_bits = c.bits;
    uint32_t w;
    int rc = c.program ? otp_hw_ops.otp_write_bit(0xc47) : otp_hw_ops.otp_read_words(0xc40, &w, 1);
    EXPECT_EQ(rc, c.code);
    const auto writes = fakebus::writes_to(kWin);
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(writes[writes.size() - 2], (Access{kWin, OTP_CON_COMMAND, OTP_CMD_CLOSE}));
  }
}

TEST_F(OtpHwBus, CommandTimesOutAfterTheLastPollAndStillCloses) {
  ctl.never_done = true;
  uint32_t w;
  EXPECT_EQ(otp_hw_ops.otp_read_words(0xc40, &w, 1), OTP_ERR_TIMEOUT);
  // Opening: one read for the write-back and one poll; command: 10001 polls;
  // closing: one read for the done bit, one for the write-back, one poll, one
  // for the final done bit.
  EXPECT_EQ(status_reads(), 1u + 1u + 1u + 10001u + 1u + 1u + 1u + 1u);
  EXPECT_EQ(fakebus::writes_to(kWin)[fakebus::writes_to(kWin).size() - 2],
            (Access{kWin, OTP_CON_COMMAND, OTP_CMD_CLOSE}));
}

TEST_F(OtpHwBus, CopyBankProgramsCopyMarkersAndSideWriteOnce) {
  ASSERT_EQ(otp_hw_ops.otp_write_bit(0x2401), OTP_OK);
  // Bank 9: copy row, then the marker word at 0x400 + 64 * 9 + 32 was blank,
  // so both marker bits, then the one-time side write.
  EXPECT_EQ(programmed(), (std::vector<uint32_t>{0x2401, 0x2601, 0x67c, 0x67d, 0x1c40, 0x1c41}));
  fakebus::reset();
  SetUp();
  otp_hw_side_write_latch = 1;
  ctl.words[0x720] = 0x1;  // marker word not blank, markers clear: one marker bit
  ASSERT_EQ(otp_hw_ops.otp_write_bit(0x3090), OTP_OK);
  EXPECT_EQ(programmed(), (std::vector<uint32_t>{0x3090, 0x3290, 0x73c}));
}

TEST_F(OtpHwBus, CopyBankVariants) {
  struct Case {
    const char *what;
    uint32_t config, side_done, marker_word, addr;
    std::vector<uint32_t> want;
  } cases[] = {
      {"plain bank", 0, 0, 0, 0xc47, {0xc47}},
      {"no markers (config bit 1)", 0x2, 0, 0, 0x2401, {0x2401, 0x2601}},
      {"no markers (config bit 2)", 0x4, 0, 0, 0x1c02, {0x1c02, 0x1e02}},
      {"marker already set", 0, 1, 1u << 29, 0x2401, {0x2401, 0x2601}},
      {"side write already done", 0, 2, 1u << 28, 0x7c05, {0x7c05, 0x7e05}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fakebus::reset();
    SetUp();
    ctl.config = c.config;
    ctl.side_done = c.side_done;
    ctl.words[0x400 + 64 * (c.addr >> 10) + 32] = c.marker_word;
    ASSERT_EQ(otp_hw_ops.otp_write_bit(c.addr), OTP_OK);
    EXPECT_EQ(programmed(), c.want);
  }
}

TEST_F(OtpHwBus, WriteWordsProgramsSetBitsInOrder) {
  const uint32_t blank[8] = {};
  ASSERT_EQ(otp_hw_ops.otp_write_words(0x2d00, blank, 8), OTP_OK);
  EXPECT_EQ(accesses(), 0u);
  const uint32_t words[2] = {0x80000001u, 0x2u};
  ASSERT_EQ(otp_hw_ops.otp_write_words(0xd80, words, 2), OTP_OK);
  EXPECT_EQ(programmed(), (std::vector<uint32_t>{0xd80, 0xd9f, 0xda1}));
  // The first failing bit stops the run.
  fakebus::reset();
  SetUp();
  ctl.fail_bits = OTP_ST_PROGRAM_FAIL;
  EXPECT_EQ(otp_hw_ops.otp_write_words(0xd80, words, 2), OTP_ERR_WRITE_FAIL);
  EXPECT_EQ(programmed(), (std::vector<uint32_t>{0xd80}));
}

TEST_F(OtpHwBus, ReadOnlyInstanceReadsButNeverWrites) {
  const uint32_t words[1] = {0xffffffffu};
  EXPECT_EQ(otp_ro_ops.otp_write_bit(0x2401), OTP_OK);
  EXPECT_EQ(otp_ro_ops.otp_write_words(0x2d00, words, 1), OTP_OK);
  EXPECT_EQ(accesses(), 0u);
  ctl.words[0x20] = 0xabcd;
  uint32_t w = 0;
  EXPECT_EQ(otp_ro_ops.otp_read_words(0x20, &w, 1), OTP_OK);
  EXPECT_EQ(w, 0xabcdu);
  EXPECT_EQ(otp_ro_ops.otp_read_bit(0x4800, &w), OTP_ERR_INVALID_ACCESS);
}

}  // namespace

namespace {

// Programming errors stop the app through the assertion handler, naming
// what was missing.
TEST(SternwoldAsserts, FlagsBeforeSetupAndKidlWithoutItsObjects) {
  uint64_t v;
  EXPECT_EXIT(sys_state_get_flag(1, &v), testing::ExitedWithCode(127),
              "Assert fail: fuses1_vaddr \\(sys_state_setup_otp: secure_boot_fuse: [0-9]+\\)");
  const kipc_port_acl acl = {IPC_PORT_ALLOW_NS_CONNECT, 0, nullptr, nullptr};
  const kipc_port bare = {"p", 16, 1, &acl, nullptr};
  int ctx;
  EXPECT_EXIT(kidl::kidl_srv_ops.on_message(&bare, 1, &ctx), testing::ExitedWithCode(127),
              "Assert fail: bn_impl \\(kidl: kidl_on_message: [0-9]+\\)");
  EXPECT_EXIT(kidl::kidl_srv_ops.on_channel_cleanup(nullptr), testing::ExitedWithCode(127),
              "Assert fail: impl \\(kidl: kidl_on_channel_cleanup: [0-9]+\\)");
}

}  // namespace
