// Error kinds of the IPC library.

#include "kipc_error.h"

#include <stdio.h>

#include "kipc/err.h"

namespace ipc {
namespace {

// Translates between the kernel's numeric results and the library's error kinds, and turns both
// into text. A failed system call enters through kipc_error_from_os, travels as a kind with a
// value, and leaves as a number through kipc_error_code or as text through kipc_error_text. The
// name table is indexed by the negated code, so its order is the numbering itself: entry 13 is
// "TimedOut" for -13. The loop decision looks at the kind first, because two errors with the same
// code can be treated differently.
constexpr const char *kOsNames[] = {
    "NoError",       "Generic",       "NotFound",       "NotReady",        "NoMsg",
    "NoMemory",      "AlreadyStarted", "NotValid",      "InvalidArgs",     "NotEnoughBuffer",
    "NotSuspended",  "ObjectDestroyed", "NotBlocked",   "TimedOut",        "AlreadyExists",
    "ChannelClosed", "Offline",       "NotAllowed",     "BadPath",         "AlreadyMounted",
    "IO",            "NotDir",        "NotFile",        "RecurseTooDeep",  "NotSupported",
    "TooBig",        "Cancelled",     "NotImplemented", "ChecksumFail",    "CrcFail",
    "CmdUnknown",    "BadState",      "BadLen",         "Busy",            "ThreadDetached",
    "I2CNack",       "AlreadyExpired", "OutOfRange",    "NotConfigured",   "NotMounted",
    "Fault",         "NoResources",   "BadHandle",      "AccessDenied",    "PartialWrite",
};
// Codes 0 to -44 make 45 entries; with fewer, os_result_name would read past the end for the
// lowest codes.
static_assert(sizeof(kOsNames) / sizeof(kOsNames[0]) == 45);

// ERR_USER_BASE lies outside the contiguous range and is tested on its own. The argument is a long
// so that it is judged before it is narrowed to 32 bits.
bool own_code(long rc) { return (rc <= 0 && rc >= ERR_PARTIAL_WRITE) || rc == ERR_USER_BASE; }

const char *kind_name(KipcErrorKind k) {
  switch (k) {
    case KipcErrorKind::Ok: return "Ok";
    case KipcErrorKind::InvalidHandle: return "InvalidHandle";
    case KipcErrorKind::InvalidPort: return "InvalidPort";
    case KipcErrorKind::AllocError: return "AllocError";
    case KipcErrorKind::OutOfBounds: return "OutOfBounds";
    case KipcErrorKind::IncompleteWrite: return "IncompleteWrite";
    case KipcErrorKind::NotEnoughBuffer: return "NotEnoughBuffer";
    case KipcErrorKind::UnknownError: return "UnknownError";
    case KipcErrorKind::InvalidData: return "InvalidData";
    case KipcErrorKind::Busy: return "Busy";
    case KipcErrorKind::ChannelClosed: return "ChannelClosed";
    case KipcErrorKind::SystemError: return "SystemError";
  }
  return "UnknownError";
}

}  // namespace

KipcError kipc_error_from_os(long rc) {
  if (rc == ERR_BAD_HANDLE) return kipc_err(KipcErrorKind::InvalidHandle);
  // -13 stays SystemError(-13), while -45 or a positive number becomes SystemError(-1), which ends
  // the loop.
  return kipc_err(KipcErrorKind::SystemError, own_code(rc) ? (int32_t)rc : ERR_GENERIC);
}

// The mapping cannot be reversed: NotEnoughBuffer and SystemError(-9) both give -9, yet only the
// second ends the event loop.
int kipc_error_code(KipcError e) {
  switch (e.kind) {
    case KipcErrorKind::Ok: return NO_ERROR;
    case KipcErrorKind::InvalidHandle: return ERR_BAD_HANDLE;
    case KipcErrorKind::InvalidPort: return ERR_INVALID_ARGS;
    case KipcErrorKind::AllocError: return ERR_NO_MEMORY;
    case KipcErrorKind::OutOfBounds: return ERR_OUT_OF_RANGE;
    case KipcErrorKind::IncompleteWrite: return ERR_PARTIAL_WRITE;
    case KipcErrorKind::NotEnoughBuffer: return ERR_NOT_ENOUGH_BUFFER;
    case KipcErrorKind::UnknownError: return ERR_GENERIC;
    case KipcErrorKind::InvalidData: return ERR_NOT_VALID;
    case KipcErrorKind::Busy: return ERR_BUSY;
    case KipcErrorKind::ChannelClosed: return ERR_CHANNEL_CLOSED;
    case KipcErrorKind::SystemError: return e.value;
  }
  return ERR_GENERIC;
}

bool kipc_error_ends_loop(KipcError e) {
  switch (e.kind) {
    case KipcErrorKind::Ok:
    case KipcErrorKind::IncompleteWrite:
    case KipcErrorKind::NotEnoughBuffer:
    case KipcErrorKind::Busy:
    case KipcErrorKind::ChannelClosed:
      return false;
    case KipcErrorKind::SystemError:
      // on_port_event reports a peer outside the allow list as ERR_NOT_ALLOWED, so this exemption
      // keeps one refused peer from stopping the service.
      return e.value != ERR_TIMED_OUT && e.value != ERR_CHANNEL_CLOSED &&
             e.value != ERR_NOT_ALLOWED;
    default:
      return true;
  }
}

const char *os_result_name(int code) {
  // The range test guards the index: -code is used only when it lies between 0 and 44.
  if (code <= 0 && code >= ERR_PARTIAL_WRITE) return kOsNames[-code];
  return code == ERR_USER_BASE ? "UserBase" : nullptr;
}

void kipc_error_text(KipcError e, char *buf, size_t size) {
  if (e.kind == KipcErrorKind::SystemError) {
    const char *n = os_result_name(e.value);
    if (n) snprintf(buf, size, "SystemError(%s)", n);
    else snprintf(buf, size, "SystemError(%d)", (int)e.value);
  } else if (e.kind == KipcErrorKind::IncompleteWrite) {
    snprintf(buf, size, "IncompleteWrite(%d)", (int)e.value);
  } else {
    snprintf(buf, size, "%s", kind_name(e.kind));
  }
}

}  // namespace ipc
