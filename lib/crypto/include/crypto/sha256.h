#pragma once

// SHA-256 (FIPS 180-4): a caller-owned state and the SHA-256 digest method.

#include <cstddef>
#include <cstdint>

#include "crypto/digest.h"

struct sha256_state {
  uint32_t h[8];
  uint32_t bit_count_lo;
  uint32_t bit_count_hi;
  uint8_t block[64];
  uint32_t block_fill;  // 0..63 between calls
  uint32_t md_len;      // 32
};

inline constexpr uint32_t SHA256_DIGEST_LENGTH = 32;
inline constexpr uint32_t SHA256_BLOCK_SIZE = 64;
inline constexpr uint32_t NID_sha256 = 672;

void sha256_init(sha256_state *state);
void sha256_update(sha256_state *state, const void *data, size_t len);
// Pads and writes md_len bytes (a multiple of 4, at most 32). The chaining
// words are left as they are; the buffered block is wiped.
void sha256_final_impl(uint8_t *out, size_t md_len, sha256_state *state);

// Compress blocks consecutive 64-byte blocks into h. The ARMv8 one exists
// where the processor has the SHA-256 instructions (and is then the one the
// state functions use). The x86 one exists in x86-64 builds; the state
// functions use it when the processor has the SHA extensions (and they are
// not switched off, internal/host_cpu.h), else the portable one.
void sha256_block_armv8(uint32_t h[8], const uint8_t *data, size_t blocks);
void sha256_block_x86(uint32_t h[8], const uint8_t *data, size_t blocks);
void sha256_block_generic(uint32_t h[8], const uint8_t *data, size_t blocks);

const digest_method *sha256_digest_method(void);
