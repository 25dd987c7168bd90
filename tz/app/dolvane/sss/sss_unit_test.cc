// The engine driver over a recording register bus (every target; qemu on
// ARM): the register traces the engine depends on, and the poll budget of
// the feeder. A small bus model answers the status registers and, for the
// accelerator, returns the input slot as the result (an exponent of 1).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "fake_keslin.h"
#include "kipc/err.h"
#include "sss.h"
#include "sss_internal.h"
#include "sss_km_user_key.h"
#include "sss_regs.h"

using namespace sss_reg;
using fakebus::Access;

namespace {

using Bytes = std::vector<uint8_t>;

// Simulated register state behind the two hooks below. write_hook stores engine-window writes in
// mem and updates km_status and feeder as a finished operation would, and read_hook answers from
// those fields, so the driver's polls complete at once. Ordered expectations come from fakebus's
// own trace. mem holds just the last value per offset, so a test can preset a register there
// without adding a write to the trace.
struct Bus {
  std::map<uint32_t, uint32_t> mem;  // engine window: last value written
  uint32_t km_status = KM_STATUS_DONE;
  uint32_t feeder = 0;
  bool feeder_never_done = false;
  uint32_t feeder_reads = 0;
};
// The hooks are plain functions with no context argument, so they reach the current test's model
// through this pointer. SetUp must set it before the driver touches a register.
Bus* bus;

// The two fixed words of the root-key window reappear as the first two derivation input words in
// the black key test. For the accelerator, a read in slot 7 is redirected five slots down to the
// same limb of slot 2, where the driver loaded its input.
uint32_t read_hook(uint32_t window, uint32_t off) {
  if (window == SSS_RK_IO_ID) return off == 4 ? 0x11223344u : off == 8 ? 0xa5a6a7a8u : 0;
  if (window != SSS_IO_ID) return 0;
  switch (off) {
    case KM_STATUS: return bus->km_status;
    // Both ready bits are set on each read, so waits for AES input or output space do not spin.
    case AES_STATUS: return AES_STATUS_IN_READY | AES_STATUS_OUT_READY;
    case FEEDER_INT_STAT: bus->feeder_reads++; return bus->feeder;
    // Reads back zero rather than the last command word, which mem would otherwise return.
    case PKA_SFR1: return 0;
  }
  // The result slot answers the input slot (x^1 mod n for x < n).
  if (off >= PKA_RAM + 7 * PKA_SLOT_BYTES && off < PKA_RAM + 8 * PKA_SLOT_BYTES)
    return bus->mem[off - 5 * PKA_SLOT_BYTES];
  // operator[] creates a missing entry as zero, so a register that was not written reads as 0.
  return bus->mem[off];
}

void write_hook(uint32_t window, uint32_t off, uint32_t v) {
  if (window != SSS_IO_ID) return;
  bus->mem[off] = v;
  // A command completes the moment it is written. The valid bit appears just for the two load
  // commands and is dropped by the next other command, such as the destroy that follows each PRF
  // block.
  if (off == KM_CMD)
    bus->km_status = KM_STATUS_DONE |
                     (v == KM_CMD_LOAD_USER_KEY || v == KM_CMD_LOAD_RED_KEY ? KM_STATUS_KEY_VALID : 0);
  // The length write is what starts a transfer in this model, so done is raised here. With
  // feeder_never_done set, the status stays 0 and the driver has to run out its poll.
  if (off == FEEDER_DESC_LEN && !bus->feeder_never_done) bus->feeder = FEEDER_INT_DONE;
  // Status bits are cleared by writing ones to them: writing the done bit back removes it and
  // leaves the others.
  if (off == FEEDER_INT_STAT) bus->feeder &= ~v;
}

// The driver keeps its initialised state in globals, so it is forgotten both before and after each
// test. Tests that examine an operation call init() first, which empties the trace after start-up
// so that the expected lists hold that operation's accesses alone.
class SssUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    fakebus::reset();
    kfake::reset();
    bus_ = {};
    bus = &bus_;
    fakebus::state().read = read_hook;
    fakebus::state().on_write = write_hook;
    sss_forget_init_for_test();
  }
  void TearDown() override { sss_forget_init_for_test(); }
  void init() {
    ASSERT_EQ(sss_init(), 0);
    fakebus::state().writes.clear();
    fakebus::state().reads.clear();
  }
  // Offsets written in the engine window, in order, with their values.
  std::vector<Access> engine_writes() { return fakebus::writes_to(SSS_IO_ID); }
  // Returns each value written to one offset, in order and with repeats. Comparing with a
  // one-element list therefore also proves that the register was written exactly once.
  std::vector<uint32_t> values_at(uint32_t off) {
    std::vector<uint32_t> v;
    for (const Access& a : engine_writes())
      if (a.offset == off) v.push_back(a.value);
    return v;
  }
  Bus bus_;
};

