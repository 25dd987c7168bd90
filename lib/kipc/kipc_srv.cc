// IPC service layer: ports with access control, channels and their events.

#define KLOG_TAG "kipc-srv"

#include "kipc/kipc_srv.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/kipc.h"
#include "kipc/log.h"

// Accepts connections on a set of ports and runs each accepted one as a channel served by
// callbacks. Registration creates the ports and adds them to the handle set with their handler as
// cookie; a ready port leads to an accept, the allow-list check and on_connect, and from then on
// the channel's own handler reacts to messages, hang-ups and send-unblocked events. One count
// covers the channels of all ports of a service: reaching its limit masks every port, and closing
// a channel arms them again.
#define ALL_EVENTS 0xFFFFFFFFu

struct kipc_list_node {
  struct kipc_list_node *next;
  struct kipc_list_node *prev;
};

struct kipc_srv_ctx;

struct kipc_port_ctx {
  struct kipc_event_handler handler;  // cookie of the port handle
  // Points into the array given at registration, so that array must stay valid as long as the
  // service runs; the same holds for the ops table.
  const struct kipc_port *cfg;
  struct kipc_srv_ctx *srv;
  handle_t handle;
};

struct kipc_srv_ctx {
  struct kipc_list_node chan_list;
  const struct kipc_srv_ops *ops;
  struct kipc_hset *hset;
  // Counts channels that passed on_connect, over all ports together.
  uint32_t chan_cnt;
  // 0 means that there is no limit.
  uint32_t max_chan_cnt;
  uint32_t num_ports;
  struct kipc_port_ctx *ports;  // num_ports entries, in the same allocation
};

struct kipc_chan_ctx {
  struct kipc_list_node node;  // first: the record is reached from the list
  struct kipc_event_handler handler;  // cookie of the channel handle
  struct kipc_port_ctx *port;
  handle_t handle;
  // Whatever on_connect stored; if it is NULL, the clean-up callback is skipped.
  void *ctx;
};

static void list_init(struct kipc_list_node *head) {
  head->next = head;
  head->prev = head;
}

static void list_add_head(struct kipc_list_node *head,
                          struct kipc_list_node *node) {
  node->next = head->next;
  node->prev = head;
  // The old first node is still reached through head->next here, so that link has to change last.
  // On an empty list it is the head itself, whose two links then both lead to the new node.
  head->next->prev = node;
  head->next = node;
}

static void list_delete(struct kipc_list_node *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = NULL;
  node->prev = NULL;
}

static int srv_at_limit(const struct kipc_srv_ctx *srv) {
  return srv->max_chan_cnt != 0 && srv->chan_cnt >= srv->max_chan_cnt;
}

// Sets every port of the service to `mask` (0 silences a port, all ones
// re-arms it; pending connections wait in the kernel meanwhile).
static void srv_set_port_masks(struct kipc_srv_ctx *srv, uint32_t mask) {
  for (uint32_t i = 0; i < srv->num_ports; i++) {
    struct kipc_port_ctx *port = &srv->ports[i];
    kipc_hset_mod_entry(srv->hset, port->handle, mask, &port->handler);
  }
}

static void kipc_srv_stop_accepting(struct kipc_srv_ctx *srv) {
  srv_set_port_masks(srv, 0);
}

// Frees the record, so a caller must return without touching chan again.
static void kipc_srv_close_chan(struct kipc_chan_ctx *chan) {
  struct kipc_srv_ctx *srv = chan->port->srv;

  // The cookie lies inside the record, so the entry has to leave the set before the record is
  // freed.
  int rc = kipc_hset_remove_entry(srv->hset, chan->handle);
  if (rc != 0) {
    KLOG_FATAL("hset_remove_entry failed (%d)\n", rc);
  }
  list_delete(&chan->node);
  // This test must come before the count drops. With a limit of 3 and 3 open channels it is true
  // and the ports are armed; after the decrement it would see 2 and leave them silent.
  if (srv_at_limit(srv)) {
    srv_set_port_masks(srv, ALL_EVENTS);
  }
  srv->chan_cnt--;
  keslin_close(chan->handle);

  // Saved first because the record is gone by the time the callback runs.
  void *ctx = chan->ctx;
  free(chan);
  if (srv->ops->on_channel_cleanup && ctx) {
    srv->ops->on_channel_cleanup(ctx);
  }
}

