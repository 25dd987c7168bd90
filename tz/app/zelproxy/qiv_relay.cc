// The discrete-chip call relay on "com.ostrell.zel.qiv": one call per
// message, carried to the coprocessor as mailbox command 0x41 with the
// request and reply bodies in msg_buf.

#define KLOG_TAG "qivproxy-srv"

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "zelproxy.h"

// Turns one client message, a 16-byte header and the request body, into one mailbox command and a
// reply made of a 12-byte header and the reply body. handle_vorn_call_cmd() checks the header and
// sends the answer; send_vorn_call() maps the bodies for DMA, runs the command and checks its
// response. Request and reply share msg_buf, so the request is lost once the coprocessor has
// written its reply. Refusals carry a two-word header only.
#define ZEL_MB_CMD_VORN_CALL 0x41u
#define QIV_CALL_CMD 0u
#define QIV_RSP_BIT 0x80000000u

struct qiv_call_req {
  uint32_t cmd;
  uint32_t app_id;
  uint32_t params;
  uint32_t max_reply;
};

struct qiv_call_rsp {
  uint32_t cmd;
  int32_t status;
  uint32_t call_status;
};

static_assert(sizeof(struct qiv_call_req) == 16, "call header");
static_assert(sizeof(struct qiv_call_rsp) == 12, "reply header");

#define TLOG(fmt, ...) KLOG_TAGGED("qiv-transport", fmt __VA_OPT__(, ) __VA_ARGS__)

static void finish(void *buf, uint32_t len, uint32_t flags, const char *what) {
  long rc = keslin_finish_dma(buf, len, flags);
  if (rc < 0) TLOG("finish_dma for %s failed (%d)\n", what, (int)rc);
}

// *rsp_len is the capacity on entry and the reply's length on return; it and *call_status are
// written only when 0 is returned. A zero length on either side skips that mapping and sends
// address 0.
int send_vorn_call(uint32_t app_id, uint32_t params, void *req, uint32_t req_len, void *rsp,
                   uint32_t *rsp_len, uint32_t *call_status) {
  uint64_t req_pa = 0, rsp_pa = 0;
  const uint32_t cap = *rsp_len;
  long rc;
  if (req_len) {
    rc = zelproxy_dma_one(req, req_len, KESLIN_DMA_FLAG_TO_DEVICE, &req_pa);
    if (rc != 1) {
      TLOG("prepare dma return %d\n", (int)rc);
      return ERR_INVALID_ARGS;
    }
  }
  if (cap) {
    rc = zelproxy_dma_one(rsp, cap, KESLIN_DMA_FLAG_FROM_DEVICE, &rsp_pa);
    if (rc != 1) {
      TLOG("prepare dma return %d\n", (int)rc);
      // The request is already mapped at this point and has to be given back before leaving.
      if (req_len) finish(req, req_len, KESLIN_DMA_FLAG_TO_DEVICE, "args");
      return ERR_INVALID_ARGS;
    }
  }

  struct mbox_req mreq = {ZEL_MB_CMD_VORN_CALL, 8,
                          {app_id & 0xff, params & 0xffff, (uint32_t)req_pa,
                           (uint32_t)(req_pa >> 32), req_len, (uint32_t)rsp_pa,
                           (uint32_t)(rsp_pa >> 32), cap}};
  struct mbox_rsp mrsp = {};
  int mrc = mbox_send_zel_cmd(&zel_mbox, &mreq, &mrsp);

  // Both mappings end before the response is checked, so none of the error returns below has to do
  // it.
  if (req_len) finish(req, req_len, KESLIN_DMA_FLAG_TO_DEVICE, "args");
  if (cap) finish(rsp, cap, KESLIN_DMA_FLAG_FROM_DEVICE, "reply");

  if (mrc < 0 || mrsp.cmd != (ZEL_MB_CMD_VORN_CALL | MBOX_RSP_CMD_BIT)) {
    TLOG("mbox_send_cmd failed (%d): rsp = 0x%x\n", mrc, mrsp.cmd);
    return -1;
  }
  if (mrsp.status != 0) {
    TLOG("mailbox returned 0x%x\n", mrsp.status);
    return -1;
  }
  if (mrsp.argc != 2) {
    TLOG("unexpected reply argc: %u\n", mrsp.argc);
    return -1;
  }
  if (mrsp.values[0] > cap) {
    TLOG("unexpected reply length: %u\n", mrsp.values[0]);
    return -1;
  }
  *rsp_len = mrsp.values[0];
  *call_status = mrsp.values[1];
  return 0;
}

static int reply_status(handle_t chan, uint32_t cmd, int32_t status) {
  uint32_t rsp[2] = {cmd | QIV_RSP_BIT, (uint32_t)status};
  return kipc_send1(chan, rsp, sizeof(rsp));
}

int handle_vorn_call_cmd(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  int len = kipc_recv1(chan, 4, msg_buf, (uint32_t)msg_buf_sz);
  if (len < 0) {
    KLOG("Failed (%d) to read request\n", len);
    return len;
  }
  struct qiv_call_req hdr = {};
  // A shorter message leaves the missing fields 0. With 8 bytes, cmd is still judged first, so an
  // unknown command is answered as such and a call is refused for its length.
  memcpy(&hdr, msg_buf, len < (int)sizeof(hdr) ? (size_t)len : sizeof(hdr));

  int rc;
  if (hdr.cmd != QIV_CALL_CMD) {
    rc = reply_status(chan, hdr.cmd, ERR_INVALID_ARGS);
  } else {
    int32_t status;
    uint32_t rsp_len = hdr.max_reply, call_status = 0;
    if (len < (int)sizeof(hdr)) {
      status = ERR_INVALID_ARGS;
    } else if (hdr.max_reply > msg_buf_sz) {
      status = ERR_BAD_LEN;
    } else {
      // The request body starts at byte 16 and the reply at byte 0 of the same buffer: a 48-byte
      // message has a 32-byte body.
      status = send_vorn_call(hdr.app_id, hdr.params, msg_buf + sizeof(hdr),
                              (uint32_t)len - (uint32_t)sizeof(hdr), msg_buf, &rsp_len,
                              &call_status);
    }
    if (status == 0) {
      // Holds because send_vorn_call() keeps rsp_len within max_reply, which was checked above
      // against msg_buf_sz.
      KASSERT(rsp_len <= msg_buf_sz);
      struct qiv_call_rsp rsp = {QIV_RSP_BIT, 0, call_status};
      rc = kipc_send2(chan, &rsp, sizeof(rsp), msg_buf, rsp_len);
    } else {
      rc = reply_status(chan, 0, status);
    }
  }
  // The key-attestation key passes through here: nothing stays behind.
  zelproxy_wipe_msg_buf();
  return rc < 0 ? rc : 0;
}
