// The public-key accelerator model through the bus and the virtual clock:
// this test attaches with the engine window and drives the registers itself.
// Results are checked against OpenSSL's big numbers and curve arithmetic.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <vector>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "socsim/client.h"

using socsim::Cpu;
using socsim::client::Sim;

namespace {

// Drives the accelerator the way a driver would: load operands, start a command, step the clock,
// read the result back. The fixture starts a simulator with one engine device and maps its
// registers for a single client. Operands travel through put() and get(), which address fixed-size
// slots from 0x5000 on, while command() writes the selection and mode before the word that starts
// the work. Each test writes SFR0 before its operands, and the later commands of a test may rely
// on a modulus that an earlier one latched with bit 4.
const char kProfile[] = R"({
  "devices": [{"name": "sss", "model": "sss", "cpu": "zel", "size": "0x7000"}],
  "apps": [{"name": "pka-user", "binary": "none", "cpu": "zel", "autostart": false,
            "uuid": "706b6174-6573-7400-0000-000000000001",
            "windows": [{"id": 100, "device": "sss"}]}]
})";

constexpr uint32_t SFR0 = 0x4000, SFR1 = 0x4004, SFR2 = 0x4008, SFR3 = 0x400c, SFR6 = 0x4018,
                   SFR8 = 0x4020, INTR_CLEAR = 0x00c;

// Owns one BIGNUM. Copying is deleted because two owners would free the same number. A default Bn
// is zero, so BN_set_bit() on a fresh one yields a power of two.
struct Bn {
  BIGNUM* b = BN_new();
  Bn() = default;
  explicit Bn(const char* hex) { BN_hex2bn(&b, hex); }
  ~Bn() { BN_free(b); }
  Bn(const Bn&) = delete;
};

class PkaModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock stands still: every timing below is stepped, never waited.
    sim_ = Sim::start({.profile_json = kProfile, .autostart = false, .clock_scale = 0});
    client_ = sim_->attach(Cpu::kZel, socsim::client::make_uuid(0x51), "pka-user");
    client_->use();
    void* base = nullptr;
    // The id 100 and the size 0x7000 must match the window and the device in kProfile. A failed
    // assertion in SetUp keeps the test body from running with base_ still 0.
    ASSERT_GE(keslin_mmap(&base, 0x7000,
                          KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                              KESLIN_MMAP_FLAG_PROT_WRITE,
                          100),
              0);
    base_ = (uintptr_t)base;
  }
  void TearDown() override { BN_CTX_free(ctx_); }
  uint32_t rd(uint32_t off) { return mmio_read32((volatile uint32_t*)(base_ + off)); }
  void wr(uint32_t off, uint32_t v) { mmio_write32((volatile uint32_t*)(base_ + off), v); }

  // Stores v in little-endian word order, 18 words (72 bytes) to a slot by default, so slot 3
  // starts at 0x5000 + 216 = 0x50d8. Padding to the full slot overwrites the high words an earlier
  // operand may have left.
  void put(uint32_t slot, const BIGNUM* v, uint32_t words = 18) {
    std::vector<uint8_t> le(4 * words);
    BN_bn2lebinpad(v, le.data(), (int)le.size());
    for (uint32_t i = 0; i < words; i++) {
      uint32_t w;
      memcpy(&w, &le[4 * i], 4);
      wr(0x5000 + 4 * (words * slot + i), w);
    }
  }
  void get(uint32_t slot, BIGNUM* out, uint32_t words = 18) {
    std::vector<uint8_t> le(4 * words);
    for (uint32_t i = 0; i < words; i++) {
      uint32_t w = rd(0x5000 + 4 * (words * slot + i));
      memcpy(&le[4 * i], &w, 4);
    }
    BN_lebin2bn(le.data(), (int)le.size(), out);
  }
  // Snapshot of the 2048 words from 0x5000 up to the end of the window at 0x7000, used to show
  // which words a command changed.
  std::vector<uint32_t> memory() {
    std::vector<uint32_t> m(0x2000 / 4);
    for (uint32_t i = 0; i < m.size(); i++) m[i] = rd(0x5000 + 4 * i);
    return m;
  }
  // One command; waits (in virtual time) until it has finished.
  void command(uint32_t sel, uint32_t word, uint32_t mode = 0x000d2200) {
    wr(SFR2, sel);
    wr(SFR3, mode);
    // Drops the completion bit of an earlier command, so that a pending bit seen later belongs to
    // this one.
    wr(INTR_CLEAR, 1);
    wr(SFR1, word);
    // At most 1000 steps of 100 us, so a command gets 100 ms of virtual time before the check
    // below fails.
    for (int i = 0; i < 1000 && (rd(SFR1) & 1); i++) sim_->step_ns(100000);
    ASSERT_EQ(rd(SFR1) & 1, 0u);
  }

  std::unique_ptr<Sim> sim_;
  std::unique_ptr<socsim::client::Client> client_;
  uintptr_t base_ = 0;
  BN_CTX* ctx_ = BN_CTX_new();
};

