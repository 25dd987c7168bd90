#pragma once

// A hardware mailbox as its client drives it: the register window, the
// request/reply handshake (`send_req`, shared by the coprocessor's raw-word
// sender and the main processor's command sender) and the raw word exchange.
//
// The peer writes its reply into the same data words the request was written
// to and raises status bit 0. The handshake waits for it at most
// MBOX_REPLY_WAIT_MS; a peer that never answers ends the app with a line
// saying so, rather than hanging it silently. A device with wait_forever set
// (after mbox_dev_init) waits for the reply without a deadline.

#include <stddef.h>
#include <stdint.h>

#include "kipc/ipc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Register window (byte offsets, 32-bit registers).
#define MBOX_REG_REPLY_ACK 0x24u
#define MBOX_REG_INT_MASK 0x28u
#define MBOX_REG_STATUS 0x2cu
#define MBOX_REG_DOORBELL 0x40u
#define MBOX_REG_DATA 0x80u  // + 4n
#define MBOX_DATA_WORDS 16u

#define MBOX_INT_REPLY 0x1u        // int_mask bit 0: the reply interrupt
#define MBOX_INT_MASK_ALL 0xffffu  // the 16 low bits, set at start-up
#define MBOX_STATUS_REPLY_READY 0x1u

#define MBOX_REPLY_WAIT_MS 1000u

struct mbox_dev {
  volatile uint32_t *base;
  uint32_t size;
  handle_t uirq;  // 0 when the device is polled
  uint32_t wait_forever;  // non-zero: no reply deadline (the main processor's end)
};

// Maps window `io_id` read-write and masks the interrupts; opens `uirq_name`
// when given. 0, -1 (mapping failed) or the interrupt's open error.
int mbox_dev_init(struct mbox_dev *dev, uint32_t io_id, uint32_t size, const char *uirq_name);

// Rings the doorbell and waits for the peer's reply.
void send_req(struct mbox_dev *dev);
// Acknowledges the reply and unmasks the reply interrupt.
void finish_req(struct mbox_dev *dev);
// Writes in_count words, rings, reads out_count words back, finishes; 0.
int mbox_send_raw_cmd(struct mbox_dev *dev, const uint32_t *in_words, uint32_t in_count,
                      uint32_t *out_words, uint32_t out_count);

#ifdef __cplusplus
}
#endif
