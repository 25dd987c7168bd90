#pragma once

// The keybox service: a keybox is a 204-byte IECS cryptogram carrying the
// 32-byte body key, then the body's 12-byte GCM nonce, ciphertext and
// 16-byte tag (no additional data).

#include <stddef.h>
#include <stdint.h>

#include "kipc/kipc_srv.h"

#define KEYBOX_PORT "com.ostrell.keslin.hwkeybox"
#define KEYBOX_MSG_MAX_SIZE 2208
#define KEYBOX_OUT_SIZE 2048

#define KEYBOX_CMD_UNWRAP 0u
#define KEYBOX_CMD_UNWRAP_WITH_KEYS 2000u

#define KEYBOX_STATUS_OK 0
#define KEYBOX_STATUS_BAD_FORMAT 1
#define KEYBOX_STATUS_DECRYPT_FAILED 2
#define KEYBOX_STATUS_AEAD_INIT_FAILED 4

#define KEYBOX_HDR_SIZE 204  // the cryptogram of the 32-byte body key
#define KEYBOX_NONCE 204
#define KEYBOX_BODY 216
#define KEYBOX_TAG_SIZE 16
#define KEYBOX_MIN_SIZE 248  // 16 bytes of body

// Status (KEYBOX_STATUS_*). receiving_key null: the device key; signer_key
// null: the device's own public key.
int keybox_process(const uint8_t *receiving_key, const uint8_t *signer_key,
                   const uint8_t *keybox, size_t len, uint8_t *out, size_t out_size,
                   size_t *out_len);

int keybox_on_message(const struct kipc_port *port, handle_t chan, void *ctx);
