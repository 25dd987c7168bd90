#pragma once

// The ARMv8 vector and cryptography intrinsics the AES, GHASH and SHA-256
// kernels use, in one of three forms:
//  - on a processor with the Cryptography Extensions, the compiler's own;
//  - in a unit that defines FLX_ARMV8_ON_X86 before including this header
//    (built for x86-64 with AES-NI, PCLMULQDQ, SSSE3 and SSE4.1 enabled for
//    it alone), each instruction composed from the x86 ones;
//  - elsewhere, portable constant-time equivalents (no table lookups indexed
//    by data or key, no data-dependent branches).
// Everything of a form lives in its own namespace, FLX_ARMV8_NS, so the
// kernels can be built more than once in one program and chosen at run time
// (sym/armv8_dispatch.cc).

#include <cstddef>
#include <cstdint>
#include <cstring>

static inline uint32_t flx_load_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline void flx_store_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
static inline uint64_t flx_load_be64(const uint8_t *p) {
  return ((uint64_t)flx_load_be32(p) << 32) | flx_load_be32(p + 4);
}
static inline void flx_store_be64(uint8_t *p, uint64_t v) {
  flx_store_be32(p, (uint32_t)(v >> 32));
  flx_store_be32(p + 4, (uint32_t)v);
}

#if defined(__aarch64__) && defined(__ARM_FEATURE_AES)

#include <arm_neon.h>

#define FLX_ARMV8_NATIVE 1
#define FLX_ARMV8_X86 0
#define FLX_ARMV8_PORTABLE 0
#define FLX_ARMV8_NS flx_armv8_native

