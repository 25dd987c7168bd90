// IPC client routines, handle sets, the event loop and user interrupts.

#define KLOG_TAG "libkipc"

#include "kipc/kipc.h"

#include <stdlib.h>

#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/log.h"
#include "kipc/uirq.h"

// Every defined event bit except READY. A new bit must be added here as well, or
// kipc_handle_port_errors lets it pass.
#define PORT_ERROR_EVENTS                                                   \
  (IPC_HANDLE_POLL_ERROR | IPC_HANDLE_POLL_HUP | IPC_HANDLE_POLL_MSG |      \
   IPC_HANDLE_POLL_SEND_UNBLOCKED)
// HUP, MSG and SEND_UNBLOCKED are left out because they are ordinary channel events, left to the
// caller.
#define CHAN_ERROR_EVENTS (IPC_HANDLE_POLL_READY | IPC_HANDLE_POLL_ERROR)

int kipc_connect(handle_t *handle_p, const char *port) {
  KASSERT(handle_p);

  long rc = keslin_connect(port, IPC_CONNECT_WAIT_FOR_PORT);
  if (rc < 0) return (int)rc;
  *handle_p = (handle_t)rc;
  return 0;
}

static int send_iovs(handle_t chan, ipc_iovec_t *iovs, uint32_t num_iov) {
  ipc_msg_t msg = {num_iov, iovs, 0, NULL};
  return (int)keslin_send_msg(chan, &msg);
}

int kipc_send1(handle_t chan, const void *buf, uint32_t len) {
  // ipc_iovec_t serves sending and receiving alike, so its pointer is not const and the cast is
  // needed.
  ipc_iovec_t iov = {(void *)buf, len};
  return send_iovs(chan, &iov, 1);
}

int kipc_send2(handle_t chan, const void *hdr, uint32_t hdr_len,
               const void *payload, uint32_t payload_len) {
  ipc_iovec_t iovs[2] = {{(void *)hdr, hdr_len}, {(void *)payload, payload_len}};
  return send_iovs(chan, iovs, 2);
}

// Takes the next waiting message if its length lies in [min_len, max_len],
// reading it into the vectors; the message is released in every case.
static int recv_iovs(handle_t chan, uint32_t min_len, uint64_t max_len,
                     ipc_iovec_t *iovs, uint32_t num_iov) {
  ipc_msg_info_t info;
  long rc = keslin_get_msg(chan, &info);
  if (rc < 0) return (int)rc;

  // Both bounds are inclusive: with min_len 4 and 16 bytes of buffer, lengths 4 and 16 pass, while
  // 3 and 17 give ERR_BAD_LEN and leave the buffers untouched.
  if (info.len < min_len || info.len > max_len) {
    rc = ERR_BAD_LEN;
  } else {
    ipc_msg_t msg = {num_iov, iovs, 0, NULL};
    rc = keslin_read_msg(chan, info.id, 0, &msg);
  }
  // Without the release, a rejected message would stay in the queue and be met again by the next
  // receive. The result of this call is dropped so that rc keeps the byte count or the first
  // error.
  keslin_put_msg(chan, info.id);
  return (int)rc;
}

int kipc_recv1(handle_t chan, uint32_t min_len, void *buf, uint32_t buf_len) {
  ipc_iovec_t iov = {buf, buf_len};
  return recv_iovs(chan, min_len, buf_len, &iov, 1);
}

// min_len and the limit apply to both parts together. An hdr_len of 0xFFFFFFFF and a payload_len
// of 2 give a limit of 0x100000001, not a wrapped 1.
int kipc_recv2(handle_t chan, uint32_t min_len, void *hdr, uint32_t hdr_len,
               void *payload, uint32_t payload_len) {
  ipc_iovec_t iovs[2] = {{hdr, hdr_len}, {payload, payload_len}};
  // The bound is computed without wrapping, so two large buffers can never
  // add up to a small limit.
  return recv_iovs(chan, min_len, (uint64_t)hdr_len + payload_len, iovs, 2);
}

void kipc_handle_port_errors(const struct uevent *ev) {
  if (ev->event & PORT_ERROR_EVENTS) {
    KLOG_FATAL("error event (0x%x) for port (%d)\n", ev->event, ev->handle);
  }
}

