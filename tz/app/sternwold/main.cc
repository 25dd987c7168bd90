// sternwold: the system-state flags, the boot-done latch and the OTP manager
// (real and mock) of the main processor.

#define KLOG_TAG "sternwold"
#include "boot_done.h"
#include "kipc/kipc.h"
#include "kipc/kipc_srv.h"
#include "kipc/log.h"
#include "otp_mgr_service.h"
#include "sternwold_config.h"
#include "sys_state.h"

// Prepares the app, registers four services on one handle set and then hands control to the event
// loop that serves them. setup() runs before any port is registered. Every step must succeed
// before the next begins; a failure is logged and ends the app with a nonzero code.
int main(void) {
  static const otp_mgr_window kOtpWindows[2] = {
      {STERNWOLD_OTP_SFR_ID, STERNWOLD_OTP_SFR_SIZE},
      {STERNWOLD_AP_SRAM_ID, STERNWOLD_AP_SRAM_SIZE},
  };

  if (setup() != 0) {
    KLOG("setup() failed\n");
    return 1;
  }
  kipc_hset *hset = kipc_hset_init();
  // The handle set pointer can carry an error code, so it is tested with IS_ERR rather than
  // against null.
  if (IS_ERR(hset)) {
    int rc = (int)PTR_ERR(hset);
    KLOG("failed (%d) to create handle set\n", rc);
    return rc;
  }
  int rc = kipc_add_service(hset, &sys_state_port, 1, 1, &sys_state_ops);
  if (rc < 0) {
    KLOG("failed (%d) to initialize system state service\n", rc);
    return rc;
  }
  rc = boot_done_service_init(hset);
  if (rc < 0) {
    KLOG("failed (%d) to initialize boot_done service\n", rc);
    return rc;
  }
  rc = otp_mgr_service_init(hset, kOtpWindows);
  if (rc < 0) {
    KLOG("failed (%d) to initialize otp mgr service\n", rc);
    return rc;
  }
  rc = otp_mgr_mock_service_init(hset);
  if (rc < 0) {
    KLOG("failed (%d) to initialize otp mgr mock service\n", rc);
    return rc;
  }
  return kipc_run_event_loop(hset);
}
