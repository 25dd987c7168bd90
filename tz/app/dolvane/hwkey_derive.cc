// hwkey's key derivations.

#define KLOG_TAG "hwkey_srv"

#include "hwkey_derive.h"

#include <string.h>

#include "clients/cdt.h"
#include "dolvane_deploy.h"
#include "dolvane_util.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "sss.h"
#include "zel_yqp.h"

// A single static buffer holds the input of the versioned derivations, so one must finish and wipe
// it before the next begins.
uint8_t hwkey_derive_buf[HWKEY_DERIVE_BUF_SIZE];

// Each label is 17 characters long; the terminating NUL is the 18th byte and is part of the
// derivation input.
const char kDeriveVerShared[HWKEY_DERIVE_LABEL_LEN] = "DERIVE VER SHARED";
const char kDeriveVerUnique[HWKEY_DERIVE_LABEL_LEN] = "DERIVE VER UNIQUE";

namespace {

const uuid_t kDiagClient = MAIN_UUID_HWKEY_DIAG;
const uint8_t kPrfLabel[DOLVANE_PRF_LABEL_LEN] = DOLVANE_PRF_LABEL;

// Input of a version-1 derivation: the identity (8 or 16 bytes) and the
// context.
constexpr size_t kV1InputMax = 480;
// The most a versioned context can be behind the 62-byte prefix.
constexpr size_t kVersionedContextMax = 1985;

// Counts calls of dump_info_context, which reports when the count reaches 2.
uint32_t diag_calls = 0;

// Runs the key manager's derivation with the fixed label. A failure is only logged and passed
// back; wiping key is left to the caller.
int prf(uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len) {
  int rc = crypto_derive_rek_key(key, key_len, data, data_len, kPrfLabel, sizeof(kPrfLabel), 0);
  if (rc) KLOG("crypto_derive_rek_key failed %d\n", rc);
  return rc;
}

// The prefix of a versioned input in hwkey_derive_buf.
void put_prefix(const char label[HWKEY_DERIVE_LABEL_LEN], const uuid_t *uuid) {
  memcpy(hwkey_derive_buf, label, HWKEY_DERIVE_LABEL_LEN);
  // The UUID fills bytes 18 to 33, or zeros do when there is none. Bytes 34 to 61 are then
  // cleared, so nothing left in the buffer can change the derived key.
  if (uuid)
    memcpy(hwkey_derive_buf + HWKEY_DERIVE_LABEL_LEN, uuid, sizeof(*uuid));
  else
    memset(hwkey_derive_buf + HWKEY_DERIVE_LABEL_LEN, 0, sizeof(uuid_t));
  memset(hwkey_derive_buf + HWKEY_DERIVE_LABEL_LEN + sizeof(uuid_t), 0,
         HWKEY_DERIVE_CONTEXT_OFFSET - HWKEY_DERIVE_LABEL_LEN - sizeof(uuid_t));
}

// One check value of the diagnostic: 4 bytes of the shared or the unique
// key of the 80-byte input "label | 44 zero bytes | dump_info_context".
uint32_t check_value(bool shared, int version, uint8_t selector) {
  static const char kContext[] = "dump_info_context";
  static_assert(sizeof(kContext) == 18, "diagnostic context");
  // The prefix has to be rebuilt for each value, because a unique derivation overwrites the first
  // 32 bytes of the buffer with its secret.
  put_prefix(shared ? kDeriveVerShared : kDeriveVerUnique, nullptr);
  memcpy(hwkey_derive_buf + HWKEY_DERIVE_CONTEXT_OFFSET, kContext, sizeof(kContext));
  const size_t in_len = HWKEY_DERIVE_CONTEXT_OFFSET + sizeof(kContext);
  // The reply may overwrite the input it answers.
  uint8_t *secret = hwkey_derive_buf;
  uint32_t value = 0;
  int rc;
  // Follows the same two routes as derive_key_versioned_v1: a shared value is the coprocessor's
  // reply itself, a unique one is the local PRF over a 32-byte reply.
  if (shared) {
    rc = zel_yqp_derive_fleet_key((uint8_t *)&value, sizeof(value), hwkey_derive_buf, in_len,
                                  (uint8_t)version, selector);
  } else {
    rc = zel_yqp_derive_fleet_key(secret, 32, hwkey_derive_buf, in_len, (uint8_t)version,
                                  selector);
    if (rc == 0) rc = prf((uint8_t *)&value, sizeof(value), secret, 32);
  }
  // A failed value is returned as 0 and so appears as 00000000 in the report line.
  if (rc) {
    value = 0;
    dolvane_wipe(hwkey_derive_buf, sizeof(hwkey_derive_buf));
    KLOG("derive_key_versioned_v1 failed: %d\n", HWKEY_STATUS_FAILURE);
  }
  return value;
}

}  // namespace

