#pragma once

// One call to an app of the discrete chip over an open channel to a chip
// call port ("com.ostrell.zel.qiv" on either processor).
//
// A call is one request message, the 16-byte qiv_call_req header followed by
// the request body, and one reply, the 12-byte qiv_call_rsp header followed by
// the reply body. A relay that fails may answer with the first 8 bytes of the
// reply header only.

#include <stdint.h>

#include "kipc/ipc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QIV_CALL_CMD 0u
#define QIV_CALL_RSP_CMD 0x80000000u
// How long a call waits for its reply.
#define QIV_CALL_TIMEOUT_MS 5000u

struct qiv_call_req {
  uint32_t cmd;        // QIV_CALL_CMD
  uint32_t app_id;     // 0..255
  uint32_t params;     // passed to the app (the stubs' method number)
  uint32_t max_reply;  // capacity of the caller's reply buffer
};

struct qiv_call_rsp {
  uint32_t cmd;          // QIV_CALL_RSP_CMD, not examined
  int32_t status;        // 0: call_status is valid; else the relay's error
  uint32_t call_status;  // the chip app's status
};

// Sends one call and waits up to QIV_CALL_TIMEOUT_MS for its reply.
// reply may be null when *reply_len is 0. *reply_len is the capacity on entry
// and the reply body's length on success; *call_status is the app's status.
// Returns 0, a negative OS result code of the send or the receive, the relay's
// non-zero status (a positive one as ERR_GENERIC), ERR_PARTIAL_WRITE for a
// send that took fewer bytes than the message, or -1 for a malformed reply.
// reply_len and call_status must not be null.
int qiv_call(handle_t handle, uint8_t app_id, uint32_t params,
             const void *request, uint32_t request_len, void *reply,
             uint32_t *reply_len, uint32_t *call_status);

// How far a failed call got: whether the channel may still receive the reply
// of a call that has given up on it.
enum qiv_call_progress {
  QIV_CALL_NOT_SENT = 0,  // nothing of the request reached the channel
  QIV_CALL_UNANSWERED,    // the request went out; no well-formed reply was read
  QIV_CALL_ANSWERED,      // a well-formed reply was read (success or relay error)
};

// qiv_call that also reports its progress.
int qiv_call_tracked(handle_t handle, uint8_t app_id, uint32_t params,
                     const void *request, uint32_t request_len, void *reply,
                     uint32_t *reply_len, uint32_t *call_status,
                     enum qiv_call_progress *progress);

#ifdef __cplusplus
}
#endif
