// The kernels on the x86 instructions against the portable ones, on random
// inputs at every block count the kernels group differently and at every
// split point; the forms also share their round keys and GHASH tables, so a
// computation may move from one to the other. The known-answer tests run
// once on each form (the build runs them again with FLX_CPU_OFF=aes,sha).

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "internal/armv8.h"
#include "internal/armv8_kernels.h"
#include "internal/host_cpu.h"
#include "sym/testdata/test_util.h"

namespace {

#if defined(FLX_ARMV8_HAVE_X86)

namespace x86 = flx_armv8_x86;
namespace portable = flx_armv8_portable;

// The tests using this fixture call the x86 namespace directly, bypassing the dispatcher and its
// processor check. The check is therefore made here: a skip in SetUp keeps the test body from
// running, where the instructions would fault on a processor without them.
class Armv8Forms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!flx_cpu_has(FLX_CPU_AES_CLMUL)) GTEST_SKIP() << "no AES-NI/PCLMULQDQ here";
  }
};

// Block counts around the kernels' groupings (8 on x86, 3 and 4 portable).
constexpr size_t kMaxBlocks = 19;

TEST_F(Armv8Forms, AesKernelsAgree) {
  for (int bits : {128, 192, 256}) {
    SCOPED_TRACE(bits);
    bytes key = pattern((size_t)bits / 8, (uint32_t)bits);
    // Zeroed because the whole structs are compared below. A 128-bit key fills only 4 * (10 + 1) =
    // 44 words of the schedule, and the words after them would otherwise be indeterminate.
    aes_key enc_x = {}, enc_p = {}, dec_x = {}, dec_p = {};
    ASSERT_EQ(x86::aes_armv8_set_encrypt_key(key.data(), bits, &enc_x), 0);
    ASSERT_EQ(portable::aes_armv8_set_encrypt_key(key.data(), bits, &enc_p), 0);
    ASSERT_EQ(x86::aes_armv8_set_decrypt_key(key.data(), bits, &dec_x), 0);
    ASSERT_EQ(portable::aes_armv8_set_decrypt_key(key.data(), bits, &dec_p), 0);
    // Equal bytes, not just equal results, are required, because a schedule made by one form may
    // be used by the other.
    EXPECT_EQ(std::memcmp(&enc_x, &enc_p, sizeof(enc_x)), 0);
    EXPECT_EQ(std::memcmp(&dec_x, &dec_p, sizeof(dec_x)), 0);

    // Zero blocks checks that nothing is written. At the top, 19 blocks in groups of eight run as
    // two groups and a tail of three.
    for (size_t n = 0; n <= kMaxBlocks; n++) {
      SCOPED_TRACE(n);
      // One block more than is processed. It gives the n == 0 case a real buffer, and since the
      // outputs are compared in full, a store past block n by just one form shows as a difference.
      const bytes in = pattern(16 * n + 16, (uint32_t)(n + 7 * bits));
      const bytes iv = pattern(16, (uint32_t)n + 99);
      bytes out_x(16 * n + 16), out_p(16 * n + 16);
      // The single-block functions do not depend on n, so one pass per key size is enough.
      if (n == 1) {
        x86::aes_armv8_encrypt_block(in.data(), out_x.data(), &enc_x);
        portable::aes_armv8_encrypt_block(in.data(), out_p.data(), &enc_p);
        EXPECT_EQ(out_x, out_p);
        x86::aes_armv8_decrypt_block(in.data(), out_x.data(), &dec_x);
        portable::aes_armv8_decrypt_block(in.data(), out_p.data(), &dec_p);
        EXPECT_EQ(out_x, out_p);
      }
      // dir is both the kernel's enc argument and the choice of schedule; the two must agree.
      // Decryption runs on the same pattern, as any whole blocks are valid ciphertext.
      for (int dir : {1, 0}) {
        bytes iv_x = iv, iv_p = iv;
        x86::aes_armv8_cbc_encrypt(in.data(), out_x.data(), 16 * n, dir ? &enc_x : &dec_x,
                                   iv_x.data(), dir);
        portable::aes_armv8_cbc_encrypt(in.data(), out_p.data(), 16 * n, dir ? &enc_p : &dec_p,
                                        iv_p.data(), dir);
        EXPECT_EQ(out_x, out_p) << "cbc " << dir;
        EXPECT_EQ(iv_x, iv_p);
        // In place.
        bytes inplace = in;
        iv_x = iv;
        x86::aes_armv8_cbc_encrypt(inplace.data(), inplace.data(), 16 * n, dir ? &enc_x : &dec_x,
                                   iv_x.data(), dir);
        // Only the first n blocks are compared: the spare block still holds input in one buffer
        // and zeros in the other.
        EXPECT_EQ(bytes(inplace.begin(), inplace.begin() + 16 * n),
                  bytes(out_p.begin(), out_p.begin() + 16 * n));
      }
      // A counter that wraps inside the run.
      bytes ctr = pattern(16, (uint32_t)n);
      ctr[12] = ctr[13] = ctr[14] = 0xff;
      // The last word starts at fffffff8, so block 8 is the first to use 00000000 and runs of nine
      // or more blocks cross the wrap.
      ctr[15] = 0xf8;
      x86::aes_armv8_ctr32_encrypt_blocks(in.data(), out_x.data(), n, &enc_x, ctr.data());
      portable::aes_armv8_ctr32_encrypt_blocks(in.data(), out_p.data(), n, &enc_p, ctr.data());
      EXPECT_EQ(out_x, out_p) << "ctr";
    }
  }
}

