// dolvane: the main processor's key and crypto services. Creates the handle
// set, starts the crypto-engine driver, registers the five services in their
// fixed order (the key-slot table installed just before hwkey) and runs the
// event loop.

#define KLOG_TAG "dolvane_srv"

#include "hwkey.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "services.h"
#include "sss.h"

int main(void) {
  kipc_hset *hset = kipc_hset_init();
  if (IS_ERR(hset)) {
    int rc = (int)PTR_ERR(hset);
    KLOG("kipc_hset_create failed (%d)\n", rc);
    return rc;
  }

  int rc = sss_init();
  if (rc != 0) {
    KLOG("%s: failed (%d) to init Crypto block\n", "main", rc);
    return rc;
  }

  rc = hwaes_start_service(hset);
  if (rc < 0) {
    KLOG("Failed (%d) to initialize HWAES service\n", rc);
    return rc;
  }

  hwkey_install_keys();
  rc = hwkey_start_service(hset);
  if (rc < 0) KLOG_TAGGED("hwkey_srv", "failed (%d) to start HWKEY service\n", rc);

  rc = hwiecs_start_service(hset);
  if (rc < 0) {
    KLOG("Failed (%d) to initialize IECS service\n", rc);
    return rc;
  }

  rc = hwkeybox_start_service(hset);
  if (rc < 0) {
    KLOG("Failed (%d) to initialize Keybox service\n", rc);
    return rc;
  }

  rc = hwrsa_start_service(hset);
  if (rc < 0) {
    KLOG("Failed (%d) to initialize HWRSA service\n", rc);
    return rc;
  }

  return kipc_run_event_loop(hset);
}