TEST_F(SssUnit, StartUpMapsTheThreeWindowsInOrderAndNothingRunsBeforeIt) {
  uint8_t b[32] = {};
  EXPECT_EQ(crypto_aes_cbc_enc(b, 16, b, 16, 1, 0, b, 16, b, 16), ERR_NOT_READY);
  EXPECT_TRUE(fakebus::state().writes.empty());
  EXPECT_TRUE(fakebus::state().reads.empty());
  ASSERT_EQ(sss_init(), 0);
  // Needed beside the next check, because a zero on both sides would satisfy the equality.
  EXPECT_NE(sss_io_base, 0u);
  EXPECT_EQ(sss_io_base, fakebus::base_of(24));
  EXPECT_EQ(sss_rk_io_base, fakebus::base_of(25));
  EXPECT_EQ(sss_spare_io_base, fakebus::base_of(23));
  // One connection, to the monitor-call service; no interrupt is opened.
  std::vector<std::string> connects;
  for (const auto& c : kfake::state().calls)
    if (c.name == "connect") connects.push_back(c.text);
  EXPECT_EQ(connects, std::vector<std::string>{"com.ostrell.keslin.kernel.smc"});
}

TEST_F(SssUnit, AMissingMonitorServiceIsOnlyLogged) {
  // The scripted error replaces the handle that connect would return. Start-up still succeeds and
  // keeps the error code as the handle, which the checks below pin down.
  kfake::script("connect", ERR_NOT_FOUND);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sss_init(), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("failed (-2) to connect to SMC service"), std::string::npos) << log;
  EXPECT_EQ(sss_smc_handle, ERR_NOT_FOUND);
  EXPECT_TRUE(sss_initialized);
}

TEST_F(SssUnit, CbcWritesARightAlignedKeyAndClearsAllEightWords) {
  init();
  Bytes key(24), iv(16), in(32), out(32);
  for (size_t i = 0; i < key.size(); i++) key[i] = (uint8_t)(0x10 + i);
  ASSERT_EQ(crypto_aes_cbc_enc(out.data(), 32, key.data(), 24, SSS_KEY_PLAIN, 1, iv.data(), 16,
                               in.data(), 32),
            32);
  std::vector<Access> key_writes;
  for (const Access& a : engine_writes())
    if (a.offset >= AES_KEY && a.offset < AES_KEY + 32) key_writes.push_back(a);
  // A 24-byte key fills six of the eight key words, starting at word 8 - 6 = 2, which is byte
  // offset 8. The clear afterwards covers all eight words, including the two that were not loaded.
  ASSERT_EQ(key_writes.size(), 6u + 8u);
  for (uint32_t i = 0; i < 6; i++) {
    EXPECT_EQ(key_writes[i].offset, AES_KEY + 8 + 4 * i);  // words 2..7
    EXPECT_EQ(key_writes[i].value, sss_le32(key.data() + 4 * i));
  }
  for (uint32_t i = 0; i < 8; i++) {
    EXPECT_EQ(key_writes[6 + i].offset, AES_KEY + 4 * i);
    EXPECT_EQ(key_writes[6 + i].value, 0u);
  }
  EXPECT_EQ(values_at(AES_CTRL), std::vector<uint32_t>{0xf9a});
  // The feeder: route bits cleared, then config, address low, high, and the
  // length last.
  std::vector<uint32_t> order;
  // Other registers are filtered out, so this fixes the relative order of the feeder writes alone.
  // The order matters because the model completes the transfer on the length write without looking
  // at the address.
  for (const Access& a : engine_writes())
    if (a.offset == FEEDER_CTRL || (a.offset >= FEEDER_DESC_ADDR_HI && a.offset <= FEEDER_DESC_CFG))
      order.push_back(a.offset);
  EXPECT_EQ(order, (std::vector<uint32_t>{FEEDER_CTRL, FEEDER_DESC_CFG, FEEDER_DESC_ADDR_LO,
                                          FEEDER_DESC_ADDR_HI, FEEDER_DESC_LEN}));
  EXPECT_EQ(values_at(FEEDER_DESC_LEN), std::vector<uint32_t>{32});
  EXPECT_EQ(values_at(FEEDER_INT_STAT), std::vector<uint32_t>{FEEDER_INT_AES_MASK});
}

