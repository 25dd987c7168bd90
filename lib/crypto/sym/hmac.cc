// HMAC (RFC 2104) and the HKDF expand step (RFC 5869). The key block, the
// pads, the inner hash and the HKDF blocks are wiped after use.

#include <cstring>

#include "crypto/err.h"
#include "crypto/hmac.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

// Keeps three digest contexts per key: inner_ctx and outer_ctx have absorbed the padded key and
// stay unchanged, while work_ctx carries the running message. Set-up copies the inner state to
// work_ctx, updates feed it, and finishing hashes its result under a copy of the outer state. A
// null key with an unchanged digest therefore restarts with a single copy, which HKDF_expand uses
// for each block after the first.
int HMAC_Init_ex(hmac_ctx *ctx, const void *key, size_t key_len, const digest_method *md) {
  if (md == nullptr) md = ctx->md;
  if (key == nullptr && md == ctx->md) {
    return EVP_MD_CTX_copy_ex(&ctx->work_ctx, &ctx->inner_ctx);
  }
  FLX_ASSERT(key != nullptr || key_len == 0);
  FLX_ASSERT(md != nullptr);

  uint8_t key_block[128];
  uint8_t pad[128];
  int ok = 0;
  std::memset(key_block, 0, sizeof(key_block));
  const size_t block_size = md->block_size;
  FLX_ASSERT(block_size <= sizeof(key_block));
  FLX_ASSERT_TEXT(md->md_size <= block_size, "EVP_MD_size(md) <= block_size");

  size_t key_block_len;
  // A key longer than a block is replaced by its digest; a key of exactly block_size bytes is used
  // as it is.
  if (key_len > block_size) {
    if (!EVP_DigestInit_ex(&ctx->work_ctx, md)) goto out;
    digest_update(&ctx->work_ctx, key, key_len);
    EVP_DigestFinal_ex(&ctx->work_ctx, key_block, nullptr);
    key_block_len = md->md_size;
  } else {
    if (key_len != 0) std::memcpy(key_block, key, key_len);
    key_block_len = key_len;
  }
  std::memset(key_block + key_block_len, 0, sizeof(key_block) - key_block_len);

  for (size_t i = 0; i < block_size; i++) pad[i] = key_block[i] ^ 0x36;
  if (!EVP_DigestInit_ex(&ctx->inner_ctx, md)) goto out;
  digest_update(&ctx->inner_ctx, pad, block_size);

  for (size_t i = 0; i < block_size; i++) pad[i] = key_block[i] ^ 0x5c;
  if (!EVP_DigestInit_ex(&ctx->outer_ctx, md)) goto out;
  digest_update(&ctx->outer_ctx, pad, block_size);

  // Stored only once both pads are absorbed, since a matching md is what allows the restart
  // without a key.
  ctx->md = md;
  ok = EVP_MD_CTX_copy_ex(&ctx->work_ctx, &ctx->inner_ctx);
out:
  constant_time_wipe(key_block, sizeof(key_block));
  constant_time_wipe(pad, sizeof(pad));
  return ok;
}

void hmac_update(hmac_ctx *ctx, const void *data, size_t len) {
  digest_update(&ctx->work_ctx, data, len);
}

// Overwrites work_ctx, so another message under this key needs HMAC_Init_ex first.
int hmac_finish(hmac_ctx *ctx, uint8_t *out, uint32_t *out_len) {
  uint8_t inner[EVP_MAX_MD_SIZE];
  uint32_t inner_len = 0;
  int ok = 0;
  EVP_DigestFinal_ex(&ctx->work_ctx, inner, &inner_len);
  if (!EVP_MD_CTX_copy_ex(&ctx->work_ctx, &ctx->outer_ctx)) {
    if (out_len != nullptr) *out_len = 0;
  } else {
    digest_update(&ctx->work_ctx, inner, inner_len);
    ok = EVP_DigestFinal_ex(&ctx->work_ctx, out, out_len);
  }
  constant_time_wipe(inner, sizeof(inner));
  return ok;
}

void hmac_ctx_wipe(hmac_ctx *ctx) {
  EVP_MD_CTX_cleanup(&ctx->inner_ctx);
  EVP_MD_CTX_cleanup(&ctx->outer_ctx);
  EVP_MD_CTX_cleanup(&ctx->work_ctx);
  constant_time_wipe(ctx, sizeof(*ctx));
}

int HKDF_expand(uint8_t *out, size_t out_len, const digest_method *md, const uint8_t *prk,
                size_t prk_len, const uint8_t *info, size_t info_len) {
  const size_t digest_len = md->md_size;
  // The first test catches wrap-around in the rounding. The second keeps the block number within
  // one byte: a 32-byte digest allows up to 255 * 32 = 8160 bytes.
  if (out_len + digest_len < out_len || (out_len + digest_len - 1) / digest_len > 255) {
    FLX_PUT_ERROR(FLX_LIB_HKDF, FLX_R_HKDF_OUTPUT_TOO_LARGE);
    return 0;
  }
  const size_t n = (out_len + digest_len - 1) / digest_len;
  uint8_t previous[EVP_MAX_MD_SIZE];
  hmac_ctx hmac;
  std::memset(&hmac, 0, sizeof(hmac));
  int ok = HMAC_Init_ex(&hmac, prk, prk_len, md);
  size_t done = 0;
  // An out_len of 0 gives n = 0, so nothing is written and the call succeeds.
  for (size_t i = 1; ok && i <= n; i++) {
    const uint8_t ctr = (uint8_t)i;
    if (i != 1) {
      if (!HMAC_Init_ex(&hmac, nullptr, 0, nullptr)) {
        ok = 0;
        break;
      }
      // From the second block on, the input begins with the previous block in full.
      hmac_update(&hmac, previous, digest_len);
    }
    hmac_update(&hmac, info, info_len);
    hmac_update(&hmac, &ctr, 1);
    if (!hmac_finish(&hmac, previous, nullptr)) {
      ok = 0;
      break;
    }
    // The last block may be cut: 42 bytes from a 32-byte digest are copied as 32 and 10.
    const size_t todo = out_len - done < digest_len ? out_len - done : digest_len;
    std::memcpy(out + done, previous, todo);
    done += todo;
  }
  constant_time_wipe(previous, sizeof(previous));
  hmac_ctx_wipe(&hmac);
  if (!ok) {
    FLX_PUT_ERROR(FLX_LIB_HKDF, FLX_R_HKDF_HMAC_FAILED);
    return 0;
  }
  return 1;
}
