// The remote-provisioning relay on "com.ostrell.keslin.zel.yqp" and the DICE
// relay on "com.ostrell.keslin.zel.dice": the whole request goes to the
// coprocessor in msg_buf, and what it leaves there is the reply.

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "zelproxy.h"

#define ZEL_MB_CMD_YQP 0x54u
#define ZEL_MB_CMD_GET_DICE_ARTIFACTS 0x6eu
#define ZEL_DICE_CMD_GET_ARTIFACTS 1u
#define RSP_BIT 0x80000000u

// What differs between the two relays.
struct dma_relay {
  const char *tag;
  uint32_t mbox_cmd;
  uint32_t first_op, last_op;
  // The error reply's first word for request word `op` after a failed
  // mailbox step.
  uint32_t fail_word_is_op;  // 0: RSP_BIT | 1 (the DICE command)
  const char *finish_line;
  const char *mbox_fail_prefix;  // before the code of a failed mailbox call
  const char *step_name;
};

static const struct dma_relay yqp_relay = {
    "yqp-srv", ZEL_MB_CMD_YQP, 1, 6, 1, "finish_dma failed \n",
    "zel_send_mbx_tz_cmd failed: rc = ", "send_yqp_cmd"};
static const struct dma_relay dice_relay = {
    "dice-srv", ZEL_MB_CMD_GET_DICE_ARTIFACTS, ZEL_DICE_CMD_GET_ARTIFACTS,
    ZEL_DICE_CMD_GET_ARTIFACTS, 0, "finish_dma failed for dice cmd\n", "rc = ",
    "send_dice_cmd"};

#define RLOG(r, fmt, ...) KLOG_TAGGED((r)->tag, fmt __VA_OPT__(, ) __VA_ARGS__)

// The mailbox step: the reply length, or a negative code.
static int send_cmd(const struct dma_relay *r, uint32_t req_len) {
  uint64_t pa = 0;
  long rc = zelproxy_dma_one(msg_buf, msg_buf_sz, KESLIN_DMA_FLAG_BIDIRECTIONAL, &pa);
  if (rc != 1) {
    RLOG(r, "prepare_dma failed (%d)\n", (int)rc);
    return -1;
  }
  struct mbox_req req = {r->mbox_cmd, 4,
                         {(uint32_t)pa, (uint32_t)(pa >> 32), (uint32_t)msg_buf_sz, req_len}};
  struct mbox_rsp rsp = {};
  int mrc = mbox_send_zel_cmd(&zel_mbox, &req, &rsp);
  if (keslin_finish_dma(msg_buf, msg_buf_sz, KESLIN_DMA_FLAG_BIDIRECTIONAL) < 0)
    RLOG(r, "%s", r->finish_line);

  if (mrc < 0) {
    RLOG(r, "%s%d\n", r->mbox_fail_prefix, mrc);
    return mrc;
  }
  if (rsp.cmd != (r->mbox_cmd | RSP_BIT)) {
    RLOG(r, "Bad response cmd = 0x%x\n", rsp.cmd);
    return -1;
  }
  if (rsp.status != 0) {
    RLOG(r, "Mbox cmd err = %u\n", rsp.status);
    return -1;
  }
  if (rsp.argc != 1) {
    RLOG(r, "Bad response argc = %u\n", rsp.argc);
    return -1;
  }
  int32_t len = (int32_t)rsp.values[0];
  if (len < 0) return len;
  // A length beyond the buffer cannot be the coprocessor's answer.
  if ((uint32_t)len > msg_buf_sz) {
    RLOG(r, "Bad response length = %u\n", rsp.values[0]);
    return -1;
  }
  return len;
}

static int relay(const struct dma_relay *r, handle_t chan) {
  int len = kipc_recv1(chan, 4, msg_buf, (uint32_t)msg_buf_sz);
  if (len < 0) {
    RLOG(r, "recv err: = %d\n", len);
    zelproxy_wipe_msg_buf();
    return len;
  }
  uint32_t op;
  memcpy(&op, msg_buf, sizeof(op));

  int rc;
  if (op < r->first_op || op > r->last_op) {
    uint32_t err[2] = {op | RSP_BIT, (uint32_t)ERR_INVALID_ARGS};
    rc = kipc_send1(chan, err, sizeof(err));
  } else {
    int out = send_cmd(r, (uint32_t)len);
    if (out < 0) {
      RLOG(r, "%s failed (%d)\n", r->step_name, out);
      uint32_t err[2] = {r->fail_word_is_op ? (op | RSP_BIT) : (RSP_BIT | 1u), (uint32_t)out};
      rc = kipc_send1(chan, err, sizeof(err));
    } else {
      rc = kipc_send1(chan, msg_buf, (uint32_t)out);
    }
  }
  zelproxy_wipe_msg_buf();
  if (rc < 0) {
    RLOG(r, "send err: = %d\n", rc);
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
