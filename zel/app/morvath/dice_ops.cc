// The DICE platform operations over the crypto service.

#define KLOG_TAG "morvath-dice-ops"

#include "dice_ops.h"

#include <string.h>

#include "client.h"
#include "mutil.h"

namespace {

// Carries out hashing, key derivation, key-pair creation, signing and verifying by sending
// requests over the crypto channel held in the caller's context. The context must be filled by
// dice_zel_ctx_init first, and each operation checks it again before use. Signing and verifying
// first reduce the message to a SHA-384 digest through the same shared-buffer path that the
// SHA-512 hash uses, then send only that digest. The buffer holds one message at a time, so
// digests on one context must not overlap.
constexpr size_t kSha384Size = 48;

int failed(dice_zel_ctx *ctx) {
  ctx->on_error();
  return DICE_PLATFORM_ERROR;
}

// The digest (SHA-512 or SHA-384) of input through the shared buffer, in a
// slot registered for this one request. The buffer is cleared afterwards.
int shm_digest(dice_zel_ctx *ctx, uint32_t selector, const uint8_t *input, size_t size,
               uint8_t *out, size_t out_len) {
  // An invalid context returns without the callback, since on_error itself may be the null field.
  if (!dice_zel_ctx_valid(ctx)) return DICE_PLATFORM_ERROR;
  // With a 4096-byte buffer, 4096 bytes pass and 4097 are refused before anything is copied. A
  // null input is accepted only with size 0.
  if (size > ctx->shm_size || (size && !input)) return failed(ctx);
  if (size) memcpy(ctx->shm_buf, input, size);
  handle_t chan = *ctx->session;
  int slot = dolvane_shm_map(chan, ctx->shm_handle, ctx->shm_size, DOLVANE_SHM_RO);
  // Only a positive slot is usable. A negative one is kept as the error code, and 0 becomes
  // ERR_GENERIC so that it cannot read as success.
  int rc = slot > 0 ? 0 : (slot < 0 ? slot : ERR_GENERIC);
  if (rc == 0) {
    rc = selector == DOLVANE_DIGEST_SHA512
             ? dolvane_hash_shm_sha512(chan, out, out_len, (uint32_t)slot, 0, (uint32_t)size,
                                       nullptr, 0)
             : dolvane_hash_shm_sha384(chan, out, out_len, (uint32_t)slot, 0, (uint32_t)size,
                                       nullptr, 0);
    // The slot is released even when the hash failed. An unmap error fails the request too, but
    // never replaces an earlier hash error.
    int un = dolvane_shm_unmap(chan, (uint32_t)slot);
    if (rc == 0) rc = un;
  }
  memwipe(ctx->shm_buf, size);
  if (rc != 0) {
    memwipe(out, out_len);
    return failed(ctx);
  }
  return DICE_OK;
}

// Requiring key_size to be exactly 48 also keeps the length later passed to the signing call
// within the key array.
bool key_ok(const dice_zel_key *k) {
  return k && k->key_type == DICE_ZEL_KEY_TYPE_P384 && k->key_size == DICE_ZEL_P384_KEY_SIZE;
}

}  // namespace

// Stores the pointers without checking or copying what they point to, so the session variable and
// the buffer must outlive the context.
void dice_zel_ctx_init(dice_zel_ctx *ctx, handle_t *session, handle_t shm_handle,
                       uint8_t *shm_buf, uint32_t shm_size, void (*on_error)(void)) {
  ctx->session = session;
  ctx->shm_handle = shm_handle;
  ctx->shm_buf = shm_buf;
  ctx->shm_size = shm_size;
  ctx->on_error = on_error;
}

bool dice_zel_ctx_valid(const dice_zel_ctx *ctx) {
  // The order matters: ctx and session are tested for null before *ctx->session is read.
  return ctx && ctx->session && *ctx->session != INVALID_IPC_HANDLE &&
         ctx->shm_handle != INVALID_IPC_HANDLE && ctx->shm_buf && ctx->shm_size != 0 &&
         ctx->on_error;
}

int dice_zel_hash(dice_zel_ctx *ctx, const uint8_t *input, size_t input_size,
                  uint8_t output[DICE_HASH_SIZE]) {
  return shm_digest(ctx, DOLVANE_DIGEST_SHA512, input, input_size, output, DICE_HASH_SIZE);
}

