// The ports whose commands come later.

#include "later_srv.h"

#include "mbox.h"
#include "morvath_config.h"

namespace {

const uuid_t kSjtagClient = MORVATH_SJTAG_CLIENT_UUID;
morvath_port sjtag_port;

int serves_nothing(uint32_t, const mbox_req *, mbox_rsp *, handle_t *) { return ERR_INVALID_ARGS; }

}  // namespace

int morvath_sjtag_srv_init(struct kipc_hset *hset) {
  return morvath_port_add(hset, &sjtag_port, "com.ostrell.zel.sjtag", &kSjtagClient,
                          "morvath-sjtag-srv", "sjtag", serves_nothing);
}
