/*
 * Gives block ciphers and AEADs a common calling form by routing work through tables of function
 * pointers. A cipher_ctx is bound by EVP_CipherInit_ex to a method, key, IV and direction, then
 * takes a message in pieces, carrying the chaining value and any partial block between update
 * calls. An aead_ctx is keyed once by aead_setup and then handles whole messages, with a nonce and
 * associated data passed per call, until aead_release.
 */
#pragma once

// The cipher interface (block ciphers with buffering and PKCS#7 padding) with
// AES-128-CBC and AES-256-CBC, and the AEAD interface with AES-256-GCM.

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/gcm.h"

struct cipher_ctx;

struct cipher_method {
  uint32_t type_id;
  uint32_t block_size;
  uint32_t key_length;  // bytes
  uint32_t iv_length;   // bytes
  uint32_t ctx_size;
  uint32_t flags;  // low 6 bits: mode
  int (*init)(cipher_ctx *ctx, const uint8_t *key, const uint8_t *iv, int enc);
  int (*cipher)(cipher_ctx *ctx, uint8_t *out, const uint8_t *in, size_t len);
  void (*cleanup)(cipher_ctx *ctx);
  int (*ctrl)(cipher_ctx *ctx, int type, int arg, void *ptr);
};

// CIPHER_FLAG_NO_PADDING lies outside this mask, so a flags value of 0x802 still masks to 2, CBC.
inline constexpr uint32_t CIPHER_MODE_MASK = 0x3f;
inline constexpr uint32_t CIPHER_MODE_CBC = 2;
inline constexpr uint32_t CIPHER_FLAG_NO_PADDING = 0x800;
inline constexpr uint32_t NID_aes_128_cbc = 419;
inline constexpr uint32_t NID_aes_256_cbc = 427;

struct cipher_ctx {
  const cipher_method *cipher;
  void *cipher_state;
  uint32_t key_length;
  int encrypt;
  uint32_t flags;
  // Both IV arrays hold 16 bytes, so a method's iv_length must not exceed 16.
  uint8_t first_iv[16];
  uint8_t iv[16];
  uint8_t buf[32];
  int buf_used;
  int final_valid;
  uint8_t final[32];
  int in_error;
};

// The private state of the AES-CBC methods.
struct aes_cbc_state {
  aes_key key;
  aes_block_fn block_fn;
  // Handles a run of blocks in one call. ivec is writable because CBC chains each block to the
  // ciphertext block before it, so a later call has to start from the last one.
  void (*stream_fn)(const uint8_t *in, uint8_t *out, size_t len, const aes_key *key,
                    uint8_t ivec[16], int enc);
};

const cipher_method *aes_128_cbc_method(void);
const cipher_method *aes_256_cbc_method(void);

int aes_cbc_key_init(cipher_ctx *ctx, const uint8_t *key, const uint8_t *iv, int enc);
int aes_cbc_crypt(cipher_ctx *ctx, uint8_t *out, const uint8_t *in, size_t len);

// A new zeroed context, or null.
cipher_ctx *cipher_ctx_new(void);
// enc: 1 encrypt, 0 decrypt, -1 keep. method, key and iv may be null.
int EVP_CipherInit_ex(cipher_ctx *ctx, const cipher_method *method, void *reserved,
                      const uint8_t *key, const uint8_t *iv, int enc);
// PKCS#7 padding lengthens every message: 20 bytes gain 12 bytes of value 12, and 16 bytes gain a
// whole block of 16s, so both encrypt to 32. Without padding the total length must be a multiple
// of the block size.
int cipher_ctx_set_padding(cipher_ctx *ctx, int pad);
// Output comes in whole blocks and can exceed in_len: with 15 bytes buffered, 17 more complete 32.
int EVP_EncryptUpdate(cipher_ctx *ctx, uint8_t *out, int *out_len, const uint8_t *in,
                      int in_len);
int EVP_DecryptUpdate(cipher_ctx *ctx, uint8_t *out, int *out_len, const uint8_t *in,
                      int in_len);
// The pad length can be read only from the last decrypted block, so a padded plaintext's true end
// is not known before this call.
int EVP_DecryptFinal_ex(cipher_ctx *ctx, uint8_t *out, int *out_len);
// Wipes and frees the state, zeroes and frees the context. Null does nothing.
void cipher_ctx_cleanup(cipher_ctx *ctx);
// Wipes and frees the state and zeroes a context that is embedded in another
// record (the record itself is not freed).
void cipher_ctx_wipe(cipher_ctx *ctx);

struct aead_ctx;