TEST_F(Armv8Forms, GhashAndGcmKernelsAgreeAtEverySplit) {
  const bytes h = pattern(16, 5);
  // The hash key is passed as two 64-bit halves, each read big-endian, with the first eight bytes
  // as the high half.
  const uint64_t h_hi = flx_load_be64(h.data()), h_lo = flx_load_be64(h.data() + 8);
  u128_block table_x[16] = {}, table_p[16] = {};
  x86::ghash_armv8_init(table_x, h_hi, h_lo);
  portable::ghash_armv8_init(table_p, h_hi, h_lo);
  // Fatal on a mismatch, because the mixed runs below hand the x86 table to the portable kernel.
  ASSERT_EQ(std::memcmp(table_x, table_p, sizeof(table_x)), 0);

  bytes acc_x = pattern(16, 6), acc_p = acc_x;
  x86::ghash_armv8_gmult(acc_x.data(), table_x);
  portable::ghash_armv8_gmult(acc_p.data(), table_p);
  EXPECT_EQ(acc_x, acc_p);
  // The accumulators are not reset between lengths, so each run starts from the result of the one
  // before. A difference would carry on into the later runs.
  for (size_t n = 0; n <= kMaxBlocks; n++) {
    const bytes in = pattern(16 * n, (uint32_t)n + 300);
    x86::ghash_armv8_ghash(acc_x.data(), table_x, in.data(), in.size());
    portable::ghash_armv8_ghash(acc_p.data(), table_p, in.data(), in.size());
    EXPECT_EQ(acc_x, acc_p) << n;
  }

  bytes key = pattern(32, 8);
  aes_key enc = {};
  ASSERT_EQ(x86::aes_armv8_set_encrypt_key(key.data(), 256, &enc), 0);
  using kernel = size_t (*)(const uint8_t *, uint64_t, uint8_t *, uint8_t *, uint8_t *,
                            const aes_key *, const u128_block *);
  // Both directions have the same signature, so one loop can test them; x and p are the x86 and
  // portable forms of one kernel.
  const struct {
    const char *name;
    kernel x, p;
  } kernels[] = {
      {"seal", x86::aes_gcm_armv8_encrypt_kernel, portable::aes_gcm_armv8_encrypt_kernel},
      {"open", x86::aes_gcm_armv8_decrypt_kernel, portable::aes_gcm_armv8_decrypt_kernel},
  };
  for (const auto &k : kernels) {
    for (size_t n = 0; n <= kMaxBlocks; n++) {
      const bytes in = pattern(16 * n, (uint32_t)n + 500);
      bytes ctr0 = pattern(16, (uint32_t)n);
      ctr0[12] = ctr0[13] = ctr0[14] = 0xff;  // wraps within the run
      // The whole run on the portable form ...
      bytes out_p(in.size()), acc_p(16, 0), ctr_p = ctr0;
      // The length goes in as bits and the result comes back as bytes: three blocks are 384 in and
      // 48 out.
      EXPECT_EQ(k.p(in.data(), 128 * n, out_p.data(), acc_p.data(), ctr_p.data(), &enc, table_p),
                16 * n);
      // ... equals the x86 form split at every block, with the second part
      // on either form.
      for (size_t s = 0; s <= n; s++) {
        for (bool mix : {false, true}) {
          SCOPED_TRACE(std::string(k.name) + " blocks " + std::to_string(n) + " split " +
                       std::to_string(s) + (mix ? " mixed" : ""));
          // The accumulator and counter are the only state passed from the first part to the
          // second. The kernels advance both, so the second call needs just the moved data
          // pointers.
          bytes out(in.size()), acc(16, 0), ctr = ctr0;
          EXPECT_EQ(k.x(in.data(), 128 * s, out.data(), acc.data(), ctr.data(), &enc, table_x),
                    16 * s);
          kernel rest = mix ? k.p : k.x;
          // The schedule and table here come from the x86 form even when the portable kernel runs.
          EXPECT_EQ(rest(in.data() + 16 * s, 128 * (n - s), out.data() + 16 * s, acc.data(),
                         ctr.data(), &enc, table_x),
                    16 * (n - s));
          EXPECT_EQ(out, out_p);
          EXPECT_EQ(acc, acc_p);
          EXPECT_EQ(ctr, ctr_p);
        }
      }
    }
  }
}

