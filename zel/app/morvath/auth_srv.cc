// "image-manager-port".

#define KLOG_TAG "morvath-auth-srv"

#include "auth_srv.h"

#include <string.h>

#include "client.h"
#include "fw_auth.h"
#include "fw_ctrl.h"
#include "fw_prot.h"
#include "keslin/syscalls.h"
#include "kipc/log.h"
#include "lcs.h"
#include "mbox.h"
#include "morvath_config.h"
#include "mutil.h"

// Serves the port's commands by trying the two import commands here first, then the firmware
// authentication dispatcher, then the firmware control one. The imports copy caller memory into
// file-level tables and latch a flag, after which the lookups read those tables with no further
// checks. Before an import the tables are zero, so lookups find just the built-in rows and the
// debug policy relaxes nothing. Init must connect both back-end services before it adds the port,
// since a request may need them as soon as it arrives.
handle_t dolvane_conn = INVALID_IPC_HANDLE;

namespace {

constexpr uint32_t kPage = 4096;
// Type, minimum rollback and rollback at 4 bytes each, then a 32-byte hash: 4 + 4 + 4 + 32 = 44.
constexpr size_t kBootRecordSize = 44;

const uuid_t kClient = MORVATH_AUTH_CLIENT_UUID;
morvath_port port;

const image_type_row kBuiltIn[] = {
    {fourcc("KRUF"), morvath_kru_key_hash, morvath_kru_key2_hash, 0, 0},
    {fourcc("RUX\0"), morvath_rux_key_hash, morvath_shared_key2_hash, 0, 0},
    {fourcc("WOLK"), morvath_wolk_key_hash, morvath_shared_key2_hash, 0, 0},
    {fourcc("DSPF"), morvath_dsp_key_hash, morvath_dsp_key2_hash, 0, 0},
};

image_type_row boot_rows[AUTH_BOOT_RECORD_ROWS];
// Backing store for the pk_hash pointers in boot_rows. The rows outlive the mapped page, so they
// must not point into it.
uint8_t boot_hashes[AUTH_BOOT_RECORD_ROWS][32];
bool boot_records_set;

uint32_t debug_policy[5];
bool debug_policy_cached;

const uint32_t kBootTypes[] = {fourcc("BL2\0"), fourcc("QCF\0"), fourcc("OBL\0"),
                               fourcc("BL31"), fourcc("APBL"), fourcc("EPBL"),
                               fourcc("LDFW"), fourcc("DOVA")};

bool is_boot_type(uint32_t t) {
  for (uint32_t b : kBootTypes)
    if (b == t) return true;
  return false;
}

void unmap(void *addr, size_t size) {
  long rc = keslin_munmap(addr, size);
  if (rc < 0) KLOG("munmap() failed: %d\n", (int)rc);
}

// Boot records: accepted once per boot; the rows this import leaves unused
// are cleared.
int set_boot_records(const mbox_req *req, handle_t mem) {
  if (req->argc != 3) {
    KLOG("Invalid argument count\n");
    return ERR_INVALID_ARGS;
  }
  uint32_t count = req->args[2];
  // The limit keeps all reads inside the one mapped page: 93 records take 93 * 44 = 4092 of its
  // 4096 bytes, and a 94th would run past the end.
  if (count > AUTH_BOOT_RECORD_MAX) {
    KLOG("Bad image count %d\n", (int)count);
    return ERR_INVALID_ARGS;
  }
  if (boot_records_set) {
    KLOG("Boot records already set\n");
    return ERR_BAD_STATE;
  }
  void *page = nullptr;
  if (mem == INVALID_IPC_HANDLE ||
      keslin_mmap(&page, kPage, KESLIN_MMAP_FLAG_PROT_READ, mem) < 0) {
    KLOG("Failed to mmap ap boot diary\n");
    return ERR_INVALID_ARGS;
  }
  const uint8_t *diary = (const uint8_t *)page;
  memset(boot_rows, 0, sizeof(boot_rows));
  memset(boot_hashes, 0, sizeof(boot_hashes));
  uint32_t row = 0;
  // Only accepted records advance row, so skipped types use up no slot. The scan stops quietly
  // once AUTH_BOOT_RECORD_ROWS are filled, even if records remain.
  for (uint32_t i = 0; i < count && row < AUTH_BOOT_RECORD_ROWS; i++) {
    const uint8_t *r = diary + kBootRecordSize * i;
    uint32_t type, min_rb;
    int32_t rb;
    // Fields are copied to locals first, so the type that is checked is the very value that gets
    // stored.
    memcpy(&type, r, 4);
    memcpy(&min_rb, r + 4, 4);
    memcpy(&rb, r + 8, 4);
    if (!is_boot_type(type)) {
      KLOG("Cannot find image type %x\n", type);
      KLOG("Skip unknow image type %x\n", type);
      continue;
    }
    memcpy(boot_hashes[row], r + 12, 32);
    boot_rows[row] = {type, boot_hashes[row], morvath_shared_key2_hash, min_rb, rb};
    row++;
  }
  // Set only after a full import, so a call refused for bad arguments or a failed mapping can be
  // repeated.
  boot_records_set = true;
  unmap(page, kPage);
  return 0;
}

int set_debug_policy(handle_t mem) {
  if (debug_policy_cached) {
    KLOG("Already cached Secure Boot debug policy\n");
    return ERR_BAD_STATE;
  }
  void *page = nullptr;
  if (mem == INVALID_IPC_HANDLE ||
      keslin_mmap(&page, kPage, KESLIN_MMAP_FLAG_PROT_READ, mem) < 0) {
    KLOG("Failed to mmap request\n");
    return ERR_BAD_STATE;
  }
  memcpy(debug_policy, page, sizeof(debug_policy));
  unmap(page, kPage);
  // Latched after the copy; a failed mapping leaves the policy open for another try.
  debug_policy_cached = true;
  return 0;
}

}  // namespace

