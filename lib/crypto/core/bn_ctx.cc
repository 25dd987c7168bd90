// BN_CTX: a pool of temporary bignums handed out in nested frames.

#include <cstring>

#include "crypto/bn.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "crypto/stack.h"
#include "internal/fatal.h"

// Lends bignums from a pool that only grows, so later calculations reuse earlier allocations. A
// caller opens a frame with bn_ctx_start, takes temporaries, and returns them all at once with
// bn_ctx_end, which rewinds the used count to the mark saved at the start. The first failure
// sticks: from then on starts and ends do nothing and takes return null, so a caller need only
// check what it takes.
BN_CTX *bn_ctx_new(void) {
  return static_cast<BN_CTX *>(crypto_calloc(1, sizeof(BN_CTX)));
}

static void bn_free_void(void *bn) { bn_free(static_cast<bignum *>(bn)); }

void BN_CTX_free(BN_CTX *ctx) {
  if (ctx == nullptr) return;
  // Every temporary must be back unless the context failed on the way.
  FLX_ASSERT(ctx->used == 0 || ctx->error);
  stack_pop_free(ctx->pool, bn_free_void);
  crypto_free(ctx->marks);
  crypto_free(ctx);
}

void bn_ctx_start(BN_CTX *ctx) {
  if (ctx->error) return;
  if (ctx->depth == ctx->marks_capacity) {
    size_t cap = ctx->marks_capacity == 0 ? 32 : ctx->marks_capacity * 3 / 2;
    void *marks = nullptr;
    // Refuses a capacity that wrapped around and keeps cap * sizeof(size_t) in range. Capacities
    // run 32, 48, 72.
    if (cap > ctx->marks_capacity && cap < (size_t{1} << 61)) {
      marks = crypto_realloc(ctx->marks, cap * sizeof(size_t));
    }
    if (marks == nullptr) {
      ctx->error = 1;
      // This function returns nothing, so the next bn_ctx_take reports the failure, once.
      ctx->error_pending = 1;
      return;
    }
    ctx->marks = static_cast<size_t *>(marks);
    ctx->marks_capacity = cap;
  }
  ctx->marks[ctx->depth++] = ctx->used;
}

bignum *bn_ctx_take(BN_CTX *ctx) {
  if (ctx->error) {
    if (ctx->error_pending) {
      FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NO_TEMPORARY);
      ctx->error_pending = 0;
    }
    return nullptr;
  }
  if (ctx->pool == nullptr) {
    ctx->pool = stack_new();
    if (ctx->pool == nullptr) goto fail;
  }
  if (ctx->used < ctx->pool->count) {
    bignum *bn = static_cast<bignum *>(ctx->pool->items[ctx->used++]);
    // A reused bignum reads as zero but keeps its buffer, so stale words may remain above width.
    bn->width = 0;
    bn->neg = 0;
    return bn;
  }
  {
    bignum *bn = static_cast<bignum *>(FLX_malloc(sizeof(bignum)));
    if (bn == nullptr) goto fail;
    std::memset(bn, 0, sizeof(*bn));
    bn->flags = BN_FLG_MALLOCED;
    if (stack_push(ctx->pool, bn) == 0) {
      bn_free(bn);
      goto fail;
    }
    ctx->used++;
    return bn;
  }
fail:
  FLX_PUT_ERROR(FLX_LIB_BN, BN_R_NO_TEMPORARY);
  ctx->error = 1;
  return nullptr;
}

static size_t BN_STACK_pop(BN_CTX *st) {
  FLX_ASSERT(st->depth > 0);
  return st->marks[--st->depth];
}

void bn_ctx_end(BN_CTX *ctx) {
  if (ctx->error) return;
  ctx->used = BN_STACK_pop(ctx);
}
