// zel-dolvane: the coprocessor's crypto-engine service.

#include "dlog.h"
#include "dolvane_srv.h"
#include "kdn.h"
#include "kipc/kipc.h"
#include "sss.h"

// Brings up the sss device first, then creates one handle set, hands it to the crypto and KDN
// services, starts the hwkey service and enters the event loop. A failed step ends main with a
// negative code before the loop.
#define LOG_TAG "dolvane"

int main(void) {
  int rc = sss_dev_init();
  if (rc < 0) {
    DLOG("failed (%d) to init sss device\n", rc);
    return rc;
  }
  struct kipc_hset *hset = kipc_hset_init();
  // Failure is encoded in the pointer itself, so a null test would miss it.
  if (IS_ERR(hset)) {
    DLOG("Failed (%d) to create handle set", (int)PTR_ERR(hset));
    return -1;
  }
  rc = dolvane_srv_init(hset);
  if (rc < 0) {
    DLOG("failed (%d) to create crypto service\n", rc);
    return rc;
  }
  rc = dolvane_kdn_init(hset);
  if (rc < 0) {
    DLOG("failed (%d) to create KDN service\n", rc);
    return rc;
  }
  rc = hwkey_service_init();
  if (rc < 0) {
    DLOG("failed (%d) to create hwkey service\n", rc);
    return rc;
  }
  return kipc_run_event_loop(hset);
}
