#pragma once

// The library's random numbers: one CTR-DRBG (SP 800-90A, AES-256, no
// derivation function) per process, seeded from the OS random-number
// service.

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"

struct ctr_drbg_state {
  aes_key key;
  aes_block_fn block_fn;
  aes_ctr32_fn ctr_fn;
  uint8_t v[16];
  uint64_t reseed_counter;
  uint64_t generation;
  uint32_t calls;
  uint32_t reseed_request;
};

inline constexpr size_t CTR_DRBG_ENTROPY_LEN = 48;
inline constexpr size_t CTR_DRBG_MAX_GENERATE = 65536;
inline constexpr uint32_t CTR_DRBG_RESEED_INTERVAL = 4096;
inline constexpr uint64_t CTR_DRBG_GENERATION = 0xc0ffee;

// Fills out with len random bytes; stops the app when no entropy can be had.
void drbg_random_bytes(uint8_t *out, size_t len, const uint8_t additional_data[32]);

int ctr_drbg_generate(ctr_drbg_state *state, uint8_t *out, size_t len, const uint8_t *adata,
                      size_t adata_len);
void ctr_drbg_update(ctr_drbg_state *state, const uint8_t *data, size_t len);

// Instantiation and reseeding from given entropy, as drbg_random_bytes does
// them (the instantiation mask is applied on instantiation only).
void ctr_drbg_instantiate(ctr_drbg_state *state, const uint8_t entropy[48]);
void ctr_drbg_reseed(ctr_drbg_state *state, const uint8_t entropy[48]);

// The process's DRBG state, null before the first request (for tests).
ctr_drbg_state *drbg_process_state(void);
