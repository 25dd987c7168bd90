// zelproxy's monitor-call requests.

#define KLOG_TAG "iommu-sysmmu"

#include "sysmmu.h"

#include <inttypes.h>

#include "kipc/err.h"
#include "kipc/log.h"

// Holds one channel for the whole app and runs each request over it as a send, a read and a check
// of the answer's word 0. sysmmu_smc_connect has to succeed first, since requests use the handle
// as it stands.
static handle_t smc_handle = INVALID_IPC_HANDLE;

handle_t sysmmu_smc_handle(void) { return smc_handle; }

int sysmmu_smc_connect(void) {
  if (smc_handle != INVALID_IPC_HANDLE) return 0;
  handle_t h;
  int rc = smc_connect(&h);
  if (rc < 0) return rc;
  smc_handle = h;
  return 0;
}

int sysmmu_smc_request(const struct smc_msg *req) {
  struct smc_msg rsp = {{SYSMMU_SMC_NO_ANSWER, 0, 0, 0}};

  int rc = smc_send_request(smc_handle, req);
  if (rc != (int)SMC_MSG_SIZE) {
    if (rc >= 0) rc = ERR_BAD_LEN;
    KLOG("smc_send_request failed (%d)\n", rc);
    return rc;
  }
  // Only 32 says the call was made; a positive service status is no answer
  // either.
  rc = smc_read_response(smc_handle, &rsp);
  if (rc != (int)SMC_MSG_SIZE) {
    // A non-negative count would pass a caller's rc < 0 test, so a status of 5 becomes
    // ERR_GENERIC.
    if (rc >= 0) rc = ERR_GENERIC;
    KLOG("smc_read_response failed (%d)\n", rc);
    return rc;
  }
  if (rsp.params[0] != 0) {
    KLOG("smc returned (0x%" PRIx64 ")\n", rsp.params[0]);
    return ERR_GENERIC;
  }
  return 0;
}
