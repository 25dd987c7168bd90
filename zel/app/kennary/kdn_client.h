#pragma once

// Client of zel-dolvane's KDN port "com.ostrell.zel.dolvane.sss.kdn": one
// request function per KDN command, the connection the service holds, and
// the slot programming every slot change goes through.

#include <stddef.h>
#include <stdint.h>

#include "ipc/handle.h"
#include "kdn.h"
#include "kipc/ipc_types.h"

constexpr char KDN_PORT_NAME[] = "com.ostrell.zel.dolvane.sss.kdn";
constexpr size_t KDN_BLOB_LEN = KDN_BLOB_SIZE;

// Commands with output: the output length (>= 0) or a negative code (the
// reply's status when it is not 0).
int dolvane_kdn_wrap_key(handle_t h, uint8_t *out, size_t out_cap, const uint8_t *in,
                         size_t in_len, uint32_t mode);
int dolvane_kdn_rewrap_key(handle_t h, uint8_t *out, size_t out_cap, const uint8_t *in,
                           size_t in_len);
int dolvane_kdn_get_raw_secret(handle_t h, uint8_t *out, size_t out_cap, const uint8_t *in,
                               size_t in_len);
// Commands without output: the reply's status or a negative code.
int dolvane_kdn_program_slot(handle_t h, uint32_t slot, uint32_t cfg, const uint8_t *blob,
                             size_t blob_len);
int dolvane_kdn_new_boot_value(handle_t h);

// The service's connection to the KDN port, or none (null).
struct KdnConnection {
  ipc::Channel *chan;
};

ipc::KipcError connect_dolvane_kdn(ipc::Channel **out);
// Closes the held channel (if any), connects again and holds the new one.
ipc::KipcError reconnect_dolvane_kdn(KdnConnection *conn);
// Closes the held channel, if any.
void close_dolvane_kdn(KdnConnection *conn);

// Result of a slot programming: ok with the KDN status, or a reply status.
struct SlotResult {
  bool ok;
  int32_t value;  // ok: the KDN status; failure: the mailbox reply status
};
// Loads the blob's inline key with `cfg` into `slot`, or a zero key with
// configuration 0 when no blob is given. A negative result reconnects (the
// app stops when that fails).
SlotResult program_kdn_slot(KdnConnection *conn, uint32_t slot, uint32_t cfg,
                            const uint8_t *blob);

// Stops the app with "Bad Dolvane reconnect" and the error.
__attribute__((noreturn)) void kdn_bad_reconnect(ipc::KipcError e);
