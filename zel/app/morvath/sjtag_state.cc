// Reads of the secure-JTAG status words for the DICE layer, until the
// secure-JTAG driver that maps these windows at start-up takes them over.
// Each window (4 KiB) is mapped read-only on first use and kept; its status
// word is at 0x4. A window that does not map reads as 0.

#define KLOG_TAG "sjtag"

#include "sjtag_state.h"

#include <stddef.h>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/log.h"

namespace {

constexpr uint32_t kZelWindow = 204;
constexpr uint32_t kApWindow = 211;
constexpr uint32_t kAliveWindow = 303;
constexpr size_t kWindowSize = 4096;
constexpr uint32_t kStateOffset = 0x4;

uint32_t read_status(uint32_t id, volatile uint32_t **base) {
  if (!*base) {
    void *p = nullptr;
    long rc = keslin_mmap(&p, kWindowSize, KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ,
                          (handle_t)id);
    if (rc < 0) {
      KLOG("sjtag window %u mmap failed (%ld)\n", id, rc);
      return 0;
    }
    *base = (volatile uint32_t *)p;
  }
  return mmio_read32(*base + kStateOffset / 4);
}

volatile uint32_t *zel_base, *ap_base, *alive_base;

}  // namespace

uint32_t sjtag_get_state(void) { return read_status(kZelWindow, &zel_base); }
uint32_t sjtag_get_ap_state(void) { return read_status(kApWindow, &ap_base); }
uint32_t sjtag_get_alive_state(void) { return read_status(kAliveWindow, &alive_base); }
