// The wrapped-storage-key relay on "com.ostrell.keslin.hwwsk": command 1
// wraps a storage key (mailbox command 0x46), command 2 rewraps one (0x47);
// the payload and the output travel in place in msg_buf.

#define KLOG_TAG "kdnproxy-srv"

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "zelproxy.h"

// Takes a command word at offset 0 and a payload from offset 8, passes the payload to the
// coprocessor through zelproxy_send_dma_cmd() and answers with a two-word header, followed by the
// output only on success. The output stays in msg_buf until it has been sent, so the wipe comes
// after the send.
#define ZEL_MB_CMD_KDN_WRAP_KEY 0x46u
#define ZEL_MB_CMD_KDN_REWRAP 0x47u
#define HWWSK_CMD_GENERATE 1u
#define HWWSK_CMD_REWRAP 2u
#define HWWSK_RSP_BIT 0x80000000u

enum { HWWSK_OK = 0, HWWSK_ERR_GENERIC = 1, HWWSK_ERR_INVALID = 2, HWWSK_ERR_BAD_LEN = 3,
       HWWSK_ERR_NOT_SUPPORTED = 4 };

static const struct dma_cmd_lines kdn_lines = {
    KLOG_TAG, "finish_dma failed \n", "zel_send_mbx_tz_cmd failed: rc = ", "", "mbox cmd err"};

// A negative length from the coprocessor arrives here as its own code; whatever has no counterpart
// among the statuses becomes HWWSK_ERR_GENERIC.
static uint32_t status_of(int rc) {
  switch (rc) {
    case ERR_BAD_LEN: return HWWSK_ERR_BAD_LEN;
    case ERR_NOT_SUPPORTED: return HWWSK_ERR_NOT_SUPPORTED;
    case ERR_INVALID_ARGS: return HWWSK_ERR_INVALID;
    default: return HWWSK_ERR_GENERIC;
  }
}

static uint32_t word_at(size_t off) {
  uint32_t v;
  memcpy(&v, msg_buf + off, 4);
  return v;
}

int kdnproxy_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  int len = kipc_recv1(chan, 8, msg_buf, (uint32_t)msg_buf_sz);
  if (len < 0) {
    KLOG("recv err: = %d\n", len);
    zelproxy_wipe_msg_buf();
    return len;
  }
  const uint32_t cmd = word_at(0);
  uint32_t hdr[2] = {cmd | HWWSK_RSP_BIT, HWWSK_OK};
  const uint8_t *out = nullptr;
  int out_len = 0;

  if (cmd == HWWSK_CMD_REWRAP) {
    out_len = zelproxy_send_dma_cmd(&kdn_lines, ZEL_MB_CMD_KDN_REWRAP, msg_buf + 8, 1024,
                                    KESLIN_DMA_FLAG_BIDIRECTIONAL, (uint32_t)len - 8, 5);
    out = msg_buf + 8;
  } else if (cmd == HWWSK_CMD_GENERATE) {
    size_t payload = (size_t)len - 8;
    // The payload is 8 bytes of size and flags, alone or with 32 more: a 16-byte message gives
    // in_len 0 and a 48-byte one gives 32. The check also makes sure that the words at 8 and 12
    // were received.
    if (payload != 8 && payload != 40) {
      KLOG("bad length: %zu\n", payload);
      hdr[1] = HWWSK_ERR_BAD_LEN;
    } else if (word_at(8) != 256) {
      KLOG("Unsupported key size %u\n", word_at(8));
      hdr[1] = HWWSK_ERR_NOT_SUPPORTED;
    } else if (word_at(12) != 0) {
      KLOG("Unsupported key flags 0x%x\n", word_at(12));
      hdr[1] = HWWSK_ERR_NOT_SUPPORTED;
    } else {
      // The region starts past size and flags, and 1016 bytes of output plus the 8-byte header
      // make a reply of at most 1024.
      out_len = zelproxy_send_dma_cmd(&kdn_lines, ZEL_MB_CMD_KDN_WRAP_KEY, msg_buf + 16, 1016,
                                      KESLIN_DMA_FLAG_BIDIRECTIONAL, (uint32_t)len - 16, 5);
      if (out_len < 0) KLOG("send_kdn_cmd() failed: rc = %d\n", out_len);
      out = msg_buf + 16;
    }
  } else {
    hdr[1] = HWWSK_ERR_INVALID;
  }
  // out_len is still 0 when a check above refused the request, so the status set there is kept.
  if (out_len < 0) hdr[1] = status_of(out_len);

  int rc = (hdr[1] == HWWSK_OK && out)
               ? kipc_send2(chan, hdr, sizeof(hdr), out, (uint32_t)out_len)
               : kipc_send1(chan, hdr, sizeof(hdr));
  // Key material passes through here: nothing stays behind.
  zelproxy_wipe_msg_buf();
  if (rc < 0) {
    KLOG("send err: = %d\n", rc);
    return rc;
  }
  return 0;
}