void kipc_handle_chan_errors(const struct uevent *ev) {
  if (ev->event & CHAN_ERROR_EVENTS) {
    KLOG_FATAL("error event (0x%x) for chan (%d)\n", ev->event, ev->handle);
  }
}

// A failed allocation and a refusal by the kernel both come back as error pointers, never as null,
// so callers must test with IS_ERR.
struct kipc_hset *kipc_hset_init(void) {
  struct kipc_hset *hset = (struct kipc_hset *)calloc(1, sizeof(*hset));
  if (!hset) return (struct kipc_hset *)ERR_PTR(ERR_NO_MEMORY);
  KASSERT(!IS_ERR(hset) && hset);

  hset->handle = INVALID_IPC_HANDLE;
  long rc = keslin_handle_set_create();
  if (rc < 0) {
    free(hset);
    return (struct kipc_hset *)ERR_PTR(rc);
  }
  hset->handle = (handle_t)rc;
  return hset;
}

// Rejects error pointers as well as null, so the unchecked result of a failed kipc_hset_init
// yields ERR_INVALID_ARGS instead of a bad memory access.
static int hset_valid(const struct kipc_hset *hset) {
  return hset && !IS_ERR(hset);
}

static int hset_ctrl(struct kipc_hset *hset, uint32_t cmd, handle_t handle,
                     uint32_t evt_mask, struct kipc_event_handler *evt_handler) {
  // The handler's address travels as the cookie; kipc_run_event_loop casts it back when a wait
  // returns it.
  struct uevent ev = {handle, evt_mask, evt_handler};
  return (int)keslin_handle_set_ctrl(hset->handle, cmd, &ev);
}

int kipc_hset_add_entry(struct kipc_hset *hset, handle_t handle,
                        uint32_t evt_mask,
                        struct kipc_event_handler *evt_handler) {
  if (!hset_valid(hset) || !evt_handler) return ERR_INVALID_ARGS;
  // A null handler is reported to the caller, but one without a proc aborts here, because the
  // event loop calls proc unchecked.
  KASSERT(evt_handler->proc);

  return hset_ctrl(hset, HSET_ADD, handle, evt_mask, evt_handler);
}

int kipc_hset_mod_entry(struct kipc_hset *hset, handle_t handle,
                        uint32_t evt_mask,
                        struct kipc_event_handler *evt_handler) {
  // A handler is required even when only the mask changes, since the cookie is sent along with the
  // mask.
  if (!hset_valid(hset) || !evt_handler) return ERR_INVALID_ARGS;
  KASSERT(evt_handler->proc);

  return hset_ctrl(hset, HSET_MOD, handle, evt_mask, evt_handler);
}

int kipc_hset_remove_entry(struct kipc_hset *hset, handle_t handle) {
  if (!hset_valid(hset)) return ERR_INVALID_ARGS;

  return hset_ctrl(hset, HSET_DEL, handle, 0, NULL);
}

int kipc_run_event_loop(struct kipc_hset *hset) {
  if (!hset_valid(hset)) return ERR_INVALID_ARGS;

  struct uevent ev = UEVENT_INITIAL_VALUE(ev);
  long rc = keslin_wait(hset->handle, &ev, INFINITE_TIME);
  while (rc >= 0) {
    struct kipc_event_handler *handler = (struct kipc_event_handler *)ev.cookie;
    // The handler record is not touched after proc starts, so proc may free it once its handle has
    // left the set. Handlers return nothing and cannot end the loop; a failed wait does.
    handler->proc(&ev, handler->priv);
    // Cleared so that nothing of the previous event carries over into the next wait.
    ev = UEVENT_INITIAL_VALUE(ev);
    rc = keslin_wait(hset->handle, &ev, INFINITE_TIME);
  }
  return (int)rc;
}

handle_t uirq_open(const char *name, uint32_t flags) {
  // An interrupt is opened by name through the same call as a port, and negative codes pass
  // through the cast unchanged.
  return (handle_t)keslin_connect(name, flags);
}

int uirq_ack(handle_t h) {
  uint32_t ack = 1;
  return (int)keslin_write(h, &ack, sizeof(ack));
}
