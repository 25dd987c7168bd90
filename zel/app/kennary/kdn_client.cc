// Client of zel-dolvane's KDN port.

#include "kdn_client.h"

#include "kdn_service.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "keslin/syscalls.h"
#include "ulog.h"

// Talks to the KDN port in strict request and reply pairs: send a header with an optional payload,
// block, then read an 8-byte reply header and any output. Requests start with the command and a
// zero word, both little-endian, followed by the command's own parameters. The request functions
// take a bare handle and leave the connection alone; program_kdn_slot and the reconnect functions
// work on the KdnConnection and replace its channel after a failure. A handle taken from that
// connection must therefore not be kept across them.
#define KLOG_TAG "dolvane-zel-client"

namespace {

constexpr size_t kHdr = 8;

// Written byte by byte, so neither the machine's byte order nor the alignment of p matters: 0x102
// becomes 02 01 00 00.
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
int32_t get_le32(const uint8_t *p) {
  // Each byte is widened to unsigned before the shift, so a high top byte does not shift into a
  // sign bit. F3 FF FF FF reads as -13.
  return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                   (uint32_t)p[3] << 24);
}

void wait_reply(handle_t h) {
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  keslin_wait(h, &ev, INFINITE_TIME);
}

// Sends header and payload, waits, and takes the reply's output.
int call_with_output(handle_t h, const uint8_t *hdr, size_t hdr_len, const uint8_t *in,
                     size_t in_len, uint8_t *out, size_t out_cap) {
  int rc = kipc_send2(h, hdr, (uint32_t)hdr_len, in, (uint32_t)in_len);
  if (rc < 0) {
    KLOG("Failed (%d) send request\n", rc);
    return rc;
  }
  // The wait returns no result, so the outcome shows up in the receive that follows.
  wait_reply(h);
  uint8_t rsp[kHdr];
  rc = kipc_recv2(h, kHdr, rsp, kHdr, out, (uint32_t)out_cap);
  if (rc < 0) return rc;
  int32_t status = get_le32(rsp + 4);
  if (status) return status;
  // Relies on the receive having returned at least the header: 40 bytes received mean 32 bytes of
  // output.
  size_t n = (size_t)rc - kHdr;
  return n > out_cap ? ERR_INVALID_ARGS : (int)n;
}

// Waits for the 8-byte reply of a command without output; its status.
int status_reply(handle_t h, int sent) {
  // Takes the send's result directly, so callers can nest the send in the call and a failed send
  // never waits for a reply.
  if (sent < 0) {
    KLOG("Failed (%d) send request\n", sent);
    return sent;
  }
  wait_reply(h);
  uint8_t rsp[kHdr];
  int rc = kipc_recv1(h, kHdr, rsp, kHdr);
  if (rc < 0) {
    KLOG("Failed (%d) read reply\n", rc);
    return rc;
  }
  return get_le32(rsp + 4);
}

}  // namespace

// out may be the same buffer as in, as it is in cmd_wrap_key: the send is over before the reply is
// written.
int dolvane_kdn_wrap_key(handle_t h, uint8_t *out, size_t out_cap, const uint8_t *in,
                         size_t in_len, uint32_t mode) {
  uint8_t hdr[12];
  put_le32(hdr, KDN_CMD_WRAP_KEY);
  put_le32(hdr + 4, 0);
  put_le32(hdr + 8, mode);
  return call_with_output(h, hdr, sizeof(hdr), in, in_len, out, out_cap);
}

// A command whose request is the 8-byte header and a blob.
static int call_with_blob(handle_t h, uint32_t cmd, uint8_t *out, size_t out_cap, const uint8_t *in,
                   size_t in_len) {
  uint8_t hdr[kHdr];
  put_le32(hdr, cmd);
  put_le32(hdr + 4, 0);
  return call_with_output(h, hdr, sizeof(hdr), in, in_len, out, out_cap);
}

int dolvane_kdn_rewrap_key(handle_t h, uint8_t *out, size_t out_cap, const uint8_t *in,
                           size_t in_len) {
  return call_with_blob(h, KDN_CMD_REWRAP, out, out_cap, in, in_len);
}

int dolvane_kdn_get_raw_secret(handle_t h, uint8_t *out, size_t out_cap, const uint8_t *in,
                               size_t in_len) {
  return call_with_blob(h, KDN_CMD_UNWRAP, out, out_cap, in, in_len);
}

int dolvane_kdn_program_slot(handle_t h, uint32_t slot, uint32_t cfg, const uint8_t *blob,
                             size_t blob_len) {
  uint8_t hdr[16];
  put_le32(hdr, KDN_CMD_PROGRAM_SLOT);
  put_le32(hdr + 4, 0);
  put_le32(hdr + 8, slot);
  put_le32(hdr + 12, cfg);
  return status_reply(h, kipc_send2(h, hdr, sizeof(hdr), blob, (uint32_t)blob_len));
}

int dolvane_kdn_new_boot_value(handle_t h) {
  uint8_t hdr[kHdr];
  put_le32(hdr, KDN_CMD_NEW_BOOT_VALUE);
  put_le32(hdr + 4, 0);
  return status_reply(h, kipc_send1(h, hdr, sizeof(hdr)));
}

ipc::KipcError connect_dolvane_kdn(ipc::Channel **out) {
  ULOG(ULOG_NORMAL, "Connecting to Dolvane!\n");
  return ipc::connect(KDN_PORT_NAME, out);
}

void close_dolvane_kdn(KdnConnection *conn) {
  if (conn->chan) ipc::channel_unref(conn->chan);
  // Cleared so that a second close does nothing and program_kdn_slot can tell that there is no
  // connection.
  conn->chan = nullptr;
}

ipc::KipcError reconnect_dolvane_kdn(KdnConnection *conn) {
  close_dolvane_kdn(conn);
  ipc::Channel *c;
  ipc::KipcError e = connect_dolvane_kdn(&c);
  // Stored only on success; after a failed attempt chan stays null from the close above.
  if (e.ok()) conn->chan = c;
  return e;
}

void kdn_bad_reconnect(ipc::KipcError e) {
  char text[48];
  ipc::kipc_error_text(e, text, sizeof(text));
  ULOG_FATAL("Bad Dolvane reconnect: %s\n", text);
}

SlotResult program_kdn_slot(KdnConnection *conn, uint32_t slot, uint32_t cfg,
                            const uint8_t *blob) {
  // A missing connection is reported, not repaired; only a failed request leads to a reconnect.
  if (!conn->chan) return {false, MBOX_STATUS_BAD_STATE};
  int rc = dolvane_kdn_program_slot(conn->chan->handle, slot, cfg, blob,
                                    blob ? KDN_BLOB_LEN : 0);
  // A positive status counts as ok here and is passed on in value.
  if (rc >= 0) return {true, rc};
  ipc::KipcError e = reconnect_dolvane_kdn(conn);
  if (!e.ok()) kdn_bad_reconnect(e);
  // The request is not repeated on the new connection. The caller gets the original failure, for
  // example -13 as MBOX_STATUS_TIMED_OUT.
  return {false, (int32_t)kdn_reply_status(rc)};
}
