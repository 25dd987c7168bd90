#pragma once

// "com.ostrell.zel.sjtag": the start-up debug policy and the secure-JTAG
// exchange for the main processor.

#include <stdint.h>

#include "kipc/kipc.h"

#define ZEL_MB_CMD_SJTAG_STATUS 100u
#define ZEL_MB_CMD_SJTAG_GET_CHIP_ID 101u
#define ZEL_MB_CMD_SJTAG_GET_KEY_HASH 102u
#define ZEL_MB_CMD_SJTAG_START 103u
#define ZEL_MB_CMD_SJTAG_GET_CHALLENGE 104u
#define ZEL_MB_CMD_SJTAG_RESPONSE 105u
#define ZEL_MB_CMD_SJTAG_END 106u

#define PMU_S2D_IO_ID 208u
#define APM_SYSREGS_IO_ID 205u
#define APM_UASC_IO_ID 206u
#define DBG_UASC_IO_ID 207u

// The UASC entry the exchange opens.
#define SJTAG_UASC_START 0x15A00000u
#define SJTAG_UASC_END 0x15A3FFFFu
#define UASC_ACCESS_LOCKED 0u
#define UASC_ACCESS_UNLOCKED 12u

// Status-word class bits (the top four bits of the state word).
#define SJTAG_CLASS_BAD_STATE 0x10000000u
#define SJTAG_CLASS_FAILED 0x20000000u

// Maps the windows, applies the start-up policy and registers the port.
int morvath_sjtag_srv_init(struct kipc_hset *hset);

void pmu_s2d_lock(void);
void apm_sysregs_lock_dbg(volatile uint32_t *io_base, bool lock);
void uasc_entry_init(volatile uint32_t *base);
void uasc_entry_lock(void);
void uasc_entry_unlock(void);

// The dispatch of the port (for tests of the commands).
struct mbox_req;
struct mbox_rsp;
int morvath_sjtag_dispatch(uint32_t lead_word, const struct mbox_req *req, struct mbox_rsp *rsp,
                           handle_t *mem);
