#pragma once

// The block commands of "image-manager-port".

#include "clients/zel_blk_cmds.h"
#include "kipc/ipc_types.h"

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