TEST_F(SssUnit, MissingCbcPointersStopTheAppThroughTheAssertion) {
  init();
  uint8_t b[32] = {};
  // EXPECT_EXIT runs the call in a child process, so the failed assertion ends the child and this
  // test goes on to the next call.
  EXPECT_EXIT(crypto_aes_cbc_enc(b, 16, nullptr, 16, 1, 0, b, 16, b, 16),
              testing::ExitedWithCode(127), "Assert fail: key \\(sss_aes: crypto_aes_cbc_enc: ");
  EXPECT_EXIT(crypto_aes_cbc_dec(nullptr, 16, b, 16, 1, 0, b, 16, b, 16),
              testing::ExitedWithCode(127), "Assert fail: pt ");
  // The GCM path checks its own pointers; a missing output is the
  // descriptor run's assertion.
  EXPECT_EQ(crypto_aes_gcm_enc(b, 16, b, 16, b, 32, 1, 2, nullptr, 12, nullptr, 0, b, 16),
            ERR_INVALID_ARGS);
  EXPECT_EXIT(crypto_aes_gcm_enc(b, 16, nullptr, 16, b, 32, 1, 2, b, 12, nullptr, 0, b, 16),
              testing::ExitedWithCode(127), "Assert fail: output ");
}

TEST_F(SssUnit, GcmControlWordsLengthsAndTag) {
  init();
  Bytes key(32), iv(12), aad(5), in(40), out(40), tag(16);
  ASSERT_EQ(crypto_aes_gcm_dec(out.data(), 40, key.data(), 32, SSS_KEY_PLAIN, 2, iv.data(), 12,
                               aad.data(), 5, tag.data(), 0, in.data(), 40),
            40);
  EXPECT_EQ(values_at(AES_CTRL), std::vector<uint32_t>{0x4fad});
  // Lengths are given in bytes, 5 and 40 here, not in bits. The word after the AAD length is
  // written explicitly as 0.
  EXPECT_EQ(values_at(AES_AAD_LEN), std::vector<uint32_t>{5});
  EXPECT_EQ(values_at(AES_AAD_LEN + 4), std::vector<uint32_t>{0});
  EXPECT_EQ(values_at(AES_TEXT_LEN), std::vector<uint32_t>{40});
  EXPECT_EQ(values_at(AES_STATUS), std::vector<uint32_t>{AES_STATUS_OUT_READY});
  // Without this the control word of the GCM run would still be in the list and the CBC comparison
  // below would see two values.
  fakebus::state().writes.clear();
  Bytes k16(16), iv16(16);
  ASSERT_EQ(crypto_aes_cbc_enc(out.data(), 32, k16.data(), 16, 1, 0, iv16.data(), 16, in.data(), 32), 32);
  EXPECT_EQ(values_at(AES_CTRL), std::vector<uint32_t>{0xf8a});
}

TEST_F(SssUnit, FeederPollGivesUpAfterItsReadBudget) {
  init();
  bus_.feeder_never_done = true;
  Bytes key(16), iv(16), in(16), out(16);
  EXPECT_EQ(crypto_aes_cbc_enc(out.data(), 16, key.data(), 16, 1, 0, iv.data(), 16, in.data(), 16),
            ERR_TIMED_OUT);
  // One read of the pending check, then the budget of the poll.
  EXPECT_EQ(bus_.feeder_reads, 1u + 1048575u);
  // The key was cleared all the same.
  EXPECT_EQ(values_at(AES_KEY + 28).back(), 0u);
}

