// One flag query on a fresh channel: connect, send the 12-byte request, wait
// for one reply of 8 to 24 bytes, check it, close.

#include "flag_query.h"

#include <stddef.h>
#include <sys/types.h>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/ipc_types.h"
#include "kipc/kipc.h"
#include "kipc/log.h"

namespace {

// Runs a flag query as three nested steps. flag_query_get calls send_req, which owns the channel
// and closes it whatever exchange returns; exchange moves the messages and checks length and
// response id. The service's status, the payload size and the echoed flag are judged afterwards,
// and *value is written only once all of them have passed. Nothing is kept between calls.
constexpr uint32_t kCmdGetFlag = 2;

struct get_flag_hdr {
  uint32_t cmd;
  int32_t status;
};
struct get_flag_payload {
  uint32_t flag;
  uint32_t unused;
  uint64_t value;
};
// The reply is read straight into these structs, so padding or a changed field would shift the
// wire layout.
static_assert(sizeof(get_flag_hdr) == 8 && sizeof(get_flag_payload) == 16, "get_flag_rsp");

// One exchange; on success *hdr and *payload hold the reply and *len its size.
int exchange(const flag_query_port *p, handle_t chan, uint32_t flag, get_flag_hdr *hdr,
             get_flag_payload *payload, size_t *len) {
  const struct {
    uint32_t cmd;
    uint32_t reserved;
  } req = {kCmdGetFlag, 0};
  int rc = kipc_send2(chan, &req, sizeof(req), &flag, sizeof(flag));
  if (rc < 0) return rc;
  // A non-negative result is a byte count, and anything but 8 + 4 = 12 means the request did not
  // go out whole.
  if (rc != (int)(sizeof(req) + sizeof(flag))) return ERR_IO;

  struct uevent ev = UEVENT_INITIAL_VALUE(ev);
  long r = keslin_wait(chan, &ev, INFINITE_TIME);
  if (r != 0) return (int)r;
  ipc_msg_info_t info;
  r = keslin_get_msg(chan, &info);
  if (r != 0) return (int)r;
  // From here the message is held, so each path out must put it back, this refusal included.
  if (info.len < sizeof(*hdr) || info.len > sizeof(*hdr) + sizeof(*payload)) {
    keslin_put_msg(chan, info.id);
    return ERR_BAD_LEN;
  }
  // The first 8 bytes land in hdr and the rest in payload: a 24-byte reply fills both, an 8-byte
  // one leaves payload unwritten.
  ipc_iovec_t iov[2] = {{hdr, sizeof(*hdr)}, {payload, sizeof(*payload)}};
  ipc_msg_t msg = {2, iov, 0, nullptr};
  r = keslin_read_msg(chan, info.id, 0, &msg);
  keslin_put_msg(chan, info.id);
  if (r < 0) return (int)r;
  *len = (size_t)r;
  if (*len < sizeof(*hdr)) {
    KLOG_TAGGED(p->tag, "%s: short read (%zu)\n", p->send_name, *len);
    return ERR_IO;
  }
  if (hdr->cmd != (kCmdGetFlag | 1u)) {
    KLOG_TAGGED(p->tag, "%s: invalid response id (0x%x) for cmd (0x%x)\n", p->send_name, hdr->cmd,
                kCmdGetFlag);
    return ERR_NOT_VALID;
  }
  return 0;
}

int send_req(const flag_query_port *p, uint32_t flag, get_flag_hdr *hdr,
             get_flag_payload *payload, size_t *len) {
  long r = keslin_connect(p->port, IPC_CONNECT_WAIT_FOR_PORT);
  if (r < 0) {
    KLOG_TAGGED(p->tag, "%s: failed to connect\n", p->send_name);
    return ERR_IO;
  }
  const handle_t chan = (handle_t)r;
  int rc = exchange(p, chan, flag, hdr, payload, len);
  keslin_close(chan);
  if (rc) KLOG_TAGGED(p->tag, "%s: failed read_msg (%d)\n", p->send_name, rc);
  return rc;
}

}  // namespace

int flag_query_get(const flag_query_port *p, uint32_t flag, uint64_t *value) {
  get_flag_hdr hdr;
  get_flag_payload payload;
  size_t len = 0;
  int rc = send_req(p, flag, &hdr, &payload, &len);
  // Status comes before size, so a service may refuse with the header alone and its own code still
  // reaches the caller.
  if (rc == 0 && hdr.status != 0) rc = hdr.status;
  if (rc) {
    KLOG_TAGGED(p->tag, "%s: request failed (%d)\n", p->send_name, rc);
    return rc;
  }
  // exchange guarantees len >= 8, so the subtraction cannot wrap; a successful reply of 8 bytes
  // gives 0 and is refused.
  if (len - sizeof(hdr) != sizeof(payload)) {
    KLOG_TAGGED(p->tag, "%s: bad response size (%zd)\n", p->send_name, (ssize_t)(len - sizeof(hdr)));
    return ERR_IO;
  }
  if (payload.flag != flag) {
    KLOG_TAGGED(p->tag, "%s: bad response flag (%d)\n", p->send_name, (int)payload.flag);
    return ERR_IO;
  }
  *value = payload.value;
  return 0;
}
