/*
 * Pairs one-byte reply codes with fixed strings; the enum and the switch must change together,
 * because a code added to the enum alone would print as "Internal".
 */
#pragma once

// Status codes of the mailbox replies and the names the logs and tools
// print for them.

#include <stdint.h>

enum mbox_status : uint8_t {
  MBOX_STATUS_OK = 0,
  MBOX_STATUS_INVALID_ARGS = 1,
  MBOX_STATUS_AUTH_FAILED = 2,
  MBOX_STATUS_BUSY = 3,
  MBOX_STATUS_ALREADY_RUNNING = 4,
  MBOX_STATUS_OUT_OF_RESOURCES = 5,
  MBOX_STATUS_BAD_HANDLE = 6,
  MBOX_STATUS_GENERIC = 128,
  MBOX_STATUS_INTERNAL = 129,
  MBOX_STATUS_TIMED_OUT = 130,
  MBOX_STATUS_BAD_STATE = 131,
};

inline const char *mbox_status_name(uint8_t status) {
  switch (status) {
    case MBOX_STATUS_OK: return "Ok";
    case MBOX_STATUS_INVALID_ARGS: return "InvalidArgs";
    case MBOX_STATUS_AUTH_FAILED: return "AuthFailed";
    case MBOX_STATUS_BUSY: return "Busy";
    case MBOX_STATUS_ALREADY_RUNNING: return "AlreadyRunning";
    case MBOX_STATUS_OUT_OF_RESOURCES: return "OutOfResources";
    case MBOX_STATUS_BAD_HANDLE: return "BadHandle";
    case MBOX_STATUS_GENERIC: return "Generic";
    case MBOX_STATUS_TIMED_OUT: return "TimedOut";
    case MBOX_STATUS_BAD_STATE: return "BadState";
    // Serves MBOX_STATUS_INTERNAL itself and every value without a case, so 129 and 7 both give
    // "Internal" and callers never get a null pointer.
    default: return "Internal";
  }
}