TEST_F(SssUnit, PrfLoadsTheUserKeyAndFeedsTheLittleEndianBlock) {
  init();
  // Presets bits that the driver must preserve, which makes its read-modify-write visible: 0xff
  // with 0x68 cleared is 0x97, and setting 0x40 gives 0xd7.
  bus_.mem[KM_KEY_CFG] = 0xff;
  Bytes out(32);
  ASSERT_EQ(crypto_derive_rek_key(out.data(), 32, nullptr, 0, nullptr, 0, 0), 0);
  // Two blocks: {counter, 0, 00 01 00 00} fed as one zero-padded chunk.
  EXPECT_EQ(values_at(KM_KEY_CFG)[0], (0xffu & ~0x68u) | 0x40u);
  const uint32_t user[8] = {SSS_KM_USER_KEY_W0, SSS_KM_USER_KEY_W1, SSS_KM_USER_KEY_W2,
                            SSS_KM_USER_KEY_W3, SSS_KM_USER_KEY_W4, SSS_KM_USER_KEY_W5,
                            SSS_KM_USER_KEY_W6, SSS_KM_USER_KEY_W7};
  // 32 bytes of output take two 16-byte blocks, and the key is loaded afresh for each, so each
  // register expects two equal values. The user key goes into words 8 to 15.
  for (uint32_t i = 0; i < 8; i++)
    EXPECT_EQ(values_at(KM_KEY_DATA + 4 * (8 + i)), std::vector<uint32_t>(2, user[i])) << i;
  EXPECT_EQ(values_at(AES_CTRL), std::vector<uint32_t>(2, 0x4ea0));
  EXPECT_EQ(values_at(AES_TEXT_LEN), std::vector<uint32_t>(2, 6));
  // The six bytes 01 00 00 01 00 00 read as a little-endian word give 0x01000001, and the second
  // block differs in its counter byte alone. The last two bytes and the padding make the next word
  // 0.
  EXPECT_EQ(values_at(AES_DATA_IN), (std::vector<uint32_t>{0x01000001, 0x01000002}));
  EXPECT_EQ(values_at(AES_DATA_IN + 4), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(values_at(KM_CMD), (std::vector<uint32_t>{KM_CMD_LOAD_USER_KEY, KM_CMD_DESTROY_KEY,
                                                      KM_CMD_LOAD_USER_KEY, KM_CMD_DESTROY_KEY}));
}

TEST_F(SssUnit, BlackKeyImportDerivesTheRootKeyFromWindow25AndWritesBigEndianWords) {
  init();
  Bytes black(48);
  for (size_t i = 0; i < black.size(); i++) black[i] = (uint8_t)i;
  ASSERT_EQ(sss_km_import_black_key(black.data(), 48, 32), 0);
  // The 60 bytes are 15 words: two from the root-key window, then 13 zeros.
  EXPECT_EQ(values_at(KM_DERIVE_LEN), std::vector<uint32_t>{60});
  EXPECT_EQ(values_at(KM_DERIVE_IN), std::vector<uint32_t>{0x11223344});
  EXPECT_EQ(values_at(KM_DERIVE_IN + 4), std::vector<uint32_t>{0xa5a6a7a8});
  for (uint32_t i = 2; i < 15; i++) EXPECT_EQ(values_at(KM_DERIVE_IN + 4 * i), std::vector<uint32_t>{0});
  EXPECT_EQ(values_at(KM_KEY_CFG), std::vector<uint32_t>{0x48});
  // Bytes 00 01 02 03 become 0x00010203, unlike the little-endian AES input. The 48-byte blob
  // fills twelve words, the last at offset 44 with bytes 2c to 2f.
  EXPECT_EQ(values_at(KM_KEY_DATA), std::vector<uint32_t>{0x00010203});
  EXPECT_EQ(values_at(KM_KEY_DATA + 44), std::vector<uint32_t>{0x2c2d2e2f});
  EXPECT_EQ(values_at(KM_CMD), (std::vector<uint32_t>{KM_CMD_DERIVE_ROOT_KEY,
                                                      KM_CMD_IMPORT_BLACK_KEY, KM_CMD_LOAD_RED_KEY}));
}

TEST_F(SssUnit, ModExpLoadsSlotsAndRunsTheFiveSteps) {
  init();
  Bytes n(128, 0xff), in(128);
  for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)i;
  Bytes out(128);
  ASSERT_EQ(pke_mod_exp(3, n.data(), 128, in.data(), 128, out.data(), 128), 0);
  EXPECT_EQ(out, in);  // the bus answers the input slot
  EXPECT_EQ(values_at(PKA_SFR0), std::vector<uint32_t>{0x307});
  // The big-endian input is stored with its least significant limb first: 128 bytes make 32 limbs,
  // so the first four bytes land at offset 124. The limb above them, at 128, must be written as
  // zero.
  EXPECT_EQ(bus_.mem[PKA_RAM + 2 * PKA_SLOT_BYTES], 0x7c7d7e7fu);  // limb 0: the last four bytes
  EXPECT_EQ(bus_.mem[PKA_RAM + 2 * PKA_SLOT_BYTES + 124], 0x00010203u);
  EXPECT_EQ(values_at(PKA_RAM + 2 * PKA_SLOT_BYTES + 128), std::vector<uint32_t>{0});
  EXPECT_EQ(values_at(PKA_RAM + PKA_SLOT_BYTES), std::vector<uint32_t>{3});
  EXPECT_EQ(values_at(PKA_RAM + 2 * PKA_SLOT_BYTES - 4), std::vector<uint32_t>{0});
  EXPECT_EQ(values_at(PKA_SFR2),
            (std::vector<uint32_t>{0x3, 0x02030004, 0x04010005, 0x05000006, 0x06000007}));
  EXPECT_EQ(values_at(PKA_SFR1), (std::vector<uint32_t>{0x3611, 0x3011, 0x3411, 0x3111, 0x3211}));
  EXPECT_EQ(values_at(PKA_SFR3), std::vector<uint32_t>(5, 0x82440));
  // These lengths are refused, 192 included, although it is a multiple of 64 like the accepted 128
  // here and 256 in the next test.
  for (size_t k : {192, 200, 64}) EXPECT_EQ(pke_mod_exp(3, n.data(), k, in.data(), k, out.data(), k), ERR_INVALID_ARGS);
}

