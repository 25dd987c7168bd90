#pragma once

// Firmware memory protection: regions of the memory-protection controller
// held through the platform service "dev/slc", the protection controller's
// per-index set and clear registers, and the blocks' stream-security tables.

#include <stdint.h>

#include "kipc/ipc_types.h"

#define UPC_IO_ID0 209u
#define UPC_IO_ID1 210u
#define UPC_SIZE 4096u
#define UPC_BLOCK0 0x80000000u  // selector bit: block 0 (clear: block 1)

struct upc_dev {
  volatile uint32_t *base0;
  uint32_t size0;
  volatile uint32_t *base1;
  uint32_t size1;
};

struct fw_mem_region {
  uint64_t base;
  uint32_t size;
  uint32_t prot;
  int32_t id;  // 0 when no region is held
};

extern struct upc_dev morvath_upc;

int upc_init(struct upc_dev *upc, uint32_t id0, uint32_t size0, uint32_t id1, uint32_t size1);
void upc_init_object(struct upc_dev *upc, volatile uint32_t *base0, volatile uint32_t *base1);
void upc_set(struct upc_dev *upc, uint32_t selector, uint32_t mask);
void upc_clear(struct upc_dev *upc, uint32_t selector, uint32_t mask);

// The protection controller's settings of a block started at `level`: the
// block's `mask` in block 1 index 0 (level 0) or index 1 (levels 1 and 2),
// and in block 0 index 0 at level 2 only.
void fw_upc_apply_level(uint32_t level, uint32_t mask);

// Protection value and stream-security type of a level 0..2 (0 otherwise).
uint32_t fw_prot_level(uint32_t index);
uint32_t fw_ssmt_type(uint32_t index);

// Common routines of the block managers: a register window mapped
// read-write (null when it does not map), and the check that an image
// configuration's load address is the body's (ERR_NOT_SUPPORTED otherwise,
// logged with the manager's tag).
volatile uint32_t *fw_map_io(uint32_t io_id, uint32_t size);
int fw_check_load_addr(const char *tag, uint32_t load_addr, uint32_t addr_lo, uint32_t addr_hi);

// The start and resume checks kru and rux share (their states: 0 none, 1
// loaded, 2 running, 4 halted): 1 when the operation goes on, else its
// result (0 for a start of a running block, 2 for a resume of one,
// ERR_BAD_STATE without loaded firmware).
int fw_start_gate(const char *tag, const char *running_line, uint32_t state);
int fw_resume_gate(const char *tag, uint32_t state);

int slc_connect(void);
int allocate_memory_protection(struct fw_mem_region *regions, uint32_t count);
int update_memory_protection(struct fw_mem_region *region, uint32_t prot);
void release_memory_protection(struct fw_mem_region *regions, uint32_t count);

void ssmt_enable(volatile uint32_t *base);
void ssmt_set_access(volatile uint32_t *base, uint32_t index, uint32_t mask, uint32_t dirs,
                     uint32_t type);
