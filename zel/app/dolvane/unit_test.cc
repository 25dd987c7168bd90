// Engine drivers over a recording register bus: the exact register traffic
// (FIFO packing, key-slot order, chunking, the interrupt handshake), refusals
// that must not touch the engine, and the waits' deadlines on a stepped clock.
// Needs no simulator, so it also runs on the 32-bit build under qemu.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "fake_keslin.h"
#include "kdn_dev.h"
#include "sss.h"
#include "sss_regs.h"

using fakebus::Access;
using namespace sss;

namespace {

// Each test scripts the fakes, calls driver functions and compares what reached the registers.
// Reads are answered by the callback in bus().read; writes are recorded in order and also passed
// to bus().on_write, so a script can change its answers after a command. kfake plays the kernel's
// connect and wait calls. SetUp clears both fakes and leaves the interrupt handles invalid, so the
// waits poll unless a test sets a handle. Calls that end the app run in the child process of
// EXPECT_EXIT, whose clock and register changes do not come back to the test.
constexpr uint32_t kSss = 100, kKdn = 300;

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    fakebus::reset();
    kfake::reset();
    sss_io_base = fakebus::base_of(kSss);
    kdn_io_base = fakebus::base_of(kKdn);
    sss_dma_irq = sss_pka_irq = INVALID_IPC_HANDLE;
  }
  static fakebus::State& bus() { return fakebus::state(); }
  static std::vector<Access> sss_writes() { return fakebus::writes_to(kSss); }
  static std::vector<uint32_t> offsets(const std::vector<Access>& v) {
    std::vector<uint32_t> o;
    for (const auto& a : v) o.push_back(a.offset);
    return o;
  }
};

// Seven bytes make two words: 1..4 become 0x04030201 and 5..7 become 0x00070605. The eighth array
// byte, 0xff, lies past the length and must not show up in the top of the last word.
TEST_F(Bus, FifoPacksTrailingBytesLittleEndian) {
  alignas(4) const uint8_t seven[8] = {1, 2, 3, 4, 5, 6, 7, 0xff};
  EXPECT_EQ(sss_write_fifo(sss_reg(HASH_FIFO_IN), seven, 7), 7u);
  std::vector<Access> want = {{kSss, 0x1040, 0x04030201}, {kSss, 0x1044, 0x00070605}};
  EXPECT_EQ(sss_writes(), want);

  // Six bytes read back need two words, of which the second gives just 0x55 and 0x66. The 0xee
  // filling shows that the bytes after the requested length stay as they were.
  bus().read = [](uint32_t, uint32_t off) { return off == 0x1580 ? 0x44332211u : 0x88776655u; };
  alignas(4) uint8_t got[8];
  memset(got, 0xee, sizeof got);
  EXPECT_EQ(sss_read_fifo(got, 6, sss_reg(PRNG_OUT)), 6u);
  const uint8_t expect[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xee, 0xee};
  EXPECT_EQ(memcmp(got, expect, 8), 0);
}

// The array is aligned to 4, so buf + 1 is certain to be misaligned. A null buffer must stop in
// the same way on the read side. The pattern leaves the source line open with [0-9]+, so moving
// code in the driver does not break it.
TEST_F(Bus, FifoRefusesAMisalignedBuffer) {
  alignas(4) static uint8_t buf[8];
  EXPECT_EXIT(sss_write_fifo(sss_reg(HASH_FIFO_IN), buf + 1, 4), ::testing::ExitedWithCode(127),
              "Assert fail: buf && is_ptr_u32_aligned\\(buf\\) \\(fifo: sss_write_fifo: [0-9]+\\)");
  EXPECT_EXIT(sss_read_fifo(nullptr, 4, sss_reg(PRNG_OUT)), ::testing::ExitedWithCode(127),
              "\\(fifo: sss_read_fifo: ");
}

