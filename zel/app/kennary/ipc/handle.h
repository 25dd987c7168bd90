#pragma once

// Channels of kennary's IPC library: ports and connections as shared
// records that close their handle when the last holder lets go, connect,
// wait, receive, send, and shared buffers from memory handles.

#include <stddef.h>
#include <stdint.h>

#include "kipc/ipc_types.h"
#include "kipc_error.h"

namespace ipc {

constexpr size_t MAX_MSG_HANDLES = 8;
constexpr size_t REPLY_SIZE = 64;

struct PortCfg {
  const char *path;  // text; made zero-terminated, an interior zero is refused
  size_t path_len;
  uint32_t msg_queue_len;
  uint32_t msg_max_size;
  uint32_t flags;  // IPC_PORT_ALLOW_* admission flags
  const uuid_t *uuid_allow_list;  // empty: every peer the kernel admits
  size_t uuid_allow_count;
};

enum class ChannelTy : uint8_t { Connection, Port };

struct Channel {
  handle_t handle;
  ChannelTy ty;
  const PortCfg *port;  // Port channels only
  uint32_t refs;
};

// A record holding one reference to `handle` (closed with the record).
KipcError channel_new(handle_t handle, ChannelTy ty, const PortCfg *port, Channel **out);
Channel *channel_ref(Channel *c);
// Drops one reference; the last one closes the handle and frees the record.
void channel_unref(Channel *c);

// Connects to a port, waiting for it to exist.
KipcError connect(const char *port_name, Channel **out);
// Creates a port.
KipcError port_create(const PortCfg *cfg, Channel **out);
// Waits on the channel without time-out; stores the event bits.
KipcError wait(Channel *c, uint32_t *events);

struct Received {
  size_t len;
  size_t handle_count;
};
// Waits for and takes the next message into `buf` and its handles into
// `slots` (closing any handle still held there).
KipcError receive(Channel *c, uint8_t *buf, size_t size, handle_t slots[MAX_MSG_HANDLES],
                  Received *out);
// Sends one 64-byte reply. A full peer queue waits for send-unblocked and
// tries once more; a message from the peer meanwhile is Busy, a hang-up
// ChannelClosed.
KipcError send(Channel *c, const uint8_t reply[REPLY_SIZE]);

// A read-write mapping of a received memory handle.
struct SharedBuf {
  uint8_t *ptr;
  size_t size;  // rounded up to the page size
};
KipcError map(handle_t handle, size_t size, SharedBuf *out);
// Stops the app when the mapping cannot be removed.
void unmap(SharedBuf *buf);

}  // namespace ipc
