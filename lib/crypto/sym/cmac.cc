// AES-CMAC (SP 800-38B) as a CBC-MAC through the cipher interface.

#include <cstring>

#include "crypto/cmac.h"
#include "crypto/mem.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

// Computes a MAC by running the message through CBC encryption from a zero IV and keeping just the
// last block. cmac_start derives two subkeys, CMAC_Update ciphers each block known not to be the
// last, and CMAC_Final masks the held-back block with one subkey and encrypts it. Start comes
// first; cmac_reset readies the same key for another message.
const uint8_t kZeroBlock[AES_BLOCK_SIZE] = {0};

// Doubling in GF(2^n): shift left by one bit, big-endian, and reduce.
void dbl(uint8_t out[16], const uint8_t in[16], size_t block_size) {
  // All ones if the top bit is set, else zero, which avoids a branch on a secret bit. For 80 00 ..
  // 00 the shift gives zeros and the result ends in 87.
  const uint8_t carry_mask = (uint8_t)(0u - (in[0] >> 7));
  for (size_t i = 0; i + 1 < block_size; i++) {
    out[i] = (uint8_t)((in[i] << 1) | (in[i + 1] >> 7));
  }
  out[block_size - 1] = (uint8_t)(in[block_size - 1] << 1);
  out[block_size - 1] ^= carry_mask & (block_size == 16 ? 0x87 : 0x1b);
}

int cbc_block(cmac_ctx *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  int out_len = 0;
  return EVP_EncryptUpdate(&ctx->cctx, out, &out_len, in, (int)len);
}

size_t block_size_of(const cmac_ctx *ctx) { return ctx->cctx.cipher->block_size; }

}  // namespace

cmac_ctx *cmac_ctx_new(void) {
  cmac_ctx *ctx = static_cast<cmac_ctx *>(FLX_malloc(sizeof(cmac_ctx)));
  // Zeroing leaves the embedded cipher context with no method bound.
  if (ctx != nullptr) std::memset(ctx, 0, sizeof(*ctx));
  return ctx;
}

int cmac_start(cmac_ctx *ctx, const uint8_t *key, size_t key_len, const cipher_method *method) {
  const size_t bs = method->block_size;
  if ((bs != 16 && bs != 8) || key_len != method->key_length) return 0;
  uint8_t l[AES_BLOCK_SIZE];
  int ok = 0;
  if (!EVP_CipherInit_ex(&ctx->cctx, method, nullptr, key, kZeroBlock, 1)) goto out;
  // With a zero IV this yields the plain encryption of the zero block, the root of both subkeys.
  if (!ctx->cctx.cipher->cipher(&ctx->cctx, l, kZeroBlock, bs)) goto out;
  // That encryption moved the chain, so it goes back to zero before any message data.
  if (!EVP_CipherInit_ex(&ctx->cctx, nullptr, nullptr, nullptr, kZeroBlock, 1)) goto out;
  dbl(ctx->k1, l, bs);
  dbl(ctx->k2, ctx->k1, bs);
  ctx->block_used = 0;
  ok = 1;
out:
  constant_time_wipe(l, sizeof(l));
  return ok;
}

int CMAC_Update(cmac_ctx *ctx, const uint8_t *in, size_t len) {
  const size_t block_size = block_size_of(ctx);
  FLX_ASSERT(block_size <= AES_BLOCK_SIZE);
  if (ctx->block_used > 0) {
    size_t todo = block_size - ctx->block_used;
    if (todo > len) todo = len;
    if (todo != 0) std::memcpy(ctx->block + ctx->block_used, in, todo);
    ctx->block_used += (uint32_t)todo;
    in += todo;
    len -= todo;
    // A block just filled stays buffered, since it may be the last.
    if (len == 0) return 1;
    FLX_ASSERT(ctx->block_used == block_size);
  }
  // The scratch block receives the running MAC value: wiped on every way out.
  uint8_t scratch[AES_BLOCK_SIZE];
  int ok = 0;
  if (ctx->block_used > 0 && !cbc_block(ctx, scratch, ctx->block, block_size)) goto out;
  // Strictly greater, so 1 to 16 bytes remain: 32 bytes cipher one block and hold 16.
  while (len > block_size) {
    if (!cbc_block(ctx, scratch, in, block_size)) goto out;
    in += block_size;
    len -= block_size;
  }
  if (len != 0) std::memcpy(ctx->block, in, len);
  ctx->block_used = (uint32_t)len;
  ok = 1;
out:
  constant_time_wipe(scratch, sizeof(scratch));
  return ok;
}

int CMAC_Final(cmac_ctx *ctx, uint8_t *out) {
  const size_t block_size = block_size_of(ctx);
  FLX_ASSERT(block_size <= AES_BLOCK_SIZE);
  const uint8_t *mask = ctx->k1;
  // A short or empty last block is padded with 80 00 .. and takes the second subkey.
  if (ctx->block_used != block_size) {
    ctx->block[ctx->block_used] = 0x80;
    std::memset(ctx->block + ctx->block_used + 1, 0, block_size - ctx->block_used - 1);
    mask = ctx->k2;
  }
  for (size_t i = 0; i < block_size; i++) out[i] = ctx->block[i] ^ mask[i];
  return cbc_block(ctx, out, out, block_size);
}

int cmac_reset(cmac_ctx *ctx) {
  ctx->block_used = 0;
  return EVP_CipherInit_ex(&ctx->cctx, nullptr, nullptr, nullptr, kZeroBlock, 1);
}

void cmac_ctx_wipe(cmac_ctx *ctx) {
  if (ctx == nullptr) return;
  // Must come first: the wipe below erases the pointer to the cipher state.
  cipher_ctx_wipe(&ctx->cctx);
  constant_time_wipe(ctx, sizeof(*ctx));
}

void cmac_ctx_release(cmac_ctx *ctx) {
  if (ctx == nullptr) return;
  cmac_ctx_wipe(ctx);
  crypto_free(ctx);
}