const char kP256[] = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

TEST_F(PkaModel, MontgomeryProductWithRadix288TouchesOnlyTheDestination) {
  Bn p(kP256), a("123456789abcdef0fedcba9876543210deadbeef"), b(
      "ffffffff00000001000000000000000000000000fffffffffffffffffffffff0");
  wr(SFR0, 0x700);
  put(0, p.b);
  put(1, a.b);
  put(2, b.b);
  std::vector<uint32_t> before = memory();
  command(0x01020003, 0x011);  // slot 3 = slot 1 * slot 2 / R, new modulus
  std::vector<uint32_t> after = memory();
  for (uint32_t i = 0; i < before.size(); i++) {
    // With 18 words to a slot, words 54 to 71 are slot 3, the destination, and the only ones
    // allowed to differ.
    if (i / 18 != 3) {
      ASSERT_EQ(after[i], before[i]) << "word " << i;
    }
  }

  Bn got, want, rinv, two_p;
  get(3, got.b);
  BN_lshift(two_p.b, p.b, 1);
  EXPECT_LT(BN_cmp(got.b, two_p.b), 0);  // at most one subtraction short
  // Builds R = 2^288 and inverts it in place; the expected value is then a * b * R^-1 mod p.
  BN_set_bit(rinv.b, 288);
  BN_mod_inverse(rinv.b, rinv.b, p.b, ctx_);
  BN_mod_mul(want.b, a.b, b.b, p.b, ctx_);
  BN_mod_mul(want.b, want.b, rinv.b, p.b, ctx_);
  // The raw product may still lie between p and 2p, so it is reduced here before it is compared
  // with the canonical value.
  BN_nnmod(got.b, got.b, p.b, ctx_);
  EXPECT_EQ(BN_cmp(got.b, want.b), 0);

  // The normalising addition brings it below p.
  command(0x03000003, 0x201);
  get(3, got.b);
  EXPECT_EQ(BN_cmp(got.b, want.b), 0);
}

TEST_F(PkaModel, ScalarMultiplicationInMontgomeryForm) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp384r1);
  Bn p, k("1f2e3d4c5b6a79881f2e3d4c5b6a7988"), x, y, r, gx, gy;
  EC_GROUP_get_curve(g, p.b, nullptr, nullptr, ctx_);
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx.b, gy.b, ctx_);
  // R is 2^448 for this operand size, not 2^288 as in the product test. Coordinates go in as v * R
  // mod p and come out in the same form, so the expected point is converted too.
  BN_set_bit(r.b, 448);
  auto mont = [&](const BIGNUM* v, BIGNUM* out) { BN_mod_mul(out, v, r.b, p.b, ctx_); };
  wr(SFR0, 0x501);
  put(0, p.b);
  put(4, k.b);
  mont(gx.b, x.b);
  mont(gy.b, y.b);
  put(5, x.b);
  put(6, y.b);
  wr(SFR6, 0x01000000);
  command(0x04000007, 0x10111);

  EC_POINT* q = EC_POINT_new(g);
  // With no second point given, OpenSSL multiplies the group's generator, the same point that was
  // loaded into slots 5 and 6.
  EC_POINT_mul(g, q, k.b, nullptr, nullptr, ctx_);
  Bn qx, qy, got;
  EC_POINT_get_affine_coordinates(g, q, qx.b, qy.b, ctx_);
  mont(qx.b, qx.b);
  mont(qy.b, qy.b);
  get(7, got.b);
  EXPECT_EQ(BN_cmp(got.b, qx.b), 0);
  get(8, got.b);
  EXPECT_EQ(BN_cmp(got.b, qy.b), 0);

  // [n]G is the point at infinity: zero.
  put(4, EC_GROUP_get0_order(g));
  // Bit 4 is left out this time: the modulus latched by the first command is still in force.
  command(0x04000007, 0x10101);
  get(7, got.b);
  EXPECT_TRUE(BN_is_zero(got.b));
  EC_POINT_free(q);
  EC_GROUP_free(g);
}