// A slot takes 0x100 bytes of registers, so slot 2 starts at 0x8200 with its configuration word at
// 0x8240, written before the 16 key words.
TEST_F(Bus, KdnSlotWritesConfigurationThenReversedHalves) {
  uint8_t key[64];
  for (int i = 0; i < 64; i++) key[i] = (uint8_t)i;
  kdn_dev_load_key(2, 0x5a, key);
  auto w = fakebus::writes_to(kKdn);
  ASSERT_EQ(w.size(), 17u);
  EXPECT_EQ(w[0], (Access{kKdn, 0x8240, 0x5a}));
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(w[1 + i].offset, 0x8200 + 4 * i);
  // Within each 32-byte half the words go out last to first, each read big-endian. With key[i] = i
  // the first word is bytes 28..31, 0x1C1D1E1F, and the eighth is bytes 0..3; the second half then
  // starts at bytes 60..63 and ends at bytes 32..35.
  EXPECT_EQ(w[1].value, 0x1C1D1E1Fu);
  EXPECT_EQ(w[8].value, 0x00010203u);
  EXPECT_EQ(w[9].value, 0x3C3D3E3Fu);
  EXPECT_EQ(w[16].value, 0x20212223u);

  fakebus::reset();
  // Slot 15 starts at 0x8000 + 15 * 0x100 = 0x8F00, so its writes must lie between there and the
  // configuration word at 0x8F40.
  kdn_dev_load_key(15, 0, key);
  for (const auto& a : fakebus::writes_to(kKdn)) {
    EXPECT_GE(a.offset, 0x8F00u);
    EXPECT_LE(a.offset, 0x8F40u);
  }
}

// The engine as the hash driver sees it: always ready, digest words 1, 2, ...
void ready_hash_engine() {
  fakebus::state().read = [](uint32_t, uint32_t off) -> uint32_t {
    if (off == HASH_STATUS) return HASH_ST_FIFO_READY | HASH_ST_DIGEST_READY;
    // Numbering the digest words by position lets a test see both their order and their byte order
    // in the output.
    if (off >= HASH_RESULT && off < HASH_RESULT + HASH_RESULT_SIZE) return (off - HASH_RESULT) / 4 + 1;
    return 0;
  };
}

// The lengths cover an empty message, one full chunk and a chunk plus a partial word, for both
// chunk sizes. The word count is the length divided by four, rounded up: 65 bytes give 17 words,
// the last holding byte 64 alone (0x40), and 130 bytes give 33, the last holding bytes 128 and 129
// (0x8180).
TEST_F(Bus, HashFeedsTheFifoInChunks) {
  struct {
    bool sha512;
    size_t len;
    size_t words;     // FIFO word writes
    uint32_t last;    // value of the last FIFO word
  } cases[] = {
      {false, 0, 0, 0},          {false, 64, 16, 0x3f3e3d3c}, {false, 65, 17, 0x40},
      {true, 128, 32, 0x7f7e7d7c}, {true, 130, 33, 0x8180},
  };
  alignas(4) uint8_t msg[160];
  for (int i = 0; i < 160; i++) msg[i] = (uint8_t)i;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    fakebus::reset();
    ready_hash_engine();
    uint8_t out[64];
    int rc = c.sha512 ? sss_sha512(out, 64, msg, c.len) : sss_sha256(out, 32, msg, c.len);
    EXPECT_EQ(rc, c.sha512 ? 64 : 32);
    auto w = sss_writes();
    std::vector<uint32_t> setup = {HASH_CFG, HASH_SRC, HASH_MSG_LEN_LO, HASH_MSG_LEN_HI,
                                   HASH_UNNAMED_1030, HASH_UNNAMED_1034, HASH_CTRL};
    // Stops the test before the iterator arithmetic below can run past the recorded writes: 7
    // set-up writes, the FIFO words and one status write.
    ASSERT_GE(w.size(), setup.size() + c.words + 1);
    EXPECT_EQ(offsets({w.begin(), w.begin() + 7}), setup);
    EXPECT_EQ(w[2].value, c.len);
    EXPECT_EQ(w[6].value, c.sha512 ? HASH_MODE_SHA512 : HASH_MODE_SHA256);
    std::vector<Access> fifo(w.begin() + 7, w.begin() + 7 + c.words);
    uint32_t chunk = c.sha512 ? 128 : 64;
    // The FIFO window is one chunk wide, so the offset starts again at HASH_FIFO_IN with each
    // chunk: word 16 for SHA-256, word 32 for SHA-512.
    for (size_t i = 0; i < fifo.size(); i++) EXPECT_EQ(fifo[i].offset, HASH_FIFO_IN + (4 * i) % chunk);
    // The empty message writes no FIFO word, and back() on an empty vector is undefined.
    if (c.words) {
      EXPECT_EQ(fifo.back().value, c.last);
    }
    EXPECT_EQ(w[7 + c.words], (Access{kSss, HASH_STATUS, HASH_ST_DIGEST_READY}));
    // Word 1 is stored as the bytes 1, 0, 0, 0, so the ones and twos land at out[0] and out[4]; a
    // byte swap would move them to out[3] and out[7].
    EXPECT_EQ(out[0], 1);  // digest words copied unchanged
    EXPECT_EQ(out[4], 2);
  }
}

