#pragma once

// quessar: the secure firmware's protection on and off for one protection
// id of the media hardware at a time, for the normal world's media driver,
// through the kernel's monitor-call service.

#include <stdint.h>

#include "kipc/kipc_srv.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUESSAR_PORT "com.ostrell.keslin.quessar"
#define LDFW_PORT "com.ostrell.keslin.kernel.ldfw"
#define QUESSAR_RSP_BIT 0x80000000u
// Protection ids 3 to 9 and 25 to 31.
#define QUESSAR_ALLOWED_IDS 0xfe0003f8u
#define LDFW_MEM_SIZE 4096u

struct quessar_req {
  uint32_t cmd;  // 0
  uint32_t prot_id;
  uint32_t enable;  // 0 off, anything else on
};

struct quessar_rsp {
  uint32_t cmd;  // the request's | QUESSAR_RSP_BIT
  int32_t status;
};

// Takes the LDFW memory handle and maps it: 0 or a negative code.
int quessar_plat_init(void);
// The mapped LDFW memory (NULL before quessar_plat_init).
void *quessar_ldfw_mem(void);
// Waits for the one message on `chan` and takes its one memory handle: 0 and
// *handle, -1 when the message does not carry exactly one handle, or a
// negative code. The message is released on every path.
int ldfw_ipc_recv_handle(handle_t chan, handle_t *handle);
// One monitor call for `prot_id`: 0, the monitor's non-zero result as a
// status, or a negative code.
int quessar_smc_protect(uint32_t prot_id, int enable);

int quessar_on_message(const struct kipc_port *port, handle_t chan, void *ctx);

#ifdef __cplusplus
}
#endif
