// SHA-512 / SHA-384, portable 64-bit implementation.
#include "crypto/sha512.h"

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "internal/constant_time.h"
#include "internal/fatal.h"
#include "internal/host_cpu.h"
#include "internal/sha2_rounds.h"

namespace {

constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr uint64_t kSha512Init[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

constexpr uint64_t kSha384Init[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
};

inline uint64_t ror(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void store_be64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

void start(sha512_state* s, const uint64_t iv[8], uint32_t md_len) {
  std::memcpy(s->h, iv, sizeof(s->h));
  s->length_low = 0;
  s->length_high = 0;
  std::memset(s->block, 0, sizeof(s->block));
  s->block_used = 0;
  s->md_len = md_len;
}

}  // namespace

void sha512_init(sha512_state* state) { start(state, kSha512Init, FLX_SHA512_DIGEST_LEN); }

void sha384_init(sha512_state* state) { start(state, kSha384Init, FLX_SHA384_DIGEST_LEN); }

// Message-schedule step for round 16 k + j, in place in the 16-word window.
#define SHA512_SCHEDULE(j)                                                    \
  do {                                                                        \
    const uint64_t w15 = w[((j) + 1) & 15], w2 = w[((j) + 14) & 15];          \
    w[j] += (ror(w15, 1) ^ ror(w15, 8) ^ (w15 >> 7)) +                        \
            (ror(w2, 19) ^ ror(w2, 61) ^ (w2 >> 6)) + w[((j) + 9) & 15];      \
  } while (0)

// One round with the working variables renamed by the caller instead of
// shifted, so the compiler keeps them in registers; kw is K[t] + W[t].
// Sigma1(e) and Sigma0(a) take three independent rotations (with BMI2's RORX
// no copies are needed, and the round's chain is shorter than with nested
// ones), and a ^ b is kept as the next round's b ^ c for Maj.
#define SHA512_ROUND_KW(a, b, c, d, e, f, g, h, kw)                           \
  do {                                                                        \
    uint64_t t1 = (h) + (kw) + ((((f) ^ (g)) & (e)) ^ (g));                   \
    t1 += ror(e, 14) ^ ror(e, 18) ^ ror(e, 41);                               \
    const uint64_t ab = (a) ^ (b);                                            \
    const uint64_t t2 = (ror(a, 28) ^ ror(a, 34) ^ ror(a, 39)) + ((ab & bc) ^ (b)); \
    bc = ab;                                                                  \
    (d) += t1;                                                                \
    (h) = t1 + t2;                                                            \
  } while (0)

// Sixteen rounds of R from round t.
#define SHA512_16(R, t) \
  FLX_SHA2_ROUNDS8(R, t); \
  FLX_SHA2_ROUNDS8(R, (t) + 8)

// The portable rounds: round 16 k + j of a group, its schedule word made in
// place in the 16-word window from the second group on.
#define SHA512_ROUND_FIRST(a, b, c, d, e, f, g, h, j) \
  SHA512_ROUND_KW(a, b, c, d, e, f, g, h, k[j] + w[j])
#define SHA512_ROUND_NEXT(a, b, c, d, e, f, g, h, j) \
  do {                                               \
    SHA512_SCHEDULE(j);                              \
    SHA512_ROUND_KW(a, b, c, d, e, f, g, h, k[j] + w[j]); \
  } while (0)

namespace {

void sha512_block_portable(uint64_t h[8], const uint8_t* blocks, size_t count) {
  uint64_t w[16];
  while (count--) {
    for (int i = 0; i < 16; i++) w[i] = load_be64(blocks + 8 * i);
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3];
    uint64_t e = h[4], f = h[5], g = h[6], hh = h[7];
    uint64_t bc = b ^ c;
    const uint64_t* k = kK;
    SHA512_16(SHA512_ROUND_FIRST, 0);
    for (k = kK + 16; k < kK + 80; k += 16) {
      SHA512_16(SHA512_ROUND_NEXT, 0);
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    blocks += FLX_SHA512_BLOCK_LEN;
  }
  constant_time_wipe(w, sizeof(w));
}

#if defined(__x86_64__)

// Schedule words t and t + 1 (t >= 16, even) and K + W for both, two words
// per SSE2 vector: the schedule runs on the vector unit beside the scalar
// rounds instead of between them.
__attribute__((always_inline)) inline __m128i ror2(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}
__attribute__((always_inline)) inline void schedule2(uint64_t* w, uint64_t* kw, int t) {
  const __m128i w15 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + t - 15));
  const __m128i w2 = _mm_load_si128(reinterpret_cast<const __m128i*>(w + t - 2));
  const __m128i w7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + t - 7));
  const __m128i w16 = _mm_load_si128(reinterpret_cast<const __m128i*>(w + t - 16));
  const __m128i s0 = _mm_xor_si128(_mm_xor_si128(ror2(w15, 1), ror2(w15, 8)), _mm_srli_epi64(w15, 7));
  const __m128i s1 = _mm_xor_si128(_mm_xor_si128(ror2(w2, 19), ror2(w2, 61)), _mm_srli_epi64(w2, 6));
  const __m128i x = _mm_add_epi64(_mm_add_epi64(w16, s0), _mm_add_epi64(w7, s1));
  _mm_store_si128(reinterpret_cast<__m128i*>(w + t), x);
  _mm_store_si128(reinterpret_cast<__m128i*>(kw + t),
                  _mm_add_epi64(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + t))));
}