// Each row gives a call and the exact code it must return. The codes are written as numbers, so a
// renumbered error constant is noticed here too. The last row is not an error: generating 0 bytes
// succeeds with nothing to do.
TEST_F(Bus, RefusalsTouchNoRegister) {
  alignas(4) uint8_t buf[256] = {};
  sss_dma_region regions[9] = {};
  // The first entry is aligned and the second is not, so the check has to look past the start of
  // the list.
  sss_dma_region misaligned[2] = {{0x1000, 16, 0}, {0x2008, 16, 0}};
  struct {
    const char* what;
    std::function<int()> call;
    int rc;
  } cases[] = {
      {"sha384 with a 32-byte output", [&] { return sss_sha384(buf, 32, buf, 16); }, -8},
      {"sha512 by DMA with a 48-byte output", [&] { return sss_sha512_phys(buf, 48, 0, 0, 16); }, -8},
      {"descriptor list of 9", [&] { return sss_sha256_ddma(buf, 32, regions, 9, 0); }, -8},
      {"descriptor at ...8", [&] { return sss_sha256_ddma(buf, 32, misaligned, 2, 0); }, -8},
      {"hmac key type 3", [&] { return sss_hmac_sha256(buf, 32, buf, 8, 3, buf, 8, true); }, -8},
      {"hmac 31-byte output", [&] { return sss_hmac_sha256(buf, 31, buf, 8, 1, buf, 8, true); }, -8},
      {"hmac null key of length 4", [&] { return sss_hmac_sha256(buf, 32, nullptr, 4, 1, buf, 8, true); }, -8},
      {"hmac-512 key of 129", [&] { return sss_hmac_sha512(buf, 64, buf, 129, buf, 8, true); }, -8},
      {"hmac-512 output of 63", [&] { return sss_hmac_sha512(buf, 63, buf, 8, buf, 8, true); }, -8},
      {"hkdf info of 64", [&] { return sss_hkdf_sha512_expand(buf, 16, buf, 64, 1, true); }, -8},
      {"hkdf output of 1025", [&] { return sss_hkdf_sha512_expand(buf, 1025, buf, 1, 1, true); }, -8},
      {"hmac-512 raw key load of 129", [&] { return sss_hmac_sha512_load_key(buf, 129, 1); }, -8},
      {"cmac mac of 0", [&] { return sss_aes_cmac(buf, 0, buf, 32, buf, 16, true); }, -8},
      {"cmac mac of 17", [&] { return sss_aes_cmac(buf, 17, buf, 32, buf, 16, true); }, -8},
      {"cmac 16-byte key", [&] { return sss_aes_cmac(buf, 16, buf, 16, buf, 16, true); }, -8},
      {"gcm iv of 16", [&] { return sss_aes_gcm_encrypt(buf, 16, buf, 32, buf, 32, 1, 2, buf, 16, buf, 0, buf, 16, true); }, -8},
      {"gcm text above dst", [&] { return sss_aes_gcm_encrypt(buf, 16, buf, 15, buf, 32, 1, 2, buf, 12, buf, 0, buf, 16, true); }, -8},
      {"gcm mode 1", [&] { return sss_aes_gcm_encrypt(buf, 16, buf, 32, buf, 32, 1, 1, buf, 12, buf, 0, buf, 16, true); }, -8},
      {"gcm tag of 17", [&] { return sss_aes_gcm_encrypt(buf, 17, buf, 32, buf, 32, 1, 2, buf, 12, buf, 0, buf, 16, true); }, -8},
      {"gcm raw key of 16", [&] { return sss_aes_gcm_encrypt(buf, 16, buf, 32, buf, 16, 1, 2, buf, 12, buf, 0, buf, 16, true); }, -8},
      {"gcm km data of 4", [&] { return sss_aes_gcm_encrypt(buf, 16, buf, 32, buf, 4, 2, 2, buf, 12, buf, 0, buf, 16, true); }, -8},
      {"gcm km data of 61", [&] { return sss_aes_gcm_encrypt(buf, 16, buf, 32, buf, 61, 2, 2, buf, 12, buf, 0, buf, 16, true); }, -8},
      {"gcm key type 5", [&] { return sss_aes_gcm_encrypt(buf, 16, buf, 32, buf, 32, 5, 2, buf, 12, buf, 0, buf, 16, true); }, -8},
      {"gcm black key", [&] { return sss_aes_gcm_encrypt(buf, 16, buf, 32, buf, 48, 3, 2, buf, 12, buf, 0, buf, 16, true); }, -27},
      {"gcm decrypt tag of 0", [&] { return sss_aes_gcm_decrypt(buf, 32, buf, 32, 1, 2, buf, 12, buf, 0, buf, 0, buf, 16, true); }, -8},
      {"gcm decrypt tag of 11", [&] { return sss_aes_gcm_decrypt(buf, 32, buf, 32, 1, 2, buf, 12, buf, 0, buf, 11, buf, 16, true); }, -8},
      {"aes key clear type 3", [&] { return sss_aes_clear_engine_key(3); }, -27},
      {"generate of 0 bytes", [&] { return sss_prng_generate_block(buf, 0, true); }, 0},
  };
  // The bus is cleared before each row, and reads count as well as writes: an argument check has
  // to come before the first look at a status register.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakebus::reset();
    EXPECT_EQ(c.call(), c.rc);
    EXPECT_TRUE(bus().writes.empty());
    EXPECT_TRUE(bus().reads.empty());
  }
}

