// The small client of "dev/ssmt" that sets the security domain of the
// engine's DMA stream before a physical-memory hash.

#include "ssmt_client.h"

#include "dlog.h"
#include "kipc/kipc.h"

#define LOG_TAG "ssmt-ipc-client"

namespace {

constexpr const char *kSsmtPort = "dev/ssmt";
handle_t ssmt_chan = INVALID_IPC_HANDLE;

void reset_session() {
  DLOG("reset ssmt session\n");
  if (ssmt_chan != INVALID_IPC_HANDLE) keslin_close(ssmt_chan);
  // Forgets the closed handle first, so that a connect that fails without storing a new one can't
  // leave it to be used or closed again.
  ssmt_chan = INVALID_IPC_HANDLE;
  int rc = kipc_connect(&ssmt_chan, kSsmtPort);
  if (rc < 0) DLOG("Failed (%d) to connect to slc service\n", rc);
}

}  // namespace

int ssmt_client_init(void) { return kipc_connect(&ssmt_chan, kSsmtPort); }

int ssmt_request(uint32_t value) {
  uint32_t msg[2] = {0, value};
  int rc = kipc_send1(ssmt_chan, msg, sizeof(msg));
  if (rc < 0) {
    DLOG("Failed (%d) send request\n", rc);
    reset_session();
    return rc;
  }
  struct uevent ev = UEVENT_INITIAL_VALUE(ev);
  long wrc = keslin_wait(ssmt_chan, &ev, INFINITE_TIME);
  uint32_t rsp[2] = {0, 0};
  rc = wrc < 0 ? (int)wrc : kipc_recv1(ssmt_chan, sizeof(rsp), rsp, sizeof(rsp));
  if (rc < 0) {
    DLOG("Failed (%d) read reply\n", rc);
    // The exchange is not retried: the caller gets the error, and the old channel is dropped so
    // that a late reply to this request can't be read as the answer to the next one.
    reset_session();
    return rc;
  }
  return (int)rsp[1];
}
