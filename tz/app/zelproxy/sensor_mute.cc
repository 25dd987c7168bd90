// The sensor-mute relay on "com.ostrell.keslin.sensor_mute_proxy": switches
// the microphone power with mailbox command 0x78. Every request is
// answered, with the command as received (0 when nothing could be read) and
// the status.

#define KLOG_TAG "sensor-mute-proxy"

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "zelproxy.h"

#define ZEL_MB_CMD_SENSOR_MUTE 0x78u
#define SENSOR_MUTE_CMD_SET 1u

struct sensor_mute_req {
  uint32_t cmd;
  uint32_t value;
};

struct sensor_mute_rsp {
  uint32_t cmd;
  int32_t status;
};

int sensor_mute_proxy_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  struct sensor_mute_req req = {};
  struct sensor_mute_rsp rsp = {0, 0};

  int len = kipc_recv1(chan, 4, &req, sizeof(req));
  if (len < 0) {
    KLOG("Fail to get message (%d)\n", len);
    rsp.status = ERR_BAD_LEN;
  } else {
    rsp.cmd = req.cmd;
    if (req.cmd != SENSOR_MUTE_CMD_SET) {
      rsp.status = ERR_INVALID_ARGS;
    } else if (len != (int)sizeof(req)) {
      KLOG("Wrong message size (%d)\n", len);
      rsp.status = ERR_BAD_LEN;
    } else {
      struct mbox_req mreq = {ZEL_MB_CMD_SENSOR_MUTE, 2, {1, req.value}};
      struct mbox_rsp mrsp = {};
      int rc = mbox_send_zel_cmd(&zel_mbox, &mreq, &mrsp);
      if (rc < 0) {
        KLOG("Fail to send command to ZEL %d\n", rc);
        rsp.status = rc;
      } else if (mrsp.status != 0) {
        KLOG("Fail to switch microphone power %d\n", (int)mrsp.status);
        rsp.status = -1;
      }
    }
  }
  return kipc_send1(chan, &rsp, sizeof(rsp));
}
