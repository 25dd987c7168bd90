// The AEAD interface and the AES-256-GCM AEAD.

#include <cstring>

#include "crypto/cipher.h"
#include "crypto/err.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

aead_method g_aes_256_gcm;
uint32_t g_aes_256_gcm_ready;

// True when the two ranges overlap without being the same buffer start.
bool buffers_alias(const uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len) {
  if (out == in || out_len == 0 || in_len == 0) return false;
  // Compared as integers, since ordering pointers into unrelated buffers has no specified result
  // in C++.
  const uintptr_t o = reinterpret_cast<uintptr_t>(out), i = reinterpret_cast<uintptr_t>(in);
  return o < i + in_len && i < o + out_len;
}

// One message's GCM state on the stack, wiped when it goes.
struct gcm_message {
  // Borrowed, not owned: the key must outlive the message.
  const gcm_key *key;
  gcm_context ctx;
  gcm_message(const gcm_key *k, const uint8_t *nonce, size_t nonce_len) : key(k) {
    std::memset(&ctx, 0, sizeof(ctx));
    gcm_set_iv(key, &ctx, nonce, nonce_len);
  }
  // Runs on every return path of the seal and open functions, so their early failures need no wipe
  // of their own.
  ~gcm_message() { constant_time_wipe(&ctx, sizeof(ctx)); }
  gcm_message(const gcm_message &) = delete;
  gcm_message &operator=(const gcm_message &) = delete;
};

}  // namespace

const aead_method *aes_256_gcm_aead_method(void) {
  if (g_aes_256_gcm_ready == 0) {
    g_aes_256_gcm_ready = 1;
    aead_method *m = &g_aes_256_gcm;
    // aead_setup compares against this before calling init, so the 16 and 24 byte keys that
    // aes_gcm_aead_init also takes cannot come in through this method.
    m->key_length = 32;
    m->nonce_length = 12;
    m->overhead = 16;
    m->max_tag_length = 16;
    m->accepts_extra_in = 1;
    m->init = aes_gcm_aead_init;
    m->init_directed = nullptr;
    m->cleanup = aes_gcm_aead_cleanup;
    // EVP_AEAD_CTX_open goes through open_gather and does not consult this pointer.
    m->open = nullptr;
    m->seal_scatter = aes_gcm_seal_scatter;
    m->open_gather = aes_gcm_open_gather;
    m->get_iv = nullptr;
    m->tag_length_fn = nullptr;
  }
  return &g_aes_256_gcm;
}

// A non-null ctx->aead marks a usable context. Both failure paths reset it to null, which turns a
// later aead_release into a no-op.
int aead_setup(aead_ctx *ctx, const aead_method *aead, const uint8_t *key, size_t key_len,
               size_t tag_len) {
  if (key_len != aead->key_length) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_UNSUPPORTED_KEY_SIZE);
    ctx->aead = nullptr;
    return 0;
  }
  ctx->aead = aead;
  if (!aead->init(ctx, key, key_len, tag_len)) {
    ctx->aead = nullptr;
    return 0;
  }
  return 1;
}

void aead_release(aead_ctx *ctx) {
  if (ctx->aead == nullptr) return;
  // Has to come before the wipe, which also clears the method pointer. The cleared pointer makes a
  // second release return at once.
  if (ctx->aead->cleanup != nullptr) ctx->aead->cleanup(ctx);
  // The state holds the expanded key and the hash key: nothing of it stays
  // behind in the caller's record.
  constant_time_wipe(ctx, sizeof(*ctx));
}

// Writes the ciphertext followed by the tag: 50 bytes of input with a 16-byte tag need 66 bytes of
// output.
int aead_seal(const aead_ctx *ctx, uint8_t *out, size_t *out_len, size_t max_out,
              const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len,
              const uint8_t *ad, size_t ad_len) {
  size_t tag_len = 0;
  // Unsigned addition wraps, so a sum below in_len means the sealed length does not fit in size_t.
  if (in_len + ctx->aead->overhead < in_len) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_TOO_LARGE);
    goto fail;
  }
  // Keeps max_out - in_len from wrapping below. Room for the tag itself is checked by
  // seal_scatter, which receives that difference.
  if (max_out < in_len) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_BUFFER_TOO_SMALL);
    goto fail;
  }
  if (buffers_alias(out, max_out, in, in_len)) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_OUTPUT_ALIASES_INPUT);
    goto fail;
  }
  if (ctx->aead->seal_scatter(ctx, out, out + in_len, &tag_len, max_out - in_len, nonce,
                              nonce_len, in, in_len, nullptr, 0, ad, ad_len)) {
    *out_len = in_len + tag_len;
    return 1;
  }
fail:
  // Clears the whole capacity, not just the part written. After a failed in-place call the input
  // is therefore gone too.
  if (max_out != 0) std::memset(out, 0, max_out);
  *out_len = 0;
  return 0;
}

