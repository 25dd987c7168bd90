// pravolen: maps the camera windows, registers its one port (normal-world
// clients, one channel at a time) and runs the event loop.

#define KLOG_TAG "pravolen"

#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/kipc_srv.h"
#include "kipc/log.h"
#include "pravolen.h"

namespace {

const kipc_port_acl pravolen_acl = {IPC_PORT_ALLOW_NS_CONNECT, 0, nullptr, nullptr};
const kipc_port pravolen_port = {PRAVOLEN_PORT, 32, 4, &pravolen_acl, nullptr};
const kipc_srv_ops pravolen_ops = {nullptr, pravolen_on_message, nullptr, nullptr, nullptr};

}  // namespace

int main() {
  int rc = pravolen_plat_init();
  if (rc != 0) {
    KLOG("Failed (%d) to init", rc);
    return rc;
  }
  kipc_hset *hset = kipc_hset_init();
  if (IS_ERR(hset)) return (int)PTR_ERR(hset);
  rc = kipc_add_service(hset, &pravolen_port, 1, 1, &pravolen_ops);
  if (rc < 0) return rc;
  rc = kipc_run_event_loop(hset);
  KLOG("pravolen going down: (%d)\n", rc);
  return rc;
}
