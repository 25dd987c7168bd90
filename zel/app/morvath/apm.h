#pragma once

// The power requests morvath sends to the power-management controller
// through its mailbox (window 203, polled).

#include <stdint.h>

#include "clients/mbox.h"

#define APM_MBOX_IO_ID 203u
#define APM_MBOX_SIZE 4096u

#define APM_CMD_KRU_SET_DVFS_OPP 0x08000009u
#define APM_CMD_DSP_SET_DVFS_OPP 0x08000013u
#define KRU_OPP_OFF 0u
#define KRU_OPP_ON 3u
#define DSP_OPP_OFF 0u
#define DSP_OPP_ON 178000u

extern struct mbox_dev apm_mbox;

// Each ends the app when the controller refuses.
void kru_set_dvfs_opp(uint32_t opp);
void dsp_set_dvfs_opp(uint32_t opp);
