// The remote-provisioning relay client.

#define KLOG_TAG "zel-yqp-client"

#include "zel_yqp.h"

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/ipc_types.h"
#include "kipc/log.h"

namespace {

handle_t yqp_chan = INVALID_IPC_HANDLE;

int ensure_connected(void) {
  if (yqp_chan != INVALID_IPC_HANDLE) return 0;
  long rc = keslin_connect(ZEL_YQP_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (rc < 0) {
    KLOG("Failed (%d) to connect to %s\n", (int)rc, ZEL_YQP_PORT);
    return (int)rc;
  }
  yqp_chan = (handle_t)rc;
  return 0;
}

void drop_channel(void) {
  keslin_close(yqp_chan);
  yqp_chan = INVALID_IPC_HANDLE;
}

// Sends the parts as one message; a message the channel did not take whole
// is a transport failure.
int send_parts(ipc_iovec_t *iov, uint32_t n) {
  size_t total = 0;
  for (uint32_t i = 0; i < n; i++) total += iov[i].iov_len;
  ipc_msg_t msg = {n, iov, 0, nullptr};
  long rc = keslin_send_msg(yqp_chan, &msg);
  if (rc < 0) return (int)rc;
  return (size_t)rc == total ? 0 : ERR_PARTIAL_WRITE;
}

// Waits for the reply and takes it: its length in *len and its id in *id.
int get_reply(ipc_msg_info_t *info) {
  struct uevent ev = UEVENT_INITIAL_VALUE(ev);
  long rc = keslin_wait(yqp_chan, &ev, INFINITE_TIME);
  if (rc < 0) return (int)rc;
  rc = keslin_get_msg(yqp_chan, info);
  return rc < 0 ? (int)rc : 0;
}

}  // namespace

int zel_yqp_transact(const void *hdr, size_t hdr_len, const void *part1, size_t part1_len,
                     const void *part2, size_t part2_len, void *out, size_t out_cap,
                     size_t *payload_len) {
  int rc = ensure_connected();
  if (rc < 0) return rc;

  ipc_iovec_t iov[3] = {{(void *)hdr, hdr_len}, {(void *)part1, part1_len},
                        {(void *)part2, part2_len}};
  uint32_t n = part2 ? 3 : part1 ? 2 : 1;
  rc = send_parts(iov, n);
  if (rc < 0) {
    KLOG("Failed (%d) send request\n", rc);
    drop_channel();
    return rc;
  }

  ipc_msg_info_t info;
  rc = get_reply(&info);
  if (rc == 0 && (info.len < sizeof(struct yqp_rsp_hdr) ||
                  info.len > out_cap + sizeof(struct yqp_rsp_hdr))) {
    keslin_put_msg(yqp_chan, info.id);
    rc = ERR_BAD_LEN;
  }
  struct yqp_rsp_hdr rsp = {0, 0};
  if (rc == 0) {
    ipc_iovec_t riov[2] = {{&rsp, sizeof(rsp)}, {out, out_cap}};
    ipc_msg_t msg = {2, riov, 0, nullptr};
    long r = keslin_read_msg(yqp_chan, info.id, 0, &msg);
    keslin_put_msg(yqp_chan, info.id);
    if (r < 0) rc = (int)r;
  }
  if (rc < 0) {
    KLOG("failed (%d) read reply\n", rc);
    drop_channel();
    return rc;
  }
  *payload_len = info.len - sizeof(rsp);
  return rsp.status;
}

int zel_yqp_get_rollback_version(uint32_t which) {
  int rc = ensure_connected();
  if (rc < 0) return rc;

  uint32_t op = YQP_OP_GET_ROLLBACK_VERSIONS;
  ipc_iovec_t iov = {&op, sizeof(op)};
  rc = send_parts(&iov, 1);
  if (rc < 0) {
    KLOG("Failed (%d) to send request\n", rc);
    drop_channel();
    return rc;
  }

  // {op, status, running, committed, 0, 0}, or {op, negative status} when
  // the coprocessor cannot read a counter.
  struct {
    struct yqp_rsp_hdr hdr;
    uint32_t running, committed, unused[2];
  } rsp = {};
  static_assert(sizeof(rsp) == 24, "rollback reply");
  ipc_msg_info_t info;
  rc = get_reply(&info);
  if (rc == 0 && info.len != sizeof(rsp) && info.len != sizeof(rsp.hdr)) {
    keslin_put_msg(yqp_chan, info.id);
    rc = ERR_BAD_LEN;
  }
  if (rc == 0) {
    ipc_iovec_t riov = {&rsp, sizeof(rsp)};
    ipc_msg_t msg = {1, &riov, 0, nullptr};
    long r = keslin_read_msg(yqp_chan, info.id, 0, &msg);
    keslin_put_msg(yqp_chan, info.id);
    if (r < 0) rc = (int)r;
    // A short reply is only an error report.
    else if (info.len == sizeof(rsp.hdr) && rsp.hdr.status >= 0) rc = ERR_BAD_LEN;
  }
  if (rc < 0) {
    KLOG("Failed (%d) read reply\n", rc);
    drop_channel();
    return rc;
  }
  if (rsp.hdr.status < 0) return rsp.hdr.status;
  return (int)((which & 1u) ? rsp.committed : rsp.running);
}

int zel_yqp_derive_fleet_key(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len,
                             uint8_t min_version, uint8_t selector) {
  struct yqp_derive_hdr hdr = {YQP_OP_DERIVE_FLEET_COMMON_KEY, (uint32_t)out_len,
                               (uint32_t)in_len, min_version, selector, 0};
  // Neither the request nor the reply may exceed the relay's message size;
  // such a derivation is refused here rather than left to the relay.
  if (sizeof(hdr) + in_len > ZEL_YQP_MSG_MAX ||
      sizeof(struct yqp_rsp_hdr) + out_len > ZEL_YQP_MSG_MAX)
    return ERR_TOO_BIG;
  size_t got = 0;
  int rc = zel_yqp_transact(&hdr, sizeof(hdr), in, in_len, nullptr, 0, out, out_len, &got);
  if (rc < 0) return rc;
  return got == out_len ? 0 : ERR_BAD_LEN;
}
