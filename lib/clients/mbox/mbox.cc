// The mailbox client.

#define KLOG_TAG "mbox-client"
// Drives one mailbox exchange at a time over a mapped register window. mbox_dev_init must run
// first; then mbox_send_raw_cmd writes the request words, send_req rings and waits, the reply is
// copied out, and finish_req acknowledges it. The wait takes one of three forms, chosen by uirq
// and wait_forever in the device. A missed deadline or a broken expectation is fatal, so a return
// from send_req means the reply is ready.
#define KASSERT_SRC "mbox-user"

#include "clients/mbox.h"

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "kipc/uirq.h"

static uint32_t rd(const struct mbox_dev *dev, uint32_t off) {
  // Offsets are in bytes but base points to 32-bit words: 0x2c becomes index 11.
  return mmio_read32(dev->base + off / 4);
}
static void wr(struct mbox_dev *dev, uint32_t off, uint32_t v) {
  mmio_write32(dev->base + off / 4, v);
}

static bool client_is_reply_ready(const struct mbox_dev *dev) {
  return (rd(dev, MBOX_REG_STATUS) & MBOX_STATUS_REPLY_READY) != 0;
}

int mbox_dev_init(struct mbox_dev *dev, uint32_t io_id, uint32_t size, const char *uirq_name) {
  KASSERT(dev);
  void *p = nullptr;
  long rc = keslin_mmap(&p, size,
                        KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                            KESLIN_MMAP_FLAG_PROT_WRITE,
                        (handle_t)io_id);
  if (rc < 0) {
    KLOG("mmap failed\n");
    return -1;
  }
  dev->base = (volatile uint32_t *)p;
  dev->size = size;
  dev->uirq = 0;
  dev->wait_forever = 0;
  // The OR keeps the upper 16 bits of the register as they were.
  wr(dev, MBOX_REG_INT_MASK, rd(dev, MBOX_REG_INT_MASK) | MBOX_INT_MASK_ALL);
  if (uirq_name) {
    handle_t h = uirq_open(uirq_name, 0);
    if (h < 0) {
      KLOG("uirq_open failed(%d)\n", (int)h);
      return (int)h;
    }
    dev->uirq = h;
  }
  return 0;
}

static int64_t now_ns(void) {
  int64_t t = 0;
  keslin_gettime_ns(&t);
  return t;
}

void send_req(struct mbox_dev *dev) {
  // Bit 0 is cleared before the doorbell rings, so that even an immediate reply finds the
  // interrupt enabled.
  wr(dev, MBOX_REG_INT_MASK, rd(dev, MBOX_REG_INT_MASK) & ~MBOX_INT_REPLY);
  wr(dev, MBOX_REG_DOORBELL, 1);
  if (!dev->uirq && dev->wait_forever) {
    while (!client_is_reply_ready(dev)) {
    }
    return;
  }
  if (!dev->uirq) {
    // The clock counts nanoseconds: 1000 ms * 1000000 is 10^9.
    int64_t deadline = now_ns() + (int64_t)MBOX_REPLY_WAIT_MS * 1000000;
    while (!client_is_reply_ready(dev)) {
      if (now_ns() > deadline) KLOG_FATAL("no reply from the mailbox peer in %u ms\n", MBOX_REPLY_WAIT_MS);
    }
    return;
  }
  struct uevent uevt = UEVENT_INITIAL_VALUE(uevt);
  long rc = keslin_wait(dev->uirq, &uevt, dev->wait_forever ? INFINITE_TIME : MBOX_REPLY_WAIT_MS);
  if (rc == ERR_TIMED_OUT) KLOG_FATAL("no reply from the mailbox peer in %u ms\n", MBOX_REPLY_WAIT_MS);
  KASSERT(rc == 0);
  KASSERT(uevt.event & IPC_HANDLE_POLL_MSG);
  // The interrupt alone is not taken as proof of a reply; the status bit must agree before the
  // caller reads the data words.
  KASSERT(client_is_reply_ready(dev));
}

void finish_req(struct mbox_dev *dev) {
  wr(dev, MBOX_REG_REPLY_ACK, 1);
  // Puts bit 0 back as mbox_dev_init left it, until the next send_req clears it.
  wr(dev, MBOX_REG_INT_MASK, rd(dev, MBOX_REG_INT_MASK) | MBOX_INT_REPLY);
  if (dev->uirq) {
    int rc = uirq_ack(dev->uirq);
    if (rc > 0) rc = 0;  // the bytes written
    KASSERT(rc == 0);
  }
}

int mbox_send_raw_cmd(struct mbox_dev *dev, const uint32_t *in_words, uint32_t in_count,
                      uint32_t *out_words, uint32_t out_count) {
  // The window has 16 data words, the last at 0x80 + 60 = 0xbc; a larger count would run past
  // them.
  KASSERT(in_count <= MBOX_DATA_WORDS && out_count <= MBOX_DATA_WORDS);
  for (uint32_t i = 0; i < in_count; i++) wr(dev, MBOX_REG_DATA + 4 * i, in_words[i]);
  send_req(dev);
  // Request and reply share these words, so they are read only after send_req returns and before
  // finish_req acknowledges the reply.
  for (uint32_t i = 0; i < out_count; i++) out_words[i] = rd(dev, MBOX_REG_DATA + 4 * i);
  finish_req(dev);
  return 0;
}
