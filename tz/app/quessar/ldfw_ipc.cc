// Reception of the LDFW memory handle.

#define KLOG_TAG "ldfw-ipc"

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "quessar.h"

int ldfw_ipc_recv_handle(handle_t chan, handle_t *handle) {
  struct uevent ev = UEVENT_INITIAL_VALUE(ev);
  long rc = keslin_wait(chan, &ev, INFINITE_TIME);
  if (rc < 0) return (int)rc;
  ipc_msg_info_t info;
  rc = keslin_get_msg(chan, &info);
  if (rc < 0) return (int)rc;
  if (info.num_handles != 1) {
    KLOG("Message had no handles\n");
    keslin_put_msg(chan, info.id);
    return ERR_GENERIC;
  }
  handle_t h = INVALID_IPC_HANDLE;
  ipc_msg_t msg = {0, nullptr, 1, &h};
  // The message has no data bytes; one that has them is not the service's.
  rc = info.len != 0 ? ERR_BAD_LEN : keslin_read_msg(chan, info.id, 0, &msg);
  keslin_put_msg(chan, info.id);
  if (rc < 0) {
    KLOG("Failed to read message\n");
    if (h != INVALID_IPC_HANDLE) keslin_close(h);
    return (int)rc;
  }
  *handle = h;
  return 0;
}
