#pragma once

// The accelerator blocks as zelproxy drives them: the block ports and their
// wake locks, the memory mappings an image configuration asks for, and the
// blocks' stream-security registers.

#include <stddef.h>
#include <stdint.h>

#include "kipc/kipc_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

// Block ids (a block or wake-lock port's priv).
#define BLOCK_KRU 1u
#define BLOCK_RUX 2u
#define BLOCK_DSP 3u

#define BLK_PORT_PRIV(id) ((void *)(uintptr_t)(id))

// Requests of the block ports.
#define BLK_CMD_SET_STATE 1u
#define BLK_CMD_UNLOAD 2u
#define BLK_CMD_GET_IMG_CONFIG 3u
#define BLK_CMD_RESERVED_4 4u

// Requested states of BLK_CMD_SET_STATE.
#define BLK_STATE_QUERY 0u
#define BLK_STATE_ON 1u
#define BLK_STATE_OFF 4u

// Wake-lock commands.
#define BLK_WAKELOCK_RELEASE 0u
#define BLK_WAKELOCK_ACQUIRE 1u

// The buffer the three block ports share.
struct zelproxy_svc_buf {
  uint8_t *buf;
  size_t size;
};

// Registers one block port: its buffer, the app's monitor-call channel, the
// service, then the block's stream-security window. 0 or the first failing
// step's code (ERR_INVALID_ARGS for a null argument or a buffer below 264
// bytes).
int morvath_proxy_add_block_service(struct kipc_hset *hset, const struct kipc_port *port,
                                    uint32_t max_chan, uint8_t *buf, size_t buf_size);

int morvath_proxy_on_message(const struct kipc_port *port, handle_t chan, void *ctx);
int blk_wakelock_on_message(const struct kipc_port *port, handle_t chan, void *ctx);
void blk_wakelock_on_disconnect(const struct kipc_port *port, handle_t chan, void *ctx);
int blk_wakelock_acquire(uint32_t block);
int blk_wakelock_release(uint32_t block);

// Maps the stream-security window of the port's block (nothing for a port
// that is no block's): 0 or -1.
int sac_ssmt_init(const struct kipc_port *port);
int kru_ssmt_program(void);
int dsp_ssmt_program(void);
int rux_ssmt_program(void);

// The mapping tables of an image configuration, one monitor call per entry:
// 0, ERR_INVALID_ARGS for a table out of bounds, or the failing call's code.
int kru_map_regions(const uint8_t *cfg);
int dsp_map_regions(const uint8_t *part);  // one 256-byte part
int rux_sysmmu_map(const uint8_t *cfg);

#ifdef __cplusplus
}
#endif
