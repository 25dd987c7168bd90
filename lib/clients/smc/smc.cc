// The secure-monitor-call client.

#define KLOG_TAG "smc-ipc"

#include "clients/smc.h"

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"

// Sends a request of four words and reads back four words followed by a 32-bit status. The caller
// connects, sends, then reads, and the read waits without a time limit. Success is reported as the
// message size, 32, and not as 0.
static_assert(sizeof(struct smc_msg) == SMC_MSG_SIZE, "the request is four 64-bit words");

int smc_connect(handle_t *handle) { return kipc_connect(handle, SMC_SERVICE_PORT); }

int smc_send_request(handle_t handle, const struct smc_msg *req) {
  return kipc_send1(handle, req, sizeof(*req));
}

int smc_read_response_len(handle_t handle, struct smc_msg *rsp, uint32_t *len) {
  *len = 0;
  struct uevent ev = UEVENT_INITIAL_VALUE(ev);
  long rc = keslin_wait(handle, &ev, INFINITE_TIME);
  if (rc < 0) return (int)rc;

  int32_t status = 0;
  int n = kipc_recv2(handle, SMC_MSG_SIZE, rsp, sizeof(*rsp), &status, sizeof(status));
  if (n < 0) return n;
  *len = (uint32_t)n;
  // A reply of 32 bytes would leave status at its initial 0 and pass for success, so the length is
  // judged first.
  if (n != (int)SMC_RESPONSE_SIZE) return ERR_BAD_LEN;
  if (status != 0) {
    KLOG("%s: smc call failed (%d).\n", "smc_read_response", status);
    return status;
  }
  return (int)SMC_MSG_SIZE;
}

int smc_read_response(handle_t handle, struct smc_msg *rsp) {
  uint32_t len;
  return smc_read_response_len(handle, rsp, &len);
}
