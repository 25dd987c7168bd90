#pragma once

// HMAC (RFC 2104) and the HKDF expand step (RFC 5869) over any digest method.

#include <cstddef>
#include <cstdint>

#include "crypto/digest.h"

// Zero before first use; release with hmac_ctx_wipe.
struct hmac_ctx {
  const digest_method *md;
  digest_ctx work_ctx;
  digest_ctx inner_ctx;
  digest_ctx outer_ctx;
};

// Sets up (key given, or a new method) or restarts (key null, same method)
// the context. A null key must come with key_len 0.
int HMAC_Init_ex(hmac_ctx *ctx, const void *key, size_t key_len, const digest_method *md);
void hmac_update(hmac_ctx *ctx, const void *data, size_t len);
// Writes md_size bytes of tag; stores the length through out_len when given.
int hmac_finish(hmac_ctx *ctx, uint8_t *out, uint32_t *out_len);
// Wipes and frees the digest states and zeroes the record (not freed).
void hmac_ctx_wipe(hmac_ctx *ctx);

// RFC 5869 expand. (31, 100) when out_len needs more than 255 blocks.
int HKDF_expand(uint8_t *out, size_t out_len, const digest_method *md, const uint8_t *prk,
                size_t prk_len, const uint8_t *info, size_t info_len);

#define FLX_R_HKDF_OUTPUT_TOO_LARGE 100
#define FLX_R_HKDF_HMAC_FAILED 28
