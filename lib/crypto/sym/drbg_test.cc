// The CTR-DRBG through its seam (instantiate, reseed, generate, update):
// known answers and the block and counter handling. Runs without the
// random-number service.

#include <gtest/gtest.h>

#include "crypto/drbg.h"
#include "sym/testdata/drbg_vectors.h"
#include "sym/testdata/test_util.h"

namespace {

// Checks the CTR-DRBG against known answers, against AES blocks computed directly and against its
// own output for other lengths. The helper asks for n bytes in a buffer one byte longer and
// expects the 0xcc guard at out[n] to survive, so an overrun shows up in the test that called it.
// Generating moves the state on, so outputs are compared from copied or identically seeded states.
// Calls that may be refused bypass the helper, which expects a result of 1.
bytes generate(ctr_drbg_state *st, size_t n, const bytes &adata) {
  bytes out(n + 1, 0xcc);
  EXPECT_EQ(ctr_drbg_generate(st, out.data(), n, adata.empty() ? nullptr : adata.data(),
                              adata.size()),
            1);
  EXPECT_EQ(out[n], 0xcc);
  out.resize(n);
  return out;
}

TEST(CtrDrbg, KnownAnswers) {
  for (const auto &v : kDrbgVectors) {
    SCOPED_TRACE(v.out1);
    ctr_drbg_state st = {};
    ctr_drbg_instantiate(&st, hex(v.entropy).data());
    EXPECT_EQ(st.reseed_counter, 1u);
    EXPECT_EQ(st.generation, 0xc0ffeeu);
    // This output is dropped: out1 is the second 64 bytes, so it also depends on the state the
    // first call left.
    generate(&st, 64, hex(v.adata1));
    EXPECT_EQ(to_hex(generate(&st, 64, hex(v.adata2))), v.out1);
    EXPECT_EQ(st.reseed_counter, 3u);
    ctr_drbg_reseed(&st, hex(v.reseed_entropy).data());
    EXPECT_EQ(st.reseed_counter, 1u);
    EXPECT_EQ(to_hex(generate(&st, 64, hex(v.adata3))), v.out2);
  }
}

TEST(CtrDrbg, SameEntropySameStreamAndAdditionalDataChangesIt) {
  const bytes entropy = pattern(48, 1);
  ctr_drbg_state a = {}, b = {}, c = {};
  ctr_drbg_instantiate(&a, entropy.data());
  ctr_drbg_instantiate(&b, entropy.data());
  ctr_drbg_instantiate(&c, entropy.data());
  const bytes zero(32, 0), other = pattern(32, 2);
  EXPECT_EQ(generate(&a, 100, zero), generate(&b, 100, zero));
  EXPECT_NE(generate(&a, 100, zero), generate(&c, 100, other));
}

TEST(CtrDrbg, TailUsesOneMoreBlock) {
  // 17 bytes take the counter blocks V+1 and V+2: the prefix of a 32-byte
  // output from the same state; the closing update then differs.
  ctr_drbg_state a = {};
  ctr_drbg_instantiate(&a, pattern(48, 3).data());
  ctr_drbg_state b = a;
  for (size_t n : {1, 15, 17, 31}) {
    SCOPED_TRACE(n);
    // Fresh copies for each n; 1 and 15 end inside the first block, 17 and 31 inside the second.
    ctr_drbg_state x = a, y = a;
    bytes shorter = generate(&x, n, {});
    bytes longer = generate(&y, 32, {});
    EXPECT_EQ(shorter, bytes(longer.begin(), longer.begin() + (long)n));
  }
  // Large outputs are made in 8192-byte pieces of one counter run.
  bytes big = generate(&b, 65536, {});
  ctr_drbg_state c = a;
  bytes pieces = generate(&c, 16, {});
  EXPECT_EQ(bytes(big.begin(), big.begin() + 16), pieces);
}

TEST(CtrDrbg, CounterWrapsWithoutTouchingTheFirstTwelveBytes) {
  ctr_drbg_state st = {};
  ctr_drbg_instantiate(&st, pattern(48, 4).data());
  // The last four bytes are one big-endian word, now 0xffffffff, so the first block drawn has word
  // 0.
  st.v[12] = st.v[13] = st.v[14] = st.v[15] = 0xff;
  const bytes v_before(st.v, st.v + 16);
  // Keeps the key that makes the output, since generate replaces the one in st before it returns.
  ctr_drbg_state copy = st;
  const bytes out = generate(&st, 48, {});
  for (uint32_t j = 0; j < 3; j++) {
    bytes cb = v_before;
    cb[12] = cb[13] = cb[14] = 0;
    cb[15] = (uint8_t)j;
    uint8_t want[16];
    aes_armv8_encrypt_block(cb.data(), want, &copy.key);
    EXPECT_EQ(to_hex(&out[16 * j], 16), to_hex(want, 16));
  }
}

TEST(CtrDrbg, GenerateRefusesOversizedRequestsAndAnExhaustedState) {
  ctr_drbg_state st = {};
  ctr_drbg_instantiate(&st, pattern(48, 5).data());
  bytes out(65537);
  EXPECT_EQ(ctr_drbg_generate(&st, out.data(), 65537, nullptr, 0), 0);
  // The limit is inclusive: the call at 2^48 succeeds and raises the counter, so the next is
  // refused.
  st.reseed_counter = (uint64_t{1} << 48);
  EXPECT_EQ(ctr_drbg_generate(&st, out.data(), 16, nullptr, 0), 1);
  EXPECT_EQ(ctr_drbg_generate(&st, out.data(), 16, nullptr, 0), 0);
}

}  // namespace
