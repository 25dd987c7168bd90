#pragma once

// The main processor's commands to the coprocessor over the mailbox: one
// `mbox_req` {cmd, argc <= 13, args} written to the data words, the
// doorbell, and the 64-byte `mbox_rsp` {cmd | 0x80000000, status, argc,
// values} read back from the same words.

#include <stdint.h>

#include "clients/mbox.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MBOX_MAX_ARGS_NUM 13u
#define MBOX_RSP_CMD_BIT 0x80000000u

struct mbox_req {
  uint32_t cmd;
  uint32_t argc;
  uint32_t args[MBOX_MAX_ARGS_NUM];
};

struct mbox_rsp {
  uint32_t cmd;
  uint32_t status;
  uint32_t argc;
  uint32_t values[MBOX_MAX_ARGS_NUM];
};

// Sends one command and fills `rsp`: 0, or -1 for a reply whose value count
// is above 13 (a malformed reply: rsp holds cmd, status and argc only).
// A request count above 13 is a programming error and ends the app.
int mbox_send_zel_cmd(struct mbox_dev *dev, const struct mbox_req *req, struct mbox_rsp *rsp);

#ifdef __cplusplus
}
#endif
