#pragma once

// GCM (SP 800-38D) over AES: the per-key state, the per-message context and
// the GHASH and fused AES-GCM kernels on the ARMv8 carry-less multiply.
// This layer queues no errors: a violated limit returns 0.

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"

// One GHASH table entry: a 128-bit value as two 64-bit halves.
struct u128_block {
  uint64_t lo;
  uint64_t hi;
};

typedef void (*ghash_gmult_fn)(uint8_t acc[16], const u128_block table[16]);
typedef void (*ghash_ghash_fn)(uint8_t acc[16], const u128_block table[16], const uint8_t *in,
                               size_t len);

// Per key; cleared to zero before aes_ctr_set_key.
struct gcm_key {
  u128_block ghash_table[16];
  ghash_gmult_fn gmult_fn;
  ghash_ghash_fn ghash_fn;
  aes_key key;
  aes_ctr32_fn ctr_fn;
  aes_block_fn block_fn;
  uint32_t kernel;  // 4: fused ARMv8 kernels; 0: separate CTR + GHASH
};

// Per message.
struct gcm_context {
  uint8_t counter_block[16];
  uint8_t keystream_block[16];
  uint8_t tag_mask[16];
  uint64_t aad_len;
  uint64_t msg_len;
  uint8_t ghash_acc[16];
  uint32_t partial_msg;
  uint32_t partial_aad;
};

inline constexpr uint64_t GCM_MAX_AAD_LEN = uint64_t{1} << 61;
inline constexpr uint64_t GCM_MAX_MSG_LEN = (uint64_t{1} << 36) - 32;

// key_bytes must be 16, 24 or 32 (checked by assertion).
void aes_ctr_set_key(gcm_key *gkey, const uint8_t *key, size_t key_bytes);

void gcm_set_iv(const gcm_key *key, gcm_context *ctx, const uint8_t *iv, size_t iv_len);
int gcm_aad(const gcm_key *key, gcm_context *ctx, const uint8_t *aad, size_t len);
int gcm_crypt(const gcm_key *key, gcm_context *ctx, const uint8_t *in, uint8_t *out, size_t len);
int gcm_decrypt(const gcm_key *key, gcm_context *ctx, const uint8_t *in, uint8_t *out,
                size_t len);
void gcm_tag(const gcm_key *key, gcm_context *ctx, uint8_t tag[16]);

// GHASH in the kernels' representation; h_hi and h_lo are bytes 0-7 and 8-15
// of H read big-endian.
void ghash_armv8_init(u128_block table[16], uint64_t h_hi, uint64_t h_lo);
void ghash_armv8_gmult(uint8_t acc[16], const u128_block table[16]);
void ghash_armv8_ghash(uint8_t acc[16], const u128_block table[16], const uint8_t *in,
                       size_t len);

// CTR-encrypt (or decrypt) bits / 8 bytes (whole blocks) from the counter
// block, hashing the ciphertext into acc; acc and the counter are written
// back. Returns the bytes processed.
size_t aes_gcm_armv8_encrypt_kernel(const uint8_t *in, uint64_t bits, uint8_t *out,
                                    uint8_t acc[16], uint8_t counter[16], const aes_key *key,
                                    const u128_block table[16]);
size_t aes_gcm_armv8_decrypt_kernel(const uint8_t *in, uint64_t bits, uint8_t *out,
                                    uint8_t acc[16], uint8_t counter[16], const aes_key *key,
                                    const u128_block table[16]);
