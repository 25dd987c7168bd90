// The "dev/sysregs" client.

#define KLOG_TAG "sysregs-ipc-client"

#include "sysregs.h"

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "kipc/log.h"

handle_t sysregs_handle = INVALID_IPC_HANDLE;

int sysregs_connect(void) { return kipc_connect(&sysregs_handle, SYSREGS_PORT); }

void sysregs_close(void) {
  // Resetting the handle below makes a second close harmless.
  if (sysregs_handle != INVALID_IPC_HANDLE) keslin_close(sysregs_handle);
  sysregs_handle = INVALID_IPC_HANDLE;
}

int sysregs_request(uint32_t req, struct sysregs_rsp *rsp) {
  int rc = kipc_send1(sysregs_handle, &req, sizeof(req));
  if (rc < 0) {
    KLOG("Failed (%d) to send request\n", rc);
  } else {
    struct uevent ev = UEVENT_INITIAL_VALUE(ev);
    // Blocks without a time limit until the service answers or the channel reports an event.
    rc = (int)keslin_wait(sysregs_handle, &ev, INFINITE_TIME);
    if (rc >= 0) rc = kipc_recv1(sysregs_handle, sizeof(*rsp), rsp, sizeof(*rsp));
    // A negative status from the service is returned as it is and keeps the channel; only send,
    // wait and receive errors go on to the reset.
    if (rc >= 0) return rsp->status;
    KLOG("Failed (%d) to read reply\n", rc);
  }
  // A fresh channel keeps a late reply from being taken for the next answer. The failed request is
  // not repeated, and the caller gets the original error even if reconnecting works.
  KLOG("reset ipc session\n");
  sysregs_close();
  int crc = sysregs_connect();
  if (crc < 0) KLOG("Failed (%d) to connect to service\n", crc);
  return rc;
}

static int query(uint32_t cmd, uint32_t *value) {
  struct sysregs_rsp rsp;
  memset(&rsp, 0, sizeof(rsp));
  int rc = sysregs_request(cmd, &rsp);
  // On an error *value stays untouched, so callers must check the result before using it.
  if (rc < 0) return rc;
  *value = rsp.value;
  return 0;
}

int sysregs_get_lcs(uint32_t *lcs) { return query(SYSREGS_CMD_GET_LCS, lcs); }

int sysregs_get_provision_enabled(uint8_t *enabled) {
  uint32_t v;
  int rc = query(SYSREGS_CMD_GET_PROVISION_ENABLED, &v);
  if (rc == 0) *enabled = (uint8_t)v;
  return rc;
}

int sysregs_get_root_hash_sel(uint32_t *sel) { return query(SYSREGS_CMD_GET_ROOT_HASH_SEL, sel); }
