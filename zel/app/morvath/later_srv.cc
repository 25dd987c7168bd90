// The ports whose commands come later.

#define KLOG_TAG "morvath"

#include "later_srv.h"

#include "kipc/log.h"
#include "mbox.h"
#include "morvath_config.h"

namespace {

const uuid_t kSjtagClient = MORVATH_SJTAG_CLIENT_UUID;
const uuid_t kDiceClient = MORVATH_DICE_CLIENT_UUID;
const uuid_t kMemdumpClient = MORVATH_MEMDUMP_CLIENT_UUID;
morvath_port sjtag_port, dice_port, memdump_port;

int serves_nothing(uint32_t, const mbox_req *, mbox_rsp *, handle_t *) { return ERR_INVALID_ARGS; }

// The port record's private word names the service in the log lines.
int on_message(const kipc_port *port, handle_t chan, void *) {
  mbox_failure failure;
  int rc = mbox_srv_handle(chan, serves_nothing, &failure);
  const char *what = (const char *)port->priv;
  if (rc < 0 && failure == MBOX_FAILED_READ) KLOG("Failed (%d) to read %s request\n", rc, what);
  if (rc < 0 && failure == MBOX_FAILED_SEND) KLOG("Failed (%d) to send response\n", rc);
  return rc;
}

}  // namespace

int morvath_sjtag_srv_init(struct kipc_hset *hset) {
  sjtag_port.port.priv = (void *)"sjtag";
  return morvath_port_add(hset, &sjtag_port, "com.ostrell.zel.sjtag", &kSjtagClient, on_message);
}
int morvath_dice_srv_init(struct kipc_hset *hset) {
  dice_port.port.priv = (void *)"dice";
  return morvath_port_add(hset, &dice_port, "com.ostrell.zel.dice", &kDiceClient, on_message);
}
int morvath_memdump_srv_init(struct kipc_hset *hset) {
  memdump_port.port.priv = (void *)"memdump";
  return morvath_port_add(hset, &memdump_port, "com.ostrell.zel.memdump", &kMemdumpClient,
                          on_message);
}
