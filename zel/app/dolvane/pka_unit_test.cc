// The public-key accelerator drivers over a recording register bus: operand
// layout, the RSA command sequence, the selection word and the modulus-change
// bit of curve commands, the reset handshake, refusals that never touch the
// accelerator, and the constant-time scalar helpers. Needs no simulator, so
// it also runs on the 32-bit build under qemu.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "fake_bus.h"
#include "fake_keslin.h"
#include "pka.h"
#include "sss.h"
#include "sss_regs.h"

using fakebus::Access;
using namespace sss;

namespace {

// Checks the drivers by what they write to the register bus: the fixture's fake accelerator does
// no arithmetic, it stores writes and reads them back. A test calls a driver, then compares the
// recorded writes, or the commands picked out of them, with expected offsets and values. Where a
// clean recording is needed midway, a test calls fakebus::reset and SetUp again, which also
// empties the operand memory and the modulus cache. The scalar helpers are checked by their return
// values alone.
constexpr uint32_t kSss = 100;

// An accelerator that finishes every command at once and keeps what is
// written to its operand memory.
class Pka : public ::testing::Test {
 protected:
  void SetUp() override {
    fakebus::reset();
    kfake::reset();
    sss_io_base = fakebus::base_of(kSss);
    sss_dma_irq = sss_pka_irq = INVALID_IPC_HANDLE;
    sss_pka_mod_cache = -1;
    mem_.clear();
    fakebus::state().on_write = [this](uint32_t, uint32_t off, uint32_t v) {
      mem_[off] = v;
      // Models the reset handshake: the release value raises the bit and a following 1 drops it,
      // while a 1 written when it is low changes nothing. The driver's writes 1, 0x00100000, 1
      // leave 0, 1, 0, so both of its waits end.
      if (off == PKA_SFR8) sfr8_ = v == 0x00100000 ? 1 : (v == 1 && sfr8_ ? 0 : sfr8_);
    };
    fakebus::state().read = [this](uint32_t, uint32_t off) -> uint32_t {
      // The stored word would still have the start bit set, and the wait for completion would not
      // end.
      if (off == PKA_SFR1) return 0;
      if (off == PKA_SFR8) return sfr8_;
      auto it = mem_.find(off);
      return it == mem_.end() ? 0 : it->second;
    };
  }
  static std::vector<Access> writes() { return fakebus::writes_to(kSss); }
  // (PKA_SFR2, PKA_SFR1) of every command, in order.
  static std::vector<std::pair<uint32_t, uint32_t>> commands() {
    // Pairs each start with the selection last written, so a driver that started before selecting
    // would show a stale selection.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    uint32_t sel = 0;
    for (const auto& a : writes()) {
      if (a.offset == PKA_SFR2) sel = a.value;
      if (a.offset == PKA_SFR1) out.emplace_back(sel, a.value);
    }
    return out;
  }

