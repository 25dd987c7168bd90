// The engine window and its three interrupts, set up once at start-up.

#include "dlog.h"
#include "io_map.h"
#include "kipc/uirq.h"
#include "sss.h"
#include "sss_regs.h"

uintptr_t sss_io_base;
handle_t sss_dma_irq = INVALID_IPC_HANDLE;
handle_t sss_pka_irq = INVALID_IPC_HANDLE;

namespace {

// Opens one interrupt; a failure only means that its waits poll.
handle_t open_one(const char *name, int line) {
  if (!name) return INVALID_IPC_HANDLE;
  long h = uirq_open(name, 0);
  if (h < 0) {
    fprintf(stderr, "%s: %d: %s: uirq_open failed(%d): using polling\n", "sss-wait", line, name,
            (int)h);
    return INVALID_IPC_HANDLE;
  }
  return (handle_t)h;
}

}  // namespace

int sss_uirq_open(const char *km_name, const char *dma_name, const char *sss_name) {
  // Key-manager waits always poll: the handle is not kept.
  (void)open_one(km_name, __LINE__);
  sss_dma_irq = open_one(dma_name, __LINE__);
  sss_pka_irq = open_one(sss_name, __LINE__);
  return 0;
}

#define LOG_TAG "sss-user"

int sss_user_init(uint32_t io_id, uint32_t size) {
  void *base;
  if (dolvane_map_io(io_id, size, &base) < 0) {
    DLOG("mb mmap failed\n");
    return -1;
  }
  sss_io_base = (uintptr_t)base;
  return sss_uirq_open("km_irq", "dma_irq", "sss_irq");
}

int sss_dev_init(void) { return sss_user_init(sss::kIoId, sss::kWindowSize); }
