// "com.ostrell.keslin.hwkeybox": unwraps a keybox, a 204-byte IECS
// cryptogram carrying the 32-byte body key (signed by the keybox signer,
// encrypted to this device) followed by the body's nonce, its AES-256-GCM
// ciphertext and tag.
//
//   0 cryptogram (172 + 32) | 204 nonce (12) | 216 ciphertext | len - 16 tag

#define KLOG_TAG "keybox"

#include "keybox.h"

#include <string.h>

#include "crypt_deploy.h"
#include "iecs.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/kipc_srv.h"
#include "kipc/log.h"
#include "services.h"

// Unwraps in two stages: the IECS header yields a body key, and that key opens the rest with
// AES-256-GCM. keybox_on_message checks the lengths and selects the keys for one of two commands,
// then keybox_process does the work and returns a wire status. The static buffers serve every
// channel, so each reply must be sent before the next message is read.
static const uuid_t keybox_keystore = MAIN_UUID_KEYSTORE;
static const uuid_t keybox_client_1 = MAIN_UUID_KEYBOX_CLIENT_1;
static const uuid_t keybox_client_2 = MAIN_UUID_KEYBOX_CLIENT_2;
static const uuid_t *const keybox_allowed[] = {&keybox_keystore, &keybox_client_1,
                                               &keybox_client_2};
// The count 3 must match the entries of keybox_allowed.
static const struct kipc_port_acl keybox_acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 3, keybox_allowed,
                                                nullptr};
static const struct kipc_port keybox_port = {KEYBOX_PORT, KEYBOX_MSG_MAX_SIZE, 1, &keybox_acl,
                                             nullptr};
static const struct kipc_srv_ops keybox_ops = {nullptr, keybox_on_message, nullptr, nullptr,
                                               nullptr};

static const uint8_t keybox_signer[IECS_PUB_KEY_SIZE] = DOLVANE_KEYBOX_SIGNER_PUB;

static uint8_t keybox_req[KEYBOX_MSG_MAX_SIZE];
static uint8_t keybox_out[KEYBOX_OUT_SIZE];

int keybox_process(const uint8_t *receiving_key, const uint8_t *signer_key, const uint8_t *keybox,
                   size_t len, uint8_t *out, size_t out_size, size_t *out_len) {
  // 248 = 216 + 16 + 16, so a body needs at least 16 bytes of ciphertext. The check also keeps the
  // later subtractions from len from wrapping.
  if (len <= KEYBOX_MIN_SIZE - 1) {
    KLOG("Keybox too short: %zu\n", len);
    return KEYBOX_STATUS_BAD_FORMAT;
  }
  uint8_t key[32];
  size_t key_len = 0;
  // Only the first 204 bytes go in: 172 of overhead and the 32-byte key, which fills the local
  // buffer exactly.
  int rc = iecs_decrypt_and_verify(receiving_key, signer_key, 0, keybox, KEYBOX_HDR_SIZE, key,
                                   &key_len, sizeof(key));
  if (rc) {
    KLOG("IECS failed for keybox header: %d\n", rc);
    dolvane_wipe(key, sizeof(key));
    return KEYBOX_STATUS_DECRYPT_FAILED;
  }
  size_t got = 0;
  // The tag follows the ciphertext, so one length covers both. No additional data is passed: the
  // header is tied to the body only through the key it carries.
  rc = iecs_aead_run(KLOG_TAG, key, 0, out, out_size, &got, keybox + KEYBOX_NONCE,
                     keybox + KEYBOX_BODY, len - KEYBOX_BODY, nullptr, 0);
  // A context that cannot be set up has its own status; a wrong tag looks the same to the client
  // as a refused header.
  int status = rc == ERR_NOT_CONFIGURED ? KEYBOX_STATUS_AEAD_INIT_FAILED
               : rc                     ? KEYBOX_STATUS_DECRYPT_FAILED
                                        : KEYBOX_STATUS_OK;
  // A 248-byte keybox gives 248 - 216 - 16 = 16 bytes. On failure *out_len is left alone, so
  // callers set it beforehand.
  if (!rc) *out_len = len - KEYBOX_BODY - KEYBOX_TAG_SIZE;
  dolvane_wipe(key, sizeof(key));
  return status;
}

