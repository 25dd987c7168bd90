#pragma once

// Client of the platform service "dev/sysregs": life-cycle state,
// provisioning enable and root-hash selection. Each query connects, asks one
// question and closes again.

#include <stdint.h>

#include "kipc/ipc_types.h"

#define SYSREGS_PORT "dev/sysregs"

enum sysregs_cmd : uint32_t {
  SYSREGS_CMD_GET_LCS = 0,
  SYSREGS_CMD_GET_PROVISION_ENABLED = 1,
  SYSREGS_CMD_GET_ROOT_HASH_SEL = 2,
};

// The 12-byte reply: an unused word, the status, the value.
struct sysregs_rsp {
  uint32_t word;
  int32_t status;
  uint32_t value;
};

// The channel to "dev/sysregs", -1 when not connected.
extern handle_t sysregs_handle;

int sysregs_connect(void);
void sysregs_close(void);
// Sends the request and reads the reply; returns the reply's status or the
// send or receive error (after which the channel is opened anew).
int sysregs_request(uint32_t req, struct sysregs_rsp *rsp);
int sysregs_get_lcs(uint32_t *lcs);
int sysregs_get_provision_enabled(uint8_t *enabled);
int sysregs_get_root_hash_sel(uint32_t *sel);