TEST_F(PkaModel, CommandWithoutALatchedModulusFails) {
  Bn p(kP256), a("05");
  wr(SFR0, 0x700);
  put(0, p.b);
  put(1, a.b);
  // Seeds the destination with a nonzero value, so that reading zero afterwards proves the failed
  // command wiped it.
  put(3, a.b);
  command(0x01010003, 0x001);  // no bit 4 since reset
  Bn got;
  get(3, got.b);
  EXPECT_TRUE(BN_is_zero(got.b));  // no stale result left
  // A command that fails is still counted.
  EXPECT_NE(sim_->device_state("sss").find("pka: commands=1"), std::string::npos);
}

TEST_F(PkaModel, BusyUntilItsTimeThenInterrupt) {
  sim_->set_fault("sss.pka.delay_ns", "5000000");
  Bn p(kP256), a("07");
  wr(SFR0, 0x700);
  put(0, p.b);
  put(1, a.b);
  wr(0x004, 1);  // SSS_INTR_ENABLE
  long irq = keslin_connect("sss_irq", 0);
  ASSERT_GE(irq, 0);
  // Written by hand because command() would step the clock until the engine is idle, and the busy
  // phase is what this test looks at.
  wr(SFR2, 0x01010002);
  wr(SFR1, 0x211);
  EXPECT_EQ(rd(SFR1) & 1, 1u);
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  // A timeout of zero only polls: with the clock standing still, the interrupt must not have been
  // raised yet.
  EXPECT_EQ(keslin_wait((handle_t)irq, &ev, 0), ERR_TIMED_OUT);
  // 6 ms is past the 5 ms delay set above, so both the busy bit and the interrupt must have
  // changed.
  sim_->step_ns(6000000);
  EXPECT_EQ(rd(SFR1) & 1, 0u);
  EXPECT_EQ(keslin_wait((handle_t)irq, &ev, 1000), 0);

  // Stuck: never finishes.
  sim_->set_fault("sss.pka.stuck", "1");
  wr(SFR1, 0x201);
  sim_->step_ns(1000000000);
  EXPECT_EQ(rd(SFR1) & 1, 1u);
}

TEST_F(PkaModel, ResetHandshakeClearsTheOperands) {
  Bn v("abcdef");
  wr(SFR0, 0x700);
  put(2, v.b);
  EXPECT_EQ(rd(SFR8) & 1, 0u);
  // The order matters: 1, then 0x00100000, after which bit 0 reads 1, then 1 again to bring it
  // back to 0.
  wr(SFR8, 1);
  wr(SFR8, 0x00100000);
  EXPECT_EQ(rd(SFR8) & 1, 1u);
  wr(SFR8, 1);
  EXPECT_EQ(rd(SFR8) & 1, 0u);
  Bn got;
  get(2, got.b);
  EXPECT_TRUE(BN_is_zero(got.b));
  // The handshake clears the size setting as well, so SFR0 has to be written again before further
  // work.
  EXPECT_EQ(rd(SFR0), 0u);
}

}  // namespace
