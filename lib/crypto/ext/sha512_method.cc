// The SHA-512 digest method, through which HMAC and HKDF run over SHA-512.
#include "crypto/digest.h"
#include "crypto/sha512.h"

// The digest method. Filled in on first use; the flag is set before the
// record is filled (each app has one thread).

void sha512_digest_init(digest_ctx* ctx) {
  sha512_init(static_cast<sha512_state*>(ctx->hash_state));
}

void sha512_digest_update(digest_ctx* ctx, const void* data, size_t len) {
  sha512_update(static_cast<sha512_state*>(ctx->hash_state), data, len);
}

void sha512_digest_final(digest_ctx* ctx, uint8_t* out) {
  sha512_state* s = static_cast<sha512_state*>(ctx->hash_state);
  sha512_final_impl(out, s->md_len, s);
}

const digest_method* sha512_digest_method() {
  static digest_method method;
  static int filled = 0;
  if (!filled) {
    filled = 1;
    method.type_id = FLX_NID_SHA512;
    method.md_size = FLX_SHA512_DIGEST_LEN;
    method.flags = 0;
    method.init = sha512_digest_init;
    method.update = sha512_digest_update;
    method.final = sha512_digest_final;
    method.block_size = FLX_SHA512_BLOCK_LEN;
    method.ctx_size = sizeof(sha512_state);
  }
  return &method;
}
