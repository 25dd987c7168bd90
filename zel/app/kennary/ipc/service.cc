// The service's event loop.

#include "service.h"

#include <string.h>

#include "keslin/syscalls.h"
#include "ulog.h"

namespace ipc {
namespace {

// Runs a single-threaded loop that waits on one handle set and routes each event to a port or a
// connection. A port event accepts a peer, puts it through the allow list and on_connect, then
// stores it in a free slot; a connection event receives a message and hands it to on_message. The
// connection table, its count and the port masks must change together: reaching the maximum masks
// the ports, and leaving it unmasks them. Errors travel back to service_run, which decides whether
// to go on.
bool at_max(const Service *s) { return s->conn_count >= MAX_CONNECTIONS; }

void mask_ports(Service *s, uint32_t mask) {
  for (Channel *p : s->ports) {
    if (handle_set_mask(&s->hset, p, mask).ok()) continue;
    if (mask) ULOG_FATAL("Failed to unmask port\n");
    ULOG_FATAL("Failed to mask port\n");
  }
}

// An empty list admits everyone, which leaves the choice to on_connect.
bool allowed(const PortCfg *cfg, const uuid_t *peer) {
  if (cfg->uuid_allow_count == 0) return true;
  for (size_t i = 0; i < cfg->uuid_allow_count; i++)
    if (memcmp(&cfg->uuid_allow_list[i], peer, sizeof(*peer)) == 0) return true;
  return false;
}

void remove_connection(Service *s, Channel *c) {
  size_t slot = 0;
  while (slot < MAX_CONNECTIONS && s->conns[slot] != c) slot++;
  if (slot == MAX_CONNECTIONS) ULOG_FATAL("Could not find connection\n");
  // Read before the count drops, because only a step down from the maximum has ports to unmask.
  // With a maximum of 2, going from 2 to 1 unmasks them and going from 1 to 0 leaves them alone.
  bool was_max = at_max(s);
  // Drops the handle set's reference; the unref below drops the table's own.
  handle_set_remove(&s->hset, c);
  s->conns[slot] = nullptr;
  s->conn_count--;
  channel_unref(c);
  if (was_max) mask_ports(s, ALL_EVENTS);
}

KipcError on_port_event(Service *s, Channel *port, uint32_t events) {
  // A lone send-unblocked event is ignored. Other events without READY give UnknownError, which
  // ends the loop.
  if (!(events & IPC_HANDLE_POLL_READY)) {
    return (events & ~IPC_HANDLE_POLL_SEND_UNBLOCKED) ? kipc_err(KipcErrorKind::UnknownError)
                                                       : kOk;
  }
  // Ports are masked at the maximum, so a READY event here means the count and the masks disagree.
  if (at_max(s)) ULOG_FATAL("Too many connections,\n");
  uuid_t peer;
  memset(&peer, 0, sizeof(peer));
  long rc = keslin_accept(port->handle, &peer);
  if (rc < 0) return kipc_error_from_os(rc);
  Channel *c;
  KipcError e = channel_new((handle_t)rc, ChannelTy::Connection, nullptr, &c);
  if (!e.ok()) {
    // No channel owns the accepted handle yet, so it is closed directly; the later exits release
    // the channel instead.
    keslin_close((handle_t)rc);
    return e;
  }
  if (!allowed(port->port, &peer)) {
    channel_unref(c);
    return kipc_err(KipcErrorKind::SystemError, ERR_NOT_ALLOWED);
  }
  // Refusal by the handler is a normal outcome and returns kOk, unlike the allow list's
  // ERR_NOT_ALLOWED.
  if (!s->ops.on_connect(s->ops.priv, &peer)) {
    channel_unref(c);
    return kOk;
  }
  e = handle_set_add(&s->hset, c, ALL_EVENTS);
  if (!e.ok()) {
    channel_unref(c);
    return e;
  }
  size_t slot = 0;
  while (slot < MAX_CONNECTIONS && s->conns[slot]) slot++;
  if (slot == MAX_CONNECTIONS)
    ULOG_FATAL("No empty slot found, shouldn't happen because we checked at_max_connections\n");
  s->conns[slot] = c;
  s->conn_count++;
  if (at_max(s)) mask_ports(s, 0);
  return kOk;
}

KipcError on_connection_event(Service *s, Channel *c, uint32_t events) {
  if (events & IPC_HANDLE_POLL_MSG) {
    Received r;
    KipcError e = receive(c, s->buf, sizeof(s->buf), s->handles, &r);
    // Stays false when the receive fails, so a failed receive also removes the connection.
    bool keep = false;
    if (e.ok())
      e = s->ops.on_message(s->ops.priv, c, s->buf, r.len, s->handles, r.handle_count, &keep);
    if (!keep) {
      remove_connection(s, c);
      return e;
    }
    if (!e.ok()) return e;
  }
  // Handled after the message, so a peer that sends and hangs up at once still has its message
  // processed. A connection dropped above has already returned and is not removed twice.
  if (events & IPC_HANDLE_POLL_HUP) remove_connection(s, c);
  return kOk;
}

// The channel an event's cookie names, or null when it is none of ours.
Channel *known(Service *s, const uevent &ev) {
  // The cookie is only compared with pointers the service holds and is never dereferenced, so an
  // event for a released channel cannot reach freed memory. The handle must match as well.
  for (Channel *p : s->ports)
    if (p == ev.cookie && p->handle == ev.handle) return p;
  for (Channel *c : s->conns)
    if (c && c == ev.cookie && c->handle == ev.handle) return c;
  return nullptr;
}

KipcError handle_event(Service *s) {
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  KipcError e = handle_set_wait(&s->hset, &ev);
  if (!e.ok()) return e;
  Channel *c = known(s, ev);
  if (!c) return kipc_err(KipcErrorKind::InvalidData);
  return c->ty == ChannelTy::Port ? on_port_event(s, c, ev.event)
                                  : on_connection_event(s, c, ev.event);
}

}  // namespace

KipcError service_create(Service *s, const PortCfg *cfgs, size_t count, const ServiceOps *ops) {
  if (count != PORT_COUNT)
    ULOG_FATAL("This is impossible. Array size must match expected PORT_COUNT\n");
  memset(s, 0, sizeof(*s));
  // Set before any step can fail, because service_release compares with INVALID_IPC_HANDLE to tell
  // what was opened.
  s->hset.handle = INVALID_IPC_HANDLE;
  for (handle_t &h : s->handles) h = INVALID_IPC_HANDLE;
  s->ops = *ops;
  KipcError e = kOk;
  // The ok test in each loop header stops at the first failure and carries it past the remaining
  // steps to the release below.
  for (size_t i = 0; i < PORT_COUNT && e.ok(); i++) e = port_create(&cfgs[i], &s->ports[i]);
  if (e.ok()) e = handle_set_create(&s->hset);
  for (size_t i = 0; i < PORT_COUNT && e.ok(); i++)
    e = handle_set_add(&s->hset, s->ports[i], ALL_EVENTS);
  if (!e.ok()) service_release(s);
  return e;
}

KipcError service_run(Service *s) {
  for (;;) {
    KipcError e = handle_event(s);
    if (kipc_error_ends_loop(e)) return e;
  }
}

void service_release(Service *s) {
  for (Channel *&c : s->conns) {
    if (!c) continue;
    handle_set_remove(&s->hset, c);
    channel_unref(c);
    c = nullptr;
  }
  s->conn_count = 0;
  for (Channel *&p : s->ports) {
    if (!p) continue;
    // When creating the handle set failed, the ports exist but were never added to it.
    if (s->hset.handle != INVALID_IPC_HANDLE) handle_set_remove(&s->hset, p);
    channel_unref(p);
    p = nullptr;
  }
  handle_set_close(&s->hset);
  for (handle_t &h : s->handles) {
    if (h != INVALID_IPC_HANDLE) keslin_close(h);
    h = INVALID_IPC_HANDLE;
  }
}

}  // namespace ipc
