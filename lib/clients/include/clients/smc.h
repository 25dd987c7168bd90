#pragma once

// The kernel's secure-monitor-call service as its clients use it.
//
// A request is one 32-byte `smc_msg` {function id, three arguments}; the
// answer is one 36-byte message: the block with the secure monitor's result
// in word 0 (0 = success), then the service's signed 32-bit status (0: the
// call was made, else a negative OS result code). Requests and answers
// alternate on one channel.

#include <stdint.h>

#include "kipc/ipc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMC_SERVICE_PORT "com.ostrell.keslin.kernel.smc"

struct smc_msg {
  uint64_t params[4];  // [0] function id (the monitor's result in an answer)
};

#define SMC_MSG_SIZE 32u
#define SMC_RESPONSE_SIZE 36u  // smc_msg, then the service's status

// Opens a channel to the service, waiting for its port: 0 and *handle, or the
// connect error.
int smc_connect(handle_t *handle);

// Sends `req` as one message: 32, or the send's result.
int smc_send_request(handle_t handle, const struct smc_msg *req);

// Reads the one answer that follows a request into `rsp`: 32 when the call
// was made, else the service's non-zero status, or a negative code
// (ERR_BAD_LEN for an answer that is not 36 bytes). Callers treat every
// result but 32 as a failure.
int smc_read_response(handle_t handle, struct smc_msg *rsp);
// The same, and in *len the length of the answer it took from the channel (0
// when it took none), so that a caller can tell a well-formed answer that
// carries a failure (36) from a channel that is no longer in step.
int smc_read_response_len(handle_t handle, struct smc_msg *rsp, uint32_t *len);

#ifdef __cplusplus
}
#endif
