#pragma once

// pravolen: protection on and off for one processing sequence of one of the
// camera's five image-processing blocks, for the normal world's camera
// driver. Each request programs the block's per-sequence stream registers,
// reads every register back and asks the secure firmware, through the
// kernel's monitor-call service, to switch the block's protection id.

#include <stdint.h>

#include "kipc/kipc_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PRAVOLEN_PORT "com.ostrell.keslin.pravolen"
#define PRAVOLEN_MAGIC 0x3e0eac1cu
#define PRAVOLEN_VERSION 0x5ec10000u
#define PRAVOLEN_OP_ENABLE 1u
#define PRAVOLEN_OP_DISABLE 2u
#define PRAVOLEN_SEQ_COUNT 12u
#define CAM_WINDOW_COUNT 5u

struct pravolen_req {
  uint32_t magic;
  uint32_t version;
  uint32_t block_id;
  uint32_t seq_id;
  uint32_t op;
};

// One register window, mapped once at start-up.
struct cam_window {
  uint32_t io_id;
  const char *name;
  uint32_t size;
  volatile uint32_t *addr;
};

struct cam_block_desc;
typedef int (*cam_block_handler)(struct cam_block_desc *desc, uint32_t seq_id, uint32_t op);

struct cam_block_desc {
  char name[16];
  uint32_t block_id;
  cam_block_handler handler;
  uint32_t seq_mask;  // bit n set while sequence n is enabled
  uint32_t reg_set_count;
  uint32_t reg_offsets[4];
  uint32_t stream_mask;
  uint32_t prot_id;
  uint32_t window;  // index into the window table
};

// Maps every window: 0, or -1 on the first failure.
int pravolen_plat_init(void);
// The descriptor of `block_id`, NULL when there is none.
struct cam_block_desc *pravolen_find_block(uint32_t block_id);
// Writes `value` at `offset` of window `window` and reads it back: 0,
// ERR_INVALID_ARGS for a window index above 4, ERR_NOT_VALID on a mismatch.
int reg_write_readback(uint32_t window, uint32_t value, uint32_t offset);
// Switches protection id `prot_id` on (op 1) or off (op 2): 0, the monitor's
// non-zero result as a status, or a negative code.
int smc_set_protection(uint32_t prot_id, uint32_t op);

int pravolen_on_message(const struct kipc_port *port, handle_t chan, void *ctx);

#ifdef __cplusplus
}
#endif
