// One call to an app of the discrete chip over a chip call port.

#define KLOG_TAG "qiv-client"
#define KASSERT_SRC "client"

#include "qiv/client.h"

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/kipc.h"
#include "kipc/log.h"

static_assert(sizeof(struct qiv_call_req) == 16, "call header");
static_assert(sizeof(struct qiv_call_rsp) == 12, "reply header");

static int call(handle_t handle, uint8_t app_id, uint32_t params,
                const void *request, uint32_t request_len, void *reply,
                uint32_t *reply_len, uint32_t *call_status,
                enum qiv_call_progress *progress) {
  *progress = QIV_CALL_NOT_SENT;

  struct qiv_call_req req = {QIV_CALL_CMD, app_id, params, *reply_len};
  int rc = kipc_send2(handle, &req, sizeof(req), request, request_len);
  if (rc < 0) {
    KLOG("Failed (%d) send request\n", rc);
    return rc;
  }
  *progress = QIV_CALL_UNANSWERED;
  if ((uint64_t)rc != sizeof(req) + (uint64_t)request_len) {
    // The message is not what was meant to go out; whatever the relay makes
    // of it, the call has failed.
    KLOG("Failed (%d) send request\n", ERR_PARTIAL_WRITE);
    return ERR_PARTIAL_WRITE;
  }

  // The outcome of the wait is not examined: without a reply the receive
  // below fails, and that is what the call reports.
  struct uevent ev = UEVENT_INITIAL_VALUE(ev);
  (void)keslin_wait(handle, &ev, QIV_CALL_TIMEOUT_MS);

  struct qiv_call_rsp rsp;
  memset(&rsp, 0, sizeof(rsp));
  rc = kipc_recv2(handle, 8, &rsp, sizeof(rsp), reply, *reply_len);
  if (rc < 0) {
    KLOG("Failed (%d) read reply\n", rc);
    return rc;
  }
  if (rsp.status != 0) {
    KLOG("server returned: (%d)\n", rsp.status);
    *progress = QIV_CALL_ANSWERED;
    // A caller tests for a negative result: a positive relay status must not
    // read as success.
    return rsp.status < 0 ? rsp.status : ERR_GENERIC;
  }
  if ((uint32_t)rc < sizeof(rsp)) {
    KLOG("malformed reply from server\n");
    return -1;
  }
  *progress = QIV_CALL_ANSWERED;
  *reply_len = (uint32_t)rc - (uint32_t)sizeof(rsp);
  *call_status = rsp.call_status;
  return 0;
}

int qiv_call(handle_t handle, uint8_t app_id, uint32_t params,
             const void *request, uint32_t request_len, void *reply,
             uint32_t *reply_len, uint32_t *call_status) {
  KASSERT(reply_len);
  KASSERT(call_status);
  enum qiv_call_progress progress;
  return call(handle, app_id, params, request, request_len, reply, reply_len,
              call_status, &progress);
}

int qiv_call_tracked(handle_t handle, uint8_t app_id, uint32_t params,
                     const void *request, uint32_t request_len, void *reply,
                     uint32_t *reply_len, uint32_t *call_status,
                     enum qiv_call_progress *progress) {
  KASSERT(reply_len);
  KASSERT(call_status);
  KASSERT(progress);
  return call(handle, app_id, params, request, request_len, reply, reply_len,
              call_status, progress);
}