  std::map<uint32_t, uint32_t> mem_;
  uint32_t sfr8_ = 0;
};

TEST_F(Pka, CurveOperandLayout) {
  alignas(4) uint8_t v[32];
  for (int i = 0; i < 32; i++) v[i] = (uint8_t)i;
  // Set directly, so it is not recorded as a write, yet the driver's read-modify-write finds every
  // bit set.
  mem_[PKA_SFR4] = 0xffffffff;
  sss_pka_write_operand(2, v, 32);
  auto w = writes();
  // 18 slot words plus one state write. Curve slots are 72 bytes apart, which puts slot 2 at
  // 0x5000 + 2 * 0x48 = 0x5090.
  ASSERT_EQ(w.size(), 19u);
  // The last four bytes land in the lowest word and the first four in word 7, at 0x5090 + 28.
  EXPECT_EQ(w[0], (Access{kSss, 0x5090, 0x1c1d1e1f}));
  EXPECT_EQ(w[7], (Access{kSss, 0x50ac, 0x00010203}));
  for (uint32_t i = 8; i < 18; i++) EXPECT_EQ(w[i], (Access{kSss, 0x5090 + 4 * i, 0}));
  EXPECT_EQ(w[18], (Access{kSss, PKA_SFR4, 0xfffffffb}));  // bit 2 cleared
  alignas(4) uint8_t back[32];
  sss_pka_read_operand(2, back, 32);
  EXPECT_EQ(memcmp(back, v, 32), 0);
}

TEST_F(Pka, RsaOperandLayout) {
  uint8_t v[512];
  for (int i = 0; i < 512; i++) v[i] = (uint8_t)(i * 3);
  sss_pka_load_operand_4096(1, v);
  auto w = writes();
  // 144 slot words plus the state write. The highest value word is number 127, at 0x5240 + 4 * 127
  // = 0x543c.
  ASSERT_EQ(w.size(), 145u);
  EXPECT_EQ(w[0].offset, 0x5240u);
  EXPECT_EQ(w[0].value, (uint32_t)v[508] << 24 | (uint32_t)v[509] << 16 | v[510] << 8 | v[511]);
  EXPECT_EQ(w[127].offset, 0x543cu);
  for (uint32_t i = 128; i < 144; i++) EXPECT_EQ(w[i], (Access{kSss, 0x5240 + 4 * i, 0}));
  EXPECT_EQ(w[144].offset, PKA_SFR4);
}

TEST_F(Pka, RsaPublicOperationSequence) {
  uint8_t n[512], base[512], out[512];
  memset(n, 0xff, sizeof n);
  memset(base, 0x11, sizeof base);
  // Success is the output length, 512, not 0.
  ASSERT_EQ(sss_rsa_public_op(base, 65537, n, 512, out, true), 512);
  std::vector<std::pair<uint32_t, uint32_t>> want = {{0x00000003, 0x3611},
                                                     {0x02030004, 0x3001},
                                                     {0x04010005, 0x3401},
                                                     {0x05000006, 0x3101},
                                                     {0x06000007, 0x3201}};
  EXPECT_EQ(commands(), want);
  auto w = writes();
  EXPECT_EQ(w.front(), (Access{kSss, PKA_SFR0, 0x70f}));
  EXPECT_EQ(mem_[0x5240], 0x00010001u);  // e as one word
  size_t sfr3 = 0, clears = 0;
  std::vector<uint32_t> reset;
  for (size_t i = 0; i < w.size(); i++) {
    if (w[i].offset == PKA_SFR3) {
      EXPECT_EQ(w[i].value, 0x00082440u);
      sfr3++;
    }
    if (w[i].offset == PKA_SFR1) {
      // Each start follows the interrupt clear.
      EXPECT_EQ(w[i - 1], (Access{kSss, SSS_INTR_CLEAR, 1}));
      clears++;
    }
    if (w[i].offset == PKA_SFR8) reset.push_back(w[i].value);
  }
  EXPECT_EQ(sfr3, 5u);
  EXPECT_EQ(clears, 5u);
  // One complete handshake, in order, and nothing else written to the reset register.
  EXPECT_EQ(reset, (std::vector<uint32_t>{1, 0x00100000, 1}));
  // Without reset_after no reset.
  fakebus::reset();
  SetUp();
  ASSERT_EQ(sss_rsa_public_op(base, 3, n, 512, out, false), 512);
  for (const auto& a : writes()) {
    EXPECT_NE(a.offset, PKA_SFR8);
  }
}

TEST_F(Pka, CurveCommandsCarryTheModulusChangeBit) {
  const sss_ec_curve* c = sss_ec_curve_get(32);
  ASSERT_NE(c, nullptr);
  sss_pka_mod_ctx p, n;
  sss_pka_set_modulus(&p, 0, c->p, 32, 1, c->rr_p, 32, 13);
  sss_pka_set_modulus(&n, 4, c->n, 32, 5, c->rr_n, 32, 13);
  // Drops the writes that loaded the two moduli, so that only commands are recorded; p and n keep
  // their slots and parameter.
  fakebus::reset();
  SetUp();
  sss_pka_mod_cache = -1;
  sss_pka_mont_mul(7, 4, 0, &p);
  sss_pka_normalise(7, &p);
  sss_pka_to_mont(6, &n);
  sss_pka_from_mont(6, &n);
  sss_pka_add(3, 2, 1, &p);
  sss_pka_scalar_mul(9, 6, &p);
  sss_pka_double_scalar_mul(&p);
  sss_pka_exp_secret(8, 6, 7, &n);
  // The low selection byte is the destination and the next one the modulus slot, 0 for p and 4 for
  // n. The commands run under p, p, n, n, p, p, p, n, so bit 4 of the start word is set on the
  // first, third, fifth and eighth, where the slot changes.
  std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0x04000007, 0x011},    // new modulus: bit 4
      {0x07000007, 0x201},    // normalise: d + m, same modulus
      {0x06050406, 0x011},    // other modulus slot: bit 4 again
      {0x06000406, 0x101},
      {0x02010003, 0x211},
      {0x06000009, 0x10101},
      {0x0407000a, 0xd01},
      {0x06070408, 0x511},
  };
  EXPECT_EQ(commands(), want);
  std::vector<uint32_t> sfr6;
  for (const auto& a : writes()) {
    if (a.offset == PKA_SFR3) {
      // Both contexts were given parameter 13, so one mode word fits every command.
      EXPECT_EQ(a.value, 0x000d2200u);
    }
    if (a.offset == PKA_SFR6) sfr6.push_back(a.value);
  }
  EXPECT_EQ(sfr6, (std::vector<uint32_t>{0x01000000, 0}));
  // Back to p: the bit; p again: none; a new modulus in the same slot: the bit.
  sss_pka_normalise(7, &p);
  EXPECT_EQ(commands().back().second, 0x211u);
  sss_pka_normalise(7, &p);
  EXPECT_EQ(commands().back().second, 0x201u);
  // The same bytes in the same slot still count as a new modulus: the cache goes by loads, not by
  // values.
  sss_pka_set_modulus(&p, 0, c->p, 32, 1, c->rr_p, 32, 13);
  sss_pka_normalise(7, &p);
  EXPECT_EQ(commands().back().second, 0x211u);
}

