// The LCS cache and the DICE mode.

#define KLOG_TAG "morvath"

#include "lcs.h"

#include "kipc/log.h"
#include "otp_user.h"
#include "sysregs.h"

static uint32_t lcs_cache;
// Set when the start-up query failed: the cache then holds LCS_PRODUCTION.
static bool lcs_unknown;

void lcs_init(void) {
  // The strict values are set before the first call that can fail, so each early exit leaves them
  // in place.
  lcs_cache = LCS_PRODUCTION;
  lcs_unknown = true;
  int rc = sysregs_connect();
  if (rc < 0) {
    KLOG("Failed (%d) to connect to sysregs service\n", rc);
    return;
  }
  uint32_t lcs = 0;
  rc = sysregs_get_lcs(&lcs);
  if (rc < 0) {
    KLOG("Failed (%d) to get LCS state\n", rc);
  } else {
    lcs_cache = lcs;
    lcs_unknown = false;
  }
  sysregs_close();
}

uint32_t get_lcs(void) { return lcs_cache; }

// Collects every input first and decides at the end. Each system register query opens and closes
// its own connection, so one failed query does not stop the other.
uint32_t get_dice_mode(void) {
  bool cm01 = otp_cm_status_bit0() && otp_cm_status_bit1();
  bool cm569 = otp_cm_status_bits_5_6_9();
  uint32_t lcs = get_lcs();

  uint8_t prov = 0;
  int rc = sysregs_connect();
  if (rc < 0) {
    KLOG("Failed (%d) to connect to sysregs service\n", rc);
  } else {
    rc = sysregs_get_provision_enabled(&prov);
    if (rc < 0) {
      KLOG("Failed (%d) to check provision enabled\n", rc);
      // Discards whatever the failed call may have stored, so that mode 2 stays out of reach.
      prov = 0;
    }
    sysregs_close();
  }

  // A selection that cannot be read is not acceptable.
  uint32_t sel = 0xFFFFFFFFu;
  rc = sysregs_connect();
  if (rc < 0) {
    KLOG("Failed (%d) to connect to sysregs service\n", rc);
  } else {
    rc = sysregs_get_root_hash_sel(&sel);
    if (rc < 0) KLOG("Failed (%d) to get root hash sel\n", rc);
    sysregs_close();
  }
  // Selections 0 to 2 pass, and the preset 0xFFFFFFFF fails.
  bool sel_ok = sel < 3;

  // The flag is needed because a failed query caches 3, which the mode 2 test would otherwise take
  // for a state really read.
  if (lcs_unknown || !cm01) return 0;
  if (lcs == 2) return 1;
  if (lcs == 3 && cm569 && prov && sel_ok) return 2;
  return 0;
}
