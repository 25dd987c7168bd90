// The key-derivation bridge service.

#include "kdn_service.h"

#include <string.h>

#include "ipc/handle.h"
#include "kdn_ctrl.h"
#include "kennary_config.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "ulog.h"

namespace {

// Serves key commands that a bridge sends as mailbox messages. on_message parses and validates a
// request, maps the shared region if the command uses one, runs the command and sends a status
// with at most one value. KdnService holds the state shared between commands: the KDN channel, the
// configuration word and a record of the blob loaded in each slot. Programming a slot has a fixed
// order: stage the key through the KDN port, commit it with kdn_dev_set_slots, then overwrite the
// staged key. The records let a new boot value reload the slots without the bridge sending the
// blobs again.
constexpr uint32_t kCfgSlotsAllowed = 0x2;  // bit 1: command 73 may program slots
constexpr uint32_t kCfgBit2 = 0x4;          // set by command 75
constexpr uint32_t kRecordValid = 0x1;
constexpr uint32_t kMaxType = 5;
constexpr uint32_t kRawSecretLen = 32;

const uuid_t kBridge = KENNARY_BRIDGE_UUID;

// Mailbox ids a bridge may deliver; only 70 to 75 are served here.
constexpr struct {
  uint16_t lo, hi;
} kAcceptedIds[] = {{1, 7},     {33, 40},   {50, 53},   {60, 66},   {70, 75},   {80, 88},
                    {90, 93},   {100, 106}, {110, 110}, {120, 120}, {130, 130}, {150, 151},
                    {170, 170}, {190, 190}, {200, 200}, {220, 221}, {240, 243}};

uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// The flag keeps a value of 0 apart from no value: cmd_program_slot answers with one value, 0,
// while cmd_set_config answers with none.
CmdResult ok_value(uint32_t v) { return {MBOX_STATUS_OK, true, v}; }
CmdResult ok_none() { return {MBOX_STATUS_OK, false, 0}; }
CmdResult fail(uint8_t status) { return {status, false, 0}; }

// Looked up for each request, because a reconnect replaces the channel and its handle.
handle_t kdn_handle(const KdnService *s) {
  return s->kdn.chan ? s->kdn.chan->handle : INVALID_IPC_HANDLE;
}

// After a negative result of the KDN client: a fresh connection, then the
// status of that result.
CmdResult kdn_failed(KdnService *s, int rc) {
  ipc::KipcError e = reconnect_dolvane_kdn(&s->kdn);
  // Does not return when reconnecting failed, so every command that comes back from here leaves a
  // live connection behind.
  if (!e.ok()) kdn_bad_reconnect(e);
  return fail(kdn_reply_status(rc));
}

// The blob at the buffer's start, copied once and checked: what is checked
// is what is sent and remembered, whatever the peer writes meanwhile.
CmdResult take_blob(uint8_t blob[KDN_BLOB_LEN], const uint8_t *buf, uint32_t len,
                    bool require_per_boot) {
  memset(blob, 0, KDN_BLOB_LEN);
  // A wrong length copies nothing and is then refused by check_key_blob, so an unchecked length
  // never sizes the copy.
  if (len == KDN_BLOB_LEN) memcpy(blob, buf, KDN_BLOB_LEN);
  return check_key_blob(blob, len, require_per_boot);
}

CmdResult cmd_wrap_key(KdnService *s, const mbox_req &r, uint8_t *buf) {
  if (r.args[4] != 0) return fail(MBOX_STATUS_INTERNAL);
  // The blob is written whatever the region holds: it must hold one.
  if (r.args[2] < KDN_BLOB_LEN) return fail(MBOX_STATUS_INVALID_ARGS);
  // Input and output share the mapped region. args_valid has already limited args[3] to both the
  // region size and KDN_SHARED_BUF_SIZE.
  int rc = dolvane_kdn_wrap_key(kdn_handle(s), buf, KDN_SHARED_BUF_SIZE, buf, r.args[3], 0);
  if (rc < 0) return kdn_failed(s, rc);
  // The reply's length and size field are checked too, so a malformed blob is not reported to the
  // bridge as success.
  CmdResult c = check_key_blob(buf, (size_t)rc, false);
  return c.status ? c : ok_value(KDN_BLOB_LEN);
}

CmdResult cmd_rewrap(KdnService *s, const mbox_req &r, uint8_t *buf) {
  uint8_t blob[KDN_BLOB_LEN];
  // The blob must have exactly KDN_BLOB_LEN bytes and args[3] may not exceed args[2], so the
  // region has room for the new blob without the separate test cmd_wrap_key needs.
  CmdResult c = take_blob(blob, buf, r.args[3], false);
  if (c.status) return c;
  int rc = dolvane_kdn_rewrap_key(kdn_handle(s), buf, KDN_SHARED_BUF_SIZE, blob, KDN_BLOB_LEN);
  if (rc < 0) {
    ULOG(ULOG_NORMAL, "Bad Rewrap!\n");
    return kdn_failed(s, rc);
  }
  c = check_key_blob(buf, (size_t)rc, false);
  return c.status ? c : ok_value(KDN_BLOB_LEN);
}

CmdResult cmd_unwrap(KdnService *s, const mbox_req &r, uint8_t *buf) {
  uint8_t blob[KDN_BLOB_LEN];
  CmdResult c = take_blob(blob, buf, r.args[3], false);
  if (c.status) return c;
  int rc = dolvane_kdn_get_raw_secret(kdn_handle(s), buf, KDN_SHARED_BUF_SIZE, blob,
                                      KDN_BLOB_LEN);
  if (rc < 0) return kdn_failed(s, rc);
  // The exchange itself worked, so an unexpected length is an error without a reconnect.
  if ((uint32_t)rc != kRawSecretLen) return fail(MBOX_STATUS_INTERNAL);
  return ok_value(kRawSecretLen);
}

CmdResult cmd_program_slot(KdnService *s, const mbox_req &r, uint8_t *buf) {
  if (!(s->kdn_config & kCfgSlotsAllowed)) {
    ULOG(ULOG_NORMAL, "KDN Config has MKE set: Operation not permitted\n");
    return fail(MBOX_STATUS_INTERNAL);
  }
  uint32_t len = r.args[3];
  // Length 0 is a request to clear the slot; otherwise a whole blob is needed.
  if (len != 0 && len != KDN_BLOB_LEN) {
    ULOG(ULOG_NORMAL, "Invalid key length for programming!\n");
    return fail(MBOX_STATUS_INTERNAL);
  }
  uint8_t blob[KDN_BLOB_LEN] = {};
  if (len) {
    // Only blobs with the per-boot flag may be loaded into a slot.
    CmdResult c = take_blob(blob, buf, len, true);
    if (c.status) return c;
  }
  uint32_t slot = r.args[4];
  // The last slot is out of reach for this command, though cmd_set_config still clears it.
  if (slot >= KDN_SLOT_COUNT - 1) {
    ULOG(ULOG_NORMAL, "bad Key slot\n");
    return fail(MBOX_STATUS_INTERNAL);
  }
  SlotResult p = len ? program_kdn_slot(&s->kdn, slot, 1, blob)
                     : program_kdn_slot(&s->kdn, slot, 0, nullptr);
  if (!p.ok) return fail((uint8_t)p.value);
  // Commits what was just staged, so it must follow program_kdn_slot. Slot 3 gives the mask
  // 0x0008. The lock bit is cleared during the commit and comes back with the configuration word
  // passed here.
  kdn_dev_set_slots(s->kdn_config | KDN_CFG_LOCK, (uint16_t)(1u << slot));
  kdn_slot_record &rec = s->slots[slot];
  if (!len) {
    // A cleared slot needs no wipe afterwards, because what was staged for it was already the zero
    // key.
    memset(&rec, 0, sizeof(rec));
    return ok_value(0);
  }
  // The word is also the configuration cmd_new_boot_value passes when it reloads the slot, so it
  // has to match the 1 used for staging above.
  rec.word = kRecordValid;
  // Recorded before the wipe, because the slot is already committed even if the wipe then fails.
  memcpy(rec.blob, blob, KDN_BLOB_LEN);
  // Wipe the key material the KDN port staged.
  p = program_kdn_slot(&s->kdn, slot, 0, nullptr);
  if (!p.ok) return fail((uint8_t)p.value);
  return ok_value(0);
}

// Asks for a new boot value, then stages every recorded blob again, commits them in one step and
// wipes the staging. The records themselves stay unchanged for the next time.
CmdResult cmd_new_boot_value(KdnService *s) {
  int rc = dolvane_kdn_new_boot_value(kdn_handle(s));
  if (rc != 0) {
    ULOG(ULOG_NORMAL, "XORs failed!\n");
    // A lost connection is replaced here too, so the next command finds one.
    if (rc < 0) return kdn_failed(s, rc);
    // A positive status came over a working connection, so nothing is reconnected;
    // kdn_reply_status turns it into MBOX_STATUS_INTERNAL.
    return fail(kdn_reply_status(rc));
  }
  uint16_t staged = 0;
  uint8_t status = MBOX_STATUS_OK;
  // Stops staging at the first failure. Records in slots 1 and 4 give a staged mask of 0x0012.
  for (uint32_t slot = 0; slot < KDN_SLOT_COUNT && !status; slot++) {
    const kdn_slot_record &rec = s->slots[slot];
    if (!(rec.word & kRecordValid)) continue;
    // A slot whose programming failed may still have been staged.
    staged |= (uint16_t)(1u << slot);
    SlotResult p = program_kdn_slot(&s->kdn, slot, rec.word, rec.blob);
    if (!p.ok) status = (uint8_t)p.value;
  }
  // Commits all staged slots or none. Without any record the mask is 0 and only the configuration
  // is applied.
  if (!status) kdn_dev_set_slots(s->kdn_config | KDN_CFG_LOCK, staged);
  // Whatever failed, no staged key is left behind.
  for (uint32_t slot = 0; slot < KDN_SLOT_COUNT; slot++) {
    if (!(staged & (1u << slot))) continue;
    SlotResult p = program_kdn_slot(&s->kdn, slot, 0, nullptr);
    // The first failure is the one reported; later wipe failures do not replace it, and the loop
    // goes on to the remaining slots.
    if (!p.ok && !status) status = (uint8_t)p.value;
  }
  return status ? fail(status) : ok_none();
}

CmdResult cmd_set_config(KdnService *s, const mbox_req &r) {
  // The value 1 passes args_valid and is refused here, so the bridge gets an error reply instead
  // of losing its connection.
  if (r.args[0] == 1) return fail(MBOX_STATUS_INTERNAL);
  uint32_t cfg = s->kdn_config;
  // 0 forbids slot programming and 2 allows it. Starting from 0x2, the arguments 0 and 1 give 0x4,
  // and 2 and 1 give 0x6.
  cfg = r.args[0] == 0 ? cfg & ~kCfgSlotsAllowed : cfg | kCfgSlotsAllowed;
  cfg = r.args[1] ? cfg | kCfgBit2 : cfg & ~kCfgBit2;
  // Every slot is staged with the zero key and its record dropped before the new configuration is
  // applied, so no key loaded under the old one is carried over or reloaded later.
  for (uint32_t slot = 0; slot < KDN_SLOT_COUNT; slot++) {
    SlotResult p = program_kdn_slot(&s->kdn, slot, 0, nullptr);
    if (!p.ok) return fail((uint8_t)p.value);
    memset(&s->slots[slot], 0, sizeof(s->slots[slot]));
  }
  kdn_dev_set_slots(cfg | KDN_CFG_LOCK, 0xffff);
  // Stored only once the hardware has been set, and without the lock bit, which is added each time
  // the word is applied.
  s->kdn_config = cfg;
  return ok_none();
}

bool uses_buffer(uint32_t cmd) {
  // Depends on the buffer commands having consecutive numbers; a new id placed between the two
  // would be sent down the buffer path.
  return cmd >= ZEL_MB_CMD_KDN_WRAP_KEY && cmd <= ZEL_MB_CMD_KDN_PROGRAM_SLOT;
}

// The argument rules of the served commands; false: malformed.
bool args_valid(const mbox_req &r, size_t handle_count) {
  switch (r.cmd) {
    case ZEL_MB_CMD_KDN_WRAP_KEY:
    case ZEL_MB_CMD_KDN_REWRAP:
    case ZEL_MB_CMD_KDN_UNWRAP:
    case ZEL_MB_CMD_KDN_PROGRAM_SLOT:
      // args[2] is the size of the region and args[3] the length of the input in it. At least one
      // handle is needed because on_message maps handles[0].
      return r.argc == 5 && r.args[3] <= KDN_SHARED_BUF_SIZE && r.args[3] <= r.args[2] &&
             handle_count >= 1;
    case ZEL_MB_CMD_KDN_NEW_BOOT_VALUE:
      return r.argc == 0;
    case ZEL_MB_CMD_KDN_SET_CONFIG:
      return r.argc == 2 && r.args[0] <= 2 && r.args[1] <= 1;
    default:
      // Ids the parser accepts but this service does not serve, such as 80, end here and cost the
      // peer its connection.
      return false;
  }
}

CmdResult run_buffer_command(KdnService *s, const mbox_req &r, handle_t handle) {
  ipc::SharedBuf buf;
  // The mapped size is fixed and does not follow args[2]. A failed mapping is answered with a
  // status and the connection stays.
  if (!ipc::map(handle, KDN_SHARED_BUF_SIZE, &buf).ok()) return fail(MBOX_STATUS_BAD_HANDLE);
  CmdResult c;
  switch (r.cmd) {
    case ZEL_MB_CMD_KDN_WRAP_KEY: c = cmd_wrap_key(s, r, buf.ptr); break;
    case ZEL_MB_CMD_KDN_REWRAP: c = cmd_rewrap(s, r, buf.ptr); break;
    case ZEL_MB_CMD_KDN_UNWRAP: c = cmd_unwrap(s, r, buf.ptr); break;
    // uses_buffer lets only four commands through, so what remains is slot programming.
    default: c = cmd_program_slot(s, r, buf.ptr); break;
  }
  // The commands return their result instead of replying themselves, so every outcome passes this
  // unmap.
  ipc::unmap(&buf);
  return c;
}

// Goes through all slots from the given index, whatever the message's handle count. Marking each
// one invalid makes repeated calls harmless and stops service_release from closing a handle twice.
void close_handles(handle_t handles[ipc::MAX_MSG_HANDLES], size_t from) {
  for (size_t i = from; i < ipc::MAX_MSG_HANDLES; i++) {
    if (handles[i] != INVALID_IPC_HANDLE) keslin_close(handles[i]);
    handles[i] = INVALID_IPC_HANDLE;
  }
}

// KDN_PORT_CFG has no allow list, so this comparison is what limits the port to the bridge.
bool on_connect(void *, const uuid_t *peer) {
  if (memcmp(peer, &kBridge, sizeof(kBridge)) == 0) {
    ULOG(ULOG_NORMAL, "Connected to KDN Bridge\n");
    return true;
  }
  ULOG(ULOG_NORMAL, "Unknown UUID connected? Disconnecting\n");
  return false;
}

ipc::KipcError on_message(void *priv, ipc::Channel *conn, const uint8_t *msg, size_t len,
                          handle_t handles[ipc::MAX_MSG_HANDLES], size_t handle_count,
                          bool *keep) {
  KdnService *s = (KdnService *)priv;
  mbox_req r;
  // The order matters: r is filled only when parsing succeeds, and args_valid reads it.
  if (!parse_mbox_request(msg, len, &r) || !args_valid(r, handle_count)) {
    close_handles(handles, 0);
    *keep = false;
    // A malformed request costs the peer its connection, but kOk keeps the service running.
    return ipc::kOk;
  }
  CmdResult c;
  if (uses_buffer(r.cmd)) {
    // Surplus handles go before the command runs; the first has to stay open for the mapping.
    close_handles(handles, 1);
    c = run_buffer_command(s, r, handles[0]);
    close_handles(handles, 0);
  } else {
    close_handles(handles, 0);
    c = r.cmd == ZEL_MB_CMD_KDN_NEW_BOOT_VALUE ? cmd_new_boot_value(s) : cmd_set_config(s, r);
  }
  if (c.status) ULOG(ULOG_ERROR, "KDN Error received (%s)\n", mbox_status_name(c.status));

  // The reply repeats the command with the top bit set, so 70 is answered as 0x80000046.
  mbox_rsp rsp = {r.cmd | 0x80000000u, c.status, 0, {}};
  if (c.status == MBOX_STATUS_OK && c.has_value) {
    rsp.value_count = 1;
    rsp.values[0] = c.value;
  }
  uint8_t bytes[MBOX_RSP_SIZE];
  // Encodes the reply as a row of 32-bit words, so mbox_rsp must stay made of such words without
  // padding between them.
  const uint32_t *w = (const uint32_t *)&rsp;
  for (size_t i = 0; i < MBOX_RSP_SIZE / 4; i++) put_le32(bytes + 4 * i, w[i]);
  // A command that failed still gets its reply and keeps the connection; only a failed send drops
  // it.
  ipc::KipcError e = ipc::send(conn, bytes);
  *keep = e.ok();
  return e;
}

}  // namespace