void dump_info_context(const uuid_t *uuid, const uint8_t *context, size_t context_len,
                       uint8_t *key, size_t key_len) {
  (void)uuid;
  (void)context;
  (void)context_len;
  (void)key;
  (void)key_len;
  // The first call only counts; the report is made by the call that brings the counter to 2.
  if (++diag_calls != 2) return;
  int64_t start = 0, end = 0;
  long rc = keslin_gettime_ns(&start);
  // A clock error does not stop the report, but the printed duration then means nothing.
  if (rc) KLOG("keslin_gettime returned an error: %d\n", (int)rc);

  struct {
    int version;
    uint32_t shared, unique;
  } pass[2] = {};
  // Committed (selector 2), then running (selector 1).
  const uint32_t which[2] = {1, 0};
  const uint8_t selector[2] = {YQP_COUNTER_COMMITTED, YQP_COUNTER_RUNNING};
  for (int i = 0; i < 2; i++) {
    pass[i].version = zel_yqp_get_rollback_version(which[i]);
    // The cast turns a negative error code into a large number, so -1 and 256 are both refused
    // here; a valid version fits the uint8_t passed on. The pass is skipped with its two values
    // left at 0, and the loop goes on to the other counter.
    if ((unsigned)pass[i].version >= 256) {
      dolvane_wipe(hwkey_derive_buf, sizeof(hwkey_derive_buf));
      KLOG("derive_key_versioned_v1 failed: %d\n", HWKEY_STATUS_INVALID);
      KLOG("derive_key_versioned_v1 failed: %d\n", HWKEY_STATUS_INVALID);
      continue;
    }
    pass[i].shared = check_value(true, pass[i].version, selector[i]);
    pass[i].unique = check_value(false, pass[i].version, selector[i]);
    dolvane_wipe(hwkey_derive_buf, sizeof(hwkey_derive_buf));
  }

  rc = keslin_gettime_ns(&end);
  if (rc) KLOG("keslin_gettime returned an error: %d\n", (int)rc);
  KLOG("committed=%d/%08x/%08x running=%d/%08x/%08x time=%luns\n", pass[0].version,
       pass[0].shared, pass[0].unique, pass[1].version, pass[1].shared, pass[1].unique,
       (unsigned long)(end - start));
}

uint32_t derive_key_v1(const uuid_t *uuid, const uint8_t *context, size_t context_len,
                       uint8_t *key, size_t key_len) {
  // Runs before the length check, so a diagnostic request counts even with an empty context. The
  // normal derivation follows either way.
  if (memcmp(uuid, &kDiagClient, sizeof(*uuid)) == 0)
    dump_info_context(uuid, context, context_len, key, key_len);
  if (context_len == 0) return HWKEY_STATUS_BAD_LENGTH;

  uint64_t uuid_size = 0;
  int rc = cdt_service_get_flag(CDT_FLAG_UUID_SIZE, &uuid_size);
  if (rc) KLOG_FATAL("get_uuid_size failed %d\n", rc);
  // With the flag at 1 only the first 8 bytes of the UUID enter the input, which leaves 472 bytes
  // for the context; otherwise all 16 do and 464 remain. The choice changes the derived key.
  const size_t id_len = uuid_size == 1 ? 8 : sizeof(uuid_t);
  if (id_len + context_len > kV1InputMax) return HWKEY_STATUS_BAD_LENGTH;

  uint8_t input[kV1InputMax];
  memcpy(input, uuid, id_len);
  memcpy(input + id_len, context, context_len);
  rc = prf(key, key_len, input, id_len + context_len);
  // Wiped before rc is examined, so success and failure both clear the stack copy.
  dolvane_wipe(input, sizeof(input));
  if (rc) {
    dolvane_wipe(key, key_len);
    return HWKEY_STATUS_FAILURE;
  }
  return HWKEY_STATUS_OK;
}