void chan_event_handler_proc(const struct uevent *ev, void *priv) {
  struct kipc_chan_ctx *chan = (struct kipc_chan_ctx *)priv;

  KASSERT(ev->handle == chan->handle);
  kipc_handle_chan_errors(ev);

  const struct kipc_srv_ops *ops = chan->port->srv->ops;
  const struct kipc_port *cfg = chan->port->cfg;
  uint32_t event = ev->event;

  // Messages come first, so one that arrives together with the hang-up is still served. Only a
  // negative result closes the channel, and then on_disconnect is not called.
  if (event & IPC_HANDLE_POLL_MSG) {
    int rc = ops->on_message(cfg, chan->handle, chan->ctx);
    if (rc < 0) {
      KLOG("failed (%d) to handle event on channel %d\n", rc, chan->handle);
      kipc_srv_close_chan(chan);
      return;
    }
    event = ev->event;
  }

  // This returns even if the send-unblocked bit is set too, since the record no longer exists.
  if (event & IPC_HANDLE_POLL_HUP) {
    if (ops->on_disconnect) {
      ops->on_disconnect(cfg, chan->handle, chan->ctx);
    }
    kipc_srv_close_chan(chan);
    return;
  }

  if (event & IPC_HANDLE_POLL_SEND_UNBLOCKED) {
    if (!ops->on_send_unblocked) {
      KLOG("send-unblocking not handled for channel %d\n", chan->handle);
      kipc_srv_close_chan(chan);
      return;
    }
    int rc = ops->on_send_unblocked(cfg, chan->handle, chan->ctx);
    if (rc < 0) {
      KLOG("failed (%d) to handle event on channel %d\n", rc, chan->handle);
      kipc_srv_close_chan(chan);
    }
  }
}

static int acl_admits(const struct kipc_port_acl *acl, const uuid_t *peer) {
  // An empty list admits every peer.
  if (acl->uuid_count == 0) return 1;
  for (uint32_t i = 0; i < acl->uuid_count; i++) {
    if (memcmp(acl->uuid_allow_list[i], peer, sizeof(*peer)) == 0) return 1;
  }
  return 0;
}

// Accepts one pending connection on the port and turns it into a channel of
// the service, or refuses it (the client then sees its channel closed).
static void port_accept(struct kipc_port_ctx *port) {
  struct kipc_srv_ctx *srv = port->srv;
  const char *name = port->cfg->name;
  uuid_t peer;
  memset(&peer, 0, sizeof(peer));

  // The result is either a negative error or the handle of the new channel.
  long rc = keslin_accept(port->handle, &peer);
  if (rc < 0) {
    KLOG("failed (%d) to accept on port %s\n", (int)rc, name);
    return;
  }
  handle_t handle = (handle_t)rc;

  // A ready event may still be served while the service is full. The connection is taken and
  // closed before any callback or allocation.
  if (srv_at_limit(srv)) {
    KLOG("too many channels for port %s\n", name);
    keslin_close(handle);
    return;
  }
  if (!acl_admits(port->cfg->acl, &peer)) {
    KLOG("access denied on port %s\n", name);
    keslin_close(handle);
    return;
  }

  struct kipc_chan_ctx *chan =
      (struct kipc_chan_ctx *)calloc(1, sizeof(*chan));
  if (!chan) {
    KLOG("oom while handling port %s\n", name);
    keslin_close(handle);
    return;
  }
  chan->port = port;
  chan->handle = handle;
  chan->handler.proc = chan_event_handler_proc;
  chan->handler.priv = chan;

  // Done before on_connect, so a failure here needs no callback to undo anything.
  int err = kipc_hset_add_entry(srv->hset, handle, ALL_EVENTS, &chan->handler);
  if (err != 0) {
    KLOG("failed (%d) to add chan to hset\n", err);
    free(chan);
    keslin_close(handle);
    return;
  }

  void *ctx = NULL;
  if (srv->ops->on_connect) {
    err = srv->ops->on_connect(port->cfg, handle, &peer, &ctx);
    if (err < 0) {
      KLOG("on_connect failed (%d) on port %s\n", err, name);
      free(chan);
      keslin_close(handle);  // also takes it out of the handle set
      return;
    }
  }

  chan->ctx = ctx;
  list_add_head(&srv->chan_list, &chan->node);
  srv->chan_cnt++;
  // With a limit of 3, the third channel is the one that masks the ports.
  if (srv_at_limit(srv)) {
    kipc_srv_stop_accepting(srv);
  }
}

