#pragma once

// IPC service layer: an app describes its ports statically and the layer
// creates them, accepts channels under a channel limit and a per-port
// allow-list of client identities, and routes channel events to the
// service's operations, all from the app's event loop.

#include <stdint.h>

#include "kipc/ipc_types.h"
#include "kipc/kipc.h"

#ifdef __cplusplus
extern "C" {
#endif

// Access-control record of a port. `flags` are IPC_PORT_ALLOW_* and go to the
// kernel when the port is created. With uuid_count 0 every peer the kernel
// admits is served; otherwise only peers whose identity is listed (the normal
// world presents the all-zero identity).
struct kipc_port_acl {
  uint32_t flags;
  uint32_t uuid_count;
  const uuid_t *const *uuid_allow_list;
  const void *aux_data;
};

// Static configuration of one port.
struct kipc_port {
  const char *name;
  uint32_t msg_max_size;
  uint32_t msg_queue_len;
  const struct kipc_port_acl *acl;  // required
  void *priv;                       // the app's; not read by this layer
};

// Operations of one service; only on_message is mandatory.
struct kipc_srv_ops {
  // May store a channel context through ctx_p (preset to NULL); a negative
  // result refuses the channel.
  int (*on_connect)(const struct kipc_port *port, handle_t chan,
                    const uuid_t *peer, void **ctx_p);
  // Reads the waiting message itself; a negative result closes the channel.
  int (*on_message)(const struct kipc_port *port, handle_t chan, void *ctx);
  // The peer hung up; called before the channel is closed.
  void (*on_disconnect)(const struct kipc_port *port, handle_t chan,
                        void *ctx);
  // Called after the channel is closed, only for a non-NULL context.
  void (*on_channel_cleanup)(void *ctx);
  // Sending is possible again; a negative result closes the channel.
  int (*on_send_unblocked)(const struct kipc_port *port, handle_t chan,
                           void *ctx);
};

// Creates and registers the service's ports in the handle set. max_chan_cnt
// limits the open channels of all its ports together (0: no limit). Returns 0,
// ERR_INVALID_ARGS for a bad configuration, ERR_NO_MEMORY, or the kernel's
// code after closing the ports already created.
int kipc_add_service(struct kipc_hset *hset, const struct kipc_port *ports,
                     uint32_t num_ports, uint32_t max_chan_cnt,
                     const struct kipc_srv_ops *ops);

// Event procedures registered for every port and every channel; priv is the
// layer's own record.
void port_event_handler_proc(const struct uevent *ev, void *priv);
void chan_event_handler_proc(const struct uevent *ev, void *priv);

#ifdef __cplusplus
}
#endif
