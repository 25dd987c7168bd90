// The cipher interface with buffering and PKCS#7 padding, and the AES-CBC
// methods behind it.

#include <climits>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/err.h"
#include "crypto/mem.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

// The method tables have static storage, so the pointers handed out stay valid for the whole
// program and are not the caller's to free.
cipher_method g_aes_128_cbc;
cipher_method g_aes_256_cbc;
uint32_t g_aes_128_cbc_ready;
uint32_t g_aes_256_cbc_ready;

// The AES-CBC variants differ in type id and key length alone. The key length also picks the
// schedule, as aes_cbc_key_init turns it into bits: 32 bytes become 256.
void fill_aes_cbc(cipher_method *m, uint32_t type_id, uint32_t key_length) {
  m->type_id = type_id;
  m->block_size = 16;
  m->key_length = key_length;
  m->iv_length = 16;
  // EVP_CipherInit_ex allocates this many bytes for cipher_state, which the init and cipher
  // functions then cast to aes_cbc_state. The size and the casts must change together.
  m->ctx_size = sizeof(aes_cbc_state);
  m->flags = CIPHER_MODE_CBC;
  m->init = aes_cbc_key_init;
  m->cipher = aes_cbc_crypt;
  m->cleanup = nullptr;
  m->ctrl = nullptr;
}

// The method's cleanup takes the context and may still need cipher_state, so it runs before the
// state is freed. The pointer is then cleared so that nothing keeps using it.
void free_state(cipher_ctx *ctx) {
  if (ctx->cipher != nullptr && ctx->cipher->cleanup != nullptr) ctx->cipher->cleanup(ctx);
  crypto_free(ctx->cipher_state);
  ctx->cipher_state = nullptr;
}

}  // namespace

const cipher_method *aes_128_cbc_method(void) {
  if (g_aes_128_cbc_ready == 0) {
    g_aes_128_cbc_ready = 1;
    fill_aes_cbc(&g_aes_128_cbc, NID_aes_128_cbc, 16);
  }
  return &g_aes_128_cbc;
}

const cipher_method *aes_256_cbc_method(void) {
  if (g_aes_256_cbc_ready == 0) {
    g_aes_256_cbc_ready = 1;
    fill_aes_cbc(&g_aes_256_cbc, NID_aes_256_cbc, 32);
  }
  return &g_aes_256_cbc;
}

// Decryption needs its own schedule, with the round keys reversed and the inner ones transformed,
// so the direction must be known when the key is set. The IV is ignored because EVP_CipherInit_ex
// has already copied it into the context.
int aes_cbc_key_init(cipher_ctx *ctx, const uint8_t *key, const uint8_t * /*iv*/, int enc) {
  aes_cbc_state *st = static_cast<aes_cbc_state *>(ctx->cipher_state);
  const int bits = (int)(ctx->key_length * 8);
  int rc;
  if (!enc) {
    rc = aes_armv8_set_decrypt_key(key, bits, &st->key);
    st->block_fn = aes_armv8_decrypt_block;
  } else {
    rc = aes_armv8_set_encrypt_key(key, bits, &st->key);
    st->block_fn = aes_armv8_encrypt_block;
  }
  // One kernel serves both directions; aes_cbc_crypt tells it which by passing ctx->encrypt.
  st->stream_fn = aes_armv8_cbc_encrypt;
  if (rc < 0) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_AES_KEY_SETUP_FAILED);
    return 0;
  }
  return 1;
}

// The kernel writes the last ciphertext block back to ctx->iv, which is how successive updates
// chain. It drops a partial block without an error, so len must be a multiple of 16;
// EVP_EncryptUpdate passes only whole blocks.
int aes_cbc_crypt(cipher_ctx *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  aes_cbc_state *st = static_cast<aes_cbc_state *>(ctx->cipher_state);
  st->stream_fn(in, out, len, &st->key, ctx->iv, ctx->encrypt);
  return 1;
}

cipher_ctx *cipher_ctx_new(void) {
  cipher_ctx *ctx = static_cast<cipher_ctx *>(FLX_malloc(sizeof(cipher_ctx)));
  // A null cipher is how the other functions recognise a context without a method, so a new one
  // must start zeroed.
  if (ctx != nullptr) std::memset(ctx, 0, sizeof(*ctx));
  return ctx;
}

