#pragma once

// Error kinds of kennary's IPC library and the OS result codes under which
// the service reports them.

#include <stddef.h>
#include <stdint.h>

namespace ipc {

enum class KipcErrorKind : uint8_t {
  Ok,
  InvalidHandle,    // -42
  InvalidPort,      // -8
  AllocError,       // -5
  OutOfBounds,      // -37
  IncompleteWrite,  // -44, with the bytes written
  NotEnoughBuffer,  // -9
  UnknownError,     // -1
  InvalidData,      // -7
  Busy,             // -33
  ChannelClosed,    // -15
  SystemError,      // an OS result code
};

struct KipcError {
  KipcErrorKind kind;
  int32_t value;  // SystemError: the OS code; IncompleteWrite: bytes written
  bool ok() const { return kind == KipcErrorKind::Ok; }
};

constexpr KipcError kOk = {KipcErrorKind::Ok, 0};
constexpr KipcError kipc_err(KipcErrorKind kind, int32_t value = 0) { return {kind, value}; }

// An OS call's negative result: -42 is InvalidHandle, anything else a
// SystemError whose code is kept when it is one of the OS's own (0 to -44,
// or ERR_USER_BASE) and is -1 otherwise.
KipcError kipc_error_from_os(long rc);
// The OS result code of an error (0 for Ok).
int kipc_error_code(KipcError e);
// Whether the event loop ends on this error.
bool kipc_error_ends_loop(KipcError e);
// The name of an OS result code ("TimedOut"), or NULL outside the set.
const char *os_result_name(int code);
// "SystemError(TimedOut)", "IncompleteWrite(12)", "Busy", ...
void kipc_error_text(KipcError e, char *buf, size_t size);

}  // namespace ipc
