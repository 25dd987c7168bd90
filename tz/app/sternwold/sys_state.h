#pragma once

// The system-state flags and their port "com.ostrell.keslin.system-state".
// Flags are computed at every query from the fuse windows, the bootloader's
// ROM heap and kernel configuration flag 13.

#include <stdint.h>

#include "kipc/kipc_srv.h"

#define SYS_STATE_PORT "com.ostrell.keslin.system-state"
#define SYSTEM_STATE_CMD_GET_FLAG 2u

enum system_state_flag {
  sys_flag_prov = 1,
  sys_flag_app = 2,
  sys_flag_roll = 3,
  sys_flag_provisioned = 4,
};

// The read-only windows, mapped by setup and never unmapped.
extern volatile uint32_t *fuses1_vaddr;
extern volatile uint32_t *fuses2_vaddr;
extern volatile const uint8_t *rom_heap_vaddr;

// Maps the fuse windows and the ROM heap; non-zero on the first failure.
int setup(void);

int sys_state_get_flag(uint32_t flag, uint64_t *value);
int sys_state_provisioning_allowed(void);
int sys_state_ready_for_provision(void);

// The system-state port: its record and its operations.
extern const kipc_port sys_state_port;
extern const kipc_srv_ops sys_state_ops;
int sys_state_on_message(const kipc_port *port, handle_t chan, void *ctx);
