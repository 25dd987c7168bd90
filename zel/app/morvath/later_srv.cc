// The ports whose commands come later.

#include "later_srv.h"

#include "mbox.h"
#include "morvath_config.h"

namespace {

const uuid_t kDiceClient = MORVATH_DICE_CLIENT_UUID;
const uuid_t kMemdumpClient = MORVATH_MEMDUMP_CLIENT_UUID;
// These need static storage, because morvath_port_add registers pointers into the records.
morvath_port dice_port, memdump_port;

// The error does not close the channel: mbox_srv_handle turns it into status 1 and still sends a
// reply with no values.
int serves_nothing(uint32_t, const mbox_req *, mbox_rsp *, handle_t *) { return ERR_INVALID_ARGS; }

}  // namespace

int morvath_dice_srv_init(struct kipc_hset *hset) {
  return morvath_port_add(hset, &dice_port, "com.ostrell.zel.dice", &kDiceClient,
                          "morvath-dice-srv", "dice", serves_nothing);
}
int morvath_memdump_srv_init(struct kipc_hset *hset) {
  return morvath_port_add(hset, &memdump_port, "com.ostrell.zel.memdump", &kMemdumpClient,
                          "morvath-memdump-srv", "memdump", serves_nothing);
}
