#pragma once

// The generic digest interface: a digest_ctx bound to a static digest_method.

#include <cstddef>
#include <cstdint>

struct digest_ctx;

struct digest_method {
  uint32_t type_id;
  uint32_t md_size;
  uint32_t flags;
  void (*init)(digest_ctx *ctx);
  void (*update)(digest_ctx *ctx, const void *data, size_t len);
  void (*final)(digest_ctx *ctx, uint8_t *out);
  uint32_t block_size;
  uint32_t ctx_size;
};

struct digest_pctx_ops;

// A running hash; all zero while unbound. Owns hash_state.
struct digest_ctx {
  const digest_method *digest;
  void *hash_state;
  void *pctx;                      // always null in this system
  const digest_pctx_ops *pctx_ops;  // always null in this system
};

inline constexpr uint32_t EVP_MAX_MD_SIZE = 64;

// Binds (or re-binds) and starts the context. 0 on allocation failure with the
// context unchanged.
int EVP_DigestInit_ex(digest_ctx *ctx, const digest_method *method);
void digest_update(digest_ctx *ctx, const void *data, size_t len);
// Writes md_size bytes, stores md_size through out_len when given, and wipes
// the state; the method stays bound.
int EVP_DigestFinal_ex(digest_ctx *ctx, uint8_t *out, uint32_t *out_len);
// Makes out a running context at the same point as in. (29, 100) when in was
// never started.
int EVP_MD_CTX_copy_ex(digest_ctx *out, const digest_ctx *in);
// Wipes and frees the state and zeroes the context. Returns 1.
int EVP_MD_CTX_cleanup(digest_ctx *ctx);

#define FLX_R_DIGEST_NOT_INITIALIZED 100