namespace flx_armv8_native {

static inline uint64x2_t flx_pmull_lo(uint64x2_t a, uint64x2_t b) {
  return vreinterpretq_u64_p128(
      vmull_p64((poly64_t)vgetq_lane_u64(a, 0), (poly64_t)vgetq_lane_u64(b, 0)));
}
static inline uint64x2_t flx_pmull_hi(uint64x2_t a, uint64x2_t b) {
  return vreinterpretq_u64_p128(vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
}

}  // namespace flx_armv8_native

#elif defined(FLX_ARMV8_ON_X86)

#include <immintrin.h>

#define FLX_ARMV8_NATIVE 0
#define FLX_ARMV8_X86 1
#define FLX_ARMV8_PORTABLE 0
#define FLX_ARMV8_NS flx_armv8_x86

namespace flx_armv8_x86 {

typedef __m128i uint8x16_t;
typedef __m128i uint32x4_t;
typedef __m128i uint64x2_t;
typedef __m128i poly64x2_t;
typedef __m128i poly128_t;
typedef uint64_t poly64_t;

static inline uint8x16_t vld1q_u8(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
static inline void vst1q_u8(uint8_t *p, uint8x16_t v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
static inline uint64x2_t vld1q_u64(const uint64_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
static inline void vst1q_u64(uint64_t *p, uint64x2_t v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}
static inline uint8x16_t vdupq_n_u8(uint8_t x) { return _mm_set1_epi8((char)x); }
static inline uint32x4_t vdupq_n_u32(uint32_t x) { return _mm_set1_epi32((int)x); }
static inline uint64x2_t vdupq_n_u64(uint64_t x) { return _mm_set1_epi64x((long long)x); }
static inline uint8x16_t veorq_u8(uint8x16_t a, uint8x16_t b) { return _mm_xor_si128(a, b); }
static inline uint64x2_t veorq_u64(uint64x2_t a, uint64x2_t b) { return _mm_xor_si128(a, b); }

// One register type: the reinterpretations change nothing.
static inline uint64x2_t vreinterpretq_u64_u8(uint8x16_t v) { return v; }
static inline uint8x16_t vreinterpretq_u8_u64(uint64x2_t v) { return v; }
static inline uint32x4_t vreinterpretq_u32_u8(uint8x16_t v) { return v; }
static inline uint8x16_t vreinterpretq_u8_u32(uint32x4_t v) { return v; }
static inline uint64x2_t vreinterpretq_u64_p128(poly128_t v) { return v; }
static inline poly64x2_t vreinterpretq_p64_u64(uint64x2_t v) { return v; }

// Lane numbers are constants, as the instructions need.
#define vgetq_lane_u64(v, lane) ((uint64_t)_mm_extract_epi64((v), (lane)))
#define vgetq_lane_u32(v, lane) ((uint32_t)_mm_extract_epi32((v), (lane)))
#define vsetq_lane_u32(x, v, lane) _mm_insert_epi32((v), (int)(x), (lane))
#define vsetq_lane_u64(x, v, lane) _mm_insert_epi64((v), (long long)(x), (lane))
// EXT: bytes n.. of a, then b; PALIGNR takes the high half first.
#define vextq_u8(a, b, n) _mm_alignr_epi8((b), (a), (n))

static inline uint8x16_t vrev64q_u8(uint8x16_t a) {
  return _mm_shuffle_epi8(a, _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
}

// PMULL and PMULL2 are PCLMULQDQ on the low or the high lanes.
static inline poly128_t vmull_p64(poly64_t a, poly64_t b) {
  return _mm_clmulepi64_si128(_mm_cvtsi64_si128((long long)a), _mm_cvtsi64_si128((long long)b),
                              0x00);
}
static inline poly128_t vmull_high_p64(poly64x2_t a, poly64x2_t b) {
  return _mm_clmulepi64_si128(a, b, 0x11);
}
static inline uint64x2_t flx_pmull_lo(uint64x2_t a, uint64x2_t b) {
  return _mm_clmulepi64_si128(a, b, 0x00);
}
static inline uint64x2_t flx_pmull_hi(uint64x2_t a, uint64x2_t b) {
  return _mm_clmulepi64_si128(a, b, 0x11);
}

// The x86 rounds apply the key last (AESENC: ShiftRows, SubBytes,
// MixColumns, then the key; AESENCLAST without MixColumns), ARMv8's first
// and without MixColumns. With a zero key:
//   AESE(d, k)  = AESENCLAST(d ^ k, 0)
//   AESD(d, k)  = AESDECLAST(d ^ k, 0)
//   AESMC(x)    = AESENC(AESDECLAST(x, 0), 0)  (the inverse steps undo the
//                 forward ones, leaving MixColumns)
//   AESIMC(x)   = AESIMC(x)
// The AES kernels run the usual x86 round sequence instead of AESE+AESMC
// pairs (aes_rounds.h); it computes the same rounds.
static inline uint8x16_t vaeseq_u8(uint8x16_t data, uint8x16_t key) {
  return _mm_aesenclast_si128(_mm_xor_si128(data, key), _mm_setzero_si128());
}
static inline uint8x16_t vaesdq_u8(uint8x16_t data, uint8x16_t key) {
  return _mm_aesdeclast_si128(_mm_xor_si128(data, key), _mm_setzero_si128());
}
static inline uint8x16_t vaesmcq_u8(uint8x16_t data) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_aesenc_si128(_mm_aesdeclast_si128(data, zero), zero);
}
static inline uint8x16_t vaesimcq_u8(uint8x16_t data) { return _mm_aesimc_si128(data); }

}  // namespace flx_armv8_x86

#else

#define FLX_ARMV8_NATIVE 0
#define FLX_ARMV8_X86 0
#define FLX_ARMV8_PORTABLE 1
#define FLX_ARMV8_NS flx_armv8_portable

namespace flx_armv8_portable {

struct uint8x16_t {
  uint8_t b[16];
};
struct uint32x4_t {
  uint32_t w[4];
};
struct uint64x2_t {
  uint64_t d[2];
};
struct poly64x2_t {
  uint64_t d[2];
};
typedef uint64_t poly64_t;
typedef unsigned __int128 poly128_t;

namespace flx_portable {

template <typename To, typename From>
static inline To bits(const From &f) {
  static_assert(sizeof(To) == sizeof(From));
  To t;
  std::memcpy(&t, &f, sizeof(t));
  return t;
}

// Transposes the 8x8 bit matrix whose row i is byte i: afterwards byte j
// holds bit j of every input byte (bit i from byte i).
static inline uint64_t transpose8x8(uint64_t x) {
  uint64_t t;
  t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaull;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000cccc0000ccccull;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ull;
  x = x ^ t ^ (t << 28);
  return x;
}

// The AES S-box on 16 bytes at once, as a boolean circuit over bit planes
// (the 113-gate circuit of Boyar and Peralta). Plane u[k] holds bit 7 - k of
// each of the 16 bytes.
template <typename W>
static inline void sbox_planes(W u[8]) {
  const W U0 = u[0], U1 = u[1], U2 = u[2], U3 = u[3];
  const W U4 = u[4], U5 = u[5], U6 = u[6], U7 = u[7];
  W T1 = U0 ^ U3, T2 = U0 ^ U5, T3 = U0 ^ U6, T4 = U3 ^ U5, T5 = U4 ^ U6;
  W T6 = T1 ^ T5, T7 = U1 ^ U2, T8 = U7 ^ T6, T9 = U7 ^ T7, T10 = T6 ^ T7;
  W T11 = U1 ^ U5, T12 = U2 ^ U5, T13 = T3 ^ T4, T14 = T6 ^ T11, T15 = T5 ^ T11;
  W T16 = T5 ^ T12, T17 = T9 ^ T16, T18 = U3 ^ U7, T19 = T7 ^ T18, T20 = T1 ^ T19;
  W T21 = U6 ^ U7, T22 = T7 ^ T21, T23 = T2 ^ T22, T24 = T2 ^ T10, T25 = T20 ^ T17;
  W T26 = T3 ^ T16, T27 = T1 ^ T12;

  W M1 = T13 & T6, M2 = T23 & T8, M3 = T14 ^ M1, M4 = T19 & U7, M5 = M4 ^ M1;
  W M6 = T3 & T16, M7 = T22 & T9, M8 = T26 ^ M6, M9 = T20 & T17, M10 = M9 ^ M6;
  W M11 = T1 & T15, M12 = T4 & T27, M13 = M12 ^ M11, M14 = T2 & T10, M15 = M14 ^ M11;
  W M16 = M3 ^ M2, M17 = M5 ^ T24, M18 = M8 ^ M7, M19 = M10 ^ M15, M20 = M16 ^ M13;
  W M21 = M17 ^ M15, M22 = M18 ^ M13, M23 = M19 ^ T25, M24 = M22 ^ M23;
  W M25 = M22 & M20, M26 = M21 ^ M25, M27 = M20 ^ M21, M28 = M23 ^ M25;
  W M29 = M28 & M27, M30 = M26 & M24, M31 = M20 & M23, M32 = M27 & M31;
  W M33 = M27 ^ M25, M34 = M21 & M22, M35 = M24 & M34, M36 = M24 ^ M25;
  W M37 = M21 ^ M29, M38 = M32 ^ M33, M39 = M23 ^ M30, M40 = M35 ^ M36;
  W M41 = M38 ^ M40, M42 = M37 ^ M39, M43 = M37 ^ M38, M44 = M39 ^ M40;
  W M45 = M42 ^ M41, M46 = M44 & T6, M47 = M40 & T8, M48 = M39 & U7;
  W M49 = M43 & T16, M50 = M38 & T9, M51 = M37 & T17, M52 = M42 & T15;
  W M53 = M45 & T27, M54 = M41 & T10, M55 = M44 & T13, M56 = M40 & T23;
  W M57 = M39 & T19, M58 = M43 & T3, M59 = M38 & T22, M60 = M37 & T20;
  W M61 = M42 & T1, M62 = M45 & T4, M63 = M41 & T2;

  W L0 = M61 ^ M62, L1 = M50 ^ M56, L2 = M46 ^ M48, L3 = M47 ^ M55, L4 = M54 ^ M58;
  W L5 = M49 ^ M61, L6 = M62 ^ L5, L7 = M46 ^ L3, L8 = M51 ^ M59, L9 = M52 ^ M53;
  W L10 = M53 ^ L4, L11 = M60 ^ L2, L12 = M48 ^ M51, L13 = M50 ^ L0, L14 = M52 ^ M61;
  W L15 = M55 ^ L1, L16 = M56 ^ L0, L17 = M57 ^ L1, L18 = M58 ^ L8, L19 = M63 ^ L4;
  W L20 = L0 ^ L1, L21 = L1 ^ L7, L22 = L3 ^ L12, L23 = L18 ^ L2, L24 = L15 ^ L9;
  W L25 = L6 ^ L10, L26 = L7 ^ L9, L27 = L8 ^ L10, L28 = L11 ^ L14, L29 = L11 ^ L17;
  u[0] = L6 ^ L24;
  u[1] = ~(L16 ^ L26);
  u[2] = ~(L19 ^ L28);
  u[3] = L6 ^ L21;
  u[4] = L20 ^ L22;
  u[5] = L25 ^ L29;
  u[6] = ~(L13 ^ L27);
  u[7] = ~(L6 ^ L23);
}

static inline void sub_bytes(uint8_t s[16]) {
  uint64_t lo, hi;
  std::memcpy(&lo, s, 8);
  std::memcpy(&hi, s + 8, 8);
  lo = transpose8x8(lo);
  hi = transpose8x8(hi);
  uint32_t u[8];
  for (int bit = 0; bit < 8; bit++) {
    u[7 - bit] = (uint32_t)((lo >> (8 * bit)) & 0xff) | (uint32_t)(((hi >> (8 * bit)) & 0xff) << 8);
  }
  sbox_planes(u);
  lo = 0;
  hi = 0;
  for (int bit = 0; bit < 8; bit++) {
    lo |= (uint64_t)(u[7 - bit] & 0xff) << (8 * bit);
    hi |= (uint64_t)((u[7 - bit] >> 8) & 0xff) << (8 * bit);
  }
  lo = transpose8x8(lo);
  hi = transpose8x8(hi);
  std::memcpy(s, &lo, 8);
  std::memcpy(s + 8, &hi, 8);
}

// SubWord of the key expansion: the S-box on the four bytes of w, through
// the same circuit on 4-bit planes.
static inline uint32_t sub_word(uint32_t w) {
  uint64_t t = transpose8x8(w);
  uint32_t u[8];
#pragma GCC unroll 8
  for (int bit = 0; bit < 8; bit++) u[7 - bit] = (uint32_t)(t >> (8 * bit)) & 0xf;
  sbox_planes(u);
  t = 0;
#pragma GCC unroll 8
  for (int bit = 0; bit < 8; bit++) t |= (uint64_t)(u[7 - bit] & 0xf) << (8 * bit);
  return (uint32_t)transpose8x8(t);
}

static inline uint64_t rotl_bytes(uint64_t x, int n) {
  const uint64_t lo_mask = 0x0101010101010101ull * (uint8_t)(0xff << n);
  return ((x << n) & lo_mask) | ((x >> (8 - n)) & ~lo_mask);
}

// The inverse of the S-box's affine map, byte-wise: rotl 1 ^ rotl 3 ^ rotl 6
// ^ 0x05. InvSubBytes = A^-1 o SubBytes o A^-1, since SubBytes = A o inv.
static inline void inv_affine(uint8_t s[16]) {
  for (int half = 0; half < 2; half++) {
    uint64_t x;
    std::memcpy(&x, s + 8 * half, 8);
    x = rotl_bytes(x, 1) ^ rotl_bytes(x, 3) ^ rotl_bytes(x, 6) ^ 0x0505050505050505ull;
    std::memcpy(s + 8 * half, &x, 8);
  }
}

static inline void shift_rows(uint8_t s[16], bool inverse) {
  uint8_t t[16];
  for (int c = 0; c < 4; c++) {
    for (int r = 0; r < 4; r++) {
      int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      t[4 * c + r] = s[4 * from + r];
    }
  }
  std::memcpy(s, t, 16);
}

static inline uint32_t xtime4(uint32_t x) {
  return ((x & 0x7f7f7f7fu) << 1) ^ (((x >> 7) & 0x01010101u) * 0x1bu);
}

static inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static inline uint32_t mix_column(uint32_t w) {
  uint32_t r1 = rotr32(w, 8);
  return xtime4(w ^ r1) ^ r1 ^ rotr32(w, 16) ^ rotr32(w, 24);
}

static inline uint8x16_t mix_columns(uint8x16_t v, bool inverse) {
  uint32_t w[4];
  std::memcpy(w, v.b, 16);
  for (int c = 0; c < 4; c++) {
    if (inverse) {
      uint32_t t = xtime4(xtime4(w[c] ^ rotr32(w[c], 16)));
      w[c] ^= t;
    }
    w[c] = mix_column(w[c]);
  }
  std::memcpy(v.b, w, 16);
  return v;
}

// Carry-less 32 x 32 -> 64 multiply with integer multiplications (constant
// time on hosts whose multiplier is, as on every 64-bit one in use): each
// operand is split into four bit classes (bits 4k + i), so every column sum
// of a partial product is at most 8 and never carries into the next bit of
// the same class.
static inline uint64_t clmul32(uint32_t x, uint32_t y) {
  const uint64_t m0 = 0x11111111u, m1 = 0x22222222u, m2 = 0x44444444u, m3 = 0x88888888u;
  uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & 0x1111111111111111ull) | (z1 & 0x2222222222222222ull) |
         (z2 & 0x4444444444444444ull) | (z3 & 0x8888888888888888ull);
}

static inline poly128_t clmul64(uint64_t a, uint64_t b) {
  uint32_t a0 = (uint32_t)a, a1 = (uint32_t)(a >> 32);
  uint32_t b0 = (uint32_t)b, b1 = (uint32_t)(b >> 32);
  uint64_t lo = clmul32(a0, b0);
  uint64_t hi = clmul32(a1, b1);
  uint64_t mid = clmul32(a0 ^ a1, b0 ^ b1) ^ lo ^ hi;
  return ((poly128_t)hi << 64) ^ ((poly128_t)mid << 32) ^ (poly128_t)lo;
}


// Several blocks through AES at once, bitsliced: 64 bytes (up to four blocks)
// as eight 64-bit planes, plane b holding bit b of every byte (bit i from
// byte i). ShiftRows and MixColumns become fixed bit moves inside each
// 16-bit block lane, SubBytes the circuit above on 64-bit words.
struct planes {
  uint64_t p[8];
};

static inline void pack(const uint8_t bytes[64], planes *out) {
  uint64_t t[8];
  for (int w = 0; w < 8; w++) {
    std::memcpy(&t[w], bytes + 8 * w, 8);
    t[w] = transpose8x8(t[w]);
  }
  for (int b = 0; b < 8; b++) {
    uint64_t v = 0;
    for (int w = 0; w < 8; w++) v |= ((t[w] >> (8 * b)) & 0xff) << (8 * w);
    out->p[b] = v;
  }
}

static inline void unpack(const planes &in, uint8_t bytes[64]) {
  for (int w = 0; w < 8; w++) {
    uint64_t t = 0;
    for (int b = 0; b < 8; b++) t |= ((in.p[b] >> (8 * w)) & 0xff) << (8 * b);
    t = transpose8x8(t);
    std::memcpy(bytes + 8 * w, &t, 8);
  }
}

static inline void sub_planes(planes *x) {
  uint64_t u[8];
  for (int k = 0; k < 8; k++) u[k] = x->p[7 - k];
  sbox_planes(u);
  for (int k = 0; k < 8; k++) x->p[7 - k] = u[k];
}

// Plane i of the inverse affine map: planes i-1, i-3 and i-6 (mod 8), and
// the constant 0x05 (planes 0 and 2 inverted).
static inline void inv_affine_planes(planes *x) {
  const uint64_t p0 = x->p[0], p1 = x->p[1], p2 = x->p[2], p3 = x->p[3];
  const uint64_t p4 = x->p[4], p5 = x->p[5], p6 = x->p[6], p7 = x->p[7];
  x->p[0] = ~(p7 ^ p5 ^ p2);
  x->p[1] = p0 ^ p6 ^ p3;
  x->p[2] = ~(p1 ^ p7 ^ p4);
  x->p[3] = p2 ^ p0 ^ p5;
  x->p[4] = p3 ^ p1 ^ p6;
  x->p[5] = p4 ^ p2 ^ p7;
  x->p[6] = p5 ^ p3 ^ p0;
  x->p[7] = p6 ^ p4 ^ p1;
}

// Rotation right by s bits inside each 16-bit lane.
static inline uint64_t rotr16(uint64_t x, int s) {
  const uint64_t lo = 0x0001000100010001ull * (uint64_t)(0xffffu >> s);
  return ((x >> s) & lo) | ((x << (16 - s)) & ~lo);
}

// Byte 4c + r of each block moves by r columns: a rotation of the row's
// bits inside the block lane. Rows 2 and 3 turn by two columns, then rows 1
// and 3 by one (the inverse turns the other way), so row 3 turns by three.
template <bool kInverse>
static inline void shift_rows_planes(planes *x) {
  const uint64_t rows23 = 0xccccccccccccccccull, rows13 = 0xaaaaaaaaaaaaaaaaull;
#pragma GCC unroll 8
  for (int b = 0; b < 8; b++) {
    uint64_t v = x->p[b];
    v = (v & ~rows23) | rotr16(v & rows23, 8);
    v = (v & ~rows13) | rotr16(v & rows13, kInverse ? 12 : 4);
    x->p[b] = v;
  }
}

// Byte r of a column replaced by byte r + n (mod 4) of the same column.
static inline uint64_t col_rot(uint64_t x, int n) {
  const uint64_t keep = 0x1111111111111111ull * (uint64_t)(0xfu >> n);
  return ((x >> n) & keep) | ((x << (4 - n)) & ~keep);
}

static inline void xtime_planes(planes *x) {
  const uint64_t top = x->p[7];
#pragma GCC unroll 8
  for (int b = 7; b > 0; b--) x->p[b] = x->p[b - 1];
  x->p[0] = top;
  x->p[1] ^= top;
  x->p[3] ^= top;
  x->p[4] ^= top;
}

template <bool kInverse>
static inline void mix_columns_planes(planes *x) {
  if (kInverse) {
    planes u;
#pragma GCC unroll 8
    for (int b = 0; b < 8; b++) u.p[b] = x->p[b] ^ col_rot(x->p[b], 2);
    xtime_planes(&u);
    xtime_planes(&u);
    for (int b = 0; b < 8; b++) x->p[b] ^= u.p[b];
  }
  // 2a_r ^ 3a_{r+1} ^ a_{r+2} ^ a_{r+3} = xtime(t) ^ a_{r+1} ^ rot2(t) with
  // t_r = a_r ^ a_{r+1}.
  planes t, rest;
#pragma GCC unroll 8
  for (int b = 0; b < 8; b++) {
    const uint64_t r1 = col_rot(x->p[b], 1);
    t.p[b] = x->p[b] ^ r1;
    rest.p[b] = r1 ^ col_rot(t.p[b], 2);
  }
  xtime_planes(&t);
  for (int b = 0; b < 8; b++) x->p[b] = t.p[b] ^ rest.p[b];
}

// The round keys of one schedule in plane form, each repeated in all four
// block lanes.
struct key_planes {
  planes k[15];
};

// One round key packs into the low 16-bit lane of each plane (what pack
// gives for the first block); the other three lanes are copies of it.
static inline void load_key_planes(const uint8_t *round_keys, unsigned rounds, key_planes *out) {
  for (unsigned r = 0; r <= rounds; r++) {
    uint64_t lo, hi;
    std::memcpy(&lo, round_keys + 16 * r, 8);
    std::memcpy(&hi, round_keys + 16 * r + 8, 8);
    lo = transpose8x8(lo);
    hi = transpose8x8(hi);
#pragma GCC unroll 8
    for (int b = 0; b < 8; b++) {
      uint64_t v = ((lo >> (8 * b)) & 0xff) | (((hi >> (8 * b)) & 0xff) << 8);
      v |= v << 16;
      v |= v << 32;
      out->k[r].p[b] = v;
    }
  }
}

static inline void add_key(planes *x, const planes &k) {
#pragma GCC unroll 8
  for (int b = 0; b < 8; b++) x->p[b] ^= k.p[b];
}

// The same rounds as AESE+AESMC (or AESD+AESIMC with a decryption
// schedule) applied to up to four blocks.
template <bool kEncrypt>
static inline void crypt_blocks(const key_planes &kp, unsigned rounds, uint8_t bytes[64]) {
  planes x;
  pack(bytes, &x);
  unsigned r = 0;
  for (; r + 1 < rounds; r++) {
    add_key(&x, kp.k[r]);
    shift_rows_planes<!kEncrypt>(&x);
    if (!kEncrypt) inv_affine_planes(&x);
    sub_planes(&x);
    if (!kEncrypt) inv_affine_planes(&x);
    mix_columns_planes<!kEncrypt>(&x);
  }
  add_key(&x, kp.k[r]);
  shift_rows_planes<!kEncrypt>(&x);
  if (!kEncrypt) inv_affine_planes(&x);
  sub_planes(&x);
  if (!kEncrypt) inv_affine_planes(&x);
  add_key(&x, kp.k[r + 1]);
  unpack(x, bytes);
  std::memset(&x, 0, sizeof(x));
  __asm__ __volatile__("" : : "r"(&x) : "memory");
}

}  // namespace flx_portable

static inline uint8x16_t vld1q_u8(const uint8_t *p) {
  uint8x16_t v;
  std::memcpy(v.b, p, 16);
  return v;
}
static inline void vst1q_u8(uint8_t *p, uint8x16_t v) { std::memcpy(p, v.b, 16); }
static inline uint64x2_t vld1q_u64(const uint64_t *p) { return uint64x2_t{{p[0], p[1]}}; }
static inline void vst1q_u64(uint64_t *p, uint64x2_t v) {
  p[0] = v.d[0];
  p[1] = v.d[1];
}
static inline uint8x16_t vdupq_n_u8(uint8_t x) {
  uint8x16_t v;
  std::memset(v.b, x, 16);
  return v;
}
static inline uint32x4_t vdupq_n_u32(uint32_t x) { return uint32x4_t{{x, x, x, x}}; }
static inline uint64x2_t vdupq_n_u64(uint64_t x) { return uint64x2_t{{x, x}}; }

static inline uint8x16_t veorq_u8(uint8x16_t a, uint8x16_t b) {
  for (int i = 0; i < 16; i++) a.b[i] ^= b.b[i];
  return a;
}
static inline uint64x2_t veorq_u64(uint64x2_t a, uint64x2_t b) {
  return uint64x2_t{{a.d[0] ^ b.d[0], a.d[1] ^ b.d[1]}};
}

static inline uint64x2_t vreinterpretq_u64_u8(uint8x16_t v) { return flx_portable::bits<uint64x2_t>(v); }
static inline uint8x16_t vreinterpretq_u8_u64(uint64x2_t v) { return flx_portable::bits<uint8x16_t>(v); }
static inline uint32x4_t vreinterpretq_u32_u8(uint8x16_t v) { return flx_portable::bits<uint32x4_t>(v); }
static inline uint8x16_t vreinterpretq_u8_u32(uint32x4_t v) { return flx_portable::bits<uint8x16_t>(v); }
static inline uint64x2_t vreinterpretq_u64_p128(poly128_t v) { return flx_portable::bits<uint64x2_t>(v); }
static inline poly64x2_t vreinterpretq_p64_u64(uint64x2_t v) { return poly64x2_t{{v.d[0], v.d[1]}}; }

#define vgetq_lane_u64(v, lane) ((v).d[(lane)])
#define vgetq_lane_u32(v, lane) ((v).w[(lane)])
static inline uint32x4_t flx_setq_lane_u32(uint32_t x, uint32x4_t v, int lane) {
  v.w[lane] = x;
  return v;
}
#define vsetq_lane_u32(x, v, lane) flx_setq_lane_u32((x), (v), (lane))
static inline uint64x2_t flx_setq_lane_u64(uint64_t x, uint64x2_t v, int lane) {
  v.d[lane] = x;
  return v;
}
#define vsetq_lane_u64(x, v, lane) flx_setq_lane_u64((x), (v), (lane))

static inline uint8x16_t vextq_u8(uint8x16_t a, uint8x16_t b, int n) {
  uint8x16_t r;
  for (int i = 0; i < 16; i++) r.b[i] = (i + n < 16) ? a.b[i + n] : b.b[i + n - 16];
  return r;
}
static inline uint8x16_t vrev64q_u8(uint8x16_t a) {
  uint8x16_t r;
  for (int i = 0; i < 16; i++) r.b[i] = a.b[(i & ~7) + 7 - (i & 7)];
  return r;
}

static inline poly128_t vmull_p64(poly64_t a, poly64_t b) { return flx_portable::clmul64(a, b); }
static inline poly128_t vmull_high_p64(poly64x2_t a, poly64x2_t b) {
  return flx_portable::clmul64(a.d[1], b.d[1]);
}

// AESE: AddRoundKey, ShiftRows, SubBytes.
static inline uint8x16_t vaeseq_u8(uint8x16_t data, uint8x16_t key) {
  data = veorq_u8(data, key);
  flx_portable::shift_rows(data.b, false);
  flx_portable::sub_bytes(data.b);
  return data;
}
// AESD: AddRoundKey, InvShiftRows, InvSubBytes.
static inline uint8x16_t vaesdq_u8(uint8x16_t data, uint8x16_t key) {
  data = veorq_u8(data, key);
  flx_portable::shift_rows(data.b, true);
  flx_portable::inv_affine(data.b);
  flx_portable::sub_bytes(data.b);
  flx_portable::inv_affine(data.b);
  return data;
}
static inline uint8x16_t vaesmcq_u8(uint8x16_t data) { return flx_portable::mix_columns(data, false); }
static inline uint8x16_t vaesimcq_u8(uint8x16_t data) { return flx_portable::mix_columns(data, true); }

static inline uint64x2_t flx_pmull_lo(uint64x2_t a, uint64x2_t b) {
  return flx_portable::bits<uint64x2_t>(flx_portable::clmul64(a.d[0], b.d[0]));
}
static inline uint64x2_t flx_pmull_hi(uint64x2_t a, uint64x2_t b) {
  return flx_portable::bits<uint64x2_t>(flx_portable::clmul64(a.d[1], b.d[1]));
}

}  // namespace flx_armv8_portable

#endif

// Helpers shared by the kernels.
namespace FLX_ARMV8_NS {

// Reverses the 16 bytes of a vector.
static inline uint8x16_t flx_rev128(uint8x16_t v) {
#if FLX_ARMV8_X86
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
#else
  uint8x16_t r = vrev64q_u8(v);
  return vextq_u8(r, r, 8);
#endif
}

// The two 64-bit lanes of a vector exchanged.
static inline uint64x2_t flx_swap_lanes(uint64x2_t v) {
  const uint8x16_t b = vreinterpretq_u8_u64(v);
  return vreinterpretq_u64_u8(vextq_u8(b, b, 8));
}

}  // namespace FLX_ARMV8_NS
