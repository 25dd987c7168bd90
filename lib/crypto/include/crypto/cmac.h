#pragma once

// AES-CMAC (SP 800-38B) as a CBC-MAC through the cipher interface.

#include <cstddef>
#include <cstdint>

#include "crypto/cipher.h"

inline constexpr uint32_t AES_BLOCK_SIZE = 16;

struct cmac_ctx {
  cipher_ctx cctx;  // the cipher context: CBC encryption, its iv is the running MAC value
  uint8_t k1[16];
  uint8_t k2[16];
  uint8_t block[16];  // last input block, held back for CMAC_Final
  uint32_t block_used;
};

cmac_ctx *cmac_ctx_new(void);
// key_len must equal the method's key length; 0 (nothing queued) otherwise.
int cmac_start(cmac_ctx *ctx, const uint8_t *key, size_t key_len, const cipher_method *method);
int CMAC_Update(cmac_ctx *ctx, const uint8_t *in, size_t len);
// Writes block_size bytes of tag.
int CMAC_Final(cmac_ctx *ctx, uint8_t *out);
int cmac_reset(cmac_ctx *ctx);
// Wipes the embedded cipher context and the subkeys without freeing the
// record; for a context that lives inside another record or on the stack.
void cmac_ctx_wipe(cmac_ctx *ctx);
// Wipes and frees a context from cmac_ctx_new. Null does nothing.
void cmac_ctx_release(cmac_ctx *ctx);