int get_current_rollback_version(int32_t source) {
  // The coprocessor call numbers the two versions the other way round: committed, 0 here, is
  // requested as 1, and running, 1 here, as 0.
  switch (source) {
    case HWKEY_ROLLBACK_COMMITTED_VERSION: return zel_yqp_get_rollback_version(1);
    case HWKEY_ROLLBACK_RUNNING_VERSION: return zel_yqp_get_rollback_version(0);
    default:
      KLOG("Unknown rollback version source: %u\n", (unsigned)source);
      return ERR_NOT_VALID;
  }
}

uint32_t derive_key_versioned_v1(const uuid_t *uuid, bool shared, int32_t rollback_source,
                                 const int32_t *rollback_versions, const uint8_t *context,
                                 size_t context_len, uint8_t *key, size_t key_len) {
  // Only entry 0 is used. A negative value becomes a huge unsigned one and is refused, so
  // HWKEY_ROLLBACK_VERSION_CURRENT must be replaced by a real version before this call.
  const uint32_t version = (uint32_t)rollback_versions[0];
  if (version > 255) return HWKEY_STATUS_INVALID;
  // Comes before the pointer checks: a request for zero bytes succeeds even with a null key or
  // context.
  if (key_len == 0) return HWKEY_STATUS_OK;
  if (!context || context_len == 0 || !key) return HWKEY_STATUS_INVALID;

  uint32_t status = HWKEY_STATUS_OK;
  put_prefix(shared ? kDeriveVerShared : kDeriveVerUnique, uuid);
  // The longest context ends at byte 62 + 1985 = 2047, within the 2048-byte buffer. A longer one
  // is refused with key left untouched.
  if (context_len > kVersionedContextMax) {
    status = HWKEY_STATUS_BAD_LENGTH;
  } else {
    memcpy(hwkey_derive_buf + HWKEY_DERIVE_CONTEXT_OFFSET, context, context_len);
    const size_t in_len = HWKEY_DERIVE_CONTEXT_OFFSET + context_len;
    // Every source other than committed selects the running counter here; an unknown source is not
    // reported as it is in get_current_rollback_version.
    const uint8_t selector =
        rollback_source == HWKEY_ROLLBACK_COMMITTED_VERSION ? YQP_COUNTER_COMMITTED
                                                            : YQP_COUNTER_RUNNING;
    if (shared) {
      if (zel_yqp_derive_fleet_key(key, key_len, hwkey_derive_buf, in_len, (uint8_t)version,
                                   selector) != 0)
        status = HWKEY_STATUS_FAILURE;
    } else {
      // The fleet secret goes through the local PRF; the reply overwrites
      // the input it answers.
      uint8_t *secret = hwkey_derive_buf;
      if (zel_yqp_derive_fleet_key(secret, 32, hwkey_derive_buf, in_len, (uint8_t)version,
                                   selector) != 0 ||
          prf(key, key_len, secret, 32) != 0)
        status = HWKEY_STATUS_FAILURE;
    }
    // A derivation may fail after writing part of the key, so no partial result is left with the
    // caller.
    if (status != HWKEY_STATUS_OK) dolvane_wipe(key, key_len);
  }
  // Also reached when the context was too long, since the prefix with the caller's UUID is already
  // in the buffer by then.
  dolvane_wipe(hwkey_derive_buf, sizeof(hwkey_derive_buf));
  return status;
}
