#pragma once

// Logging and abort helpers shared by every app and library.
//
// Each source file names its module once, before it logs:
//
//   #define KLOG_TAG "libkipc"
//   #include "kipc/log.h"
//
// KLOG(fmt, ...) then prints "<tag>: <line>: " followed by the message to the
// standard error stream; the message carries its own trailing newline.
// KLOG_FATAL(fmt, ...) prints the same line and aborts the app.
//
// An abort flushes the standard error stream and ends the app with exit status
// KIPC_ABORT_STATUS (127) through keslin_exit.

#include <stdio.h>

#include "keslin/syscalls.h"

#define KIPC_ABORT_STATUS 127

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn)) static inline void kipc_abort(void) {
  fflush(stderr);
  keslin_exit(KIPC_ABORT_STATUS);
}

#ifdef __cplusplus
}
#endif

// Logs with an explicit tag.
#define KLOG_TAGGED(tag, fmt, ...) \
  fprintf(stderr, "%s: %d: " fmt, (tag), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Logs with the file's KLOG_TAG.
#define KLOG(fmt, ...) KLOG_TAGGED(KLOG_TAG, fmt __VA_OPT__(, ) __VA_ARGS__)

// Logs with the file's KLOG_TAG, then aborts the app.
#define KLOG_FATAL(fmt, ...)                        \
  do {                                              \
    KLOG(fmt __VA_OPT__(, ) __VA_ARGS__);           \
    kipc_abort();                                   \
  } while (0)
