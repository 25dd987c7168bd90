#pragma once

// The DICE library's platform operations over the crypto service: SHA-512
// through one shared 4096-byte buffer, HKDF-SHA-512, P-384 key pairs from a
// seed, and ECDSA P-384 signing and verification over SHA-384. Every failed
// crypto-service step calls the context's error callback and gives
// DICE_PLATFORM_ERROR; the caller sees only the DICE result code.

#include <stddef.h>
#include <stdint.h>

#include "dice_zel.h"
#include "kipc/ipc_types.h"

#define DICE_ZEL_KEY_TYPE_P384 1u
#define DICE_ZEL_P384_KEY_SIZE 48u
#define DICE_ZEL_P384_PUBLIC_KEY_SIZE 96u
#define DICE_ZEL_P384_SIGNATURE_SIZE 96u

struct dice_zel_ctx {
  // The app's crypto connection itself, so that a re-opened connection is
  // used by later operations.
  handle_t *session;
  handle_t shm_handle;  // shareable-memory handle of shm_buf
  uint8_t *shm_buf;
  uint32_t shm_size;
  void (*on_error)(void);
};

// A raw P-384 private key: the big-endian scalar as the crypto service's
// key-from-seed operation returns it.
struct dice_zel_key {
  uint8_t key[DICE_ZEL_P384_KEY_SIZE];
  uint32_t key_size;
  uint32_t key_type;
};

void dice_zel_ctx_init(dice_zel_ctx *ctx, handle_t *session, handle_t shm_handle,
                       uint8_t *shm_buf, uint32_t shm_size, void (*on_error)(void));
// Whether every field of the context is set.
bool dice_zel_ctx_valid(const dice_zel_ctx *ctx);
