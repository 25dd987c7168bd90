#pragma once

// Wire format between the shim (in every app and test client) and the
// simulator's kernel: one SOCK_SEQPACKET socket per app. Fixed-width fields
// only and no pointers, so 32-bit and 64-bit apps speak the same format.
//
// A request is a kw_req header followed by data_len bytes; a reply a kw_rep
// header and data_len bytes. Data that does not fit the first datagram
// follows in further datagrams of at most KW_CHUNK bytes. File descriptors
// (memory) travel with the first datagram (SCM_RIGHTS).

#include <stdint.h>

#define KW_CHUNK 65536u
#define KW_MAX_DATA (1u << 24)  // largest data part of one request or reply

// kw_req.flags
#define KW_NO_REPLY 0x1u  // posted request (register writes, exit)

enum kw_op {
  KW_HELLO = 1,      // -> val0 cpu, data uuid[16] + app name
  KW_PORT_CREATE,    // a0 num bufs, a1 buf size, a2 flags; data path
  KW_CONNECT,        // a0 flags; data path
  KW_ACCEPT,         // a0 port; -> data uuid[16]
  KW_CLOSE,          // a0 handle
  KW_HSET_CREATE,    //
  KW_HSET_CTRL,      // a0 hset, a1 cmd, a2 handle, a3 mask, a4 cookie
  KW_WAIT,           // a0 handle, a1 timeout ms -> val0 handle, val1 event, val2 cookie;
                     //   on a message event val3 1, val4 id, val5 handles << 32 | len
                     //   and data the next message (taken later with KW_TAKE_MSG)
  KW_GET_MSG,        // a0 chan -> val0 len, val1 id, val2 num handles;
                     //   val3 1 when data carries the whole message
                     //   (the shim then reads it locally and posts the release)
  KW_READ_MSG,       // a0 chan, a1 id, a2 offset, a3 capacity, a4 handle slots
                     //   -> data bytes then val1 handles (int32 each)
  KW_PUT_MSG,        // a0 chan, a1 id, a2 1: take it first (see KW_TAKE_MSG)
  KW_SEND_MSG,       // a0 chan, a1 byte count, a2 handle count; data bytes + handles
  KW_WRITE,          // a0 handle; data
  KW_MMAP_IO,        // a0 window id, a1 size, a2 flags
                     //   -> val0 kind (1 registers, 2 memory), val1 size, val2 token,
                     //   val3 the window's offset in the block or memory;
                     //   memory: fd; registers with published ones: fd of
                     //   those (read-only), val4 its size, val5 where the
                     //   bitmap of published words starts in it
  KW_MMAP_HANDLE,    // a0 handle, a1 size, a2 flags -> val1 size, val3 writable; fd
  KW_MEMREF,         // a0 size, a1 flags, a2 offset in fd; fd -> handle
  KW_PREPARE_DMA,    // a0 vaddr, a1 size, a2 flags, a3 max ranges; data bytes if to device
                     //   -> data ranges (16 bytes each)
  KW_FINISH_DMA,     // a0 vaddr, a1 size, a2 flags -> if from device, what devices
                     //   wrote: pieces {u64 offset, u64 length, bytes}
  KW_GETTIME,        // -> val0 ns
  KW_MMIO_READ,      // a0 token, a1 offset -> val0 value
  KW_MMIO_WRITE,     // a0 token, a1 offset, a2 value (posted)
  KW_EXIT,           // a0 status (posted)
  KW_TAKE_MSG,       // a0 chan, a1 id: get_msg of the message a wait showed (posted)
};

struct kw_req {
  uint32_t op;
  uint32_t flags;
  int64_t arg[6];
  uint32_t data_len;
  uint32_t nfds;
};

struct kw_rep {
  int64_t result;
  int64_t val[6];
  uint32_t data_len;
  uint32_t nfds;
};

// One physical range of a DMA region as it travels on the wire.
struct kw_range {
  uint64_t paddr;
  uint32_t size;
  uint32_t reserved;
};

#ifdef __cplusplus
static_assert(sizeof(kw_req) == 64, "kw_req layout");
static_assert(sizeof(kw_rep) == 64, "kw_rep layout");
static_assert(sizeof(kw_range) == 16, "kw_range layout");
#endif
