#pragma once

// The service of kennary's IPC library: its ports, up to MAX_CONNECTIONS
// connections and the event loop that accepts, receives and dispatches.
// While the connections are at the maximum every port is masked, so no
// further peer is accepted until one leaves.

#include "handle_set.h"

namespace ipc {

constexpr size_t PORT_COUNT = 1;
constexpr size_t MAX_CONNECTIONS = 2;
constexpr size_t RECV_BUF_SIZE = 256;

struct ServiceOps {
  // A peer that passed the port's allow list: true keeps the connection.
  bool (*on_connect)(void *priv, const uuid_t *peer);
  // One received message with its handles (the handler closes each handle
  // it takes and marks the slot INVALID_IPC_HANDLE). *keep false drops the
  // connection; the result goes to the loop's decision.
  KipcError (*on_message)(void *priv, Channel *conn, const uint8_t *msg, size_t len,
                          handle_t handles[MAX_MSG_HANDLES], size_t handle_count, bool *keep);
  void *priv;
};

struct Service {
  HandleSet hset;
  Channel *ports[PORT_COUNT];
  Channel *conns[MAX_CONNECTIONS];
  size_t conn_count;
  ServiceOps ops;
  uint8_t buf[RECV_BUF_SIZE];
  handle_t handles[MAX_MSG_HANDLES];
};

// Creates the ports (exactly PORT_COUNT of them), then the handle set, and
// adds the ports to it. On failure nothing is left open.
KipcError service_create(Service *svc, const PortCfg *cfgs, size_t count,
                         const ServiceOps *ops);
// Runs the event loop; returns the error that ended it.
KipcError service_run(Service *svc);
// Releases ports, connections and the handle set.
void service_release(Service *svc);

}  // namespace ipc
