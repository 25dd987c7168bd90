// The system-state port: one query per message, {2, 0, flag} answered by
// {3, 0, flag, 0, value} or {cmd | 1, status}.

#include <stddef.h>
#include <sys/types.h>

// Serves one request per call: receive, check, look up the flag, send the reply. Receive failures
// and a non-zero reserved word return an error without any reply, while an unknown command, a
// wrong length or an unknown flag is answered with a status and the handler still returns 0.
#define KLOG_TAG "lib_sternwold"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "sys_state.h"

namespace {

struct get_flag_req {
  uint32_t cmd;
  uint32_t reserved;
  uint32_t flag;
};
struct get_flag_rsp {
  uint32_t cmd;
  int32_t status;
  uint32_t flag;
  uint32_t pad;
  uint64_t value;
};
static_assert(sizeof(get_flag_req) == 12 && sizeof(get_flag_rsp) == 24, "system-state layouts");
constexpr uint32_t kErrorReplyLen = 8;

const kipc_port_acl kAcl = {IPC_PORT_ALLOW_SECURE_CONNECT, 0, nullptr, nullptr};

}  // namespace

const kipc_port sys_state_port = {SYS_STATE_PORT, 32, 1, &kAcl, nullptr};
const kipc_srv_ops sys_state_ops = {nullptr, sys_state_on_message, nullptr, nullptr, nullptr};

int sys_state_on_message(const kipc_port *, handle_t chan, void *) {
  get_flag_req req = {};
  int len = kipc_recv1(chan, 8, &req, sizeof(req));
  if (len < 0) {
    KLOG("kipc_recv1 failed (%d)\n", len);
    return len;
  }
  if (req.reserved != 0) {
    KLOG("bad request, reserved not 0, (%d)\n", (int)req.reserved);
    return ERR_INVALID_ARGS;
  }
  get_flag_rsp rsp = {req.cmd | 1u, 0, req.flag, 0, 0};
  // The command is checked before the length, so a bare 8-byte message with an unknown command
  // gets ERR_CMD_UNKNOWN, not a size error.
  if (req.cmd != SYSTEM_STATE_CMD_GET_FLAG) {
    rsp.status = ERR_CMD_UNKNOWN;
  } else if (len != (int)sizeof(req)) {
    KLOG("bad get_flags payload size (%zd)\n", (ssize_t)len - 8);
    rsp.status = ERR_INVALID_ARGS;
  } else {
    rsp.status = sys_state_get_flag(req.flag, &rsp.value);
  }
  // A failure sends just cmd and status, the first 8 bytes; success sends all 24, with value at
  // offset 16.
  const uint32_t rsp_len = rsp.status == 0 ? sizeof(rsp) : kErrorReplyLen;
  int sent = kipc_send1(chan, &rsp, rsp_len);
  if (sent < 0) {
    KLOG("kipc_send1 failed (%d)\n", sent);
    return sent;
  }
  if ((uint32_t)sent != rsp_len) {
    KLOG("bad len (%d) from send_msg()\n", sent);
    return ERR_IO;
  }
  return 0;
}