// Unlike the calls in the table above, this one reports the bad length after three set-up writes
// have gone out. Moving the check to the front of the driver would change the traffic and fail
// this test.
TEST_F(Bus, KeyManagerLoadChecksItsLengthAfterTheSetUp) {
  alignas(4) uint8_t data[64] = {};
  EXPECT_EQ(sss_km_load_hash_key(data, 4), ERR_INVALID_ARGS);
  std::vector<Access> want = {{kSss, 0x2800, 1}, {kSss, KM_DEST_CFG, 0x48}, {kSss, 0x2008, 1}};
  EXPECT_EQ(sss_writes(), want);
}

// A DRBG that is always ready; PRNG_OUT holds the bytes 1, 2, 3, ...; the
// generate commands listed in `reseed_on` ask for a reseed.
void ready_drbg(std::vector<int> reseed_on = {}, std::vector<uint32_t> test_stats = {}) {
  // The counter and the list live on the heap because the callbacks keep using them after this
  // function has returned. The write callback and the read callback share the counter.
  auto gens = std::make_shared<int>(0);
  auto stats = std::make_shared<std::vector<uint32_t>>(test_stats);
  fakebus::state().on_write = [gens](uint32_t, uint32_t off, uint32_t v) {
    if (off == PRNG_CMD && v == PRNG_CMD_GENERATE) ++*gens;
  };
  fakebus::state().read = [gens, stats, reseed_on](uint32_t, uint32_t off) -> uint32_t {
    if (off == TRNG_STATUS) return TRNG_ST_READY;
    // Each read uses up one value of test_stats. Once the list is empty the register reads 0,
    // which the driver takes as healthy.
    if (off == TRNG_TEST_STAT) {
      if (stats->empty()) return 0;
      uint32_t v = stats->front();
      stats->erase(stats->begin());
      return v;
    }
    if (off == PRNG_STATUS) {
      uint32_t st = PRNG_ST_SEED_COLLECTED | PRNG_ST_KAT_DONE | PRNG_ST_INST_DONE |
                    PRNG_ST_RESEED_DONE | PRNG_ST_GEN_DONE | PRNG_ST_INSTANTIATED;
      // The reseed request depends on the number of generate commands so far. With reseed_on = {1}
      // it shows after the first command and disappears when the second raises the count to 2.
      for (int g : reseed_on)
        if (g == *gens) st |= PRNG_ST_GEN_RESEED;
      return st;
    }
    if (off >= PRNG_OUT && off < PRNG_OUT + 32) {
      // The word at PRNG_OUT reads 0x04030201, which is stored as the bytes 1, 2, 3, 4; the eighth
      // word ends with byte 32.
      uint32_t b = off - PRNG_OUT + 1;
      return b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
    }
    return 0;
  };
}

