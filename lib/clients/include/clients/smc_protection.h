#pragma once

// Protection switching through the secure monitor: the request
// SMC_SIP_SET_PROTECTION {0x82002010, 0, protection id, 1 on / 0 off} on a
// channel to the kernel's monitor-call service, and the monitor's 64-bit
// result as a 32-bit status.

#include <stdint.h>

#include "clients/smc.h"

#ifdef __cplusplus
extern "C" {
#endif

// The same definition as zelproxy's sysmmu.h (a repeated identical macro is allowed).
#define SMC_SIP_SET_PROTECTION 0x82002010u

// Sends one SET_PROTECTION request on `chan` and reads its answer. Returns 0
// with the monitor's result in *result, or the failing step's code: the send
// error (ERR_BAD_LEN when some other count than 32 was sent), or whatever
// smc_read_response gave instead of 32. Each failure is logged under `tag`.
// *answered (may be NULL) tells whether a well-formed 36-byte answer was
// read: the channel is then still in step, whatever the result.
int smc_set_protection_call(handle_t chan, const char *tag, uint32_t prot_id, uint32_t on,
                            uint64_t *result, int *answered);

// A monitor result as a 32-bit status: its low 32 bits, or ERR_GENERIC for a
// non-zero result whose low 32 bits are 0 (that is no success).
int32_t smc_result_status(uint64_t result);

#ifdef __cplusplus
}
#endif
