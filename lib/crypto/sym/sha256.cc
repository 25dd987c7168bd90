// SHA-256 (FIPS 180-4): the caller-owned state, the portable block function
// and the SHA-256 digest method.

#include <cstring>

#include "crypto/sha256.h"
#include "internal/armv8.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"
#include "internal/host_cpu.h"
#include "internal/sha256_k.h"
#include "internal/sha2_rounds.h"

namespace {

// The block function of this build: the ARMv8 SHA-256 instructions where the
// processor has them, the x86 SHA extensions where the host has them, else
// the portable one.
inline void sha256_block(uint32_t h[8], const uint8_t *data, size_t blocks) {
#if defined(__ARM_FEATURE_SHA2)
  sha256_block_armv8(h, data, blocks);
#elif defined(__x86_64__)
  // Decided at run time, since one x86-64 build may run on hosts with and without the extensions;
  // the ARM branch above is fixed when the code is built.
  if (flx_cpu_has(FLX_CPU_SHA)) {
    sha256_block_x86(h, data, blocks);
  } else {
    sha256_block_generic(h, data, blocks);
  }
#else
  sha256_block_generic(h, data, blocks);
#endif
}

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

digest_method g_sha256;
uint32_t g_sha256_ready;

void sha256_digest_init(digest_ctx *ctx) {
  sha256_init(static_cast<sha256_state *>(ctx->hash_state));
}
void sha256_digest_update(digest_ctx *ctx, const void *data, size_t len) {
  sha256_update(static_cast<sha256_state *>(ctx->hash_state), data, len);
}
void sha256_digest_final(digest_ctx *ctx, uint8_t *out) {
  sha256_state *st = static_cast<sha256_state *>(ctx->hash_state);
  // The output length comes from the state, where sha256_init sets it to SHA256_DIGEST_LENGTH.
  sha256_final_impl(out, st->md_len, st);
}

}  // namespace

// The portable compression: all 64 rounds written out, the working
// variables renamed instead of shifted, and the schedule kept as a rolling
// window of its last 16 words.
#define SHA256_SIG0(x) (rotr(x, 7) ^ rotr(x, 18) ^ ((x) >> 3))
#define SHA256_SIG1(x) (rotr(x, 17) ^ rotr(x, 19) ^ ((x) >> 10))
// From round 16 on, w[i & 15] still holds the word from 16 rounds ago and is updated in place. For
// i = 16, w[0] gains SIG0(w[1]) + w[9] + SIG1(w[14]), which are the words 15, 7 and 2 rounds back.
// Only d and h are written, so the next round merely takes its arguments rotated by one name. The
// expressions on e, f, g and on a, b, c are the choose and majority functions in forms that need
// fewer operations.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                        \
  do {                                                                                \
    if ((i) >= 16) {                                                                  \
      w[(i) & 15] += SHA256_SIG0(w[((i) + 1) & 15]) + w[((i) + 9) & 15] +              \
                     SHA256_SIG1(w[((i) + 14) & 15]);                                 \
    }                                                                                 \
    const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +                  \
                        (g ^ (e & (f ^ g))) + kSha256K[i] + w[(i) & 15];              \
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b))); \
    d += t1;                                                                          \
    h = t1 + t2;                                                                      \
  } while (0)
#define SHA256_ROUNDS8(i) FLX_SHA2_ROUNDS8(SHA256_ROUND, i)

