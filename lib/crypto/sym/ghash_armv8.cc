// GHASH on the ARMv8 carry-less multiply (PMULL, PMULL2) and the fused
// AES-GCM kernels.
//
// Representation: a field element is kept as its 16-byte block read as one
// big-endian 128-bit number, so the coefficient of x^0 is the top bit (lane 1
// holds bytes 0-7, lane 0 bytes 8-15). The powers of H in the table are
// "twisted", multiplied by x^-1, so that the plain 256-bit carry-less product
// of an element and a table entry is the product in this representation
// without a shift. The reduction modulo x^128 + x^7 + x^2 + x + 1 folds the
// low 128 bits in two 64-bit steps with the constant 0xc2 << 56 (x^128 mod the
// polynomial, twisted the same way). Everything is branch-free on the data.

#include "crypto/gcm.h"
#include "internal/aes_rounds.h"
#include "internal/armv8.h"

namespace FLX_ARMV8_NS {
namespace {

constexpr uint64_t kReduce = 0xc200000000000000ull;

inline uint64x2_t pmull(uint64_t a, uint64_t b) {
  return vreinterpretq_u64_p128(vmull_p64((poly64_t)a, (poly64_t)b));
}

inline uint64x2_t load_elem(const uint8_t *p) {
  return vreinterpretq_u64_u8(flx_rev128(vld1q_u8(p)));
}
inline void store_elem(uint8_t *p, uint64x2_t v) {
  vst1q_u8(p, flx_rev128(vreinterpretq_u8_u64(v)));
}
inline uint64x2_t load_entry(const u128_block *t) {
  return vld1q_u64(reinterpret_cast<const uint64_t *>(t));
}

// Unreduced Karatsuba products, summed over several blocks.
struct product {
  uint64x2_t lo = vdupq_n_u64(0);
  uint64x2_t mid = vdupq_n_u64(0);
  uint64x2_t hi = vdupq_n_u64(0);

  // += a * h, where lane kHigh of hk is h.lo ^ h.hi. Everything stays in
  // vector registers.
  template <bool kHigh>
  void add(uint64x2_t a, uint64x2_t h, uint64x2_t hk) {
    lo = veorq_u64(lo, flx_pmull_lo(a, h));
    hi = veorq_u64(hi, flx_pmull_hi(a, h));
    const uint64x2_t ak = veorq_u64(a, flx_swap_lanes(a));  // a.lo ^ a.hi in both lanes
    mid = veorq_u64(mid, kHigh ? flx_pmull_hi(ak, hk) : flx_pmull_lo(ak, hk));
  }

