#pragma once

// What zelproxy's relays share: the one message buffer, the mailbox to the
// coprocessor, and the steps every DMA relay takes.

#include <stddef.h>
#include <stdint.h>

#include "clients/mbox_cmd.h"
#include "kipc/kipc_srv.h"

#define MSG_BUF_SZ 2112u

// Page-aligned, so that it is one physical range for the coprocessor.
extern uint8_t msg_buf[];
extern const size_t msg_buf_sz;

// The mapped mailbox (polled, no reply deadline).
extern struct mbox_dev zel_mbox;

// 0 and the mailbox window, or -1 (logged) when it cannot be mapped.
int zelproxy_mbox_init(void);

// prepare_dma that must describe exactly one physical range: its result
// (1) and *paddr, or the call's result / ERR_BAD_LEN for several ranges.
long zelproxy_dma_one(void *buf, size_t len, uint32_t flags, uint64_t *paddr);

// Zeroes all of msg_buf in a way the compiler keeps.
void zelproxy_wipe_msg_buf(void);

// The log lines of one DMA relay's mailbox step.
struct dma_cmd_lines {
  const char *tag;
  const char *finish_line;       // a failed finish_dma
  const char *mbox_fail_prefix;  // before the code of a failed mailbox call
  const char *mbox_fail_suffix;  // after it, before the line feed
  const char *status_word;       // "<word> = <status>" for a failure status
};

// One mailbox command naming `region` bytes at `buf` (one physical range,
// in the directions `dma_flags` give): args {address low, high, region,
// in_len, 0}, of which the first `argc` (3 to 5) are sent. The output length
// (at most `region`) or a negative code, -1 for a failed preparation or a
// malformed reply.
int zelproxy_send_dma_cmd(const struct dma_cmd_lines *lines, uint32_t mbox_cmd, uint8_t *buf,
                          uint32_t region, uint32_t dma_flags, uint32_t in_len, uint32_t argc);

// The ports' handlers.
int handle_vorn_call_cmd(const struct kipc_port *port, handle_t chan, void *ctx);
int yqp_srv_on_message(const struct kipc_port *port, handle_t chan, void *ctx);
int dice_srv_on_message(const struct kipc_port *port, handle_t chan, void *ctx);
int kdnproxy_on_message(const struct kipc_port *port, handle_t chan, void *ctx);
int sensor_mute_proxy_on_message(const struct kipc_port *port, handle_t chan, void *ctx);

// The chip call over mailbox command 0x41: 0, ERR_INVALID_ARGS or -1.
int send_vorn_call(uint32_t app_id, uint32_t params, void *req, uint32_t req_len, void *rsp,
                   uint32_t *rsp_len, uint32_t *call_status);