TEST_F(SssUnit, VerificationComparesTheWholeEncoding) {
  init();
  // With the bus's identity exponentiation the signature is its own
  // encoding: 00 01 ff.. 00 DigestInfo hash.
  const size_t k = 256;
  Bytes n(k, 0xff), hash(32), em(k, 0xff);
  for (size_t i = 0; i < 32; i++) hash[i] = (uint8_t)(0xa0 + i);
  const uint8_t info[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  em[0] = 0;
  em[1] = 1;
  // With k = 256 the separator sits at 204, after 202 bytes of ff. DigestInfo fills 205 to 223 and
  // the hash 224 to 255.
  em[k - 52] = 0;
  memcpy(&em[k - 51], info, 19);
  memcpy(&em[k - 32], hash.data(), 32);
  EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(3, n.data(), k, em.data(), k, hash.data(), 32), 0);
  // One changed byte in each field: block type, padding, separator, DigestInfo and hash. The
  // leading zero byte keeps each altered signature below the all-ff modulus, so the comparison
  // must reject it, not the range check.
  for (size_t at : {(size_t)1, (size_t)100, k - 52, k - 40, k - 1}) {
    Bytes s = em;
    s[at] ^= 0x10;
    EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(3, n.data(), k, s.data(), k, hash.data(), 32),
              ERR_NOT_VALID)
        << at;
  }
  // A signature not below n is refused even where it would decode.
  Bytes small_n = em;
  // The last hash byte is 0xa0 + 31 = 0xbf, so the flip gives 0xbe and a modulus one less than the
  // signature.
  small_n[k - 1] ^= 0x01;
  Bytes s = em;
  if (memcmp(s.data(), small_n.data(), k) >= 0) {
    EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(3, small_n.data(), k, s.data(), k,
                                                     hash.data(), 32),
              ERR_NOT_VALID);
  }
  // A signature equal to the modulus is refused as well, so the bound is strict.
  EXPECT_EQ(crypto_rsassa_pkcs1_v1_5_verify_sha256(3, em.data(), k, em.data(), k, hash.data(), 32),
            ERR_NOT_VALID);
}

}  // namespace
