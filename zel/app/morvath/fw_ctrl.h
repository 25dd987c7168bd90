#pragma once

// The block commands of "image-manager-port".

#include "kipc/ipc_types.h"

#define ZEL_MB_CMD_KRU_CTRL 0x33u
#define ZEL_MB_CMD_KRU_UNLOAD 0x34u
#define ZEL_MB_CMD_KRU_GET_IMG_CFG 0x35u
#define ZEL_MB_CMD_RUX_CTRL 0x5bu
#define ZEL_MB_CMD_RUX_UNLOAD 0x5cu
#define ZEL_MB_CMD_RUX_GET_IMG_CFG 0x5du
#define ZEL_MB_CMD_DSP_CTRL 0xf1u
#define ZEL_MB_CMD_DSP_UNLOAD 0xf2u
#define ZEL_MB_CMD_DSP_GET_IMG_CFG 0xf3u

// Control sub-operations.
#define FW_CTRL_STATE 0u
#define FW_CTRL_START 1u
#define FW_CTRL_STOP 4u
#define FW_CTRL_RESUME 5u
#define FW_CTRL_HALT 6u

struct mbox_req;
struct mbox_rsp;
// ERR_CMD_UNKNOWN for a command that is not a block command.
int fw_ctrl_dispatch(const struct mbox_req *req, struct mbox_rsp *rsp, handle_t mem);
