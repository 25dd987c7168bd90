// AES on the ARMv8 AES instructions (AESE, AESD, AESMC, AESIMC): key
// schedules, block functions and the CBC and CTR kernels. Only the AES
// instructions and XOR touch key or data; nothing branches on them. Built
// once per form of the instructions (internal/armv8.h); the entry points of
// crypto/aes.h choose one (armv8_dispatch.cc).

#include <cstring>

#include "crypto/aes.h"
#include "internal/aes_rounds.h"
#include "internal/armv8.h"
#include "internal/constant_time.h"

namespace FLX_ARMV8_NS {
namespace {

const uint8_t *round_key_bytes(const aes_key *key, unsigned r) {
  return reinterpret_cast<const uint8_t *>(&key->round_keys[4 * r]);
}

// SubWord with AESE on a zero round key: every column of the input holds w,
// so ShiftRows has no effect and lane 0 is SubWord(w).
uint32_t sub_word(uint32_t w) {
#if !FLX_ARMV8_PORTABLE
  uint8x16_t v = vreinterpretq_u8_u32(vdupq_n_u32(w));
  v = vaeseq_u8(v, vdupq_n_u8(0));
  return vgetq_lane_u32(vreinterpretq_u32_u8(v), 0);
#else
  // The portable stand-in runs the S-box on the word alone.
  return flx_portable::sub_word(w);
#endif
}

uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

using namespace flx_aes;

int aes_armv8_set_encrypt_key(const uint8_t *user_key, int bits, aes_key *key) {
  if (bits != 128 && bits != 192 && bits != 256) return -2;
  static const uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  const unsigned nk = (unsigned)bits / 32;
  const unsigned rounds = nk + 6;
  const unsigned total = 4 * (rounds + 1);
  uint32_t *w = key->round_keys;
  std::memcpy(w, user_key, 4 * nk);
  // pos is i mod nk and step is i / nk - 1, kept as counters (no division).
  for (unsigned i = nk, pos = 0, step = 0; i < total; i++) {
    uint32_t t = w[i - 1];
    if (pos == 0) {
      t = rotr32(sub_word(t), 8) ^ rcon[step++];
    } else if (nk > 6 && pos == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
    if (++pos == nk) pos = 0;
  }
  key->rounds = rounds;
  return 0;
}

int aes_armv8_set_decrypt_key(const uint8_t *user_key, int bits, aes_key *key) {
  if (bits != 128 && bits != 192 && bits != 256) return -2;
  aes_key enc;
  FLX_ARMV8_NS::aes_armv8_set_encrypt_key(user_key, bits, &enc);
  const unsigned rounds = enc.rounds;
  for (unsigned r = 0; r <= rounds; r++) {
    uint8x16_t k = vld1q_u8(round_key_bytes(&enc, rounds - r));
    if (r != 0 && r != rounds) k = vaesimcq_u8(k);
    vst1q_u8(reinterpret_cast<uint8_t *>(&key->round_keys[4 * r]), k);
  }
  key->rounds = rounds;
  constant_time_wipe(&enc, sizeof(enc));
  return 0;
}

void aes_armv8_encrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key *key) {
  round_keys rk(key);
  vst1q_u8(out, encrypt(rk, vld1q_u8(in)));
}

void aes_armv8_decrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key *key) {
  round_keys rk(key);
  vst1q_u8(out, decrypt(rk, vld1q_u8(in)));
}

namespace {

// N blocks of CBC decryption; the ciphertext is read before the output is
// written, so in and out may be the same buffer.
template <size_t N>
inline void cbc_decrypt_n(const round_keys &rk, const uint8_t *in, uint8_t *out,
                          uint8x16_t *chain) {
  uint8x16_t c[N], d[N];
#pragma GCC unroll 8
  for (size_t j = 0; j < N; j++) d[j] = c[j] = vld1q_u8(in + 16 * j);
  decrypt_n(rk, d);
#pragma GCC unroll 8
  for (size_t j = 0; j < N; j++) {
    vst1q_u8(out + 16 * j, veorq_u8(d[j], j == 0 ? *chain : c[j - 1]));
  }
  *chain = c[N - 1];
}

// N blocks of CTR from counter word ctr.
template <size_t N>
inline void ctr_n(const round_keys &rk, uint8x16_t base, uint32_t ctr, const uint8_t *in,
                  uint8_t *out) {
  uint8x16_t k[N];
#pragma GCC unroll 8
  for (size_t j = 0; j < N; j++) k[j] = counter_with(base, ctr + (uint32_t)j);
  encrypt_n(rk, k);
#pragma GCC unroll 8
  for (size_t j = 0; j < N; j++) {
    vst1q_u8(out + 16 * j, veorq_u8(vld1q_u8(in + 16 * j), k[j]));
  }
}

// The last blocks (fewer than kWide), all at once.
template <size_t N>
inline void cbc_decrypt_tail(const round_keys &rk, const uint8_t *in, uint8_t *out, size_t left,
                             uint8x16_t *chain) {
  if constexpr (N > 0) {
    if (left == N) return cbc_decrypt_n<N>(rk, in, out, chain);
    cbc_decrypt_tail<N - 1>(rk, in, out, left, chain);
  }
}
template <size_t N>
inline void ctr_tail(const round_keys &rk, uint8x16_t base, uint32_t ctr, const uint8_t *in,
                     uint8_t *out, size_t left) {
  if constexpr (N > 0) {
    if (left == N) return ctr_n<N>(rk, base, ctr, in, out);
    ctr_tail<N - 1>(rk, base, ctr, in, out, left);
  }
}

}  // namespace

void aes_armv8_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len, const aes_key *key,
                           uint8_t ivec[16], int enc) {
  size_t blocks = len / 16;
  if (blocks == 0) return;
  round_keys rk(key);
  uint8x16_t chain = vld1q_u8(ivec);
  if (enc) {
    for (size_t i = 0; i < blocks; i++) {
      chain = encrypt(rk, veorq_u8(vld1q_u8(in + 16 * i), chain));
      vst1q_u8(out + 16 * i, chain);
    }
  } else {
    size_t i = 0;
    for (; i + kWide <= blocks; i += kWide)
      cbc_decrypt_n<kWide>(rk, in + 16 * i, out + 16 * i, &chain);
    cbc_decrypt_tail<kWide - 1>(rk, in + 16 * i, out + 16 * i, blocks - i, &chain);
  }
  vst1q_u8(ivec, chain);
}

void aes_armv8_ctr32_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks,
                                    const aes_key *key, const uint8_t counter[16]) {
  if (blocks == 0) return;
  round_keys rk(key);
  const uint8x16_t base = vld1q_u8(counter);
  const uint32_t ctr = flx_load_be32(counter + 12);
  size_t i = 0;
  for (; i + kWide <= blocks; i += kWide)
    ctr_n<kWide>(rk, base, ctr + (uint32_t)i, in + 16 * i, out + 16 * i);
  ctr_tail<kWide - 1>(rk, base, ctr + (uint32_t)i, in + 16 * i, out + 16 * i, blocks - i);
}

}  // namespace FLX_ARMV8_NS