int dice_zel_kdf(dice_zel_ctx *ctx, size_t length, const uint8_t *key, size_t key_size,
                 const uint8_t *salt, size_t salt_size, const uint8_t *info, size_t info_size,
                 uint8_t *output) {
  if (!dice_zel_ctx_valid(ctx)) return DICE_PLATFORM_ERROR;
  int rc = dolvane_hkdf_sha512(*ctx->session, output, length, key, key_size, salt, salt_size,
                               info, info_size);
  // A failed derivation may have written part of the output, so all length bytes are wiped.
  if (rc != 0) {
    if (output) memwipe(output, length);
    return failed(ctx);
  }
  return DICE_OK;
}

int dice_zel_keypair_from_seed(dice_zel_ctx *ctx, const uint8_t seed[DICE_SEED_SIZE],
                               uint8_t public_key[DICE_ZEL_P384_PUBLIC_KEY_SIZE],
                               dice_zel_key *private_key) {
  if (!dice_zel_ctx_valid(ctx)) return DICE_PLATFORM_ERROR;
  private_key->key_size = DICE_ZEL_P384_KEY_SIZE;
  private_key->key_type = DICE_ZEL_KEY_TYPE_P384;
  handle_t chan = *ctx->session;
  int rc = dolvane_ec_private_key_from_seed_p384(chan, private_key->key, sizeof(private_key->key),
                                                 seed, DICE_SEED_SIZE);
  // The seed call returns a length, the public-key call returns 0 on success. Only 48 leads on to
  // the second call; any other non-negative length, such as 0 or 47, becomes ERR_BAD_LEN, because
  // a 0 left in rc would pass the check below.
  if (rc == (int)DICE_ZEL_P384_KEY_SIZE)
    rc = dolvane_ec_public_key(chan, public_key, DICE_ZEL_P384_PUBLIC_KEY_SIZE, private_key->key,
                               sizeof(private_key->key), DOLVANE_KEY_GIVEN, DOLVANE_CURVE_P384);
  else if (rc >= 0)
    rc = ERR_BAD_LEN;
  // The private key is wiped here even if it was derived correctly and only the public-key step
  // failed.
  if (rc != 0) {
    memwipe(private_key->key, sizeof(private_key->key));
    return failed(ctx);
  }
  return DICE_OK;
}

int dice_zel_sign(dice_zel_ctx *ctx, const uint8_t *message, size_t message_size,
                  const dice_zel_key *private_key,
                  uint8_t signature[DICE_ZEL_P384_SIGNATURE_SIZE]) {
  if (!dice_zel_ctx_valid(ctx)) return DICE_PLATFORM_ERROR;
  // Checked before hashing, so a null or mismatched key record sends no request.
  if (!key_ok(private_key)) return failed(ctx);
  uint8_t digest[kSha384Size];
  int rc = shm_digest(ctx, DOLVANE_DIGEST_SHA384, message, message_size, digest, sizeof(digest));
  // shm_digest has already called on_error for its own failure; going through failed() again would
  // report it twice.
  if (rc != DICE_OK) return rc;
  int n = dolvane_ecdsa_sign(*ctx->session, signature, DICE_ZEL_P384_SIGNATURE_SIZE, digest,
                             sizeof(digest), DOLVANE_DIGEST_SHA384, private_key->key,
                             private_key->key_size, DOLVANE_KEY_GIVEN, DOLVANE_CURVE_P384);
  memwipe(digest, sizeof(digest));
  // Success is the full signature length, 96; an error code or a shorter count fails.
  if (n != (int)DICE_ZEL_P384_SIGNATURE_SIZE) return failed(ctx);
  return DICE_OK;
}

int dice_zel_verify(dice_zel_ctx *ctx, const uint8_t *message, size_t message_size,
                    const uint8_t signature[DICE_ZEL_P384_SIGNATURE_SIZE],
                    const uint8_t public_key[DICE_ZEL_P384_PUBLIC_KEY_SIZE]) {
  if (!dice_zel_ctx_valid(ctx)) return DICE_PLATFORM_ERROR;
  uint8_t digest[kSha384Size];
  int rc = shm_digest(ctx, DOLVANE_DIGEST_SHA384, message, message_size, digest, sizeof(digest));
  if (rc != DICE_OK) return rc;
  rc = dolvane_ecdsa_verify(*ctx->session, digest, sizeof(digest), signature,
                            DICE_ZEL_P384_SIGNATURE_SIZE, public_key,
                            DICE_ZEL_P384_PUBLIC_KEY_SIZE, DOLVANE_CURVE_P384);
  // A signature that does not match takes the same path as a failed request: the callback runs and
  // the caller gets DICE_PLATFORM_ERROR.
  if (rc != 0) return failed(ctx);
  return DICE_OK;
}
