#pragma once

// Named user interrupts. A fired interrupt shows as IPC_HANDLE_POLL_MSG on a
// wait of its handle and stays masked until acknowledged.

#include <stdint.h>

#include "kipc/ipc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens the named interrupt; `flags` are connect flags (0: fail at once when
// the interrupt does not exist). Returns the handle or a negative code.
handle_t uirq_open(const char *name, uint32_t flags);

// Acknowledges the interrupt so it can fire again; returns the bytes written
// (4) or a negative code.
int uirq_ack(handle_t h);

#ifdef __cplusplus
}
#endif