TEST_F(Pka, SizeErrorsLeaveTheAcceleratorAlone) {
  alignas(4) uint8_t buf[512] = {}, out[512], pub[96];
  alignas(4) uint8_t key[48] = {};
  // As a 32-byte key this is 5, a usable P-256 scalar, so the refusals below come from lengths and
  // key types and not from its value.
  key[31] = 5;
  // The expected -8 is ERR_INVALID_ARGS, and the -7 further down is ERR_NOT_VALID.
  EXPECT_EQ(sss_rsa_public_op(buf, 65537, buf, 256, out, true), -8);
  EXPECT_EQ(sss_rsa_pss_verify_sha256(65537, buf, 512, buf, 256, buf), -8);
  EXPECT_EQ(sss_rsa_pss_verify(65537, buf, 512, buf, 512, 384, buf, 32), -8);
  // One byte over the limit of 512 - 2 * 32 - 2 = 446.
  EXPECT_EQ(sss_rsa_oaep_encrypt_sha256(buf, 512, buf, 447, out, 512), -8);
  EXPECT_EQ(sss_rsa_oaep_encrypt_sha256(buf, 512, buf, 10, out, 511), -8);
  EXPECT_EQ(sss_mgf1(512, buf, 32, 32, out), -8);
  EXPECT_TRUE(writes().empty());
  // A signature not below the modulus is invalid before any exponentiation.
  memset(buf, 0x80, 512);
  // Signature and modulus are the same buffer, and equal is already too large. The digest is not
  // read on this path.
  EXPECT_EQ(sss_rsa_pss_verify_sha256(65537, buf, 512, buf, 512, out), -7);
  EXPECT_TRUE(writes().empty());
  // The curve operations reset the accelerator even when they refuse.
  EXPECT_EQ(crypto_ec_p256_compute_pubkey(pub, 64, key, 48, 1), -8);
  EXPECT_EQ(crypto_ec_p256_compute_pubkey(pub, 64, key, 32, 2), -8);
  for (const auto& a : writes()) {
    EXPECT_EQ(a.offset, PKA_SFR8);
  }
  // The resets recorded above would fail the emptiness check that ends this test.
  fakebus::reset();
  SetUp();
  EXPECT_EQ(crypto_ecdsa_p256_verify_sha256(pub, 96, pub, 64, pub, 32), -8);
  EXPECT_EQ(crypto_ecdsa_p384_verify_sha384(pub, 96, pub, 96, pub, 32), -8);
  // 3 is neither SSS_EC_KEY_GIVEN nor SSS_EC_KEY_HW; the next call names a hardware key but passes
  // 32 bytes, which is refused as well.
  EXPECT_EQ(crypto_ecdsa_p256_sign_sha256(pub, 64, key, 32, 3, pub, 32), -8);
  EXPECT_EQ(crypto_ecdsa_p256_sign_sha256(pub, 64, key, 32, 2, pub, 32), -8);
  EXPECT_TRUE(writes().empty());
}

