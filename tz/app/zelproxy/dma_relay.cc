// The remote-provisioning relay on "com.ostrell.keslin.zel.yqp" and the DICE
// relay on "com.ostrell.keslin.zel.dice": the whole request goes to the
// coprocessor in msg_buf, and what it leaves there is the reply.

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "zelproxy.h"

// Receives one request into msg_buf, has the coprocessor work on that same buffer and sends the
// bytes left there back to the client. Both port handlers enter relay() with a constant
// description of their command, and relay() leaves the mailbox step to zelproxy_send_dma_cmd(),
// which the storage-key relay also calls. Requests outside the operation range never reach the
// mailbox. msg_buf is wiped on every way out of relay(), so the reply has to be sent first.
#define ZEL_MB_CMD_YQP 0x54u
#define ZEL_MB_CMD_GET_DICE_ARTIFACTS 0x6eu
#define ZEL_DICE_CMD_GET_ARTIFACTS 1u
#define RSP_BIT 0x80000000u

// What differs between the two relays.
struct dma_relay {
  struct dma_cmd_lines lines;
  uint32_t mbox_cmd;
  // Both ends are allowed: the first relay takes 1 to 6, so 0 and 7 are refused, and the second
  // takes 1 alone.
  uint32_t first_op, last_op;
  // The error reply's first word for request word `op` after a failed
  // mailbox step.
  uint32_t fail_word_is_op;  // 0: RSP_BIT | 1 (the DICE command)
  const char *step_name;
};

static const struct dma_relay yqp_relay = {
    {"yqp-srv", "finish_dma failed \n", "zel_send_mbx_tz_cmd failed: rc = ", "", "Mbox cmd err"},
    ZEL_MB_CMD_YQP, 1, 6, 1, "send_yqp_cmd"};
static const struct dma_relay dice_relay = {
    {"dice-srv", "finish_dma failed for dice cmd\n", "rc = ", "", "Mbox cmd err"},
    ZEL_MB_CMD_GET_DICE_ARTIFACTS, ZEL_DICE_CMD_GET_ARTIFACTS, ZEL_DICE_CMD_GET_ARTIFACTS, 0,
    "send_dice_cmd"};

#define RLOG(l, fmt, ...) KLOG_TAGGED((l)->tag, fmt __VA_OPT__(, ) __VA_ARGS__)

int zelproxy_send_dma_cmd(const struct dma_cmd_lines *l, uint32_t mbox_cmd, uint8_t *buf,
                          uint32_t region, uint32_t dma_flags, uint32_t in_len, uint32_t argc) {
  uint64_t pa = 0;
  long rc = zelproxy_dma_one(buf, region, dma_flags, &pa);
  if (rc != 1) {
    RLOG(l, "prepare_dma failed (%d)\n", (int)rc);
    return -1;
  }
  // The address is split into two words: 0x123456000 goes as 0x23456000 and 1. The trailing 0
  // counts as a parameter only when argc is 5; with 4, in_len is the last one.
  struct mbox_req req = {mbox_cmd, argc, {(uint32_t)pa, (uint32_t)(pa >> 32), region, in_len, 0}};
  struct mbox_rsp rsp = {};
  int mrc = mbox_send_zel_cmd(&zel_mbox, &req, &rsp);
  // The buffer is given back before any result is judged, so that no return below can skip it. A
  // failure here is logged and does not change the result.
  if (keslin_finish_dma(buf, region, dma_flags) < 0) RLOG(l, "%s", l->finish_line);

  if (mrc < 0) {
    RLOG(l, "%s%d%s\n", l->mbox_fail_prefix, mrc, l->mbox_fail_suffix);
    return mrc;
  }
  if (rsp.cmd != (mbox_cmd | RSP_BIT)) {
    RLOG(l, "Bad response cmd = 0x%x\n", rsp.cmd);
    return -1;
  }
  if (rsp.status != 0) {
    RLOG(l, "%s = %u\n", l->status_word, rsp.status);
    return -1;
  }
  if (rsp.argc != 1) {
    RLOG(l, "Bad response argc = %u\n", rsp.argc);
    return -1;
  }
  // The one value is a length or a negative error: 0xfffffff8 reads as -8 and goes to the caller
  // unchanged. The sign is tested first because the unsigned comparison below would take it for an
  // oversized length.
  int32_t len = (int32_t)rsp.values[0];
  if (len < 0) return len;
  // An output longer than its region cannot be the coprocessor's answer.
  if ((uint32_t)len > region) {
    RLOG(l, "Bad response length = %u\n", rsp.values[0]);
    return -1;
  }
  return len;
}

static int relay(const struct dma_relay *r, handle_t chan) {
  int len = kipc_recv1(chan, 4, msg_buf, (uint32_t)msg_buf_sz);
  if (len < 0) {
    RLOG(&r->lines, "recv err: = %d\n", len);
    zelproxy_wipe_msg_buf();
    return len;
  }
  // The operation is copied out now because the coprocessor overwrites msg_buf and an error reply
  // still needs it: operation 3 failing in the first relay is answered with 0x80000003.
  uint32_t op;
  memcpy(&op, msg_buf, sizeof(op));

  int rc;
  if (op < r->first_op || op > r->last_op) {
    uint32_t err[2] = {op | RSP_BIT, (uint32_t)ERR_INVALID_ARGS};
    rc = kipc_send1(chan, err, sizeof(err));
  } else {
    int out = zelproxy_send_dma_cmd(&r->lines, r->mbox_cmd, msg_buf, (uint32_t)msg_buf_sz,
                                    KESLIN_DMA_FLAG_BIDIRECTIONAL, (uint32_t)len, 4);
    if (out < 0) {
      RLOG(&r->lines, "%s failed (%d)\n", r->step_name, out);
      uint32_t err[2] = {r->fail_word_is_op ? (op | RSP_BIT) : (RSP_BIT | 1u), (uint32_t)out};
      rc = kipc_send1(chan, err, sizeof(err));
    } else {
      rc = kipc_send1(chan, msg_buf, (uint32_t)out);
    }
  }
  zelproxy_wipe_msg_buf();
  if (rc < 0) {
    RLOG(&r->lines, "send err: = %d\n", rc);
    return rc;
  }
  return 0;
}

int yqp_srv_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  return relay(&yqp_relay, chan);
}

int dice_srv_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  return relay(&dice_relay, chan);
}
