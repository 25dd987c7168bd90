// The main processor's mailbox commands.

#define KLOG_TAG "mbox-client"
#define KASSERT_SRC "mbox-user"

#include "clients/mbox_cmd.h"

#include "keslin/mmio.h"
#include "kipc/assert.h"
#include "kipc/log.h"

static_assert(sizeof(struct mbox_req) == 60, "the command fills words 0-14");
static_assert(sizeof(struct mbox_rsp) == 4 * MBOX_DATA_WORDS, "the reply fills every data word");

static uint32_t data_rd(const struct mbox_dev *dev, uint32_t n) {
  return mmio_read32(dev->base + (MBOX_REG_DATA / 4 + n));
}
static void data_wr(struct mbox_dev *dev, uint32_t n, uint32_t v) {
  mmio_write32(dev->base + (MBOX_REG_DATA / 4 + n), v);
}

int mbox_send_zel_cmd(struct mbox_dev *dev, const struct mbox_req *req, struct mbox_rsp *rsp) {
  KASSERT(dev && req && rsp);
  KASSERT(req->argc <= MBOX_MAX_ARGS_NUM);

  data_wr(dev, 0, req->cmd);
  data_wr(dev, 1, req->argc);
  for (uint32_t i = 0; i < req->argc; i++) data_wr(dev, 2 + i, req->args[i]);
  send_req(dev);

  int rc = 0;
  rsp->cmd = data_rd(dev, 0);
  rsp->status = data_rd(dev, 1);
  rsp->argc = data_rd(dev, 2);
  // A coprocessor that reports more values than the reply holds sent a
  // malformed reply; the caller fails the command rather than the app.
  if (rsp->argc > MBOX_MAX_ARGS_NUM) {
    KLOG("Bad response argc = %u\n", rsp->argc);
    rc = -1;
  } else {
    for (uint32_t i = 0; i < rsp->argc; i++) rsp->values[i] = data_rd(dev, 3 + i);
  }
  finish_req(dev);
  return rc;
}
