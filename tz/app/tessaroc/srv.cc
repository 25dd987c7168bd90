// tessaroc's service front end: the port, the framing of the four commands
// and the channel's session.

#define KLOG_TAG "tessaroc-srv"
#define KASSERT_SRC "srv"

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/kipc_srv.h"
#include "kipc/log.h"
#include "tessaroc.h"
#include "tessaroc_config.h"

namespace {

const uuid_t kKeystore = MAIN_UUID_KEYSTORE;
const uuid_t kClient1 = TESSAROC_CLIENT_UUID_1;
const uuid_t kClient2 = TESSAROC_CLIENT_UUID_2;
const uuid_t kClient3 = TESSAROC_CLIENT_UUID_3;
const uuid_t kNormalWorld = TESSAROC_CLIENT_UUID_NS;
const uuid_t *const kClients[] = {&kKeystore, &kClient1, &kClient2, &kClient3, &kNormalWorld};

// The 5 is the length of kClients and has to change with it. The normal world needs both its flag
// here and its entry in the list.
const kipc_port_acl kAcl = {IPC_PORT_ALLOW_SECURE_CONNECT | IPC_PORT_ALLOW_NS_CONNECT, 5, kClients,
                            nullptr};
const kipc_port kPort = {TESSAROC_PORT, TESSAROC_MAX_MSG_SIZE, 1, &kAcl, nullptr};

// Set by tessaroc_srv_init before the port exists; the handlers below assert it.
const tessaroc_ops *ops;

// One request and one reply buffer serve all channels, so on_message has to be done with both
// before the next message is handled.
uint8_t req_buf[TESSAROC_REQ_BUF_SIZE];
uint8_t rsp_buf[TESSAROC_MAX_MSG_SIZE];

int on_connect(const kipc_port *port, handle_t chan, const uuid_t *peer, void **ctx_p) {
  (void)port;
  (void)chan;
  KASSERT(ops);
  // The session that init stores through ctx_p comes back as ctx in on_message and goes to close
  // in on_channel_cleanup. An error here refuses the connection.
  int rc = ops->init(ctx_p, peer);
  if (rc != 0) {
    KLOG("Failed to init TESSAROC session: %d\n", rc);
    return rc;
  }
  return 0;
}

void on_channel_cleanup(void *ctx) {
  KASSERT(ops);
  ops->close(ctx);
}

// Sends the header and the payload the back end wrote. The length reported
// is the back end's; what is sent never reaches past the reply buffer.
int send_reply(handle_t chan, uint32_t cmd, int status, size_t payload_len) {
  tessaroc_rsp_hdr hdr = {cmd | TESSAROC_CMD_RESP_BIT, status, (uint32_t)payload_len};
  memcpy(rsp_buf, &hdr, sizeof(hdr));
  if (payload_len > TESSAROC_MAX_PAYLOAD_SIZE) payload_len = TESSAROC_MAX_PAYLOAD_SIZE;
  const uint32_t len = (uint32_t)(sizeof(hdr) + payload_len);
  int rc = kipc_send1(chan, rsp_buf, len);
  if (rc < 0) return rc;
  return rc == (int)len ? 0 : ERR_BAD_LEN;
}

// A framing error returns before send_reply, so the client gets no answer. A back end's refusal is
// no such error: it travels as the status of an ordinary reply, and the channel stays open.
int on_message(const kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  KASSERT(ops);
  memset(req_buf, 0, sizeof(req_buf));
  // The second argument is the least length accepted, so a whole header is present whenever n is
  // not negative.
  int n = kipc_recv1(chan, sizeof(tessaroc_req_hdr), req_buf, sizeof(req_buf));
  if (n < 0) {
    KLOG("Failed to read command %d\n", n);
    return n;
  }
  tessaroc_req_hdr hdr;
  memcpy(&hdr, req_buf, sizeof(hdr));
  memset(rsp_buf, 0, sizeof(rsp_buf));
  uint8_t *payload = rsp_buf + sizeof(tessaroc_rsp_hdr);
  size_t out_len = 0;
  int status;

  switch (hdr.cmd) {
    case TESSAROC_CMD_SIGN_DATA: {
      // The fixed part is 24 bytes, which makes the largest request 24 + 2048 + 512 = 2584 bytes.
      const size_t fixed = sizeof(tessaroc_req_hdr) + sizeof(tessaroc_sign_data_hdr);
      if ((size_t)n < fixed) return ERR_BAD_LEN;
      tessaroc_sign_data_hdr sd;
      memcpy(&sd, req_buf + sizeof(hdr), sizeof(sd));
      // The length must match exactly: 10 bytes of data and 4 of aad need n = 38, and 37 or 39 is
      // refused. The earlier check keeps n - fixed from wrapping, and the limits come first so the
      // sum stays small.
      if (sd.aad_size > TESSAROC_MAX_AAD_SIZE || sd.data_size > TESSAROC_MAX_DATA_SIZE ||
          (size_t)n - fixed != (size_t)sd.data_size + sd.aad_size)
        return ERR_BAD_LEN;
      // The data comes first and the aad follows it directly, with no padding between.
      const uint8_t *data = req_buf + fixed;
      status = ops->sign_key(ctx, hdr.test_mode, sd.algorithm, data, sd.data_size,
                             data + sd.data_size, sd.aad_size, payload, TESSAROC_MAX_PAYLOAD_SIZE,
                             &out_len);
      // The request may have carried a MAC key.
      dice_wipe(req_buf, sizeof(req_buf));
      if (status != 0) KLOG("TESSAROC_CMD_SIGN_DATA failure: %d\n", status);
      break;
    }
    case TESSAROC_CMD_GET_BCC:
      // This command has no body, so even one byte after the header is a framing error.
      if (n != (int)sizeof(hdr)) return ERR_BAD_LEN;
      status = ops->get_bcc(ctx, hdr.test_mode, payload, TESSAROC_MAX_PAYLOAD_SIZE, &out_len);
      if (status != 0) KLOG("TESSAROC_CMD_GET_BCC failure: %d\n", status);
      break;
    case TESSAROC_CMD_GET_DICE_ARTIFACTS:
      if (n != (int)sizeof(hdr)) return ERR_BAD_LEN;
      status = ops->get_dice_artifacts(ctx, hdr.context, payload, TESSAROC_MAX_PAYLOAD_SIZE,
                                       &out_len);
      if (status != 0) KLOG("TESSAROC_CMD_GET_DICE_ARTIFACTS failure: %d\n", status);
      break;
    case TESSAROC_CMD_NS_DEPRIVILEGE:
      if (n != (int)sizeof(hdr)) return ERR_BAD_LEN;
      status = ops->ns_deprivilege();
      if (status != 0) KLOG("TESSAROC_CMD_NS_DEPRIVILEGE failure: %d\n", status);
      out_len = 0;
      break;
    default:
      KLOG("Received unknown command %x\n", hdr.cmd);
      return ERR_CMD_UNKNOWN;
  }
  int rc = send_reply(chan, hdr.cmd, status, out_len);
  // Replies carry CDIs and keys of the normal world's layer.
  dice_wipe(rsp_buf, sizeof(rsp_buf));
  return rc;
}

const kipc_srv_ops kOps = {on_connect, on_message, nullptr, on_channel_cleanup, nullptr};

}  // namespace

int tessaroc_srv_init(kipc_hset *hset, const tessaroc_ops *table) {
  // Each entry is checked once here, which lets the handlers call through ops without looking
  // again.
  if (!table || !table->init || !table->close || !table->sign_key || !table->get_bcc ||
      !table->get_dice_artifacts || !table->ns_deprivilege) {
    KLOG("NULL ops pointers\n");
    return ERR_INVALID_ARGS;
  }
  // The pointer is kept, not the table's contents, so the table must live as long as the service.
  // It is set before the service is added because a connection needs it at once.
  ops = table;
  return kipc_add_service(hset, &kPort, 1, 1, &kOps);
}