const ipc::PortCfg KDN_PORT_CFG = {
    KDN_SERVICE_PORT, sizeof(KDN_SERVICE_PORT) - 1, 1, 64, IPC_PORT_ALLOW_SECURE_CONNECT,
    nullptr, 0};

// Reads three header words, type, command and argument count, then the arguments. out is written
// only on success.
bool parse_mbox_request(const uint8_t *buf, size_t len, mbox_req *out) {
  if (len % 4 || len < 12) return false;
  size_t words = len / 4;
  // Starts at zero, so arguments the sender left out read as 0.
  mbox_req r = {};
  r.type = le32(buf);
  r.cmd = le32(buf + 4);
  r.argc = le32(buf + 8);
  // The subtraction cannot wrap, since 12 bytes make at least 3 words. A 32-byte message has 8
  // words and can back at most 5 arguments; words beyond the count are ignored.
  if (r.type > kMaxType || r.argc > MBOX_MAX_ARGS || r.argc > words - 3) return false;
  bool accepted = false;
  for (const auto &ids : kAcceptedIds) accepted |= r.cmd >= ids.lo && r.cmd <= ids.hi;
  if (!accepted) return false;
  for (uint32_t i = 0; i < r.argc; i++) r.args[i] = le32(buf + 12 + 4 * i);
  *out = r;
  return true;
}

