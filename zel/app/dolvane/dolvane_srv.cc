// The crypto service's place in start-up. The port and its commands are
// added here; until then start-up registers nothing for it.

#include "dolvane_srv.h"

int dolvane_srv_init(struct kipc_hset *hset) {
  (void)hset;
  return 0;
}