// Keeps just the values written to PRNG_CMD, so seeding and status writes in between do not
// disturb the expected lists.
std::vector<uint32_t> prng_commands() {
  std::vector<uint32_t> c;
  for (const auto& a : fakebus::writes_to(kSss))
    if (a.offset == PRNG_CMD) c.push_back(a.value);
  return c;
}

// A two-byte request gets the output bytes 1, 2 as 2, 1. A request of 33 bytes is served in two
// passes, 32 bytes and then 1, each with its own generate and clear command.
TEST_F(Bus, DrbgBlocksAreReversedExceptSingleBytes) {
  ready_drbg();
  alignas(4) uint8_t b[36];
  ASSERT_EQ(rng(b, 1), 1);
  EXPECT_EQ(b[0], 1);
  ASSERT_EQ(rng(b, 2), 2);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 1);
  // Drops the traffic of the two short requests, so the command list below belongs to the 33-byte
  // request alone.
  fakebus::reset();
  ready_drbg();
  ASSERT_EQ(rng(b, 33), 33);
  EXPECT_EQ(b[0], 32);
  EXPECT_EQ(b[31], 1);
  EXPECT_EQ(b[32], 1);  // the second pass asks for one byte: not reversed
  std::vector<uint32_t> want = {PRNG_CMD_GENERATE, PRNG_CMD_CLEAR_OUT, PRNG_CMD_GENERATE,
                                PRNG_CMD_CLEAR_OUT};
  EXPECT_EQ(prng_commands(), want);
}

// The first generate asks for a reseed. The output is cleared first, then come collect and reseed,
// and the block is generated again. The second generate does not ask, so the sequence ends there.
TEST_F(Bus, DrbgReseedsOnceAndRepeatsTheBlock) {
  ready_drbg({1});
  alignas(4) uint8_t b[16];
  ASSERT_EQ(rng(b, 16), 16);
  std::vector<uint32_t> want = {PRNG_CMD_GENERATE, PRNG_CMD_CLEAR_OUT, PRNG_CMD_COLLECT,
                                PRNG_CMD_RESEED,   PRNG_CMD_GENERATE,  PRNG_CMD_CLEAR_OUT};
  EXPECT_EQ(prng_commands(), want);
}

// One bad reading, 0x10, must lead to exactly one restart. Its five writes have to come before all
// other traffic of the request.
TEST_F(Bus, TrngRestartsUntilHealthy) {
  ready_drbg({}, {0x10});
  alignas(4) uint8_t b[4];
  ASSERT_EQ(rng(b, 4), 4);
  std::vector<Access> restart = {{kSss, TRNG_CTRL, 0x0e},
                                 {kSss, 0x1450, 1},
                                 {kSss, 0x144c, 1},
                                 {kSss, PRNG_STATUS, 0x80},
                                 {kSss, 0x1574, 0x2000}};
  auto w = sss_writes();
  ASSERT_GE(w.size(), 5u);
  EXPECT_EQ(std::vector(w.begin(), w.begin() + 5), restart);
  EXPECT_EQ(std::count(w.begin(), w.end(), restart[0]), 1);

  fakebus::reset();
  // Eleven bad readings are enough to keep the engine unhealthy through all ten restarts the
  // driver makes; it then gives up with ERR_BAD_STATE.
  ready_drbg({}, std::vector<uint32_t>(11, 1));
  EXPECT_EQ(sss_trng_check_health(), ERR_BAD_STATE);
  EXPECT_EQ(std::count(bus().writes.begin(), bus().writes.end(), restart[0]), 10);
}