struct aead_method {
  uint8_t key_length;
  uint8_t nonce_length;
  uint8_t overhead;
  uint8_t max_tag_length;
  uint8_t accepts_extra_in;
  int (*init)(aead_ctx *ctx, const uint8_t *key, size_t key_len, size_t tag_len);
  int (*init_directed)(aead_ctx *ctx, const uint8_t *key, size_t key_len, size_t tag_len,
                       int dir);
  void (*cleanup)(aead_ctx *ctx);
  int (*open)(const aead_ctx *ctx, uint8_t *out, size_t *out_len, size_t max_out,
              const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len,
              const uint8_t *ad, size_t ad_len);
  int (*seal_scatter)(const aead_ctx *ctx, uint8_t *out, uint8_t *out_tag, size_t *out_tag_len,
                      size_t max_out_tag, const uint8_t *nonce, size_t nonce_len,
                      const uint8_t *in, size_t in_len, const uint8_t *extra_in,
                      size_t extra_in_len, const uint8_t *ad, size_t ad_len);
  // There is no out_len because the plaintext is as long as in; the tag is passed apart.
  int (*open_gather)(const aead_ctx *ctx, uint8_t *out, const uint8_t *nonce, size_t nonce_len,
                     const uint8_t *in, size_t in_len, const uint8_t *in_tag,
                     size_t in_tag_len, const uint8_t *ad, size_t ad_len);
  int (*get_iv)(const aead_ctx *ctx, const uint8_t **out_iv, size_t *out_len);
  size_t (*tag_length_fn)(const aead_ctx *ctx, size_t in_len, size_t extra_in_len);
};

// Caller-owned, usually on the stack; zero it before aead_setup.
struct aead_ctx {
  const aead_method *aead;
  // The expanded key and GHASH table sit inline, so the caller's own memory holds key material.
  // Zeroing the whole context first also meets the rule in gcm.h that a gcm_key is clear before it
  // is keyed.
  union {
    gcm_key gcm;
  } state;
  uint8_t tag_len;
};

const aead_method *aes_256_gcm_aead_method(void);

// tag_len 0 means the method's default.
int aead_setup(aead_ctx *ctx, const aead_method *aead, const uint8_t *key, size_t key_len,
               size_t tag_len);
// The context is const and cannot track nonces, so the caller must never repeat one under the same
// key: with GCM a repeat exposes the XOR of the two plaintexts and undermines the tags.
int aead_seal(const aead_ctx *ctx, uint8_t *out, size_t *out_len, size_t max_out,
              const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len,
              const uint8_t *ad, size_t ad_len);
// Needs the same nonce and associated data as the seal. Use out only after a successful return.
int EVP_AEAD_CTX_open(const aead_ctx *ctx, uint8_t *out, size_t *out_len, size_t max_out,
                      const uint8_t *nonce, size_t nonce_len, const uint8_t *in, size_t in_len,
                      const uint8_t *ad, size_t ad_len);
void aead_release(aead_ctx *ctx);

int aes_gcm_aead_init(aead_ctx *ctx, const uint8_t *key, size_t key_len, size_t tag_len);
void aes_gcm_aead_cleanup(aead_ctx *ctx);
int aes_gcm_seal_scatter(const aead_ctx *ctx, uint8_t *out, uint8_t *out_tag,
                         size_t *out_tag_len, size_t max_out_tag, const uint8_t *nonce,
                         size_t nonce_len, const uint8_t *in, size_t in_len,
                         const uint8_t *extra_in, size_t extra_in_len, const uint8_t *ad,
                         size_t ad_len);
int aes_gcm_open_gather(const aead_ctx *ctx, uint8_t *out, const uint8_t *nonce,
                        size_t nonce_len, const uint8_t *in, size_t in_len,
                        const uint8_t *in_tag, size_t in_tag_len, const uint8_t *ad,
                        size_t ad_len);

// Reasons of library 30.
#define FLX_R_CIPHER_AES_KEY_SETUP_FAILED 100
// Queued under library 30, this packs to 30 << 24 | 101 = 0x1e000065.
#define FLX_R_CIPHER_BAD_DECRYPT 101
#define FLX_R_CIPHER_BAD_KEY_LENGTH 102
#define FLX_R_CIPHER_BUFFER_TOO_SMALL 103
#define FLX_R_CIPHER_DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH 106
#define FLX_R_CIPHER_INVALID_NONCE_SIZE 111
#define FLX_R_CIPHER_NO_CIPHER_SET 114
#define FLX_R_CIPHER_OUTPUT_ALIASES_INPUT 115
#define FLX_R_CIPHER_TAG_TOO_LARGE 116
#define FLX_R_CIPHER_TOO_LARGE 117
#define FLX_R_CIPHER_UNSUPPORTED_KEY_SIZE 120
#define FLX_R_CIPHER_WRONG_FINAL_BLOCK_LENGTH 123
