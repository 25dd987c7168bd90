// zelproxy's message buffer, mailbox and DMA steps.

#define KLOG_TAG "mbox-client"

#include "zelproxy.h"

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "main_cpu_clients.h"

// Holds the one page-aligned buffer and the one mailbox device that the relays share, so a handler
// has to finish with both before the next message is served.
alignas(4096) uint8_t msg_buf[MSG_BUF_SZ];
const size_t msg_buf_sz = MSG_BUF_SZ;
struct mbox_dev zel_mbox;

int zelproxy_mbox_init(void) {
  if (mbox_dev_init(&zel_mbox, ZEL_MAILBOX_IO_ID, ZEL_MAILBOX_SIZE, NULL) < 0) {
    KLOG("Failed (%d) to init zel mbox\n", -1);
    return -1;
  }
  zel_mbox.wait_forever = 1;
  return 0;
}

long zelproxy_dma_one(void *buf, size_t len, uint32_t flags, uint64_t *paddr) {
  struct keslin_dma_pmem pm[2] = {};
  long rc = keslin_prepare_dma(buf, len, flags, pm, 1);
  if (rc < 0) return rc;
  if (rc != 1) {
    // A buffer not covered by exactly one physical piece is released again, since callers pass on
    // a single address.
    keslin_finish_dma(buf, len, flags);
    return ERR_BAD_LEN;
  }
  *paddr = pm[0].paddr;
  return 1;
}

void zelproxy_wipe_msg_buf(void) {
  // The volatile pointer keeps the compiler from dropping these stores as dead.
  volatile uint8_t *p = msg_buf;
  for (size_t i = 0; i < msg_buf_sz; i++) p[i] = 0;
}