int keybox_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  memset(keybox_req, 0, sizeof(keybox_req));
  // A message of a wrong size is released too (kipc_recv1): the channel
  // stays usable.
  int len = kipc_recv1(chan, 8, keybox_req, sizeof(keybox_req));
  if (len < 0) {
    KLOG("Failed (%d) to receive Keybox message\n", len);
    return 4;
  }
  uint32_t cmd = iecs_le32(keybox_req);
  // Counts what follows the 8-byte command area; it cannot wrap, as shorter messages are refused
  // on receipt.
  uint64_t body = (uint64_t)len - 8;
  int status;
  size_t out_len = 0;
  memset(keybox_out, 0, sizeof(keybox_out));
  if (cmd == KEYBOX_CMD_UNWRAP) {
    uint64_t box_len = iecs_le64(keybox_req + 8);
    // A 248-byte keybox comes in a 264-byte message: body is 256 and box_len + 8 matches. The
    // middle test refuses lengths near 2^64 whose sum would wrap.
    if (body < 8 || box_len > UINT64_MAX - 8 || box_len + 8 != body)
      status = KEYBOX_STATUS_BAD_FORMAT;
    else
      status = keybox_process(nullptr, keybox_signer, keybox_req + 16, box_len, keybox_out,
                              sizeof(keybox_out), &out_len);
  } else if (cmd == KEYBOX_CMD_UNWRAP_WITH_KEYS) {
    // These fields are read before the length check; that stays within the fixed buffer, and bytes
    // not received are zero.
    uint64_t box_len = iecs_le64(keybox_req + IECS_REQ_PAYLOAD_LEN);
    uint32_t has_a = iecs_le32(keybox_req + IECS_REQ_HAS_KEY_A);
    uint32_t has_b = iecs_le32(keybox_req + IECS_REQ_HAS_KEY_B);
    // 152 is the 160-byte header less the 8 bytes already taken off body, so a 248-byte keybox
    // needs a 408-byte message.
    if (body < 152 || box_len > UINT64_MAX - 152 || box_len + 152 != body || has_a > 1 || has_b > 1)
      status = KEYBOX_STATUS_BAD_FORMAT;
    else
      status = keybox_process(has_a ? keybox_req + IECS_REQ_KEY_A : nullptr,
                              has_b ? keybox_req + IECS_REQ_KEY_B : nullptr,
                              keybox_req + IECS_REQ_HDR_SIZE, box_len, keybox_out,
                              sizeof(keybox_out), &out_len);
  } else {
    KLOG("Invalid Keybox command: %d\n", (int)cmd);
    status = KEYBOX_STATUS_BAD_FORMAT;
  }
  uint8_t hdr[16] = {0};
  iecs_put_le32(hdr, cmd | 1);
  iecs_put_le32(hdr + 4, (uint32_t)status);
  int rc;
  if (status == KEYBOX_STATUS_OK) {
    // The length is a 64-bit field here, filling the header's last 8 bytes, whereas the IECS reply
    // uses 32 bits.
    iecs_put_le64(hdr + 8, out_len);
    rc = kipc_send2(chan, hdr, sizeof(hdr), keybox_out, (uint32_t)out_len);
  } else {
    rc = kipc_send1(chan, hdr, 8);
  }
  // Receive and send failures share the code 4; a refused keybox returns 0 once its status has
  // been sent.
  return rc < 0 ? 4 : 0;
}

int hwkeybox_start_service(struct kipc_hset *hset) {
  return kipc_add_service(hset, &keybox_port, 1, 0, &keybox_ops);
}