TEST_F(Bus, WaitReturnsAtOnceWithoutReadingTheClock) {
  // All bits set satisfies each of the three conditions on the first look. It also sets the
  // bus-error bit, so the DMA wait takes its error path; what counts here is that none of the
  // waits asked for the time.
  bus().read = [](uint32_t, uint32_t) { return 0xffffffffu; };
  sss_hash_status_wait_for_any_bit(HASH_ST_FIFO_READY);
  sss_km_status_wait_for_value(KM_ST_BUSY, KM_ST_BUSY);
  sss_wait_for_feeder_dma(DMA_INTR_HASH_DONE);
  EXPECT_EQ(bus().clock_reads, 0);
}

TEST_F(Bus, KeyManagerWaitUpToItsDeadline) {
  bus().clock_step_ns = 100000000;  // 100 ms per clock reading
  // The bit appears 3.9 s after the starting time of 1000 ns, just inside the 4 s deadline, so a
  // shorter deadline would end the test program.
  bus().read = [](uint32_t, uint32_t) -> uint32_t {
    return fakebus::state().now_ns >= 1000 + 3900000000LL ? KM_ST_DONE : 0;
  };
  sss_km_status_wait_for_any_bit(KM_ST_DONE);  // satisfied at 3.9 s
  EXPECT_GE(bus().now_ns, 1000 + 3900000000LL);

  // Puts the clock back to its start. Both exit checks below then begin from the same time, since
  // each child advances a clock of its own.
  bus().now_ns = 1000;
  bus().read = [](uint32_t, uint32_t) { return 0u; };
  // The pattern copies the log line and the assertion text letter by letter, so a change to either
  // in wait.cc has to be made here as well.
  EXPECT_EXIT(sss_km_status_wait_for_any_bit(KM_ST_DONE), ::testing::ExitedWithCode(127),
              "sss-wait: [0-9]+: Wiating for KM status=0x00000000 timedout\n"
              "Assert fail: \\(mmio_read32\\(\\(volatile uint32_t \\*\\)\\(base \\+ \\(\\(0x2000\\) "
              "\\+ 0x0004\\)\\)\\) & mask\\) \\(wait: sss_km_status_wait_for_any_bit: [0-9]+\\)");
  EXPECT_EXIT(sss_km_status_wait_for_value(KM_ST_DONE, KM_ST_DONE), ::testing::ExitedWithCode(127),
              "Waiting for KM status=0x00000000 timedout");
}

TEST_F(Bus, DmaWaitPollsToItsDeadlineWithoutTheInterrupt) {
  // At 300 ms a step, the 1 s DMA deadline passes on the fourth elapsed time (1.2 s) and the 100
  // ms PKA deadline on the first.
  bus().clock_step_ns = 300000000;
  EXPECT_EXIT(sss_wait_for_feeder_dma(DMA_INTR_HASH_DONE), ::testing::ExitedWithCode(127),
              "DMA: op 0x00000000 timedout");
  EXPECT_EXIT(sss_pka_sfr1_wait_for_value(1, 1), ::testing::ExitedWithCode(127),
              "Waiting for PKA sfr1=0x00000000 timedout");
}

