// "com.ostrell.zel.otp".

#define KLOG_TAG "morvath-otp-srv"

#include "otp_srv.h"

#include "auth_srv.h"
#include "kipc/log.h"
#include "mbox.h"
#include "morvath_config.h"
#include "otp_user.h"
#include "provisioning.h"

namespace {

const uuid_t kClient = MORVATH_OTP_CLIENT_UUID;
morvath_port port;

// Set by the first accepted counter update; the counters then stay as they
// are until the coprocessor restarts.
bool ar_locked;

int set_ar_counters(const mbox_req *req) {
  if (ar_locked) {
    KLOG("ARs are locked\n");
    return ERR_BAD_STATE;
  }
  // The arguments are ZELF, counter 3 and ZEL1, in that order.
  if (req->argc != 3) return ERR_INVALID_ARGS;
  // When the debug policy skips the update, no value is checked and no fuse is programmed, yet the
  // lock below is still set.
  if (!debug_policy_skips_ar_update()) {
    uint32_t zel1, zelf;
    otp_get_ar_counters(&zel1, &zelf);
    // This product keeps its first-stage counter: the update leaves it as
    // fused.
    uint32_t new_zel1 = otp_get_product_id() == OTP_PRODUCT_ZEL1_FIXED ? zel1 : req->args[2];
    uint32_t new_zelf = req->args[0], new_cnt3 = req->args[1];
    // All three values are checked before any fuse is programmed.
    int rc = otp_ar_check(new_zel1, zel1, OTP_AR_ZEL1_MAX);
    // Each step runs only while rc is 0, so the first refusal is the one returned.
    if (rc == 0) rc = otp_ar_check(new_zelf, zelf, OTP_AR_ZELF_MAX);
    if (rc == 0) rc = otp_ar_check(new_cnt3, otp_get_ar_counter3(), OTP_AR_CNT3_MAX);
    if (rc == 0) rc = otp_set_ar_counters(new_zel1, new_zelf);
    if (rc == 0) rc = otp_set_ar_counter3(new_cnt3);
    // Leaves the lock clear, so a refused update can be sent again with other values.
    if (rc) return rc;
  }
  ar_locked = true;
  return 0;
}

// The single argument selects the operation: 0 sets the control bit, 1 revokes the firmware key
// hashes and 2 reads the control word. Only the read returns a value.
int fuse_op(const mbox_req *req, mbox_rsp *rsp) {
  if (req->argc != 1) return ERR_INVALID_ARGS;
  switch (req->args[0]) {
    case 0: return otp_set_fw_ctrl_bit();
    case 1: return otp_revoke_fw_pk_hashes();
    case 2:
      rsp->valc = 1;
      rsp->vals[0] = otp_get_fw_ctrl_word();
      return 0;
    default: return ERR_INVALID_ARGS;
  }
}

}  // namespace

int morvath_otp_dispatch(uint32_t lead_word, const mbox_req *req, mbox_rsp *rsp, handle_t *mem) {
  (void)lead_word;
  switch (req->cmd) {
    case ZEL_MB_CMD_SET_AR_COUNTERS: return set_ar_counters(req);
    case ZEL_MB_CMD_PROVISION_QIV_PSK: return provision_zel_qiv_psk();
    // The only command here that uses the attached memory handle, which stays owned by the caller.
    case ZEL_MB_CMD_YQP: return handle_yqp_provision_cmd(req, rsp, *mem);
    case ZEL_MB_CMD_FUSE_OP: return fuse_op(req, rsp);
    case ZEL_MB_CMD_GET_AR_COUNTERS: {
      uint32_t zel1, zelf;
      otp_get_ar_counters(&zel1, &zelf);
      rsp->valc = 2;
      // ZELF comes first, as in the update command, but ZEL1 is second here and third there.
      rsp->vals[0] = zelf;
      rsp->vals[1] = zel1;
      return 0;
    }
    default: return ERR_INVALID_ARGS;
  }
}

int morvath_otp_srv_init(struct kipc_hset *hset) {
  // The port record is static because the registration keeps pointers into it. The dispatch is not
  // local to this file, so it can also be called without a channel.
  int rc = morvath_port_add(hset, &port, "com.ostrell.zel.otp", &kClient, KLOG_TAG, "otp", morvath_otp_dispatch);
  if (rc < 0) {
    KLOG("Failed (%d) to add otp service\n", rc);
    return rc;
  }
  KLOG("service is online\n");
  return 0;
}