// A plain TEST, since this needs the SHA extensions and not the AES and PCLMULQDQ check of the
// fixture.
TEST(Sha256Forms, AgreeAtEveryLengthAndSplit) {
  if (!flx_cpu_has(FLX_CPU_SHA)) GTEST_SKIP() << "no SHA extensions here";
  for (size_t blocks = 0; blocks <= 5; blocks++) {
    const bytes in = pattern(64 * blocks, (uint32_t)blocks);
    uint32_t hx[8], hp[8];
    // Any eight words are a valid chaining state, so the block functions can be compared without
    // going through the initial hash value.
    for (int i = 0; i < 8; i++) hx[i] = hp[i] = 0x01234567u * (uint32_t)(i + 1);
    sha256_block_x86(hx, in.data(), blocks);
    sha256_block_generic(hp, in.data(), blocks);
    EXPECT_EQ(std::memcmp(hx, hp, sizeof(hx)), 0) << blocks;
  }
  // Through the state functions, the form switched between the two parts.
  auto digest = [](const bytes &m, size_t split, bool first_x86, bool second_x86) {
    // Switching form in mid-message works only if both keep the state in the same layout between
    // updates. Finalisation runs on the second form as well. The last switch turns the extensions
    // back on, the setting the test started with.
    sha256_state st;
    sha256_init(&st);
    flx_cpu_switch(FLX_CPU_SHA, first_x86);
    sha256_update(&st, m.data(), split);
    flx_cpu_switch(FLX_CPU_SHA, second_x86);
    sha256_update(&st, m.data() + split, m.size() - split);
    uint8_t out[32];
    sha256_final_impl(out, 32, &st);
    flx_cpu_switch(FLX_CPU_SHA, true);
    return to_hex(out, 32);
  };
  // 200 bytes cover three full blocks and part of a fourth, including the lengths around 55 and 56
  // where the padding starts to need an extra block.
  for (size_t len = 0; len <= 200; len++) {
    const bytes m = pattern(len, (uint32_t)len + 1000);
    // The reference is portable throughout and takes the message in one update, after an empty
    // first one.
    const std::string want = digest(m, 0, false, false);
    for (size_t s = 0; s <= len; s++) {
      ASSERT_EQ(digest(m, s, true, true), want) << len << " split " << s;
      ASSERT_EQ(digest(m, s, true, false), want) << len << " split " << s;
    }
  }
}

#endif

}  // namespace
