// kennary: the key-derivation bridge service of the coprocessor.

#include "ipc/service.h"
#include "kdn_client.h"
#include "kdn_dev.h"
#include "kdn_service.h"
#include "ulog.h"

namespace {

constexpr uint32_t kKdnIoId = 300;
constexpr uint32_t kKdnWindowSize = 4096;

KdnService service;
ipc::Service ipc_service;

// The last act: a new boot value on a fresh connection.
void final_new_boot_value() {
  ipc::Channel *c;
  // By now main has closed the service's own connection, hence the new one; if it cannot be opened
  // the step is skipped and the exit code stays that of the service run.
  if (!connect_dolvane_kdn(&c).ok()) return;
  dolvane_kdn_new_boot_value(c->handle);
  ipc::channel_unref(c);
}

}  // namespace

int main(void) {
  int rc = kdn_dev_init(kKdnIoId, kKdnWindowSize, "kdn_irq");
  if (rc < 0) {
    ULOG(ULOG_ERROR, "Failed to add kdn device!\n");
    return rc;
  }
  ULOG(ULOG_ERROR, "Initialized KDN Driver!\n");
  ULOG(ULOG_NORMAL, "Connect to the dolvane session\n");

  ipc::Channel *kdn;
  ipc::KipcError e = connect_dolvane_kdn(&kdn);
  if (!e.ok()) return ipc::kipc_error_code(e);
  // Done before the port exists, so no client is served until it has succeeded. A positive result
  // is returned as ERR_GENERIC instead of its raw value.
  rc = dolvane_kdn_new_boot_value(kdn->handle);
  if (rc != 0) {
    ipc::channel_unref(kdn);
    return rc < 0 ? rc : ERR_GENERIC;
  }
  // From here the connection is closed through service.kdn, no longer by unreferencing the local
  // pointer.
  kdn_service_init(&service, kdn);

  ipc::ServiceOps ops = kdn_service_ops(&service);
  e = ipc::service_create(&ipc_service, &KDN_PORT_CFG, 1, &ops);
  if (!e.ok()) {
    close_dolvane_kdn(&service.kdn);
    return ipc::kipc_error_code(e);
  }
  ULOG(ULOG_NORMAL, "Service Initialized!\n");
  e = ipc::service_run(&ipc_service);

  ipc::service_release(&ipc_service);
  close_dolvane_kdn(&service.kdn);
  final_new_boot_value();
  return ipc::kipc_error_code(e);
}
