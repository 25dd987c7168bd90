// quessar's start-up: the LDFW memory from the kernel's LDFW service.

#define KLOG_TAG "quessar-plat"

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "quessar.h"

// Set only as the last step of quessar_plat_init, so a failed start leaves it NULL.
static void *ldfw_mem;

void *quessar_ldfw_mem(void) { return ldfw_mem; }

int quessar_plat_init(void) {
  handle_t chan;
  int rc = kipc_connect(&chan, LDFW_PORT);
  if (rc < 0) {
    KLOG("%s: failed (%d) to connect to LDFW IPC mem service \n", __func__, rc);
    return rc;
  }
  handle_t mem = INVALID_IPC_HANDLE;
  // Waits without a time limit for the service's message; on success the handle is this function's
  // to close.
  rc = ldfw_ipc_recv_handle(chan, &mem);
  keslin_close(chan);
  if (rc < 0) {
    KLOG("%s: failed (%d) to get LDFW IPC handle from kernel service\n", __func__, rc);
    return rc;
  }
  void *va = nullptr;
  long mapped = keslin_mmap(&va, LDFW_MEM_SIZE, KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE, mem);
  // The handle serves only to make the mapping, so it is closed whether or not that worked.
  keslin_close(mem);
  if (mapped < 0) {
    KLOG("%s: failed to map DRM IPC handle\n", __func__);
    return ERR_BAD_HANDLE;
  }
  ldfw_mem = va;
  return 0;
}