  uint64x2_t reduce() const {
    uint64x2_t m = veorq_u64(mid, veorq_u64(lo, hi));
    uint64_t w0 = vgetq_lane_u64(lo, 0);
    uint64_t w1 = vgetq_lane_u64(lo, 1) ^ vgetq_lane_u64(m, 0);
    uint64_t w2 = vgetq_lane_u64(hi, 0) ^ vgetq_lane_u64(m, 1);
    uint64_t w3 = vgetq_lane_u64(hi, 1);
    // Fold w0 (x^192..x^255) into w2:w1, then w1 (x^128..x^191) into w3:w2.
    uint64x2_t t = pmull(w0, kReduce);
    w2 ^= vgetq_lane_u64(t, 1) ^ w0;
    w1 ^= vgetq_lane_u64(t, 0);
    uint64x2_t u = pmull(w1, kReduce);
    uint64x2_t r = vdupq_n_u64(w2 ^ vgetq_lane_u64(u, 0));
    return vsetq_lane_u64(w3 ^ vgetq_lane_u64(u, 1) ^ w1, r, 1);
  }
};

inline uint64_t kara(uint64x2_t h) { return vgetq_lane_u64(h, 0) ^ vgetq_lane_u64(h, 1); }

inline uint64x2_t mul(uint64x2_t a, uint64x2_t h) {
  product p;
  p.add<false>(a, h, veorq_u64(h, flx_swap_lanes(h)));
  return p.reduce();
}

// The powers of H with their Karatsuba values (k12: lane 0 for H, lane 1
// for H^2; k34 likewise), loaded once per call.
struct powers {
  uint64x2_t h1, h2, h3, h4;
  uint64x2_t k12, k34;
  explicit powers(const u128_block table[16]) {
    h1 = load_entry(&table[0]);
    h2 = load_entry(&table[1]);
    k12 = load_entry(&table[2]);
    h3 = load_entry(&table[3]);
    h4 = load_entry(&table[4]);
    k34 = load_entry(&table[5]);
  }
  ~powers() { constant_time_wipe(this, sizeof(*this)); }
  powers(const powers &) = delete;
  powers &operator=(const powers &) = delete;
};

// X = (X ^ b0) H^4 + b1 H^3 + b2 H^2 + b3 H, one reduction.
inline uint64x2_t hash4(const powers &pw, uint64x2_t x, uint64x2_t b0, uint64x2_t b1,
                        uint64x2_t b2, uint64x2_t b3) {
  product p;
  p.add<true>(veorq_u64(x, b0), pw.h4, pw.k34);
  p.add<false>(b1, pw.h3, pw.k34);
  p.add<true>(b2, pw.h2, pw.k12);
  p.add<false>(b3, pw.h1, pw.k12);
  return p.reduce();
}

}  // namespace

void ghash_armv8_init(u128_block table[16], uint64_t h_hi, uint64_t h_lo) {
  // H x^-1: shift the number left by one; when the top bit (x^0) falls out,
  // add x^-1 = x^127 + x^6 + x + 1, which is 0xc2 << 120 | 1.
  uint64_t carry = 0u - (h_hi >> 63);
  uint64_t hi = (h_hi << 1) | (h_lo >> 63);
  uint64_t lo = h_lo << 1;
  hi ^= kReduce & carry;
  lo ^= 1 & carry;
  uint64x2_t h[4];
  h[0] = vsetq_lane_u64(hi, vdupq_n_u64(lo), 1);
  for (int i = 1; i < 4; i++) h[i] = mul(h[i - 1], h[0]);
  vst1q_u64(reinterpret_cast<uint64_t *>(&table[0]), h[0]);
  vst1q_u64(reinterpret_cast<uint64_t *>(&table[1]), h[1]);
  table[2].lo = kara(h[0]);
  table[2].hi = kara(h[1]);
  vst1q_u64(reinterpret_cast<uint64_t *>(&table[3]), h[2]);
  vst1q_u64(reinterpret_cast<uint64_t *>(&table[4]), h[3]);
  table[5].lo = kara(h[2]);
  table[5].hi = kara(h[3]);
  constant_time_wipe(h, sizeof(h));
}

void ghash_armv8_gmult(uint8_t acc[16], const u128_block table[16]) {
  store_elem(acc, mul(load_elem(acc), load_entry(&table[0])));
}

void ghash_armv8_ghash(uint8_t acc[16], const u128_block table[16], const uint8_t *in,
                       size_t len) {
  const powers pw(table);
  uint64x2_t x = load_elem(acc);
  for (; len >= 64; in += 64, len -= 64) {
    x = hash4(pw, x, load_elem(in), load_elem(in + 16), load_elem(in + 32), load_elem(in + 48));
  }
  if (len >= 32) {
    product p;
    p.add<true>(veorq_u64(x, load_elem(in)), pw.h2, pw.k12);
    p.add<false>(load_elem(in + 16), pw.h1, pw.k12);
    x = p.reduce();
    in += 32;
    len -= 32;
  }
  if (len >= 16) {
    product p;
    p.add<false>(veorq_u64(x, load_elem(in)), pw.h1, pw.k12);
    x = p.reduce();
  }
  store_elem(acc, x);
}

namespace {

// N blocks (a multiple of four) of CTR from counter word ctr, the
// ciphertext hashed into x: the output when encrypting, the input when
// decrypting (read before the output may overwrite it).
template <size_t N, bool kEncrypt>
inline uint64x2_t gcm_blocks(const flx_aes::round_keys &rk, const powers &pw, uint8x16_t base,
                             uint32_t ctr, const uint8_t *src, uint8_t *dst, uint64x2_t x) {
  uint8x16_t k[N];
#pragma GCC unroll 8
  for (size_t j = 0; j < N; j++) k[j] = flx_aes::counter_with(base, ctr + (uint32_t)j);
  flx_aes::encrypt_n(rk, k);
  uint64x2_t h[N];
#pragma GCC unroll 8
  for (size_t j = 0; j < N; j++) {
    const uint8x16_t p = vld1q_u8(src + 16 * j);
    const uint8x16_t c = veorq_u8(p, k[j]);
    vst1q_u8(dst + 16 * j, c);
    h[j] = vreinterpretq_u64_u8(flx_rev128(kEncrypt ? c : p));
  }
#pragma GCC unroll 2
  for (size_t j = 0; j < N; j += 4) x = hash4(pw, x, h[j], h[j + 1], h[j + 2], h[j + 3]);
  return x;
}

template <bool kEncrypt>
size_t gcm_kernel(const uint8_t *in, uint64_t bits, uint8_t *out, uint8_t acc[16],
                  uint8_t counter[16], const aes_key *key, const u128_block table[16]) {
  const size_t blocks = (size_t)(bits / 128);
  if (blocks == 0) return 0;
  const flx_aes::round_keys rk(key);
  const powers pw(table);
  const uint8x16_t base = vld1q_u8(counter);
  uint32_t ctr = flx_load_be32(counter + 12);
  uint64x2_t x = load_elem(acc);
  // Blocks per step: eight keep the x86 AES unit busy, four elsewhere; the
  // rest of the groups of four go four at a time.
  constexpr size_t kStep = FLX_ARMV8_X86 ? 8 : 4;
  size_t i = 0;
  for (; i + kStep <= blocks; i += kStep, ctr += kStep)
    x = gcm_blocks<kStep, kEncrypt>(rk, pw, base, ctr, in + 16 * i, out + 16 * i, x);
  for (; i + 4 <= blocks; i += 4, ctr += 4)
    x = gcm_blocks<4, kEncrypt>(rk, pw, base, ctr, in + 16 * i, out + 16 * i, x);
  for (; i < blocks; i++, ctr++) {
    uint8x16_t k = flx_aes::encrypt(rk, flx_aes::counter_with(base, ctr));
    uint8x16_t p = vld1q_u8(in + 16 * i);
    uint8x16_t c = veorq_u8(p, k);
    vst1q_u8(out + 16 * i, c);
    x = mul(veorq_u64(x, vreinterpretq_u64_u8(flx_rev128(kEncrypt ? c : p))), pw.h1);
  }
  store_elem(acc, x);
  flx_store_be32(counter + 12, ctr);
  return blocks * 16;
}

}  // namespace

size_t aes_gcm_armv8_encrypt_kernel(const uint8_t *in, uint64_t bits, uint8_t *out,
                                    uint8_t acc[16], uint8_t counter[16], const aes_key *key,
                                    const u128_block table[16]) {
  return gcm_kernel<true>(in, bits, out, acc, counter, key, table);
}

size_t aes_gcm_armv8_decrypt_kernel(const uint8_t *in, uint64_t bits, uint8_t *out,
                                    uint8_t acc[16], uint8_t counter[16], const aes_key *key,
                                    const u128_block table[16]) {
  return gcm_kernel<false>(in, bits, out, acc, counter, key, table);
}

}  // namespace FLX_ARMV8_NS