// With blocks equal to 0 the state stays as it is.
void sha256_block_generic(uint32_t h[8], const uint8_t *data, size_t blocks) {
  uint32_t w[16];
  for (; blocks != 0; blocks--, data += 64) {
    for (int t = 0; t < 16; t++) w[t] = flx_load_be32(data + 4 * t);
    // The eighth working variable is called hh because h is the state array.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    SHA256_ROUNDS8(0);
    SHA256_ROUNDS8(8);
    SHA256_ROUNDS8(16);
    SHA256_ROUNDS8(24);
    SHA256_ROUNDS8(32);
    SHA256_ROUNDS8(40);
    SHA256_ROUNDS8(48);
    SHA256_ROUNDS8(56);
    // Adding the block's starting state back in makes the compression hard to invert and chains
    // the blocks.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  // The window holds words derived from the message, so it must not stay on the stack. One wipe
  // after the loop is enough because each block overwrites all 16 words.
  constant_time_wipe(w, sizeof(w));
}

#undef SHA256_ROUNDS8
#undef SHA256_ROUND
#undef SHA256_SIG1
#undef SHA256_SIG0

void sha256_init(sha256_state *state) {
  static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(state->h, kInit, sizeof(kInit));
  state->bit_count_lo = 0;
  state->bit_count_hi = 0;
  std::memset(state->block, 0, sizeof(state->block));
  state->block_fill = 0;
  state->md_len = SHA256_DIGEST_LENGTH;
}

void sha256_update(sha256_state *state, const void *data, size_t len) {
  // Returning here means that data is not touched for length 0 and may then be null.
  if (len == 0) return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // The message length is kept in bits as two 32-bit halves. The shift drops the top three bits of
  // the low word, and len >> 29 adds them to the high half; a sum smaller than before signals a
  // carry. For len = 2^29 the low half gains 0 and the high half 1, which is 2^32 bits.
  uint32_t lo = state->bit_count_lo + ((uint32_t)len << 3);
  if (lo < state->bit_count_lo) state->bit_count_hi++;
  state->bit_count_hi += (uint32_t)((uint64_t)len >> 29);
  state->bit_count_lo = lo;

  uint32_t n = state->block_fill;
  if (n != 0) {
    // Testing len < 64 first keeps a huge len from wrapping the sum: n = 10 with len = SIZE_MAX -
    // 5 would add up to 4 and pass as small.
    if (len < 64 && n + len < 64) {
      std::memcpy(state->block + n, p, len);
      state->block_fill = n + (uint32_t)len;
      return;
    }
    // With n = 60 and len = 10, four bytes complete the block and six are left for below. A block
    // that becomes exactly full is compressed at once, so block_fill stays under 64, as the final
    // step requires.
    std::memcpy(state->block + n, p, 64 - n);
    sha256_block(state->h, state->block, 1);
    p += 64 - n;
    len -= 64 - n;
    constant_time_wipe(state->block, 64);
    state->block_fill = 0;
  }
  const size_t blocks = len / 64;
  // Whole blocks are hashed straight from the caller's memory without passing through the buffer.
  if (blocks != 0) {
    sha256_block(state->h, p, blocks);
    p += blocks * 64;
    len -= blocks * 64;
  }
  // The buffer is empty at this point, so the tail of at most 63 bytes goes to its start.
  if (len != 0) std::memcpy(state->block, p, len);
  state->block_fill = (uint32_t)len;
}

void sha256_final_impl(uint8_t *out, size_t md_len, sha256_state *state) {
  uint32_t n = state->block_fill;
  FLX_ASSERT_TEXT(n < 64, "n < Traits::kBlockSize");
  state->block[n++] = 0x80;
  // The last 8 bytes of the final block are reserved for the length. With 55 buffered bytes the
  // marker brings n to 56 and one block is enough; with 56 it brings n to 57, so this block is
  // zero-filled and compressed and the length goes into a second one.
  if (n > 56) {
    std::memset(state->block + n, 0, 64 - n);
    sha256_block(state->h, state->block, 1);
    n = 0;
  }
  std::memset(state->block + n, 0, 56 - n);
  flx_store_be32(state->block + 56, state->bit_count_hi);
  flx_store_be32(state->block + 60, state->bit_count_lo);
  sha256_block(state->h, state->block, 1);
  state->block_fill = 0;
  // Only the buffer is cleared; h keeps the finished hash, so the state needs sha256_init before
  // it can take another message.
  constant_time_wipe(state->block, 64);

  // Both checks come before the first write to out. The digest is written in whole words, hence
  // the multiple of 4: 32 bytes are 8 words.
  FLX_ASSERT(md_len <= SHA256_DIGEST_LENGTH);
  FLX_ASSERT(md_len % 4 == 0);
  for (size_t i = 0; i < md_len / 4; i++) flx_store_be32(out + 4 * i, state->h[i]);
}

const digest_method *sha256_digest_method(void) {
  if (g_sha256_ready == 0) {
    g_sha256_ready = 1;
    g_sha256.type_id = NID_sha256;
    g_sha256.md_size = SHA256_DIGEST_LENGTH;
    g_sha256.flags = 0;
    g_sha256.init = sha256_digest_init;
    g_sha256.update = sha256_digest_update;
    g_sha256.final = sha256_digest_final;
    g_sha256.block_size = SHA256_BLOCK_SIZE;
    // The callbacks cast hash_state to sha256_state, so the block behind it must have at least
    // this size.
    g_sha256.ctx_size = sizeof(sha256_state);
  }
  return &g_sha256;
}