// Method, key, IV and direction may arrive in separate calls: a null pointer, or -1 for enc, keeps
// what the context has. The direction is settled first because the key setup depends on it.
int EVP_CipherInit_ex(cipher_ctx *ctx, const cipher_method *method, void * /*reserved*/,
                      const uint8_t *key, const uint8_t *iv, int enc) {
  if (enc != -1) ctx->encrypt = enc != 0;
  if (method == nullptr) {
    if (ctx->cipher == nullptr) {
      FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_NO_CIPHER_SET);
      return 0;
    }
  } else {
    if (ctx->cipher != nullptr) {
      free_state(ctx);
      // The memset clears everything belonging to the old method. The direction is saved across it
      // because this call may just have set it.
      const int keep_encrypt = ctx->encrypt;
      std::memset(ctx, 0, sizeof(*ctx));
      ctx->encrypt = keep_encrypt;
    }
    ctx->cipher = method;
    ctx->cipher_state = FLX_malloc(method->ctx_size);
    if (ctx->cipher_state == nullptr) {
      // Without its state the method is unusable, so the context goes back to having none.
      ctx->cipher = nullptr;
      return 0;
    }
    ctx->key_length = method->key_length;
    // A new method turns padding back on, so cipher_ctx_set_padding has to be called after the
    // method is set.
    ctx->flags = 0;
  }
  const uint32_t bl = ctx->cipher->block_size;
  FLX_ASSERT_TEXT(bl == 1 || bl == 8 || bl == 16,
                  "ctx->cipher->block_size == 1 || ctx->cipher->block_size == 8 || "
                  "ctx->cipher->block_size == 16");
  if ((ctx->cipher->flags & CIPHER_MODE_MASK) == CIPHER_MODE_CBC) {
    FLX_ASSERT_TEXT(ctx->cipher->iv_length <= sizeof(ctx->iv),
                    "EVP_CIPHER_CTX_iv_length(ctx) <= sizeof(ctx->iv)");
    // first_iv keeps the starting value while ctx->iv moves on with the data. A later call with a
    // null iv therefore restarts from the same IV.
    if (iv != nullptr) std::memcpy(ctx->first_iv, iv, ctx->cipher->iv_length);
    std::memcpy(ctx->iv, ctx->first_iv, ctx->cipher->iv_length);
  }
  if (key != nullptr) {
    if (!ctx->cipher->init(ctx, key, iv, ctx->encrypt)) return 0;
  }
  // Starting over drops buffered input and any held block, and ends the error state left by a
  // failed update. A failed init returns before this point.
  ctx->buf_used = 0;
  ctx->final_valid = 0;
  ctx->in_error = 0;
  return 1;
}

int cipher_ctx_set_padding(cipher_ctx *ctx, int pad) {
  if (pad) {
    ctx->flags &= ~CIPHER_FLAG_NO_PADDING;
  } else {
    ctx->flags |= CIPHER_FLAG_NO_PADDING;
  }
  return 1;
}

// Despite the name this runs in either direction, since the method looks at ctx->encrypt;
// EVP_DecryptUpdate relies on that. Less than a block is kept in buf between calls. With 5 bytes
// buffered and 30 coming in, 11 complete the first block, 16 go through directly and 3 are kept,
// so 32 bytes come out.
int EVP_EncryptUpdate(cipher_ctx *ctx, uint8_t *out, int *out_len, const uint8_t *in,
                      int in_len) {
  *out_len = 0;  // also on every failure
  if (ctx->in_error) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_BAD_STATE);
    return 0;
  }
  // Set in advance and cleared on the successful paths only. A call that fails midway thus blocks
  // later updates until the context is initialised again.
  ctx->in_error = 1;
  const int bl = (int)ctx->cipher->block_size;
  // Buffered bytes can make the output longer than the input by up to bl - 1, and the total has to
  // fit in an int.
  if (bl > 1 && in_len > INT_MAX - bl) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_OVERFLOW);
    return 0;
  }
  if (in_len <= 0) {
    *out_len = 0;
    if (in_len == 0) {
      ctx->in_error = 0;
      return 1;
    }
    return 0;
  }
  FLX_ASSERT_TEXT(bl != 0, "ctx->cipher->block_size != 0");
  FLX_ASSERT_TEXT((bl & (bl - 1)) == 0,
                  "(ctx->cipher->block_size & (ctx->cipher->block_size - 1)) == 0");

  // Nothing is buffered and the input is whole blocks, so no copying is needed. A block size of 1
  // always comes this way, since its mask is 0.
  if (ctx->buf_used == 0 && (in_len & (bl - 1)) == 0) {
    if (!ctx->cipher->cipher(ctx, out, in, (size_t)in_len)) return 0;
    *out_len = in_len;
    ctx->in_error = 0;
    return 1;
  }

  int i = ctx->buf_used;
  FLX_ASSERT(bl <= (int)sizeof(ctx->buf));
  *out_len = 0;
  if (i != 0) {
    // Strictly greater: input that exactly fills the block falls through and is processed now, so
    // buf never stays full.
    if (bl - i > in_len) {
      std::memcpy(ctx->buf + i, in, (size_t)in_len);
      ctx->buf_used += in_len;
      ctx->in_error = 0;
      return 1;
    }
    const int j = bl - i;
    std::memcpy(ctx->buf + i, in, (size_t)j);
    if (!ctx->cipher->cipher(ctx, out, ctx->buf, (size_t)bl)) return 0;
    in_len -= j;
    in += j;
    out += bl;
    *out_len = bl;
  }
  const int rest = in_len & (bl - 1);
  in_len -= rest;
  if (in_len > 0) {
    if (!ctx->cipher->cipher(ctx, out, in, (size_t)in_len)) return 0;
    *out_len += in_len;
  }
  // in_len now counts whole blocks only, so in + in_len is the start of the leftover bytes.
  if (rest != 0) std::memcpy(ctx->buf, in + in_len, (size_t)rest);
  ctx->buf_used = rest;
  ctx->in_error = 0;
  return 1;
}