TEST_F(Pka, ScalarHelpers) {
  const uint8_t a[2] = {0x01, 0x00}, b[2] = {0x00, 0xff};
  EXPECT_EQ(sss_ct_compare(a, b, 2), 1);
  EXPECT_EQ(sss_ct_compare(b, a, 2), -1);
  EXPECT_EQ(sss_ct_compare(a, a, 2), 0);
  const uint8_t c[2] = {0x10, 0x00}, d[2] = {0x90, 0x00};
  // The result is the difference of the first differing bytes, 0x10 - 0x90 = -128, so callers may
  // rely on its sign but not on it being 1 or -1.
  EXPECT_EQ(sss_ct_compare(c, d, 2), -128);

  // The carry has to run through both 0xff bytes into the first.
  uint8_t inc[3] = {0x00, 0xff, 0xff};
  sss_be_increment(inc, 3);
  EXPECT_EQ(inc[0], 1);
  EXPECT_EQ(inc[1], 0);
  EXPECT_EQ(inc[2], 0);
  const uint8_t zero[4] = {}, one[4] = {0, 0, 0, 1};
  EXPECT_EQ(sss_buf_is_nonzero(zero, 4), 0);
  // Nonzero is reported as -1, all bits set, and not as 1.
  EXPECT_EQ(sss_buf_is_nonzero(one, 4), -1);

  for (size_t L : {32u, 48u}) {
    SCOPED_TRACE(L);
    const sss_ec_curve* cv = sss_ec_curve_get(L);
    ASSERT_NE(cv, nullptr);
    EXPECT_EQ(cv->elem_len, L);
    // The accepted range is [2, n - 2]: 1 is refused, 2 and n - 2 pass, and incrementing n - 2
    // gives n - 1, which is refused again.
    uint8_t k[48] = {};
    k[L - 1] = 1;
    EXPECT_FALSE(sss_ec_scalar_in_range(k, L));
    k[L - 1] = 2;
    EXPECT_TRUE(sss_ec_scalar_in_range(k, L));
    memcpy(k, cv->n_minus_2, L);
    EXPECT_TRUE(sss_ec_scalar_in_range(k, L));
    sss_be_increment(k, L);
    EXPECT_FALSE(sss_ec_scalar_in_range(k, L));
  }
  // A length between the two supported ones yields null instead of the nearest curve.
  EXPECT_EQ(sss_ec_curve_get(40), nullptr);
}

}  // namespace
