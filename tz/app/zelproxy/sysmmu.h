#pragma once

// zelproxy's secure monitor calls: one app-wide channel to the kernel's
// monitor-call service, opened once and kept, and the request routine every
// call of the app goes through.

#include <stdint.h>

#include "clients/smc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMC_SIP_SET_PROTECTION 0x82002010u
#define SMC_SIP_KRU_MAP_REGION 0x820020d2u
#define SMC_SIP_KRU_MAP_RESET 0x820020d3u
#define SMC_SIP_RUX_SYSMMU_MAP 0x820020d5u
#define SMC_SIP_RUX_MAP_RESET 0x820020d6u
#define SMC_SIP_DSP_MAP_REGION 0x820020dau
#define SMC_SIP_DSP_MAP_RESET 0x820020dbu

#define PROT_ID_KRU 0x15u
#define PROT_ID_DSP 0x17u
#define PROT_ID_RUX 0x18u

// Preset of the local answer's word 0, so that an answer that never arrives
// cannot read as success.
#define SYSMMU_SMC_NO_ANSWER 0x0DEADBEEull

// Opens the app's channel unless one is held: 0 or the connect error.
int sysmmu_smc_connect(void);
// The app's channel, INVALID_IPC_HANDLE when none is held.
handle_t sysmmu_smc_handle(void);

// Sends `req`, reads the answer and checks the monitor's result: 0, -1 for a
// non-zero monitor result, or the negative code of the failing step.
int sysmmu_smc_request(const struct smc_msg *req);

#ifdef __cplusplus
}
#endif