int morvath_auth_dispatch(uint32_t lead_word, const mbox_req *req, mbox_rsp *rsp,
                          handle_t *mem) {
  switch (req->cmd) {
    case ZEL_MB_CMD_SET_BOOT_RECORDS: return set_boot_records(req, *mem);
    case ZEL_MB_CMD_SET_DEBUG_POLICY: return set_debug_policy(*mem);
    default: break;
  }
  int rc = fw_auth_dispatch(lead_word, req, *mem);
  // ERR_CMD_UNKNOWN only means "try the next dispatcher". It never leaves this function: a command
  // that nobody claims is answered with ERR_INVALID_ARGS.
  if (rc == ERR_CMD_UNKNOWN) rc = fw_ctrl_dispatch(req, rsp, *mem);
  return rc == ERR_CMD_UNKNOWN ? ERR_INVALID_ARGS : rc;
}

const uint32_t *auth_debug_policy(void) { return debug_policy; }

// Built-in rows are searched first, so a boot record cannot replace one. Among boot records of the
// same type the earliest wins.
const image_type_row *find_image_type(uint32_t type) {
  for (const image_type_row &r : kBuiltIn)
    if (r.type == type) return &r;
  for (const image_type_row &r : boot_rows)
    if (r.type == type && r.pk_hash) return &r;
  return nullptr;
}

int32_t ap_boot_record_value(uint32_t type, int which) {
  const image_type_row *r = find_image_type(type);
  if (!r) return ERR_NOT_FOUND;
  return which ? (int32_t)r->min_rollback : r->value;
}

int debug_policy_skips_ar_update(void) {
  // The debug policy relaxes nothing in the production state.
  if (get_lcs() == LCS_PRODUCTION) return 0;
  uint32_t mode = debug_policy[0], flags = debug_policy[3];
  // Needs a mode of at most 7 with bit 0 set, plus flag bit 2 or 3. Mode 5 with flags 0x8 gives 1;
  // mode 9 gives 0 although its bit 0 is set.
  return mode <= 7 && (mode & 1) && (flags & ((1u << 2) | (1u << 3)));
}

void morvath_auth_open_session(void) {
  // The handle may change here, so users must read dolvane_conn afresh instead of keeping a copy
  // across this call.
  if (dolvane_conn != INVALID_IPC_HANDLE) keslin_close(dolvane_conn);
  dolvane_conn = INVALID_IPC_HANDLE;
  int rc = kipc_connect(&dolvane_conn, DOLVANE_ZEL_PORT);
  if (rc < 0) KLOG("Failed (%d) to open dolvane session\n", rc);
}

int morvath_auth_srv_init(struct kipc_hset *hset) {
  int rc = kipc_connect(&dolvane_conn, DOLVANE_ZEL_PORT);
  if (rc < 0) {
    KLOG("Failed (%d) to connect to dolvane service\n", rc);
    return rc;
  }
  rc = slc_connect();
  if (rc < 0) {
    KLOG("Failed (%d) to connect to slc service\n", rc);
    return rc;
  }
  rc = morvath_port_add(hset, &port, "image-manager-port", &kClient, KLOG_TAG, "auth", morvath_auth_dispatch);
  if (rc < 0) {
    KLOG("Failed (%d) to add auth service\n", rc);
    return rc;
  }
  KLOG("service is online\n");
  return 0;
}
