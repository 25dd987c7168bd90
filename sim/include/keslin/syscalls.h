#pragma once

// System calls of the keslin OS, by role. Every call returns a non-negative
// value (a handle, a length, 0) on success and a negative result code
// (kipc/err.h) on failure.

#include <stddef.h>
#include <stdint.h>

#include "kipc/ipc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- IPC ---------------------------------------------------------------------
// Creates a port named `path` whose channels queue `num_recv_bufs` messages of
// at most `recv_buf_size` bytes; `flags` are IPC_PORT_ALLOW_* admission flags.
long keslin_port_create(const char *path, uint32_t num_recv_bufs,
                        size_t recv_buf_size, uint32_t flags);
// Connects to a port (or a named interrupt). With IPC_CONNECT_WAIT_FOR_PORT it
// waits until the port exists; without it a missing name fails at once.
long keslin_connect(const char *path, uint32_t flags);
// Accepts a pending connection on a port; stores the peer identity (all zero
// for the normal world) and returns the new channel handle.
long keslin_accept(handle_t port, uuid_t *peer_uuid);
long keslin_close(handle_t handle);

long keslin_handle_set_create(void);
// `cmd` is HSET_ADD, HSET_DEL or HSET_MOD; `evt` carries handle, mask, cookie.
long keslin_handle_set_ctrl(handle_t hset, uint32_t cmd, struct uevent *evt);
// Waits on a handle or a handle set; `timeout_ms` INFINITE_TIME for none.
long keslin_wait(handle_t handle, struct uevent *event, uint32_t timeout_ms);

long keslin_get_msg(handle_t chan, ipc_msg_info_t *info);
long keslin_read_msg(handle_t chan, uint32_t msg_id, uint32_t offset,
                     ipc_msg_t *msg);
long keslin_put_msg(handle_t chan, uint32_t msg_id);
long keslin_send_msg(handle_t chan, ipc_msg_t *msg);
// Writes a buffer to a handle (an interrupt handle takes the 4-byte value 1 as
// its acknowledgement).
long keslin_write(handle_t handle, const void *buf, size_t len);

// --- Memory ------------------------------------------------------------------
#define KESLIN_MMAP_FLAG_PROT_READ 0x1u
#define KESLIN_MMAP_FLAG_PROT_WRITE 0x2u
#define KESLIN_MMAP_FLAG_IO_HANDLE 0x4u  // `handle` is an I/O window id

// Maps an I/O window (flag KESLIN_MMAP_FLAG_IO_HANDLE, `handle` = window id)
// or a received memory handle at an address the kernel chooses.
long keslin_mmap(void **addr_out, size_t size, uint32_t flags, handle_t handle);
long keslin_munmap(void *addr, size_t size);

#define KESLIN_DMA_FLAG_TO_DEVICE 0x1u
#define KESLIN_DMA_FLAG_FROM_DEVICE 0x2u
#define KESLIN_DMA_FLAG_BIDIRECTIONAL 0x3u
// The buffer may be described by several ranges, split at page boundaries;
// without it the buffer is one physically contiguous range.
#define KESLIN_DMA_FLAG_MULTI_RANGE 0x4u

// 16 bytes on every target: a 64-bit physical address, a 32-bit length and a
// word that is always 0 (so the record also reads as {address, 64-bit length}).
struct keslin_dma_pmem {
  uint64_t paddr;
  uint32_t size;
  uint32_t reserved;
};

// Makes a buffer visible to devices (a bounce region: the bytes are copied to
// device memory here for KESLIN_DMA_FLAG_TO_DEVICE). Returns the number of
// physical ranges written to `pmem`: 1, or with KESLIN_DMA_FLAG_MULTI_RANGE
// one per page the buffer touches; ERR_NOT_ENOUGH_BUFFER when they do not fit
// in `max_ranges`.
long keslin_prepare_dma(void *addr, size_t size, uint32_t flags,
                        struct keslin_dma_pmem *pmem, uint32_t max_ranges);
// Ends a DMA: copies device writes back for KESLIN_DMA_FLAG_FROM_DEVICE.
long keslin_finish_dma(void *addr, size_t size, uint32_t flags);

// Creates a memory handle for a buffer of the caller, to attach to a message.
#define KESLIN_MEMREF_FLAG_READ 0x1u
#define KESLIN_MEMREF_FLAG_WRITE 0x2u
long keslin_memref_create(void *addr, size_t size, uint32_t flags);

// --- Time and process ----------------------------------------------------------
// Current OS clock in nanoseconds.
long keslin_gettime_ns(int64_t *time_ns);
__attribute__((noreturn)) void keslin_exit(int status);

#ifdef __cplusplus
}
#endif
