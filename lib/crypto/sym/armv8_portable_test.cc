// The portable stand-ins of the ARMv8 intrinsics against slow references:
// the S-box circuit over all 256 inputs, its inverse, and the carry-less
// multiply. On a processor with the real instructions there is nothing here
// to test.

#include <gtest/gtest.h>

#include "internal/armv8.h"

namespace {

#if FLX_ARMV8_PORTABLE

using namespace flx_armv8_portable;

uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++) {
    if (b & 1) r ^= a;
    a = (uint8_t)((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return r;
}

// FIPS 197, 5.1.1: multiplicative inverse followed by the affine map.
uint8_t sbox_reference(uint8_t x) {
  uint8_t inv = 0;
  for (int c = 1; c < 256; c++)
    if (gf_mul(x, (uint8_t)c) == 1) inv = (uint8_t)c;
  uint8_t s = 0x63;
  for (int i = 0; i < 8; i++) {
    int bit = ((inv >> i) ^ (inv >> ((i + 4) % 8)) ^ (inv >> ((i + 5) % 8)) ^
               (inv >> ((i + 6) % 8)) ^ (inv >> ((i + 7) % 8))) & 1;
    s ^= (uint8_t)(bit << i);
  }
  return s;
}

TEST(Armv8Portable, SubBytesMatchesTheSboxForEveryByte) {
  uint8_t table[256];
  for (int x = 0; x < 256; x++) table[x] = sbox_reference((uint8_t)x);
  EXPECT_EQ(table[0x00], 0x63);
  EXPECT_EQ(table[0x53], 0xed);
  for (int base = 0; base < 256; base += 16) {
    uint8_t s[16];
    for (int i = 0; i < 16; i++) s[i] = (uint8_t)(base + ((i * 7) & 15));
    uint8_t t[16];
    std::memcpy(t, s, 16);
    flx_portable::sub_bytes(t);
    for (int i = 0; i < 16; i++) EXPECT_EQ(t[i], table[s[i]]) << "input " << int(s[i]);
    // AESD's inverse S-box undoes it.
    flx_portable::inv_affine(t);
    flx_portable::sub_bytes(t);
    flx_portable::inv_affine(t);
    for (int i = 0; i < 16; i++) EXPECT_EQ(t[i], s[i]);
  }
}

TEST(Armv8Portable, MixColumnsInverts) {
  uint8x16_t v;
  for (int i = 0; i < 16; i++) v.b[i] = (uint8_t)(i * 37 + 5);
  uint8x16_t w = vaesimcq_u8(vaesmcq_u8(v));
  EXPECT_EQ(std::memcmp(v.b, w.b, 16), 0);
  // FIPS 197 MixColumns example column: db 13 53 45 -> 8e 4d a1 bc.
  uint8x16_t col = {{0xdb, 0x13, 0x53, 0x45, 0xf2, 0x0a, 0x22, 0x5c, 0x01, 0x01, 0x01, 0x01,
                     0xc6, 0xc6, 0xc6, 0xc6}};
  uint8x16_t m = vaesmcq_u8(col);
  const uint8_t want[16] = {0x8e, 0x4d, 0xa1, 0xbc, 0x9f, 0xdc, 0x58, 0x9d, 0x01, 0x01, 0x01,
                            0x01, 0xc6, 0xc6, 0xc6, 0xc6};
  EXPECT_EQ(std::memcmp(m.b, want, 16), 0);
}

TEST(Armv8Portable, CarryLessMultiplyMatchesShiftAndAdd) {
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int round = 0; round < 200; round++) {
    uint64_t a = x, b = x * 0xbf58476d1ce4e5b9ull + (uint64_t)round;
    if (round == 0) a = b = ~0ull;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    unsigned __int128 want = 0;
    for (int i = 0; i < 64; i++)
      if ((b >> i) & 1) want ^= (unsigned __int128)a << i;
    EXPECT_TRUE(vmull_p64(a, b) == want) << round;
  }
}

#else

TEST(Armv8Portable, NativeInstructionsInUse) { GTEST_SKIP() << "real ARMv8 instructions"; }

#endif

}  // namespace
