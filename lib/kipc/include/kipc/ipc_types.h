#pragma once

// Types and constants of the keslin IPC interface: handles, wait events,
// message descriptors and the error-pointer convention.

#include <stddef.h>
#include <stdint.h>

#include "kipc/err.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t handle_t;

#define INVALID_IPC_HANDLE ((handle_t)-1)

// Event bits of a wait.
#define IPC_HANDLE_POLL_NONE 0x0u
#define IPC_HANDLE_POLL_READY 0x1u
#define IPC_HANDLE_POLL_ERROR 0x2u
#define IPC_HANDLE_POLL_HUP 0x4u
#define IPC_HANDLE_POLL_MSG 0x8u
#define IPC_HANDLE_POLL_SEND_UNBLOCKED 0x10u

// Port admission flags, given when a port is created.
#define IPC_PORT_ALLOW_SECURE_CONNECT 0x1u
#define IPC_PORT_ALLOW_NS_CONNECT 0x2u

// Connect flags.
#define IPC_CONNECT_WAIT_FOR_PORT 0x1u

// Handle-set control operations.
#define HSET_ADD 0u
#define HSET_DEL 1u
#define HSET_MOD 2u

// Wait time-out meaning "no time-out".
#define INFINITE_TIME ((uint32_t)-1)

typedef struct uuid {
  uint8_t bytes[16];
} uuid_t;

struct uevent {
  handle_t handle;
  uint32_t event;
  void *cookie;
};

#define UEVENT_INITIAL_VALUE(e) {0, 0, NULL}

typedef struct iovec_kern {
  void *iov_base;
  size_t iov_len;
} ipc_iovec_t;

typedef struct ipc_msg {
  uint32_t num_iov;
  ipc_iovec_t *iov;
  uint32_t num_handles;
  handle_t *handles;
} ipc_msg_t;

typedef struct ipc_msg_info {
  uint32_t len;
  uint32_t id;
  uint32_t num_handles;
} ipc_msg_info_t;

// Error pointers: a routine returning a pointer may return a negative result
// code in its place; the top 16384 values of the address space are codes.
#define KIPC_MAX_ERRNO 16384

static inline void *ERR_PTR(long err) { return (void *)err; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline int IS_ERR(const void *ptr) {
  return (uintptr_t)ptr >= (uintptr_t)-KIPC_MAX_ERRNO;
}

#ifdef __cplusplus
}
#endif