void port_event_handler_proc(const struct uevent *ev, void *priv) {
  struct kipc_port_ctx *port = (struct kipc_port_ctx *)priv;

  kipc_handle_port_errors(ev);
  if (!(ev->event & IPC_HANDLE_POLL_READY)) return;

  KASSERT(port->handle == ev->handle);
  port_accept(port);
}

static int srv_ops_valid(const struct kipc_srv_ops *ops) {
  if (!ops) {
    KLOG("Required service specific operations is NULL\n");
    return 0;
  }
  if (!ops->on_message) {
    KLOG("on_message callback is mandatory and cannot be NULL\n");
    return 0;
  }
  return 1;
}

int kipc_add_service(struct kipc_hset *hset, const struct kipc_port *ports,
                     uint32_t num_ports, uint32_t max_chan_cnt,
                     const struct kipc_srv_ops *ops) {
  // An error pointer is not NULL, so the check below would let it through.
  if (IS_ERR(hset)) {
    KLOG("invalid handle set (%d)\n", (int)PTR_ERR(hset));
    return ERR_INVALID_ARGS;
  }
  if (!hset || !ports || !num_ports) {
    KLOG("required parameter is missing\n");
    return ERR_INVALID_ARGS;
  }
  if (!srv_ops_valid(ops)) {
    KLOG("Service operations failed validation\n");
    return ERR_INVALID_ARGS;
  }

  // Keeps the size computed for the single allocation from wrapping where size_t is narrow.
  if (num_ports > (SIZE_MAX - sizeof(struct kipc_srv_ctx)) /
                      sizeof(struct kipc_port_ctx)) {
    return ERR_NO_MEMORY;
  }
  struct kipc_srv_ctx *srv = (struct kipc_srv_ctx *)calloc(
      1, sizeof(*srv) + num_ports * sizeof(struct kipc_port_ctx));
  if (!srv) return ERR_NO_MEMORY;

  srv->ports = (struct kipc_port_ctx *)(srv + 1);
  srv->hset = hset;
  srv->max_chan_cnt = max_chan_cnt;
  srv->num_ports = num_ports;
  list_init(&srv->chan_list);
  srv->ops = ops;
  // Marks all entries before anything can fail, because the clean-up walks the whole array,
  // including ports that were never created.
  for (uint32_t i = 0; i < num_ports; i++) {
    srv->ports[i].handle = INVALID_IPC_HANDLE;
  }

  int err = 0;
  for (uint32_t i = 0; i < num_ports; i++) {
    const struct kipc_port *cfg = &ports[i];
    struct kipc_port_ctx *port = &srv->ports[i];

    if (!cfg->acl) {
      KLOG("ACL is required to create port\n");
      err = ERR_INVALID_ARGS;
      goto err_cleanup;
    }

    long rc = keslin_port_create(cfg->name, cfg->msg_queue_len,
                                 cfg->msg_max_size, cfg->acl->flags);
    if (rc < 0) {
      KLOG("failed (%d) to create port\n", (int)rc);
      err = (int)rc;
      goto err_cleanup;
    }

    port->cfg = cfg;
    // Stored before the port is added to the set, so that a failed registration closes this port
    // as well.
    port->handle = (handle_t)rc;
    port->srv = srv;
    port->handler.proc = port_event_handler_proc;
    port->handler.priv = port;

    err = kipc_hset_add_entry(hset, port->handle, ALL_EVENTS, &port->handler);
    if (err < 0) {
      KLOG("failed (%d) to register port\n", err);
      goto err_cleanup;
    }
  }
  return 0;

err_cleanup:
  for (uint32_t i = 0; i < num_ports; i++) {
    if (srv->ports[i].handle != INVALID_IPC_HANDLE) {
      long rc = keslin_close(srv->ports[i].handle);
      KASSERT(rc == 0);
    }
  }
  // The port records share this allocation, so one free releases them too.
  free(srv);
  return err;
}
