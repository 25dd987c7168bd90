// Handle sets of channels.

#include "handle_set.h"

#include "keslin/syscalls.h"

namespace ipc {

// Lets one wait cover many channels through a kernel handle set. Membership holds a reference:
// adding takes it once the kernel has accepted the channel, and removing drops it. Closing the set
// drops none, so channels are to be removed first.
KipcError handle_set_create(HandleSet *out) {
  long rc = keslin_handle_set_create();
  if (rc < 0) return kipc_error_from_os(rc);
  out->handle = (handle_t)rc;
  return kOk;
}

void handle_set_close(HandleSet *hs) {
  if (hs->handle != INVALID_IPC_HANDLE) keslin_close(hs->handle);
  hs->handle = INVALID_IPC_HANDLE;
}

static KipcError ctrl(HandleSet *hs, uint32_t cmd, Channel *c, uint32_t mask) {
  // The channel pointer travels as the event's cookie, which tells the waiter whose event it got.
  uevent ev = {c->handle, mask, c};
  long rc = keslin_handle_set_ctrl(hs->handle, cmd, &ev);
  return rc < 0 ? kipc_error_from_os(rc) : kOk;
}

KipcError handle_set_add(HandleSet *hs, Channel *c, uint32_t mask) {
  KipcError e = ctrl(hs, HSET_ADD, c, mask);
  if (e.ok()) channel_ref(c);
  return e;
}

KipcError handle_set_mask(HandleSet *hs, Channel *c, uint32_t mask) {
  return ctrl(hs, HSET_MOD, c, mask);
}

KipcError handle_set_remove(HandleSet *hs, Channel *c) {
  KipcError e = ctrl(hs, HSET_DEL, c, 0);
  // Dropped last, since this may close the handle and free c.
  if (e.ok()) channel_unref(c);
  return e;
}

KipcError handle_set_wait(HandleSet *hs, uevent *ev) {
  long rc = keslin_wait(hs->handle, ev, INFINITE_TIME);
  return rc < 0 ? kipc_error_from_os(rc) : kOk;
}

}  // namespace ipc
