#pragma once

// IPC client routines, handle sets and the event loop.
//
// Thin wrappers over the keslin IPC calls: connect to a named port, send one
// message of one or two buffers, receive one waiting message into one or two
// buffers with length bounds, build a handle set with an event handler per
// handle, and run the app's single event loop. Failures are the kernel's
// negative result codes, returned unchanged.

#include <stdint.h>

#include "kipc/err.h"
#include "kipc/ipc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Handle-set cookie: the event loop calls proc(event, priv) for each event of
// the handle it was registered with. Owned by whoever registers it; it must
// live as long as its handle stays in a handle set.
struct kipc_event_handler {
  void (*proc)(const struct uevent *ev, void *priv);
  void *priv;
};

// An app's handle set; created by kipc_hset_init, never freed.
struct kipc_hset {
  handle_t handle;
};

// Connects to the named port, waiting until it exists. Stores the channel in
// *handle_p and returns 0; on failure returns the kernel's code and leaves
// *handle_p unchanged.
int kipc_connect(handle_t *handle_p, const char *port);

// Sends one message without handles; returns the bytes sent or a negative code.
int kipc_send1(handle_t chan, const void *buf, uint32_t len);
int kipc_send2(handle_t chan, const void *hdr, uint32_t hdr_len,
               const void *payload, uint32_t payload_len);

// Takes the next waiting message of the channel (does not wait). A message
// shorter than min_len or longer than the buffer(s) is dropped with
// ERR_BAD_LEN. Returns the bytes read or a negative code. kipc_recv2 fills the
// header buffer first, the rest goes to the payload buffer.
int kipc_recv1(handle_t chan, uint32_t min_len, void *buf, uint32_t buf_len);
int kipc_recv2(handle_t chan, uint32_t min_len, void *hdr, uint32_t hdr_len,
               void *payload, uint32_t payload_len);

// Abort the app on events a port (anything but READY) or a channel (READY or
// ERROR) must never report.
void kipc_handle_port_errors(const struct uevent *ev);
void kipc_handle_chan_errors(const struct uevent *ev);

// Creates the app's handle set; returns it or an error pointer (IS_ERR).
struct kipc_hset *kipc_hset_init(void);
int kipc_hset_add_entry(struct kipc_hset *hset, handle_t handle,
                        uint32_t evt_mask,
                        struct kipc_event_handler *evt_handler);
int kipc_hset_mod_entry(struct kipc_hset *hset, handle_t handle,
                        uint32_t evt_mask,
                        struct kipc_event_handler *evt_handler);
int kipc_hset_remove_entry(struct kipc_hset *hset, handle_t handle);

// Waits on the handle set and dispatches each event to its handler; returns
// the first failed wait's (negative) result.
int kipc_run_event_loop(struct kipc_hset *hset);

#ifdef __cplusplus
}
#endif
