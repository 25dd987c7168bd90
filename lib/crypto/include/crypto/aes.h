#pragma once

// AES (FIPS 197) on the ARMv8 AES instructions: key schedules, single-block
// functions and the CBC and CTR bulk kernels.

#include <cstddef>
#include <cstdint>

// An expanded key (no alignment needed: the kernels load it byte-wise).
// Round key r is the 16 bytes of schedule words
// w[4r] .. w[4r+3] in order, as the AES instructions take them. A decryption
// schedule holds the round keys in reverse order with InvMixColumns applied
// to all but the first and the last (the equivalent inverse cipher).
struct aes_key {
  uint32_t round_keys[60];
  uint32_t rounds;  // 10, 12 or 14
};

typedef void (*aes_block_fn)(const uint8_t in[16], uint8_t out[16], const aes_key *key);
typedef void (*aes_ctr32_fn)(const uint8_t *in, uint8_t *out, size_t blocks,
                             const aes_key *key, const uint8_t counter[16]);

// 0 on success; -2 (nothing written) when bits is not 128, 192 or 256.
int aes_armv8_set_encrypt_key(const uint8_t *user_key, int bits, aes_key *key);
int aes_armv8_set_decrypt_key(const uint8_t *user_key, int bits, aes_key *key);

// One block; in and out may be the same buffer.
void aes_armv8_encrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key *key);
void aes_armv8_decrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key *key);

// CBC over floor(len / 16) blocks; ivec holds the chaining value before and
// the last ciphertext block after. enc non-zero encrypts (with an encryption
// schedule), zero decrypts (with a decryption schedule). In-place is allowed.
void aes_armv8_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len, const aes_key *key,
                           uint8_t ivec[16], int enc);

// XORs block j of in with E(key, counter + j), where only the big-endian
// 32-bit word in bytes 12-15 is increased (mod 2^32). The counter block is
// not written back.
void aes_armv8_ctr32_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t blocks,
                                    const aes_key *key, const uint8_t counter[16]);