int EVP_AEAD_CTX_open(const aead_ctx *ctx, uint8_t *out, size_t *out_len, size_t max_out,
                      const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len,
                      const uint8_t *ad, size_t ad_len) {
  if (buffers_alias(out, max_out, in, in_len)) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_OUTPUT_ALIASES_INPUT);
    goto fail;
  }
  // aes_gcm_aead_init stores a tag length from 1 to 16, so zero here means the context was not set
  // up.
  FLX_ASSERT(ctx->tag_len);
  // Guards the subtractions that follow. Input too short to hold a tag reports the same error as a
  // tag mismatch.
  if (in_len < ctx->tag_len) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_BAD_DECRYPT);
    goto fail;
  }
  if (max_out < in_len - ctx->tag_len) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_BUFFER_TOO_SMALL);
    goto fail;
  }
  {
    // The enclosing braces end this constant's scope before the label; C++ does not let a goto
    // jump past an initialisation into its scope.
    const size_t plain_len = in_len - ctx->tag_len;
    // Decrypts into out before the tag is compared, so on a mismatch the clearing at fail is what
    // removes the unverified plaintext.
    if (ctx->aead->open_gather(ctx, out, nonce, nonce_len, in, plain_len, in + plain_len,
                               ctx->tag_len, ad, ad_len)) {
      *out_len = plain_len;
      return 1;
    }
  }
fail:
  if (max_out != 0) std::memset(out, 0, max_out);
  *out_len = 0;
  return 0;
}

int aes_gcm_aead_init(aead_ctx *ctx, const uint8_t *key, size_t key_len, size_t tag_len) {
  if (key_len != 16 && key_len != 24 && key_len != 32) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_BAD_KEY_LENGTH);
    return 0;
  }
  // Zero asks for the full 16-byte tag. The range check after it also makes the narrowing to
  // uint8_t below lossless.
  if (tag_len == 0) tag_len = 16;
  if (tag_len > 16) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_TAG_TOO_LARGE);
    return 0;
  }
  std::memset(&ctx->state.gcm, 0, sizeof(ctx->state.gcm));
  aes_ctr_set_key(&ctx->state.gcm, key, key_len);
  ctx->tag_len = (uint8_t)tag_len;
  return 1;
}

// Nothing to free here; aead_release wipes the state, which lives inside the context.
void aes_gcm_aead_cleanup(aead_ctx * /*ctx*/) {}

// Puts the encrypted extra_in at out_tag with the tag right behind it. GCM fixes the order:
// additional data first, then text, then the tag.
int aes_gcm_seal_scatter(const aead_ctx *ctx, uint8_t *out, uint8_t *out_tag,
                         size_t *out_tag_len, size_t max_out_tag, const uint8_t *nonce,
                         size_t nonce_len, const uint8_t *in, size_t in_len,
                         const uint8_t *extra_in, size_t extra_in_len, const uint8_t *ad,
                         size_t ad_len) {
  if (extra_in_len + ctx->tag_len < extra_in_len) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_TOO_LARGE);
    return 0;
  }
  if (max_out_tag < extra_in_len + ctx->tag_len) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_BUFFER_TOO_SMALL);
    return 0;
  }
  if (nonce_len == 0) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_INVALID_NONCE_SIZE);
    return 0;
  }
  const gcm_key *key = &ctx->state.gcm;
  gcm_message m(key, nonce, nonce_len);
  if (ad_len > 0 && !gcm_aad(key, &m.ctx, ad, ad_len)) return 0;
  if (!gcm_crypt(key, &m.ctx, in, out, in_len)) return 0;
  // Continues on the same message state, so in and extra_in are processed as one message split
  // over two output buffers.
  if (extra_in_len > 0 && !gcm_crypt(key, &m.ctx, extra_in, out_tag, extra_in_len)) return 0;
  uint8_t tag[16];
  gcm_tag(key, &m.ctx, tag);
  // The tag is computed at 16 bytes and cut to its leading tag_len bytes, for example the first
  // 12.
  std::memcpy(out_tag + extra_in_len, tag, ctx->tag_len);
  *out_tag_len = extra_in_len + ctx->tag_len;
  constant_time_wipe(tag, sizeof(tag));
  return 1;
}

int aes_gcm_open_gather(const aead_ctx *ctx, uint8_t *out, const uint8_t *nonce,
                        size_t nonce_len, const uint8_t *in, size_t in_len,
                        const uint8_t *in_tag, size_t in_tag_len, const uint8_t *ad,
                        size_t ad_len) {
  if (nonce_len == 0) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_INVALID_NONCE_SIZE);
    return 0;
  }
  // Demands the exact configured length, so the caller cannot shorten the comparison by passing a
  // shorter tag.
  if (in_tag_len != ctx->tag_len) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_BAD_DECRYPT);
    return 0;
  }
  const gcm_key *key = &ctx->state.gcm;
  gcm_message m(key, nonce, nonce_len);
  if (!gcm_aad(key, &m.ctx, ad, ad_len) || !gcm_decrypt(key, &m.ctx, in, out, in_len)) return 0;
  uint8_t tag[16];
  gcm_tag(key, &m.ctx, tag);
  // Looks at all tag_len bytes wherever the first difference lies, so timing does not tell how
  // much of a forged tag matched.
  const int ok = constant_time_memcmp(tag, in_tag, ctx->tag_len) == 0;
  constant_time_wipe(tag, sizeof(tag));
  if (!ok) FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_BAD_DECRYPT);
  return ok;
}
