// qiv_testapp: runs the discrete-chip client library's two calls on request,
// for the tests. Port "com.ostrell.keslin.qivtest", one client at a time:
// {1} asks for the production state, {2, key bytes} provisions the key,
// {3, n} sends the ovb app a CarrierLockTest request of n bytes; the answer
// is {command, result or stub status, production (0 or 1)}.

#define KLOG_TAG "qiv-testapp"

#include <stdint.h>
#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "pellix/app/ovb/ovb.pb.h"
#include "qiv/qiv.h"
#include "qiv/qiv_clients.h"

namespace {

constexpr char kPort[] = "com.ostrell.keslin.qivtest";

// A request of n bytes: field 3 (tag, two length bytes) holds n - 3.
uint32_t lock_test(const uint8_t *arg) {
  uint32_t n;
  memcpy(&n, arg, 4);
  if (n < 131) return ERR_INVALID_ARGS;
  pellix::app::ovb::CarrierLockTestRequest request;
  request.mutable_field_3()->assign(n - 3, 'x');
  pellix::app::ovb::GetStateResponse reply;
  qiv_clients *clients = qiv_get_clients();
  return clients ? clients->ovb.CarrierLockTest(request, &reply) : CHIP_APP_TRANSPORT_ERROR;
}

void serve(handle_t chan) {
  for (;;) {
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    if (keslin_wait(chan, &ev, INFINITE_TIME) < 0) return;
    if (!(ev.event & IPC_HANDLE_POLL_MSG)) return;  // hung up
    uint8_t msg[68];
    int len = kipc_recv1(chan, 4, msg, sizeof(msg));
    if (len < 0) return;
    uint32_t cmd;
    memcpy(&cmd, msg, 4);
    bool production = false;
    int32_t rc = ERR_CMD_UNKNOWN;
    if (cmd == 1) rc = qiv_check_production_state(&production);
    if (cmd == 2) rc = qiv_provision_kak(msg + 4, (size_t)len - 4);
    if (cmd == 3 && len == 8) rc = (int32_t)lock_test(msg + 4);
    uint32_t out[3] = {cmd, (uint32_t)rc, production ? 1u : 0u};
    if (kipc_send1(chan, out, sizeof(out)) < 0) return;
  }
}

}  // namespace

int main() {
  long port = keslin_port_create(kPort, 1, 68, IPC_PORT_ALLOW_SECURE_CONNECT);
  if (port < 0) {
    KLOG("port failed: %ld\n", port);
    return (int)port;
  }
  for (;;) {
    uevent ev = UEVENT_INITIAL_VALUE(ev);
    long rc = keslin_wait((handle_t)port, &ev, INFINITE_TIME);
    if (rc < 0) return (int)rc;
    uuid_t peer;
    long chan = keslin_accept((handle_t)port, &peer);
    if (chan < 0) continue;
    serve((handle_t)chan);
    keslin_close((handle_t)chan);
  }
}
