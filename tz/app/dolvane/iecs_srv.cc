// "com.ostrell.keslin.hwiecs": one encrypt-and-sign or decrypt-and-verify
// per message, keys given by the caller or the device's own.

#define KLOG_TAG "iecs"

#include <string.h>

#include "crypt_deploy.h"
#include "iecs.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/kipc_srv.h"
#include "kipc/log.h"
#include "services.h"

// Turns one request message into one reply on a port limited to two client UUIDs. iecs_on_message
// checks the header, picks the keys, runs the operation into a static output buffer and sends the
// result before it returns. Request and output buffers are shared by all channels, so messages
// must be handled one at a time.
static const uuid_t iecs_tessaroc = MAIN_UUID_TESSAROC;
static const uuid_t iecs_client = MAIN_UUID_IECS_CLIENT;
static const uuid_t *const iecs_allowed[] = {&iecs_tessaroc, &iecs_client};
// The count 2 must match the entries of iecs_allowed.
static const struct kipc_port_acl iecs_acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 2, iecs_allowed,
                                              nullptr};
static const struct kipc_port iecs_port = {IECS_PORT, IECS_MSG_MAX_SIZE, 1, &iecs_acl, nullptr};
static const struct kipc_srv_ops iecs_ops = {nullptr, iecs_on_message, nullptr, nullptr,
                                             nullptr};

// 2208 bytes hold the 160-byte header and at most 2048 bytes of payload.
static uint8_t iecs_req[IECS_MSG_MAX_SIZE];
static uint8_t iecs_out[IECS_OUT_SIZE];

// Clients see these small positive codes instead of OS results; codes without a case, ERR_GENERIC
// among them, become a plain failure.
static int32_t iecs_status(int rc) {
  switch (rc) {
    case 0: return IECS_STATUS_OK;
    case ERR_INVALID_ARGS: return IECS_STATUS_INVALID;
    case ERR_NO_MEMORY: return IECS_STATUS_NO_MEMORY;
    case ERR_IO: return IECS_STATUS_IO;
    case ERR_CHECKSUM_FAIL: return IECS_STATUS_AUTH_FAILED;
    default: return IECS_STATUS_FAILURE;
  }
}

// A refused request still returns 0, since the refusal travels in the reply; nonzero means that
// receiving (1) or sending (3) failed.
int iecs_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  // Fields beyond a short message read as zero rather than as the previous client's data.
  memset(iecs_req, 0, sizeof(iecs_req));
  // kipc_recv1 releases a message of a wrong size as well: the channel stays
  // usable and the message does not come back.
  int len = kipc_recv1(chan, 8, iecs_req, sizeof(iecs_req));
  if (len < 0) {
    KLOG("Failed (%d) to receive IECS request header\n", len);
    return 1;
  }
  uint32_t cmd = iecs_le32(iecs_req + IECS_REQ_CMD);
  int32_t status;
  size_t out_len = 0;
  if (cmd == IECS_CMD_DECRYPT_VERIFY || cmd == IECS_CMD_ENCRYPT_SIGN) {
    memset(iecs_out, 0, sizeof(iecs_out));
    uint32_t payload_len = iecs_le32(iecs_req + IECS_REQ_PAYLOAD_LEN);
    uint32_t has_a = iecs_le32(iecs_req + IECS_REQ_HAS_KEY_A);
    uint32_t has_b = iecs_le32(iecs_req + IECS_REQ_HAS_KEY_B);
    // The sum is 64-bit because in 32 bits a payload_len of 0xffffffff plus 160 wraps to 159 and
    // would match a 159-byte message.
    if ((uint64_t)payload_len + IECS_REQ_HDR_SIZE != (uint64_t)len || has_a > 1 || has_b > 1) {
      status = IECS_STATUS_INVALID;
    } else {
      // A clear flag gives null, which selects the device's own key. Key A belongs to the receiver
      // and key B to the sender; which of them is private depends on the command.
      const uint8_t *key_a = has_a ? iecs_req + IECS_REQ_KEY_A : nullptr;
      const uint8_t *key_b = has_b ? iecs_req + IECS_REQ_KEY_B : nullptr;
      const uint8_t *payload = iecs_req + IECS_REQ_HDR_SIZE;
      int rc = cmd == IECS_CMD_DECRYPT_VERIFY
                   ? iecs_decrypt_and_verify(key_a, key_b, 0, payload, payload_len, iecs_out,
                                             &out_len, sizeof(iecs_out))
                   : iecs_encrypt_and_sign(key_a, key_b, 0, payload, payload_len, iecs_out,
                                           &out_len, sizeof(iecs_out));
      status = iecs_status(rc);
    }
  } else {
    KLOG("Invalid IECS command: %d\n", (int)cmd);
    status = IECS_STATUS_INVALID;
  }
  uint8_t hdr[IECS_RSP_HDR_SIZE] = {0};
  // The reply echoes the command with bit 0 set: 0 becomes 1 and 2 becomes 3.
  iecs_put_le32(hdr, cmd | 1);
  iecs_put_le32(hdr + 4, (uint32_t)status);
  int rc;
  if (status == IECS_STATUS_OK) {
    iecs_put_le32(hdr + 8, (uint32_t)out_len);
    rc = kipc_send2(chan, hdr, sizeof(hdr), iecs_out, (uint32_t)out_len);
  } else {
    // A failure sends only command and status, without a length or output.
    rc = kipc_send1(chan, hdr, 8);
  }
  if (rc < 0) {
    KLOG("IPC failed: (%d)\n", rc);
    return 3;
  }
  return 0;
}

int hwiecs_start_service(struct kipc_hset *hset) {
  return kipc_add_service(hset, &iecs_port, 1, 0, &iecs_ops);
}
