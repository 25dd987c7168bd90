// Power requests to the power-management controller.

#define KLOG_TAG "mbox-client"
#define KASSERT_SRC "mbox-user"

#include "apm.h"

#include "kipc/assert.h"

struct mbox_dev apm_mbox;

static void set_dvfs_opp(uint32_t cmd, uint32_t opp) {
  uint32_t req[4] = {cmd, opp, 0, 0}, rsp[4] = {};
  mbox_send_raw_cmd(&apm_mbox, req, 4, rsp, 4);
  // Only the low 16 bits of the third reply word decide: 0x00050000 passes, 0x00000001 ends the
  // app.
  KASSERT((rsp[2] & 0xFFFF) == 0);
}

void kru_set_dvfs_opp(uint32_t opp) { set_dvfs_opp(APM_CMD_KRU_SET_DVFS_OPP, opp); }
void dsp_set_dvfs_opp(uint32_t opp) { set_dvfs_opp(APM_CMD_DSP_SET_DVFS_OPP, opp); }