// The last block may be padding, so with padding on, a block that ends the input is held in final
// until more data or the final call arrives. For 16-byte blocks, 32 bytes in report 16 out;
// another 16 in release the held block and hold the new one.
int EVP_DecryptUpdate(cipher_ctx *ctx, uint8_t *out, int *out_len, const uint8_t *in,
                      int in_len) {
  *out_len = 0;  // also on every failure
  if (ctx->in_error) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_BAD_STATE);
    return 0;
  }
  const int bl = (int)ctx->cipher->block_size;
  if (bl > 1 && in_len > INT_MAX - bl) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_OVERFLOW);
    return 0;
  }
  if (in_len <= 0) {
    *out_len = 0;
    return in_len == 0;
  }
  if (ctx->flags & CIPHER_FLAG_NO_PADDING) return EVP_EncryptUpdate(ctx, out, out_len, in, in_len);

  FLX_ASSERT_TEXT((size_t)bl <= sizeof(ctx->final), "b <= sizeof(ctx->final)");
  bool wrote_final = false;
  // More input has arrived, so the held block was not the last one. It goes out ahead of the new
  // data, and its length is added at the end because EVP_EncryptUpdate resets *out_len.
  if (ctx->final_valid) {
    std::memcpy(out, ctx->final, (size_t)bl);
    out += bl;
    wrote_final = true;
  }
  if (!EVP_EncryptUpdate(ctx, out, out_len, in, in_len)) return 0;
  // An empty buffer after non-empty input means at least one block was completed, so there is one
  // to hold back. It has already been written to out beyond the reported length, and the caller's
  // buffer needs room for it.
  if (bl > 1 && ctx->buf_used == 0) {
    *out_len -= bl;
    ctx->final_valid = 1;
    std::memcpy(ctx->final, out + *out_len, (size_t)bl);
  } else {
    ctx->final_valid = 0;
  }
  if (wrote_final) *out_len += bl;
  return 1;
}

int EVP_DecryptFinal_ex(cipher_ctx *ctx, uint8_t *out, int *out_len) {
  *out_len = 0;
  if (ctx->in_error) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_BAD_STATE);
    return 0;
  }
  const unsigned bl = ctx->cipher->block_size;
  if (ctx->flags & CIPHER_FLAG_NO_PADDING) {
    if (ctx->buf_used != 0) {
      FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH);
      return 0;
    }
    return 1;
  }
  if (bl == 1) return 1;
  // Padded data is at least one whole block, so a leftover partial block or the lack of a held one
  // means the input had a wrong length.
  if (ctx->buf_used != 0 || !ctx->final_valid) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_WRONG_FINAL_BLOCK_LENGTH);
    return 0;
  }
  // The padding is checked without branching on the plaintext: every byte of
  // the block is examined whatever the padding length.
  const unsigned n = ctx->final[bl - 1];
  // The padding length must be 1 to bl. good is a mask, all ones while the padding is valid; 0 or
  // 17 with 16-byte blocks clears it.
  crypto_word_t good = ~constant_time_is_zero_w(n) & constant_time_ge_w(bl, n);
  for (unsigned i = 0; i < bl; i++) {
    // For n = 4 and 16-byte blocks, positions 12 to 15 must each hold 4 and the others pass
    // whatever they hold. If n exceeds bl the subtraction wraps, but good is already zero then.
    crypto_word_t in_pad = constant_time_ge_w(i, bl - n);
    good &= ~in_pad | constant_time_eq_w(ctx->final[i], n);
  }
  if (!constant_time_declassify_w(good)) {
    FLX_PUT_ERROR(FLX_LIB_CIPHER, FLX_R_CIPHER_BAD_DECRYPT);
    return 0;
  }
  // A full block of padding, n == bl, copies nothing and reports zero bytes.
  std::memcpy(out, ctx->final, bl - n);
  *out_len = (int)(bl - n);
  return 1;
}

void cipher_ctx_wipe(cipher_ctx *ctx) {
  if (ctx == nullptr) return;
  // The state has to be freed before the wipe, which destroys the pointers leading to it.
  free_state(ctx);
  constant_time_wipe(ctx, sizeof(*ctx));
}

// For contexts from cipher_ctx_new, as it also frees the struct; cipher_ctx_wipe leaves the
// struct's own memory to the caller.
void cipher_ctx_cleanup(cipher_ctx *ctx) {
  if (ctx == nullptr) return;
  cipher_ctx_wipe(ctx);
  crypto_free(ctx);
}
