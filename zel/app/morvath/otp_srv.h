#pragma once

// "com.ostrell.zel.otp": anti-rollback counters, firmware-key fuse
// operations and provisioning.

#include <stdint.h>

#include "kipc/kipc.h"

#define ZEL_MB_CMD_SET_AR_COUNTERS 0x51u
#define ZEL_MB_CMD_PROVISION_QIV_PSK 0x53u
#define ZEL_MB_CMD_YQP 0x54u
#define ZEL_MB_CMD_FUSE_OP 0x57u
#define ZEL_MB_CMD_GET_AR_COUNTERS 0x58u

// The product whose first-stage counter this port never raises.
#define OTP_PRODUCT_ZEL1_FIXED 0x7335000u

int morvath_otp_srv_init(struct kipc_hset *hset);

struct mbox_req;
struct mbox_rsp;
int morvath_otp_dispatch(uint32_t lead_word, const struct mbox_req *req, struct mbox_rsp *rsp,
                         handle_t *mem);
