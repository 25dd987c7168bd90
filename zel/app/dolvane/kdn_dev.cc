// KDN key-slot device.

#include "kdn_dev.h"

#include "dlog.h"
#include "io_map.h"
#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/uirq.h"

// Maps the key-slot block and loads keys into it as 32-bit register writes. kdn_dev_init must
// succeed first, because kdn_dev_load_key uses the mapped base without a check.
#define LOG_TAG "kdn-dev"

uintptr_t kdn_io_base;
handle_t kdn_irq = INVALID_IPC_HANDLE;

int kdn_dev_init(uint32_t io_id, uint32_t size, const char *irq_name) {
  void *base;
  if (dolvane_map_io(io_id, size, &base) < 0) {
    DLOG("kdn mmap failed\n");
    return -1;
  }
  kdn_io_base = (uintptr_t)base;
  // With no name given, no interrupt is opened and kdn_irq keeps its invalid value.
  if (irq_name) {
    long h = uirq_open(irq_name, 0);
    if (h < 0) {
      DLOG("uirq_connect failed(%d)\n", (int)h);
      return (int)h;
    }
    kdn_irq = (handle_t)h;
  }
  return 0;
}

void kdn_dev_load_key(uint32_t slot, uint32_t cfg, const uint8_t key[KDN_KEY_LEN]) {
  uintptr_t s = kdn_io_base + KDN_SLOT_BASE + slot * KDN_SLOT_STRIDE;
  mmio_write32((volatile uint32_t *)(s + KDN_SLOT_CFG), cfg);
  // Each half is stored reversed: as a little-endian 256-bit number its
  // registers equal the half read as a big-endian number.
  for (uint32_t half = 0; half < 2; half++) {
    const uint8_t *h = key + 32 * half;
    for (uint32_t m = 0; m < 8; m++) {
      // For m = 0 this picks bytes 28 to 31 of the half; byte 0 ends up as the top byte of the
      // register at offset 0x1c.
      const uint8_t *b = h + 4 * (7 - m);
      uint32_t w = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
      mmio_write32((volatile uint32_t *)(s + 32 * half + 4 * m), w);
    }
  }
}
