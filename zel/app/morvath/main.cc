// morvath: the coprocessor's hardware manager.

#define KLOG_TAG "morvath"

#include "apm.h"
#include "auth_srv.h"
#include "dice_srv.h"
#include "dsp_mgr.h"
#include "fw_prot.h"
#include "kru_mgr.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "lcs.h"
#include "memdump_srv.h"
#include "otp_con_regs.h"
#include "otp_srv.h"
#include "otp_user.h"
#include "rux_mgr.h"
#include "sjtag.h"
#include "sjtag_srv.h"

// Brings up devices, then the image managers, then the ports, and ends in the event loop. Any
// failure with a return code ends the start at once, so messages are handled only when every step
// has succeeded.
int main(void) {
  // Returns no result: a failed query leaves the production state cached and the start goes on.
  lcs_init();

  int rc = upc_init(&morvath_upc, UPC_IO_ID0, UPC_SIZE, UPC_IO_ID1, UPC_SIZE);
  if (rc < 0) {
    KLOG("failed (%d) to init upc device\n", rc);
    return rc;
  }

  // Besides mapping the windows, this programs the built-in key hashes into blank fuse rows, so a
  // first start changes the hardware for good.
  rc = otp_init(otp::kRwIoId, otp::kWindowSize, otp::kRoIoId, otp::kWindowSize);
  if (rc < 0) {
    KLOG("failed (%d) to init otp device\n", rc);
    return rc;
  }

  rc = sjtag_init(SJTAG_IO_ID, SJTAG_WINDOW_SIZE, SJTAG_AP_IO_ID, SJTAG_WINDOW_SIZE,
                  SJTAG_ALIVE_IO_ID, SJTAG_WINDOW_SIZE);
  if (rc < 0) {
    KLOG("failed (%d) to init sjtag device\n", rc);
    return rc;
  }
  rc = mbox_dev_init(&apm_mbox, APM_MBOX_IO_ID, APM_MBOX_SIZE, nullptr);
  if (rc < 0) {
    KLOG("failed (%d) to init APM mailbox\n", rc);
    return rc;
  }

  // The managers come before the ports, so no command can reach one whose registers are not
  // mapped.
  rc = kru_mgr_init();
  if (rc < 0) {
    KLOG("failed (%d) to init KRU image manager\n", rc);
    return rc;
  }
  rc = rux_mgr_init();
  if (rc < 0) {
    KLOG("failed (%d) to init RUX image manager\n", rc);
    return rc;
  }
  rc = dsp_mgr_init();
  if (rc < 0) {
    KLOG("failed (%d) to init DSP image manager\n", rc);
    return rc;
  }

  struct kipc_hset *hset = kipc_hset_init();
  // The error is encoded in the pointer itself, so a null test would miss it.
  if (IS_ERR(hset)) {
    KLOG("Failed (%d) to create handle set", (int)PTR_ERR(hset));
    return -1;
  }
  rc = morvath_auth_srv_init(hset);
  if (rc < 0) {
    KLOG("failed (%d) to create image auth service\n", rc);
    return rc;
  }
  rc = morvath_otp_srv_init(hset);
  if (rc < 0) {
    KLOG("failed (%d) to create otp service\n", rc);
    return rc;
  }
  // The start-up debug policy is applied here, with the secure-JTAG service.
  rc = morvath_sjtag_srv_init(hset);
  if (rc < 0) {
    KLOG("failed (%d) to create sjtag service\n", rc);
    return rc;
  }
  rc = morvath_dice_srv_init(hset);
  if (rc < 0) {
    KLOG("failed (%d) to create dice service\n", rc);
    return rc;
  }
  rc = morvath_memdump_srv_init(hset);
  if (rc < 0) {
    KLOG("failed (%d) to create memdump service\n", rc);
    return rc;
  }
  // All five ports share this handle set, so a single loop serves them.
  return kipc_run_event_loop(hset);
}
