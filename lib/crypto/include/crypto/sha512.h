// SHA-512 and SHA-384 (FIPS 180-4): direct functions on a caller-owned state
// and the SHA-512 digest method.
#pragma once

#include <cstddef>
#include <cstdint>

struct digest_ctx;
struct digest_method;

struct sha512_state {
  uint64_t h[8];         // chaining value
  uint64_t length_low;   // message length in bits, low 64 bits
  uint64_t length_high;  // message length in bits, high 64 bits
  uint8_t block[128];    // partial input block
  uint32_t block_used;   // bytes held in block (0..127)
  uint32_t md_len;       // 64 for SHA-512, 48 for SHA-384
};
static_assert(sizeof(sha512_state) == 216, "sha512_state layout");

inline constexpr uint32_t FLX_SHA512_DIGEST_LEN = 64;
inline constexpr uint32_t FLX_SHA384_DIGEST_LEN = 48;
inline constexpr uint32_t FLX_SHA512_BLOCK_LEN = 128;
inline constexpr int FLX_NID_SHA512 = 674;

void sha512_init(sha512_state* state);
void sha384_init(sha512_state* state);

// Absorbs len bytes. Returns 0: this function cannot fail, and its callers
// were written against that value, so it does not follow the library's
// 1-for-success rule.
int sha512_update(sha512_state* state, const void* data, size_t len);

// Pads, compresses and writes the first md_len bytes of the chaining value
// (md_len a multiple of 8, at most 64). The state is not wiped.
void sha512_final_impl(uint8_t* out, size_t md_len, sha512_state* state);

// Finishes a state started with sha384_init and writes 48 bytes. Returns 0,
// like sha512_update (kept for its callers; not the 1-for-success rule).
int FLX_sha384_final(uint8_t out[48], sha512_state* state);

// Compresses count (>= 1) consecutive 128-byte blocks into h.
void sha512_block_generic(uint64_t h[8], const uint8_t* blocks, size_t count);

// The SHA-512 digest method (nid 674, 64-byte digest, 128-byte block, a
// sha512_state as its md_data) and its callbacks. There is no SHA-384 method.
const digest_method* sha512_digest_method();
void sha512_digest_init(digest_ctx* ctx);
void sha512_digest_update(digest_ctx* ctx, const void* data, size_t len);
void sha512_digest_final(digest_ctx* ctx, uint8_t* out);
