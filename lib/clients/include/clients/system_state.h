#pragma once

// Client of sternwold's system-state port "com.ostrell.keslin.system-state":
// one query per call on a fresh channel.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// System-state flag ids.
#define SYSTEM_STATE_FLAG_PROVISIONING_ALLOWED 1u
#define SYSTEM_STATE_FLAG_APP 2u
#define SYSTEM_STATE_FLAG_ROLLBACK 3u
#define SYSTEM_STATE_FLAG_PROVISIONED 4u

// Stores the flag's value in *value and returns 0, or returns a negative OS
// result code and leaves *value alone.
int system_state_get_flag(uint32_t flag, uint64_t *value);

#ifdef __cplusplus
}
#endif