// Byte 1 of the blob holds flags and bytes 2 and 3 the key length, low byte first. Length and
// pointer are tested before any byte is read.
CmdResult check_key_blob(const uint8_t *blob, size_t len, bool require_per_boot) {
  if (len != KDN_BLOB_LEN) {
    ULOG(ULOG_NORMAL, "Invalid blob size!\n");
    return fail(MBOX_STATUS_INVALID_ARGS);
  }
  if (!blob) {
    ULOG(ULOG_NORMAL, "Null key blob!\n");
    return fail(MBOX_STATUS_INVALID_ARGS);
  }
  if (require_per_boot && !(blob[1] & KDN_BLOB_FLAG_PER_BOOT)) {
    ULOG(ULOG_NORMAL, "Invalid key type\n");
    return fail(MBOX_STATUS_INVALID_ARGS);
  }
  if ((blob[2] | blob[3] << 8) != KDN_WRAPPED_KEY_LEN) {
    ULOG(ULOG_NORMAL, "Invalid key size\n");
    return fail(MBOX_STATUS_INVALID_ARGS);
  }
  return ok_value(KDN_BLOB_LEN);
}

uint8_t kdn_reply_status(int rc) {
  switch (rc) {
    case NO_ERROR: return MBOX_STATUS_OK;
    case ERR_GENERIC: return MBOX_STATUS_GENERIC;
    case ERR_ALREADY_STARTED: return MBOX_STATUS_ALREADY_RUNNING;
    case ERR_INVALID_ARGS: return MBOX_STATUS_INVALID_ARGS;
    case ERR_TIMED_OUT: return MBOX_STATUS_TIMED_OUT;
    case ERR_BAD_STATE: return MBOX_STATUS_BAD_STATE;
    case ERR_BUSY: return MBOX_STATUS_BUSY;
    case ERR_NO_RESOURCES: return MBOX_STATUS_OUT_OF_RESOURCES;
    case ERR_BAD_HANDLE: return MBOX_STATUS_BAD_HANDLE;
    // Takes in positive statuses and every code without a counterpart of its own.
    default: return MBOX_STATUS_INTERNAL;
  }
}

// The service takes over the channel: a later reconnect releases it through close_dolvane_kdn.
void kdn_service_init(KdnService *svc, ipc::Channel *kdn) {
  memset(svc, 0, sizeof(*svc));
  svc->kdn.chan = kdn;
  // Slots may be programmed from the start, until command 75 says otherwise.
  svc->kdn_config = kCfgSlotsAllowed;
}

// The table keeps a plain pointer to svc, which must outlive the service that uses it.
ipc::ServiceOps kdn_service_ops(KdnService *svc) { return {on_connect, on_message, svc}; }
