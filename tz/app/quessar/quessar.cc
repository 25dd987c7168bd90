// quessar's requests.

#define KLOG_TAG "quessar"

#include <string.h>

#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "quessar.h"

// Answers a refused request too, with the command word, top bit set, and a status; a failed
// receive returns its code without a reply.
int quessar_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  struct quessar_req req;
  memset(&req, 0, sizeof(req));
  int rc = kipc_recv1(chan, sizeof(req), &req, sizeof(req));
  if (rc < 0) {
    KLOG("recv err: = %d\n", rc);
    return rc;
  }
  int32_t status;
  // The range test comes first, as shifting by 32 or more is undefined; id 5 tests bit 0x20.
  if (req.cmd != 0 || req.prot_id > 31 || !(QUESSAR_ALLOWED_IDS & (1u << req.prot_id)))
    status = ERR_INVALID_ARGS;
  else
    status = quessar_smc_protect(req.prot_id, req.enable != 0);
  if (status != 0) KLOG("Quessar TA command(%d) returns error(%d)\n", (int)req.cmd, status);
  struct quessar_rsp rsp = {req.cmd | QUESSAR_RSP_BIT, status};
  return kipc_send1(chan, &rsp, sizeof(rsp));
}