// A round that reads K + W; after each odd round below 64 the schedule
// makes the words fifteen rounds ahead.
#define SHA512_ROUND_SCHED(a, b, c, d, e, f, g, h, j)    \
  do {                                                   \
    SHA512_ROUND_KW(a, b, c, d, e, f, g, h, kw[j]);      \
    if ((j) & 1) schedule2(w, kw, (j) + 15);             \
  } while (0)
#define SHA512_ROUND_LAST(a, b, c, d, e, f, g, h, j) SHA512_ROUND_KW(a, b, c, d, e, f, g, h, kw[j])

// The compression with RORX and the schedule on SSE2.
__attribute__((target("bmi2"))) void sha512_block_bmi2(uint64_t h[8], const uint8_t* blocks,
                                                       size_t count) {
  alignas(16) uint64_t w[80];
  alignas(16) uint64_t kw[80];
  while (count--) {
    for (int i = 0; i < 16; i++) {
      w[i] = load_be64(blocks + 8 * i);
      kw[i] = w[i] + kK[i];
    }
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3];
    uint64_t e = h[4], f = h[5], g = h[6], hh = h[7];
    uint64_t bc = b ^ c;
    for (int t = 0; t < 64; t += 16) {
      SHA512_16(SHA512_ROUND_SCHED, t);
    }
    SHA512_16(SHA512_ROUND_LAST, 64);
    h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    blocks += FLX_SHA512_BLOCK_LEN;
  }
  constant_time_wipe(w, sizeof(w));
  constant_time_wipe(kw, sizeof(kw));
}

#undef SHA512_ROUND_LAST
#undef SHA512_ROUND_SCHED

#endif

// The block function of the state functions: RORX and the vector schedule
// where the host has BMI2.
inline void sha512_block(uint64_t h[8], const uint8_t* blocks, size_t count) {
#if defined(__x86_64__)
  if (flx_cpu_has(FLX_CPU_BMI2)) return sha512_block_bmi2(h, blocks, count);
#endif
  sha512_block_portable(h, blocks, count);
}

}  // namespace

void sha512_block_generic(uint64_t h[8], const uint8_t* blocks, size_t count) {
  sha512_block_portable(h, blocks, count);
}

#undef SHA512_ROUND_NEXT
#undef SHA512_ROUND_FIRST
#undef SHA512_16
#undef SHA512_SCHEDULE
#undef SHA512_ROUND_KW

int sha512_update(sha512_state* s, const void* data, size_t len) {
  if (len == 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(data);

  // 128-bit bit count: len * 8 may carry out of the low word, and the bits
  // of len above bit 60 go straight into the high word.
  uint64_t add = static_cast<uint64_t>(len) << 3;
  uint64_t low = s->length_low + add;
  s->length_high += (low < s->length_low) + (static_cast<uint64_t>(len) >> 61);
  s->length_low = low;

  if (s->block_used > 0) {
    size_t room = FLX_SHA512_BLOCK_LEN - s->block_used;
    if (len < room) {
      std::memcpy(s->block + s->block_used, in, len);
      s->block_used += static_cast<uint32_t>(len);
      return 0;
    }
    std::memcpy(s->block + s->block_used, in, room);
    sha512_block(s->h, s->block, 1);
    s->block_used = 0;
    in += room;
    len -= room;
  }
  if (len >= FLX_SHA512_BLOCK_LEN) {
    size_t blocks = len / FLX_SHA512_BLOCK_LEN;
    sha512_block(s->h, in, blocks);
    in += blocks * FLX_SHA512_BLOCK_LEN;
    len -= blocks * FLX_SHA512_BLOCK_LEN;
  }
  if (len > 0) std::memcpy(s->block, in, len);
  s->block_used = static_cast<uint32_t>(len);
  return 0;
}

void sha512_final_impl(uint8_t* out, size_t md_len, sha512_state* s) {
  uint8_t* b = s->block;
  size_t n = s->block_used;
  b[n++] = 0x80;
  if (n > 112) {
    std::memset(b + n, 0, FLX_SHA512_BLOCK_LEN - n);
    sha512_block(s->h, b, 1);
    n = 0;
  }
  std::memset(b + n, 0, 112 - n);
  store_be64(b + 112, s->length_high);
  store_be64(b + 120, s->length_low);
  sha512_block(s->h, b, 1);

  FLX_ASSERT(md_len % 8 == 0);
  FLX_ASSERT(md_len <= FLX_SHA512_DIGEST_LEN);
  for (size_t i = 0; i < md_len / 8; i++) store_be64(out + 8 * i, s->h[i]);
}

int FLX_sha384_final(uint8_t out[48], sha512_state* state) {
  FLX_ASSERT(state->md_len == FLX_SHA384_DIGEST_LEN);
  sha512_final_impl(out, FLX_SHA384_DIGEST_LEN, state);
  return 0;
}

