#pragma once

// Placeholder for the discrete-chip client until it is part of the tree:
// the call's declaration only. Removed once tz/base/lib/qiv lands.

#include <stdint.h>

#include "kipc/ipc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int qiv_call(handle_t handle, uint8_t app_id, uint32_t params, const void *request,
             uint32_t request_len, void *reply, uint32_t *reply_len, uint32_t *call_status);

#ifdef __cplusplus
}
#endif
