// The fuse rules and the device layer in this process, against the OTP
// controller model: this process is a client with sternwold's windows and
// runs the app's own code on them (the app itself is not started).

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <random>

#include "otp_dev.h"
#include "otp_err.h"
#include "otp_mgr.h"
#include "test_soc.h"

using namespace sternwold_test;

namespace {

// A fuse image as {word address: word}.
using Image = std::map<uint32_t, uint32_t>;

// Single-bit entries are folded into their words. A fuse address is a bit address: the low five
// bits pick the bit and the rest the word, so 0xc47 is bit 7 of word 0xc40. Base 0 lets stoul
// accept the 0x prefix.
Image image_of(const json& fragment_profile) {
  Image img;
  const json& d = const_cast<json&>(fragment_profile)["devices"][0];
  for (auto& [a, v] : d["fuse_words"].items())
    img[(uint32_t)std::stoul(a, nullptr, 0)] = (uint32_t)std::stoul(v.get<std::string>(), nullptr, 0);
  for (auto& b : d["fuse_bits"]) {
    uint32_t a = (uint32_t)std::stoul(b.get<std::string>(), nullptr, 0);
    img[a & ~31u] |= 1u << (a % 32);
  }
  return img;
}
const Image kDefault = image_of(fragment());

// Indexing the map creates an absent word as 0, so a fuse can be set in a row that the image
// doesn't list.
void set_bit(Image& img, uint32_t a) { img[a & ~31u] |= 1u << (a % 32); }
void clear_bit(Image& img, uint32_t a) { img[a & ~31u] &= ~(1u << (a % 32)); }

// The default device after manufacturing: test done, bound, provisioned.
Image provisioned_image() {
  Image img = kDefault;
  // The first six are three pairs of a fuse and its copy 0x200 higher, such as 0xc47 and 0xe47.
  for (uint32_t a : {0xc47u, 0xe47u, 0xc48u, 0xe48u, 0xc50u, 0xe50u, 0x1c02u, 0x1c34u, 0x1c35u, 0x1cccu})
    set_bit(img, a);
  img[0x7c00] = 0xffffedff;
  return img;
}

// Reverses image_of. The bits are already part of the words, so fuse_bits is emptied; if the
// fragment's list stayed, a bit that a test cleared could come back.
json profile(const Image& img) {
  json p = fragment();
  json words = json::object();
  char a[16], v[16];
  for (auto [addr, w] : img) {
    snprintf(a, sizeof a, "0x%x", addr);
    snprintf(v, sizeof v, "0x%x", w);
    words[a] = v;
  }
  otp_device(p)["fuse_words"] = words;
  otp_device(p)["fuse_bits"] = json::array();
  return p;
}

// One device; this process drives its controller with the app's code.
class Device {
 public:
  // The app is not started, so nothing else drives the controller. The client identity is selected
  // before the mappings because windows 23 and 24 belong to it. EXPECT is used since gtest's
  // ASSERT macros can't be used in a constructor.
  explicit Device(const Image& img = kDefault) : soc_({.profile = profile(img), .autostart = false}) {
    soc_.secure().use();
    void* va = nullptr;
    const uint32_t rw = KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE;
    EXPECT_EQ(keslin_mmap(&va, 0x10000, rw, 23), 0);
    otp_sfr = static_cast<volatile uint32_t*>(va);
    EXPECT_EQ(keslin_mmap(&va, 0x10000, rw, 24), 0);
    ap_sram = static_cast<volatile uint8_t*>(va);
    otp_cur_ops = &otp_hw_ops;
    // This latch and the pointers above are globals of the process. Resetting it makes each Device
    // behave like a new run; otherwise a side write done in an earlier test would suppress the
    // next one.
    otp_hw_side_write_latch = 0;
  }
  Soc& soc() { return soc_; }
  void sram32(uint32_t off, uint32_t v) { memcpy((void*)(ap_sram + off), &v, 4); }
  uint32_t bit(uint32_t a) {
    // 99 is no possible bit value, so a read that succeeds without storing a result is noticed.
    uint32_t v = 99;
    EXPECT_EQ(otp_hw_ops.otp_read_bit(a, &v), OTP_OK);
    return v;
  }
  uint32_t word(uint32_t a) {
    uint32_t v = 0;
    EXPECT_EQ(otp_hw_ops.otp_read_words(a, &v, 1), OTP_OK);
    return v;
  }
  // Program commands of the access log: plain addresses and key-row ones.
  std::vector<uint32_t> programmed() { return soc_.programmed(); }
  // Key programs are logged with their address hidden, so they can only be counted, one line for
  // each bit blown.
  size_t secret_programs() {
    const std::string st = soc_.otp_state();
    size_t n = 0;
    for (size_t at = st.find("W main 0x0118=secret-program"); at != std::string::npos;
         at = st.find("W main 0x0118=secret-program", at + 1))
      n++;
    return n;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(soc_.otp_state());
    std::string line;
    // Register accesses start with "R " or "W "; the other lines of the state dump are dropped.
    while (std::getline(in, line))
      if (line.size() > 2 && (line[0] == 'R' || line[0] == 'W') && line[1] == ' ') out.push_back(line);
    return out;
  }

