// pravolen's requests and its monitor calls.

#define KLOG_TAG "pravolen"

#include <inttypes.h>
#include <string.h>

#include "clients/smc_protection.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "pravolen.h"

// The magic and version words, 4 bytes each: a message of 8 to 19 bytes is still answered with a
// status, while a shorter one fails in the receive and gets none.
#define PRAVOLEN_REQ_MIN 8u

int smc_set_protection(uint32_t prot_id, uint32_t op) {
  if (op != PRAVOLEN_OP_ENABLE && op != PRAVOLEN_OP_DISABLE) return ERR_INVALID_ARGS;
  handle_t chan;
  int rc = smc_connect(&chan);
  if (rc < 0) {
    KLOG("failed (%d) to connect to SMC service\n", rc);
    return rc;
  }
  uint64_t result = 0;
  rc = smc_set_protection_call(chan, KLOG_TAG, prot_id, op == PRAVOLEN_OP_ENABLE ? 1 : 0, &result,
                               nullptr);
  // Closed before either check, so a failed call and a non-zero result both release the channel.
  keslin_close(chan);
  if (rc != 0) return rc;
  // The result is 64 bits wide and the status 32: 0x100000000 counts as a failure here, though its
  // low word is 0.
  if (result != 0) {
    KLOG("fail to %s protection %" PRIx64 "\n", op == PRAVOLEN_OP_ENABLE ? "enable" : "disable",
         result);
    return smc_result_status(result);
  }
  return 0;
}

// The status of one request; changes nothing unless the block's handler ran.
static int32_t pravolen_handle(const struct pravolen_req *req, int len) {
  if (req->magic != PRAVOLEN_MAGIC) {
    KLOG("bad request format (magic: %x)\n", req->magic);
    return ERR_INVALID_ARGS;
  }
  // Checked before the length, so a short message of another version gets ERR_CMD_UNKNOWN, not a
  // size error.
  if (req->version != PRAVOLEN_VERSION) return ERR_CMD_UNKNOWN;
  if (len != (int)sizeof(*req)) {
    KLOG("bad request message size (%d)\n", len);
    return ERR_INVALID_ARGS;
  }
  struct cam_block_desc *desc = pravolen_find_block(req->block_id);
  if (!desc || req->seq_id >= PRAVOLEN_SEQ_COUNT ||
      (req->op != PRAVOLEN_OP_ENABLE && req->op != PRAVOLEN_OP_DISABLE))
    return ERR_INVALID_ARGS;
  // The handler still sees the mask from before this request; the bit, 0x800 for sequence 11,
  // changes only after it returns 0.
  int32_t status = desc->handler(desc, req->seq_id, req->op);
  if (status != 0) return status;
  if (req->op == PRAVOLEN_OP_ENABLE)
    desc->seq_mask |= 1u << req->seq_id;
  else
    desc->seq_mask &= ~(1u << req->seq_id);
  return 0;
}

int pravolen_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  struct pravolen_req req;
  memset(&req, 0, sizeof(req));
  int len = kipc_recv1(chan, PRAVOLEN_REQ_MIN, &req, sizeof(req));
  if (len < 0) {
    KLOG("kipc_recv1 failed (%d)\n", len);
    return ERR_IO;
  }
  // A refused request still gets its status and returns 0; only a failed receive or send gives
  // ERR_IO.
  int32_t status = pravolen_handle(&req, len);
  int rc = kipc_send1(chan, &status, sizeof(status));
  if (rc < (int)sizeof(status)) {
    KLOG("kipc_send1 failed (%d)\n", rc);
    return ERR_IO;
  }
  return 0;
}
