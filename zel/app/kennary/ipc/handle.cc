// Channels, connect, wait, receive, send and shared buffers.

#include "handle.h"

#include <stdlib.h>
#include <string.h>

#include "keslin/syscalls.h"
#include "ulog.h"

namespace ipc {
namespace {

// Wraps kernel handles in counted Channel records and moves messages over them. connect and
// port_create first get a handle from the kernel and then hand it to channel_new, closing it again
// if no record could be made. receive and a blocked send both go through wait, which has no
// time-out. Negative kernel results come back as KipcError values, and output parameters are
// filled on success.
constexpr size_t kPageSize = 4096;

long send_bytes(Channel *c, const uint8_t *bytes, size_t len) {
  ipc_iovec_t iov = {(void *)bytes, len};
  ipc_msg_t msg = {1, &iov, 0, nullptr};
  return keslin_send_msg(c->handle, &msg);
}

}  // namespace

// On failure the handle stays open and still belongs to the caller. The port pointer is stored as
// it is, so the PortCfg must outlive the channel.
KipcError channel_new(handle_t handle, ChannelTy ty, const PortCfg *port, Channel **out) {
  Channel *c = (Channel *)malloc(sizeof(Channel));
  if (!c) return kipc_err(KipcErrorKind::AllocError);
  *c = {handle, ty, port, 1};
  *out = c;
  return kOk;
}

Channel *channel_ref(Channel *c) {
  c->refs++;
  return c;
}

// The count is a plain integer without locking. After dropping its reference a holder must not
// touch c again, as the record may be gone.
void channel_unref(Channel *c) {
  if (--c->refs) return;
  keslin_close(c->handle);
  free(c);
}

KipcError connect(const char *port_name, Channel **out) {
  long rc = keslin_connect(port_name, IPC_CONNECT_WAIT_FOR_PORT);
  if (rc < 0) return kipc_error_from_os(rc);
  KipcError e = channel_new((handle_t)rc, ChannelTy::Connection, nullptr, out);
  if (!e.ok()) keslin_close((handle_t)rc);
  return e;
}

KipcError port_create(const PortCfg *cfg, Channel **out) {
  // A zero inside the path would cut the name short for the kernel: "ab", zero, "cd" with length 5
  // would create the port "ab".
  if (memchr(cfg->path, 0, cfg->path_len)) return kipc_err(KipcErrorKind::InvalidPort);
  char *path = (char *)malloc(cfg->path_len + 1);
  if (!path) return kipc_err(KipcErrorKind::AllocError);
  memcpy(path, cfg->path, cfg->path_len);
  path[cfg->path_len] = 0;
  long rc = keslin_port_create(path, cfg->msg_queue_len, cfg->msg_max_size, cfg->flags);
  free(path);
  if (rc < 0) return kipc_error_from_os(rc);
  KipcError e = channel_new((handle_t)rc, ChannelTy::Port, cfg, out);
  if (!e.ok()) keslin_close((handle_t)rc);
  return e;
}

KipcError wait(Channel *c, uint32_t *events) {
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  long rc = keslin_wait(c->handle, &ev, INFINITE_TIME);
  if (rc < 0) return kipc_error_from_os(rc);
  *events = ev.event;
  return kOk;
}

// The slots must hold open handles or INVALID_IPC_HANDLE on entry, because old entries are closed.
// They stay untouched when an error is returned.
KipcError receive(Channel *c, uint8_t *buf, size_t size, handle_t slots[MAX_MSG_HANDLES],
                  Received *out) {
  uint32_t events = 0;
  KipcError e = wait(c, &events);
  if (!e.ok()) return e;
  ipc_msg_info_t info;
  long rc = keslin_get_msg(c->handle, &info);
  if (rc < 0) return kipc_error_from_os(rc);
  if (info.len > size) {
    // A message that does not fit is still retired, so it is dropped and does not stay held in the
    // queue.
    keslin_put_msg(c->handle, info.id);
    return kipc_err(KipcErrorKind::NotEnoughBuffer);
  }
  handle_t got[MAX_MSG_HANDLES];
  for (handle_t &h : got) h = INVALID_IPC_HANDLE;
  ipc_iovec_t iov = {buf, size};
  ipc_msg_t msg = {1, &iov, (uint32_t)MAX_MSG_HANDLES, got};
  rc = keslin_read_msg(c->handle, info.id, 0, &msg);
  // Comes before the check of rc so that the message is retired when reading it failed, too.
  keslin_put_msg(c->handle, info.id);
  if (rc < 0) return kipc_error_from_os(rc);
  size_t count = info.num_handles < MAX_MSG_HANDLES ? info.num_handles : MAX_MSG_HANDLES;
  for (size_t i = 0; i < MAX_MSG_HANDLES; i++) {
    if (slots[i] != INVALID_IPC_HANDLE) keslin_close(slots[i]);
    // With two handles received, slots 0 and 1 take them and slots 2 to 7 become invalid.
    slots[i] = i < count ? got[i] : INVALID_IPC_HANDLE;
  }
  *out = {(size_t)rc, count};
  return kOk;
}

KipcError send(Channel *c, const uint8_t reply[REPLY_SIZE]) {
  long rc = send_bytes(c, reply, REPLY_SIZE);
  if (rc == ERR_NOT_ENOUGH_BUFFER) {
    for (;;) {
      uint32_t events = 0;
      KipcError e = wait(c, &events);
      if (!e.ok()) return e;
      // Tested first, so room in the queue wins over a message or hang-up reported in the same
      // event. A second full queue is returned as an error, not waited for again.
      if (events & IPC_HANDLE_POLL_SEND_UNBLOCKED) {
        rc = send_bytes(c, reply, REPLY_SIZE);
        break;
      }
      if (events & IPC_HANDLE_POLL_MSG) return kipc_err(KipcErrorKind::Busy);
      if (events & IPC_HANDLE_POLL_HUP) return kipc_err(KipcErrorKind::ChannelClosed);
    }
  }
  if (rc < 0) return kipc_error_from_os(rc);
  if ((size_t)rc != REPLY_SIZE) return kipc_err(KipcErrorKind::IncompleteWrite, (int32_t)rc);
  return kOk;
}

KipcError map(handle_t handle, size_t size, SharedBuf *out) {
  // Rounds up to whole pages: 5000 becomes 8192 and 4096 stays. The rounded length is kept because
  // unmap needs it.
  size_t len = (size + kPageSize - 1) / kPageSize * kPageSize;
  void *p = nullptr;
  long rc = keslin_mmap(&p, len, KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE, handle);
  if (rc < 0) return kipc_error_from_os(rc);
  *out = {(uint8_t *)p, len};
  return kOk;
}

void unmap(SharedBuf *buf) {
  if (keslin_munmap(buf->ptr, buf->size) < 0) ULOG_FATAL("Failed to unmap shared buf\n");
  *buf = {nullptr, 0};
}

}  // namespace ipc
