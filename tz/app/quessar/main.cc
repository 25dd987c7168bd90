// quessar: takes and maps the LDFW memory, registers its one port (the
// normal world alone) and runs the event loop.

#define KLOG_TAG "quessar"

#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/kipc_srv.h"
#include "kipc/log.h"
#include "quessar.h"

namespace {

// The normal world's identity: secure apps pass the kernel's admission and
// are refused here.
const uuid_t kNormalWorld = {{0}};
const uuid_t *const quessar_clients[] = {&kNormalWorld};
const kipc_port_acl quessar_acl = {IPC_PORT_ALLOW_SECURE_CONNECT | IPC_PORT_ALLOW_NS_CONNECT, 1,
                                   quessar_clients, nullptr};
const kipc_port quessar_port = {QUESSAR_PORT, sizeof(quessar_req), 1, &quessar_acl, nullptr};
const kipc_srv_ops quessar_ops = {nullptr, quessar_on_message, nullptr, nullptr, nullptr};

}  // namespace

int main() {
  int rc = quessar_plat_init();
  if (rc != 0) {
    KLOG("%s: drm_ldfw_init fail (%d)\n", __func__, rc);
    return rc;
  }
  kipc_hset *hset = kipc_hset_init();
  if (IS_ERR(hset)) {
    KLOG("Failed (%d) to create handle set", (int)PTR_ERR(hset));
    return -1;
  }
  rc = kipc_add_service(hset, &quessar_port, 1, 0, &quessar_ops);
  if (rc < 0) return rc;
  return kipc_run_event_loop(hset);
}
