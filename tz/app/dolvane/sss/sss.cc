// Start-up of the engine driver and the check every entry point makes.

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "sss_internal.h"

// Holds the driver's global state and the small helpers its other sources share. sss_init connects
// the channel, maps the three windows and sets sss_initialized last; entry points test that flag
// through sss_check_initialized before they touch a register, since the window bases may still be
// 0.
#define KLOG_TAG "sss"

uintptr_t sss_io_base;
uintptr_t sss_rk_io_base;
uintptr_t sss_spare_io_base;
long sss_smc_handle = INVALID_IPC_HANDLE;
bool sss_initialized;

namespace {

constexpr char kSmcPort[] = "com.ostrell.keslin.kernel.smc";

// Maps one window read/write at offset 0; keeps the base of a window that
// was mapped before.
bool map_window(uint32_t id, uint32_t size, uintptr_t *base) {
  if (*base) return true;
  void *addr = nullptr;
  long rc = keslin_mmap(&addr, size,
                        KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                            KESLIN_MMAP_FLAG_PROT_WRITE,
                        (handle_t)id);
  if (rc < 0) return false;
  *base = (uintptr_t)addr;
  return true;
}

}  // namespace

int sss_init(void) {
  if (sss_initialized) return 0;
  sss_smc_handle = keslin_connect(kSmcPort, IPC_CONNECT_WAIT_FOR_PORT);
  if (sss_smc_handle < 0) KLOG("failed (%d) to connect to SMC service\n", (int)sss_smc_handle);
  bool ok = map_window(SSS_IO_ID, SSS_IO_SIZE, &sss_io_base) &&
            map_window(SSS_RK_IO_ID, SSS_RK_IO_SIZE, &sss_rk_io_base) &&
            map_window(SSS_SPARE_IO_ID, SSS_SPARE_IO_SIZE, &sss_spare_io_base);
  // Windows mapped before the failure keep their bases, so the next call maps just the missing
  // ones; the channel is closed because that call connects anew.
  if (!ok) {
    if (sss_smc_handle >= 0) keslin_close((handle_t)sss_smc_handle);
    sss_smc_handle = INVALID_IPC_HANDLE;
    return ERR_BAD_HANDLE;
  }
  sss_initialized = true;
  return 0;
}

bool sss_check_initialized(const char *who, int line) {
  if (sss_initialized) return true;
  fprintf(stderr, "%s: %d: %s: SSS is not initialized", KLOG_TAG, line, who);
  return false;
}

void sss_wipe(void *p, size_t n) {
  if (n == 0) return;
  memset(p, 0, n);
  // The empty asm claims to read the memory at p, which keeps the compiler from dropping the
  // memset as a dead store.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

uint32_t sss_ct_diff(const uint8_t *a, const uint8_t *b, size_t n) {
  uint32_t acc = 0;
  // No early exit, so the run time does not depend on where the first difference lies.
  for (size_t i = 0; i < n; i++) acc |= (uint32_t)(a[i] ^ b[i]);
  __asm__ __volatile__("" : "+r"(acc));
  return acc;
}

// One set bit of mask is enough. On failure *seen holds the last value read, or 0 when reads is 0.
bool sss_poll_any(uint32_t off, uint32_t mask, uint32_t reads, uint32_t *seen) {
  uint32_t v = 0;
  for (uint32_t left = reads; left; left--) {
    v = sss_read(off);
    if (v & mask) {
      *seen = v;
      return true;
    }
  }
  *seen = v;
  return false;
}

void sss_forget_init_for_test(void) {
  sss_initialized = false;
  sss_io_base = sss_rk_io_base = sss_spare_io_base = 0;
  sss_smc_handle = INVALID_IPC_HANDLE;
}
