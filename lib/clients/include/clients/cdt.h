#pragma once

// Client of the kernel's configuration-flag service
// "com.ostrell.keslin.kernel.cdt": one query per call on a fresh channel.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Configuration-flag ids the system queries.
#define CDT_FLAG_UUID_SIZE 0u
#define CDT_FLAG_USE_IECS_FOR_YQP 12u
#define CDT_FLAG_HAS_READY_FOR_PROVISION_FUSE 13u
#define CDT_FLAG_USE_ZEL_FOR_YQP 14u

// Stores the flag's value in *value and returns 0, or returns a negative OS
// result code and leaves *value alone.
int cdt_service_get_flag(uint32_t flag, uint64_t *value);

#ifdef __cplusplus
}
#endif
