// The generic digest interface over static digest methods.

#include <cstring>

#include "crypto/digest.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

// Forwards digest work to a table of functions, with the context owning a heap block for the
// running hash. Init binds a method and allocates that block, update and final work on it, and
// copy duplicates it into another context. After final the state is wiped, so init must run before
// more data.
void check_pctx(const digest_ctx *ctx) {
  FLX_ASSERT_TEXT(ctx->pctx == nullptr || ctx->pctx_ops != nullptr,
                  "ctx->pctx == NULL || ctx->pctx_ops != NULL");
}

}  // namespace

int EVP_DigestInit_ex(digest_ctx *ctx, const digest_method *method) {
  // The same method again reuses its state block without allocating.
  if (ctx->digest != method) {
    FLX_ASSERT_TEXT(method->ctx_size != 0, "type->ctx_size != 0");
    void *state = FLX_malloc(method->ctx_size);
    // The old state is freed only after this succeeds, so a failure leaves the context as it was.
    if (state == nullptr) return 0;
    crypto_free(ctx->hash_state);
    ctx->digest = method;
    ctx->hash_state = state;
  }
  check_pctx(ctx);
  ctx->digest->init(ctx);
  return 1;
}

void digest_update(digest_ctx *ctx, const void *data, size_t len) {
  ctx->digest->update(ctx, data, len);
}

int EVP_DigestFinal_ex(digest_ctx *ctx, uint8_t *out, uint32_t *out_len) {
  FLX_ASSERT_TEXT(ctx->digest->md_size <= EVP_MAX_MD_SIZE,
                  "ctx->digest->md_size <= EVP_MAX_MD_SIZE");
  ctx->digest->final(ctx, out);
  if (out_len != nullptr) *out_len = ctx->digest->md_size;
  constant_time_wipe(ctx->hash_state, ctx->digest->ctx_size);
  return 1;
}

int EVP_MD_CTX_copy_ex(digest_ctx *out, const digest_ctx *in) {
  if (in == nullptr || (in->pctx == nullptr && in->digest == nullptr)) {
    FLX_PUT_ERROR(FLX_LIB_DIGEST, FLX_R_DIGEST_NOT_INITIALIZED);
    return 0;
  }
  FLX_ASSERT_TEXT(in->pctx == nullptr || in->pctx_ops != nullptr,
                  "in->pctx == NULL || in->pctx_ops != NULL");
  // Copying a signing context is not supported here.
  FLX_ASSERT_TEXT(in->pctx == nullptr, "in->pctx == NULL");

  void *state;
  // With equal methods the block already has the right size. Clearing the pointer keeps the
  // cleanup below from freeing it.
  if (out->digest == in->digest) {
    state = out->hash_state;
    out->hash_state = nullptr;
  } else {
    FLX_ASSERT_TEXT(in->digest->ctx_size != 0, "in->digest->ctx_size != 0");
    state = FLX_malloc(in->digest->ctx_size);
    // Returns before the cleanup, so out keeps its old digest on failure.
    if (state == nullptr) return 0;
  }
  EVP_MD_CTX_cleanup(out);
  out->digest = in->digest;
  out->hash_state = state;
  std::memcpy(state, in->hash_state, in->digest->ctx_size);
  out->pctx = nullptr;
  out->pctx_ops = in->pctx_ops;
  return 1;
}

int EVP_MD_CTX_cleanup(digest_ctx *ctx) {
  crypto_free(ctx->hash_state);
  check_pctx(ctx);
  // Leaves no method bound, so the context can be initialized again.
  std::memset(ctx, 0, sizeof(*ctx));
  return 1;
}
