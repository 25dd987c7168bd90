// The shared shape of morvath's mailbox ports.

#include "mbox.h"

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/log.h"

// Several result codes can share one status: ERR_NOT_ALLOWED and ERR_CRC_FAIL both give 2. A code
// without a case gives 129, so a new error stays indistinct until it is added here.
uint32_t mbox_status_from_err(int32_t err) {
  switch (err) {
    case 0: return 0;
    case ERR_INVALID_ARGS: return 1;
    case ERR_NOT_ALLOWED:
    case ERR_CHECKSUM_FAIL:
    case ERR_CRC_FAIL: return 2;
    case ERR_BUSY: return 3;
    case ERR_ALREADY_STARTED: return 4;
    case ERR_NO_MEMORY:
    case ERR_NO_RESOURCES: return 5;
    case ERR_BAD_HANDLE: return 6;
    case ERR_GENERIC: return 128;
    case ERR_TIMED_OUT: return 130;
    case ERR_BAD_STATE: return 131;
    default: return 129;
  }
}

int mbox_srv_handle(handle_t chan, mbox_dispatch_fn dispatch, enum mbox_failure *failure) {
  uint32_t lead = 0;
  struct mbox_req req;
  struct mbox_rsp rsp;
  // A 60-byte message carries the leading word and only 56 bytes of command, so the last argument
  // must already read as 0.
  memset(&req, 0, sizeof(req));
  // The full 64 bytes are sent whatever the value count, so zeroing keeps stale stack contents out
  // of the reply.
  memset(&rsp, 0, sizeof(rsp));
  handle_t mem = INVALID_IPC_HANDLE;

  ipc_msg_info_t info;
  long rc = keslin_get_msg(chan, &info);
  if (rc >= 0) {
    if (info.len < MBOX_MSG_MIN || info.len > MBOX_MSG_MAX) {
      rc = ERR_BAD_LEN;
    } else {
      ipc_iovec_t iov[2] = {{&lead, sizeof(lead)}, {&req, sizeof(req)}};
      ipc_msg_t msg = {2, iov, 1, &mem};
      rc = keslin_read_msg(chan, info.id, 0, &msg);
      // A read that returns fewer bytes than announced is treated like a message of wrong length.
      if (rc >= 0 && (uint32_t)rc != info.len) rc = ERR_BAD_LEN;
      if (info.num_handles == 0) mem = INVALID_IPC_HANDLE;
    }
    // Gives the message back on the refused path too. The dispatch below works on local copies, so
    // it no longer needs the message.
    keslin_put_msg(chan, info.id);
  }
  if (rc < 0) {
    if (mem != INVALID_IPC_HANDLE) keslin_close(mem);
    *failure = MBOX_FAILED_READ;
    return (int)rc;
  }

  // The dispatch gets the handle's address: one that closes the handle itself must store
  // INVALID_IPC_HANDLE, or it is closed again below.
  int res = dispatch(lead, &req, &rsp, &mem);
  if (mem != INVALID_IPC_HANDLE) keslin_close(mem);

  // The reply echoes the command with the top bit set: 0x51 comes back as 0x80000051.
  rsp.cmd = req.cmd | MBOX_RSP_BIT;
  rsp.status = mbox_status_from_err(res);
  int sent = kipc_send1(chan, &rsp, sizeof(rsp));
  if (sent < 0) {
    *failure = MBOX_FAILED_SEND;
    return sent;
  }
  // A command that failed also ends here, since its error has already travelled in the status
  // field.
  return 0;
}

// The one on_message of every morvath port; the port record's private word
// is its morvath_port.
static int morvath_port_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)ctx;
  const struct morvath_port *p = (const struct morvath_port *)port->priv;
  enum mbox_failure failure;
  int rc = mbox_srv_handle(chan, p->dispatch, &failure);
  // The failure value is written only on error, so rc has to be tested first.
  if (rc < 0 && failure == MBOX_FAILED_READ)
    KLOG_TAGGED(p->log_tag, "Failed (%d) to read %s request\n", rc, p->what);
  if (rc < 0 && failure == MBOX_FAILED_SEND)
    KLOG_TAGGED(p->log_tag, "Failed (%d) to send response\n", rc);
  return rc;
}

int morvath_port_add(struct kipc_hset *hset, struct morvath_port *p, const char *name,
                     const uuid_t *client, const char *log_tag, const char *what,
                     mbox_dispatch_fn dispatch) {
  // The record ends up holding pointers to itself and to the client identity, so both must stay in
  // place for as long as the port is registered.
  p->allow[0] = client;
  p->acl = {IPC_PORT_ALLOW_SECURE_CONNECT, 1, p->allow, nullptr};
  p->port = {name, MORVATH_PORT_MSG_SIZE, MORVATH_PORT_QUEUE_LEN, &p->acl, p};
  p->ops = {nullptr, morvath_port_on_message, nullptr, nullptr, nullptr};
  p->log_tag = log_tag;
  p->what = what;
  p->dispatch = dispatch;
  return kipc_add_service(hset, &p->port, 1, MORVATH_PORT_MAX_CHAN, &p->ops);
}
