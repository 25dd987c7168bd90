#pragma once

// The boot-done interface: the normal world declares boot complete, which
// sets an app-wide latch that only a restart clears.

#include <stdint.h>

#include "kidl.h"

// 1 once boot_done was called; read by the OTP manager's gated methods.
extern uint8_t boot_done_latch;

class IBootDone : public kidl::Interface {
 public:
  virtual int boot_done() = 0;
};
extern const kidl::InterfaceTable IBootDone_table;

#define BOOT_DONE_PORT "com.ostrell.keslin.boot_done.kidl"
#define BOOT_DONE_MSG_MAX_SIZE 13u

// Builds the service object (once) and registers its port.
int boot_done_service_init(kipc_hset *hset);