 private:
  Soc soc_;
};

TEST(FuseRules, AntiRollbackCounters) {
  Image img = kDefault;
  set_bit(img, 0xc48);  // provisioned; secure boot is on in the default image
  Device dev(img);
  // The steps run in order on one device and build on each other. The bank markers show up only in
  // the first write to a bank, because later steps find them blown.
  struct Step {
    const char* what;
    otp_ar_counter counter;
    uint32_t version;
    // Copied to byte 0xa91. A held version in range returns 0 without a write, but 225 still gives
    // 577 while held, so the range is checked before the hold.
    uint8_t hold;
    int rc;
    // Version v has bit v - 1, with the bytes in reverse order. For S_AP 9 that is 0x3080 + 8 * (3
    // - 8 / 8) + 0 = 0x3090, and the copy is at 0x3290.
    std::vector<uint32_t> programs;
    const char* log;  // "" for no line
    // The highest blown bit counts, not the last one written: after 9, writing 5 blows another
    // fuse but the committed version stays 9.
    uint32_t committed_after;
  } steps[] = {
      {"S_AP equal", OTP_AR_S_AP, 3, 0, 0, {}, "", 3},
      {"S_AP 33", OTP_AR_S_AP, 33, 0, 577, {}, "", 3},
      {"S_AP held", OTP_AR_S_AP, 9, 1, 0, {}, "", 3},
      // Bank 12 has a copy row and bank markers (the side write was done).
      {"S_AP 9", OTP_AR_S_AP, 9, 0, 0, {0x3090, 0x3290, 0x73c, 0x73d}, "S_AP committed version: 9\n", 9},
      {"S_AP below", OTP_AR_S_AP, 5, 0, 0, {0x309c, 0x329c}, "S_AP committed version: 5\n", 9},
      {"S_AP 32", OTP_AR_S_AP, 32, 0, 0, {0x3087, 0x3287}, "S_AP committed version: 32\n", 32},
      {"S_AP 0", OTP_AR_S_AP, 0, 0, 0, {}, "S_AP committed version: 0\n", 32},
      {"NS_AP 1", OTP_AR_NS_AP, 1, 0, 0, {0x24f8, 0x26f8, 0x67c, 0x67d}, "NS_AP committed version: 1\n", 5},
      {"NS_AP 224", OTP_AR_NS_AP, 224, 0, 0, {0x2427, 0x2627}, "NS_AP committed version: 224\n", 224},
      {"NS_AP 225", OTP_AR_NS_AP, 225, 0, 577, {}, "", 224},
      {"NS_AP 225 held", OTP_AR_NS_AP, 225, 1, 577, {}, "", 224},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // The requested version is not an argument; the manager takes it from this word of the SRAM
    // window, a different one for each counter.
    dev.sram32(s.counter == OTP_AR_S_AP ? 0x378 : 0x418, s.version);
    ap_sram[0xa91] = s.hold;
    dev.soc().start_log();
    testing::internal::CaptureStderr();
    EXPECT_EQ(otp_mgr_write_antirbk(s.counter), s.rc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dev.programmed(), s.programs);
    if (*s.log) {
      EXPECT_NE(err.find(s.log), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(otp_mgr_ar_committed(s.counter), s.committed_after);
  }
  // A reload that never ends: the bit is blown, 1 is returned, nothing logged.
  dev.soc().sim().set_fault("otp.reload_stuck", "1");
  // The last step left the hold byte set, which would keep this write from happening at all.
  ap_sram[0xa91] = 0;
  dev.sram32(0x418, 100);
  testing::internal::CaptureStderr();
  EXPECT_EQ(otp_mgr_write_antirbk(OTP_AR_NS_AP), OTP_ERR_TIMEOUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // For version 100, 99 / 8 = 12 and 99 % 8 = 3, so the fuse is 0x2420 + 8 * 15 + 3 = 0x249b.
  EXPECT_EQ(dev.bit(0x2420 + 8 * (27 - 99 / 8) + 99 % 8), 1u);
}

TEST(FuseRules, CountersNeedSecureBootAndProvisioning) {
  Image unprovisioned = kDefault;
  Image insecure = kDefault;
  // Only the copy of the provisioning fuse is set, so this device counts as provisioned and lacks
  // nothing but secure boot.
  set_bit(insecure, 0xe48);
  insecure.erase(0x2000);
  for (const Image* img : {&unprovisioned, &insecure}) {
    Device dev(*img);
    dev.soc().start_log();
    for (otp_ar_counter c : {OTP_AR_S_AP, OTP_AR_NS_AP}) {
      // 33 and 225 are out of range and would give 577 on a qualifying device. Here they return 0,
      // so the device state is tested before the range.
      dev.sram32(c == OTP_AR_S_AP ? 0x378 : 0x418, c == OTP_AR_S_AP ? 33 : 225);
      EXPECT_EQ(otp_mgr_write_antirbk(c), 0);
      dev.sram32(c == OTP_AR_S_AP ? 0x378 : 0x418, 7);
      EXPECT_EQ(otp_mgr_write_antirbk(c), 0);
    }
    EXPECT_TRUE(dev.programmed().empty());
  }
}

TEST(FuseRules, CommittedVersionFollowsTheHighestBit) {
  Image img = kDefault;
  // This is the only version bit the default image sets: byte 27, bit 4, which is version 5.
  clear_bit(img, 0x24fc);
  Device dev(img);
  EXPECT_EQ(otp_mgr_ar_committed(OTP_AR_NS_AP), 0u);
  ASSERT_EQ(otp_hw_ops.otp_write_bit(0x24f8), OTP_OK);  // byte 27 = 0x01
  EXPECT_EQ(otp_mgr_ar_committed(OTP_AR_NS_AP), 1u);
  // Byte 0 is the top of the counter, so its bit 7 stands for 8 * 27 + 7 + 1 = 224.
  ASSERT_EQ(otp_hw_ops.otp_write_bit(0x2427), OTP_OK);  // byte 0 = 0x80
  EXPECT_EQ(otp_mgr_ar_committed(OTP_AR_NS_AP), 224u);
}

TEST(FuseRules, Crc32MatchesZlib) {
  // The seed is fixed, so a failing length can be reproduced with the same bytes.
  std::mt19937 rng(14);
  for (size_t len : {0, 1, 3, 48, 63, 64, 65, 257}) {
    SCOPED_TRACE(len);
    Bytes b(len);
    for (auto& x : b) x = (uint8_t)rng();
    EXPECT_EQ(otp_mgr_crc32(b.data(), b.size()), (uint32_t)crc32(0, b.data(), (uInt)b.size()));
  }
}

TEST(FuseRules, ConditionTableGoodAndEachRowBroken) {
  const Image good[2] = {kDefault, provisioned_image()};
  for (int column = 0; column < 2; column++) {
    SCOPED_TRACE(column ? "provisioned" : "not provisioned");
    {
      Device dev(good[column]);
      // Both fields start at 1, so the zeros expected below must have been written by the check.
      otp_fuse_condition c = {1, 1};
      ASSERT_EQ(otp_mgr_read_check_soc_fuse_condition(&c), 0);
      EXPECT_EQ(c.code, 0u);
      EXPECT_EQ(c.value, 0u);
    }
    for (const otp_cond_row& row : otp_cond_table) {
      SCOPED_TRACE(testing::Message() << "row 0x" << std::hex << row.addr);
      const otp_cond_expect& e = column ? row.provisioned : row.unprovisioned;
      Image img = good[column];
      const uint32_t wa = row.addr & ~31u;
      // One deviation is made for each row: a full-word row gets bit 4 of its expected value
      // flipped, a single-bit row gets its bit inverted.
      if (row.width == 32)
        img[wa] = e.value ^ 0x10;
      else if (e.value)
        clear_bit(img, row.addr);
      else
        set_bit(img, row.addr);
      // Breaking bit 8 itself moves the device to the other column.
      if (row.addr == 0xc48 || row.addr == 0xe48) continue;
      Device dev(img);
      otp_fuse_condition c = {1, 1};
      // The return value says only that the check could run. A broken row still returns 0 and is
      // reported through code and value.
      ASSERT_EQ(otp_mgr_read_check_soc_fuse_condition(&c), 0);
      if (e.checked) {
        EXPECT_EQ(c.code, row.code);
        // The whole word is reported, even where the row covers a single bit.
        EXPECT_EQ(c.value, img[wa]);
      } else {
        EXPECT_EQ(c.code, 0u);
      }
    }
  }
}

TEST(FuseRules, ConditionCheckBlockCrcAndReadFailure) {
  Image img = kDefault;
  img[0x2200] ^= 1;  // the checked block's first word
  {
    Device dev(img);
    otp_fuse_condition c = {1, 1};
    ASSERT_EQ(otp_mgr_read_check_soc_fuse_condition(&c), 0);
    // A checksum mismatch over the block has a code of its own and no single word to blame, so
    // value is 0.
    EXPECT_EQ(c.code, 0x30253u);
    EXPECT_EQ(c.value, 0u);
  }
  Device dev;
  dev.soc().sim().set_fault("otp.secure_fail", "1");
  otp_fuse_condition c = {7, 7};
  EXPECT_EQ(otp_mgr_read_check_soc_fuse_condition(&c), OTP_ERR_SECURE_FAIL);
}

TEST(FuseRules, RomPatchCheck) {
  uint32_t mask = 0;
  {
    Device blank(Image{});
    ASSERT_EQ(otp_mgr_check_rom_patch(&mask), 0);
    // 0xf3 leaves bits 2 and 3 clear, so a blank device does not report every condition at once.
    EXPECT_EQ(mask, 0xf3u);
  }
  Image img = kDefault;
  img[0x3800 + 32 * 31] = 0x100;  // last word of the patch area
  for (uint32_t a : {0x7c07u, 0x7c10u, 0x7c11u, 0x7c02u}) set_bit(img, a);
  Device dev(img);
  ASSERT_EQ(otp_mgr_check_rom_patch(&mask), 0);
  EXPECT_EQ(mask, 0x08u);
}

TEST(FuseRules, DeviceInformation) {
  Device dev;
  uint64_t v = 1;
  EXPECT_EQ(otp_mgr_read_fuse_devinfo(&v), OTP_ERR_NOT_BINDED);
  dev.soc().start_log();
  ASSERT_EQ(otp_mgr_write_fuse_devinfo(0x8000000100000003ull), 0);
  // The low half is 3, giving bits 0 and 1 of 0xd80; the high half is 0x80000001, giving 0xda0 and
  // 0xdbf. The copies follow, and the bound fuses 0xc50 and 0xe50 come last, so an interrupted
  // write does not read as bound.
  EXPECT_EQ(dev.programmed(), (std::vector<uint32_t>{0xd80, 0xd81, 0xda0, 0xdbf, 0xf80, 0xf81, 0xfa0,
                                                     0xfbf, 0xc50, 0xe50}));
  ASSERT_EQ(otp_mgr_read_fuse_devinfo(&v), 0);
  EXPECT_EQ(v, 0x8000000100000003ull);
  // Bound: nothing written, and 0.
  dev.soc().start_log();
  EXPECT_EQ(otp_mgr_write_fuse_devinfo(0x55), 0);
  EXPECT_TRUE(dev.programmed().empty());
}

TEST(FuseRules, DeviceInformationRowsMustBeBlankAndFirstFailureStops) {
  // One row is the first word itself, the other the copy of the second word, so both halves and
  // both places are covered.
  for (uint32_t row : {0xd80u, 0xfa0u}) {
    SCOPED_TRACE(row);
    Image img = kDefault;
    img[row] = 4;
    Device dev(img);
    dev.soc().start_log();
    testing::internal::CaptureStderr();
    EXPECT_EQ(otp_mgr_write_fuse_devinfo(1), OTP_DEVINFO_NOT_ZERO);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(row == 0xd80 ? "otp_mgr_write_fuse_devinfo Error in the fuse state: SOC_DEVINFO_1 - "
                                      "OTP_ERR_E_OTP_DEVINFO_NOT_ZERO\n"
                                    : "otp_mgr_write_fuse_devinfo Error in the fuse state: SOC_DEVINFO_2 - "
                                      "OTP_ERR_E_OTP_DEVINFO_NOT_ZERO\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(dev.programmed().empty());
  }
  Device dev;
  dev.soc().sim().set_fault("otp.program_fail", "5");
  dev.soc().start_log();
  EXPECT_EQ(otp_mgr_write_fuse_devinfo(0x3), OTP_ERR_WRITE_FAIL);
  // The log records the command although it failed. A single entry therefore means that the write
  // stopped at its first fuse.
  EXPECT_EQ(dev.programmed(), (std::vector<uint32_t>{0xd80}));
  dev.soc().sim().clear_fault("otp.program_fail");
  uint64_t v;
  EXPECT_EQ(otp_mgr_read_fuse_devinfo(&v), OTP_ERR_NOT_BINDED);
}

otp_black_key_req key_request() {
  otp_black_key_req r;
  // The largest byte is 0x11 * 14 + 1 = 0xef and the smallest is 1, so nothing overflows and each
  // key byte has a bit to blow.
  for (int i = 0; i < 32; i++) r.key[i] = (uint8_t)(0x11 * (i % 15) + 1);
  for (int i = 0; i < 16; i++) r.block[i] = (uint8_t)(0xc0 + i);
  // The checksum runs 48 bytes from the start of key and so takes in block, which must directly
  // follow it in the struct.
  r.crc = (uint32_t)crc32(0, r.key, 48);
  return r;
}

TEST(FuseRules, BlackKeyIsFusedWholeIntoBlankRowsOnly) {
  const otp_black_key_req req = key_request();
  {
    Device dev;
    dev.soc().start_log();
    ASSERT_EQ(otp_mgr_write_fuse_black_key(&req), 0);
    size_t key_bits = 0;
    for (uint8_t b : req.key) key_bits += (size_t)__builtin_popcount(b);
    EXPECT_EQ(dev.secret_programs(), key_bits);
    // Addresses count bits, so word i is 32 * i further on and holds key bytes 4i to 4i + 3.
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(dev.word(0x2d00 + 32 * i), rd32(Bytes(req.key, req.key + 32), 4 * i));
    for (uint32_t i = 0; i < 4; i++) {
      EXPECT_EQ(dev.word(0xc80 + 32 * i), rd32(Bytes(req.block, req.block + 16), 4 * i));
      EXPECT_EQ(dev.word(0xe80 + 32 * i), rd32(Bytes(req.block, req.block + 16), 4 * i));
    }
  }
  // Any set bit in the key row or in either block copy: nothing is fused.
  for (uint32_t word : {0x2d00u, 0x2de0u, 0xc80u, 0xce0u, 0xe80u, 0xee0u}) {
    SCOPED_TRACE(word);
    Image img = kDefault;
    // The words tried are the first and last of each row, with only the top bit set, so a blank
    // check that ends early or looks at part of a word would fail here.
    img[word] = 0x80000000u;
    Device dev(img);
    dev.soc().start_log();
    EXPECT_EQ(otp_mgr_write_fuse_black_key(&req), OTP_ERR_KEY_EXISTED);
    EXPECT_TRUE(dev.programmed().empty());
    EXPECT_EQ(dev.secret_programs(), 0u);
  }
  // A failing program stops the write at once.
  Device dev;
  dev.soc().sim().set_fault("otp.program_fail", "8");
  dev.soc().start_log();
  EXPECT_EQ(otp_mgr_write_fuse_black_key(&req), OTP_ERR_WRITE_LOCK);
  EXPECT_EQ(dev.secret_programs(), 1u);
  EXPECT_TRUE(dev.programmed().empty());
}

TEST(DeviceLayer, FaultSwitchesGiveTheirCodesAndTheControllerIsClosed) {
  Device dev;
  struct Case {
    const char* fault;
    const char* value;
    bool program;
    int code;
  } cases[] = {
      {"otp.program_fail", "5", true, OTP_ERR_WRITE_FAIL},
      {"otp.program_fail", "6", true, OTP_ERR_LOCK_WRITE_FAIL},
      {"otp.program_fail", "7", true, OTP_ERR_SECURE_FAIL},
      {"otp.program_fail", "8", true, OTP_ERR_WRITE_LOCK},
      {"otp.secure_fail", "1", false, OTP_ERR_SECURE_FAIL},
      {"otp.done_stuck", "2", false, OTP_ERR_TIMEOUT},
      {"otp.done_stuck", "4", true, OTP_ERR_TIMEOUT},
  };
  uint32_t addr = 0x1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fault << "=" << c.value);
    // Each case moves to a new word, so a fuse blown by one case can't be taken for the result of
    // another.
    addr += 32;
    dev.soc().sim().set_fault(c.fault, c.value);
    dev.soc().start_log();
    uint32_t w = 0;
    EXPECT_EQ(c.program ? otp_hw_ops.otp_write_bit(addr) : otp_hw_ops.otp_read_words(addr, &w, 1), c.code);
    // The fault has to be gone before the bit is read back below, or that read would fail as well.
    dev.soc().sim().clear_fault(c.fault);
    const auto lines = dev.log_lines();
    // The closing sequence is four register accesses and must run on failures too. The size is
    // asserted first because the index below counts back from the end.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], "W main 0x0110=0x00000008");  // closing
    EXPECT_NE(dev.soc().otp_state().find("main: command=8 status=0x000 open=0"), std::string::npos)
        << dev.soc().otp_state();
    // A failed program blows nothing; a lost done bit does not undo one.
    if (c.program) {
      EXPECT_EQ(dev.bit(addr), c.code == OTP_ERR_TIMEOUT ? 1u : 0u);
    }
  }
}

TEST(DeviceLayer, RefusedAddressesTouchNoRegisterAndPortsPerBank) {
  Device dev;
  dev.soc().start_log();
  uint32_t v;
  EXPECT_EQ(otp_hw_ops.otp_read_bit(0x4800, &v), OTP_ERR_INVALID_ACCESS);
  EXPECT_EQ(otp_hw_ops.otp_write_bit(0x5000), OTP_ERR_INVALID_ACCESS);
  // A word read needs an address that is a multiple of 32, and 0xc41 is one past.
  EXPECT_EQ(otp_hw_ops.otp_read_words(0xc41, &v, 1), OTP_ERR_INVALID_ADDRESS);
  EXPECT_EQ(otp_hw_ops.otp_write_bit(0x8000), OTP_ERR_INVALID_ACCESS);
  EXPECT_TRUE(dev.log_lines().empty());
  // Bank 3 only on the second port, bank 7 on both; the right one is read.
  EXPECT_EQ(dev.word(0xc40), 0x263u);
  EXPECT_EQ(dev.word(0x1c00), 0x868u);
  size_t r0 = 0, r1 = 0;
  for (const std::string& l : dev.log_lines()) {
    // rfind with position 0 is a prefix test. Port 0x0108 may be read once, for bank 7. At 0x010c
    // only the value 0x263 is counted, because bank 7 can read that port too.
    r0 += l.rfind("R main 0x0108=", 0) == 0;
    r1 += l.rfind("R main 0x010c=0x00000263", 0) == 0;
  }
  EXPECT_EQ(r0, 1u);
  EXPECT_EQ(r1, 1u);
}

TEST(DeviceLayer, CopyRowMarkersAndTheOneTimeSideWrite) {
  Image img = kDefault;
  img.erase(0x2040);                    // side write not done yet
  clear_bit(img, 0x1c40);
  clear_bit(img, 0x1c41);
  Device dev(img);
  dev.soc().start_log();
  ASSERT_EQ(otp_hw_ops.otp_write_bit(0x2401), OTP_OK);
  // The order is the fuse, its copy, the two bank markers and then the side write. The markers of
  // bank b start at 0x43c + 0x40 * b, so bank 9 gives 0x67c and bank 31 below gives 0xbfc.
  EXPECT_EQ(dev.programmed(), (std::vector<uint32_t>{0x2401, 0x2601, 0x67c, 0x67d, 0x1c40, 0x1c41}));
  for (uint32_t a : {0x2401u, 0x2601u, 0x67cu, 0x67du, 0x1c40u, 0x1c41u}) EXPECT_EQ(dev.bit(a), 1u) << a;
  dev.soc().start_log();
  ASSERT_EQ(otp_hw_ops.otp_write_bit(0x7c05), OTP_OK);  // bank 31; the side write is done for this run
  EXPECT_EQ(dev.programmed(), (std::vector<uint32_t>{0x7c05, 0x7e05, 0xbfc, 0xbfd}));
  dev.soc().start_log();
  ASSERT_EQ(otp_hw_ops.otp_write_bit(0xc47), OTP_OK);
  // In this bank the device layer adds no copy; a caller that wants 0xe47 as well has to write it
  // itself.
  EXPECT_EQ(dev.programmed(), (std::vector<uint32_t>{0xc47}));
  // The read-only instance writes nothing at all.
  dev.soc().start_log();
  const uint32_t words[2] = {~0u, ~0u};
  EXPECT_EQ(otp_ro_ops.otp_write_bit(0x3000), OTP_OK);
  EXPECT_EQ(otp_ro_ops.otp_write_words(0x3000, words, 2), OTP_OK);
  // Even register reads are ruled out here, which is stricter than finding no program command.
  EXPECT_TRUE(dev.log_lines().empty());
}

}  // namespace
