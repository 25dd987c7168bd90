#pragma once

// AES rounds on vector registers, shared by the AES and AES-GCM kernels.
// Round keys are loaded once per kernel call; only the AES instructions and
// XOR touch key and data.

#include "crypto/aes.h"
#include "internal/armv8.h"
#include "internal/constant_time.h"

namespace FLX_ARMV8_NS {
namespace flx_aes {

// Blocks the CBC decryption and CTR kernels run at once: enough to cover the
// latency of the x86 AES unit, three on ARMv8 and in the portable form.
constexpr size_t kWide = FLX_ARMV8_X86 ? 8 : 3;

// Round keys loaded into registers once per kernel call.
struct round_keys {
  // Wiped when the kernel returns.
  uint8x16_t k[15];
  unsigned rounds;
#if FLX_ARMV8_PORTABLE
  // The portable build runs several blocks at once on bit planes.
  flx_portable::key_planes planes;
#endif
  explicit round_keys(const aes_key *key) : rounds(key->rounds) {
    for (unsigned r = 0; r <= rounds; r++)
      k[r] = vld1q_u8(reinterpret_cast<const uint8_t *>(&key->round_keys[4 * r]));
#if FLX_ARMV8_PORTABLE
    flx_portable::load_key_planes(reinterpret_cast<const uint8_t *>(key->round_keys), rounds,
                                  &planes);
#endif
  }
  ~round_keys() { constant_time_wipe(this, sizeof(*this)); }
  round_keys(const round_keys &) = delete;
  round_keys &operator=(const round_keys &) = delete;
};

// N blocks through all rounds at once (N independent blocks keep the AES
// units busy).
template <size_t N, bool kEncrypt>
inline void crypt_n(const round_keys &rk, uint8x16_t (&v)[N]) {
#if FLX_ARMV8_PORTABLE
  static_assert(N <= 4);
  uint8_t buf[64] = {0};
  for (size_t i = 0; i < N; i++) vst1q_u8(buf + 16 * i, v[i]);
  flx_portable::crypt_blocks<kEncrypt>(rk.planes, rk.rounds, buf);
  for (size_t i = 0; i < N; i++) v[i] = vld1q_u8(buf + 16 * i);
  constant_time_wipe(buf, sizeof(buf));
#elif FLX_ARMV8_X86
  // The same rounds with the key applied after each (see armv8.h). The
  // blocks stay in registers: the loops over them are unrolled.
  __m128i k = rk.k[0];
#pragma GCC unroll 8
  for (size_t i = 0; i < N; i++) v[i] = _mm_xor_si128(v[i], k);
  for (unsigned r = 1; r < rk.rounds; r++) {
    k = rk.k[r];
#pragma GCC unroll 8
    for (size_t i = 0; i < N; i++) {
      v[i] = kEncrypt ? _mm_aesenc_si128(v[i], k) : _mm_aesdec_si128(v[i], k);
    }
  }
  k = rk.k[rk.rounds];
#pragma GCC unroll 8
  for (size_t i = 0; i < N; i++) {
    v[i] = kEncrypt ? _mm_aesenclast_si128(v[i], k) : _mm_aesdeclast_si128(v[i], k);
  }
#else
  unsigned r = 0;
  for (; r + 1 < rk.rounds; r++) {
    for (size_t i = 0; i < N; i++) {
      v[i] = kEncrypt ? vaesmcq_u8(vaeseq_u8(v[i], rk.k[r]))
                      : vaesimcq_u8(vaesdq_u8(v[i], rk.k[r]));
    }
  }
  for (size_t i = 0; i < N; i++) {
    v[i] = veorq_u8(kEncrypt ? vaeseq_u8(v[i], rk.k[r]) : vaesdq_u8(v[i], rk.k[r]),
                    rk.k[r + 1]);
  }
#endif
}

template <size_t N>
inline void encrypt_n(const round_keys &rk, uint8x16_t (&v)[N]) {
  crypt_n<N, true>(rk, v);
}
template <size_t N>
inline void decrypt_n(const round_keys &rk, uint8x16_t (&v)[N]) {
  crypt_n<N, false>(rk, v);
}

inline uint8x16_t encrypt(const round_keys &rk, uint8x16_t b) {
  uint8x16_t v[1] = {b};
  encrypt_n(rk, v);
  return v[0];
}
inline uint8x16_t decrypt(const round_keys &rk, uint8x16_t b) {
  uint8x16_t v[1] = {b};
  decrypt_n(rk, v);
  return v[0];
}

// The counter block with its 32-bit big-endian counter word set to ctr.
inline uint8x16_t counter_with(uint8x16_t base, uint32_t ctr) {
  return vreinterpretq_u8_u32(
      vsetq_lane_u32(__builtin_bswap32(ctr), vreinterpretq_u32_u8(base), 3));
}

}  // namespace flx_aes
}  // namespace FLX_ARMV8_NS