TEST_F(Bus, DmaWaitSleepsOnTheInterruptOnce) {
  sss_dma_irq = 42;
  bus().clock_step_ns = 600;  // past the 1,000 ns polling phase on the second reading
  auto enabled = std::make_shared<bool>(false);
  bus().on_write = [enabled](uint32_t, uint32_t off, uint32_t v) {
    if (off == DMA_INTR_ENABLE && v) *enabled = true;
  };
  // The done bit appears only after the interrupt has been enabled, so polling alone cannot finish
  // this wait.
  bus().read = [enabled](uint32_t, uint32_t off) -> uint32_t {
    return off == DMA_INTR_PENDING && *enabled ? DMA_INTR_HASH_DONE : 0;
  };
  kfake::queue_event(42, IPC_HANDLE_POLL_MSG);
  EXPECT_EQ(sss_wait_for_feeder_dma(DMA_INTR_HASH_DONE), 0);
  // The interrupt also fires on a bus error.
  const uint32_t awaited = DMA_INTR_HASH_DONE | DMA_INTR_BUS_ERROR;
  std::vector<Access> want = {{kSss, DMA_INTR_DISABLE, 0xffffffff},
                              {kSss, DMA_INTR_ENABLE, awaited},
                              {kSss, DMA_INTR_DISABLE, awaited}};
  EXPECT_EQ(sss_writes(), want);
  auto waits = kfake::calls_of("wait");
  ASSERT_EQ(waits.size(), 1u);
  // The wait is on handle 42 with the time-out in milliseconds.
  EXPECT_EQ(waits[0].args, (std::vector<long>{42, 1000000}));
  ASSERT_EQ(kfake::state().written[42].size(), 1u);
  // The acknowledgement is a four-byte little-endian 1 written to the interrupt's handle.
  EXPECT_EQ(kfake::state().written[42][0], (std::vector<uint8_t>{1, 0, 0, 0}));

  // A failed interrupt wait ends the app.
  fakebus::reset();
  // sss_dma_irq is still 42 but its one queued event has been used, so the sleep returns an error.
  bus().clock_step_ns = 600;
  EXPECT_EXIT(sss_wait_for_feeder_dma(DMA_INTR_HASH_DONE), ::testing::ExitedWithCode(127),
              "Assert fail: rc == 0 \\(wait: sss_wait_for_dma_uirq: [0-9]+\\)");
}

// The bus-error bit ends the wait like the awaited bits, polling or after the
// interrupt; the wait clears it and reports ERR_IO.
TEST_F(Bus, DmaBusErrorEndsTheWait) {
  for (handle_t irq : {INVALID_IPC_HANDLE, (handle_t)42}) {
    SCOPED_TRACE(irq);
    fakebus::reset();
    kfake::reset();
    sss_dma_irq = irq;
    bus().clock_step_ns = 600;
    auto cleared = std::make_shared<bool>(false);
    bus().on_write = [cleared](uint32_t, uint32_t off, uint32_t v) {
      // Only a write of exactly the bus-error bit counts, so clearing other pending bits along
      // with it would fail.
      if (off == DMA_INTR_PENDING && v == DMA_INTR_BUS_ERROR) *cleared = true;
    };
    auto reads = std::make_shared<int>(0);
    bus().read = [reads](uint32_t, uint32_t off) -> uint32_t {
      // The first two reads, the one before the clock starts and the first in the loop, find
      // nothing; the bit shows from the third on.
      return off == DMA_INTR_PENDING && ++*reads > 2 ? DMA_INTR_BUS_ERROR : 0;
    };
    if (irq != INVALID_IPC_HANDLE) kfake::queue_event(irq, IPC_HANDLE_POLL_MSG);
    EXPECT_EQ(sss_wait_for_feeder_dma(DMA_INTR_HASH_DONE), ERR_IO);
    EXPECT_TRUE(*cleared);
  }
}

// Each round makes one of the three connects fail. Opening still returns 0 and goes on to the
// remaining names, hence three connects in each round.
TEST_F(Bus, AnInterruptThatCannotOpenMeansPolling) {
  for (int failing = 0; failing < 3; failing++) {
    SCOPED_TRACE(failing);
    kfake::reset();
    kfake::script("connect", ERR_NOT_FOUND, failing);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sss_uirq_open("km_irq", "dma_irq", "sss_irq"), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    const char* names[] = {"km_irq", "dma_irq", "sss_irq"};
    EXPECT_NE(err.find(std::string(": ") + names[failing] + ": uirq_open failed(-2): using polling\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.rfind("sss-wait: ", 0), 0u) << err;
    // Comparing two truth values checks both directions: the handle is invalid when its own
    // connect failed and valid when another one did. A failure of km_irq, round 0, leaves both
    // handles open.
    EXPECT_EQ(sss_dma_irq == INVALID_IPC_HANDLE, failing == 1);
    EXPECT_EQ(sss_pka_irq == INVALID_IPC_HANDLE, failing == 2);
    EXPECT_EQ(kfake::count_calls("connect"), 3);
  }
}

}  // namespace
