#pragma once

// The key-derivation bridge service on "com.ostrell.zel.kdn": mailbox
// commands 70 to 75 of the KDN Bridge, carried out with zel-dolvane's KDN
// port and the KDN block's slot registers.

#include <stddef.h>
#include <stdint.h>

#include "ipc/service.h"
#include "kdn_client.h"
#include "mbox_status.h"

constexpr char KDN_SERVICE_PORT[] = "com.ostrell.zel.kdn";


enum zel_mb_cmd : uint32_t {
  ZEL_MB_CMD_KDN_WRAP_KEY = 70,
  ZEL_MB_CMD_KDN_REWRAP = 71,
  ZEL_MB_CMD_KDN_UNWRAP = 72,
  ZEL_MB_CMD_KDN_PROGRAM_SLOT = 73,
  ZEL_MB_CMD_KDN_NEW_BOOT_VALUE = 74,
  ZEL_MB_CMD_KDN_SET_CONFIG = 75,
};

constexpr size_t MBOX_MAX_ARGS = 13;
constexpr size_t MBOX_RSP_SIZE = 64;
constexpr uint32_t KDN_SHARED_BUF_SIZE = 4096;
constexpr uint32_t KDN_SLOT_COUNT = 16;

struct mbox_req {
  uint32_t type;
  uint32_t cmd;
  uint32_t argc;
  uint32_t args[MBOX_MAX_ARGS];
};

// The reply, always 64 bytes of little-endian words; unused values are 0.
struct mbox_rsp {
  uint32_t cmd;  // the request's command | 0x80000000
  uint32_t status;
  uint32_t value_count;
  uint32_t values[MBOX_MAX_ARGS];
};
static_assert(sizeof(mbox_rsp) == MBOX_RSP_SIZE);

// A remembered slot: the blob and the configuration word it was programmed
// with (bit 0 marks a valid record; 0 is empty).
struct kdn_slot_record {
  uint8_t blob[KDN_BLOB_LEN];
  uint32_t word;
};

struct KdnService {
  KdnConnection kdn;
  uint32_t kdn_config;
  kdn_slot_record slots[KDN_SLOT_COUNT];
};

// A command's outcome: success with a value (value count 1 for 70 to 73),
// or a failure status.
struct CmdResult {
  uint8_t status;
  bool has_value;
  uint32_t value;
};

// Splits a request; false when it is malformed.
bool parse_mbox_request(const uint8_t *buf, size_t len, mbox_req *out);
// Checks a blob's length, flags and key size; failures log one line and
// answer status 1.
CmdResult check_key_blob(const uint8_t *blob, size_t len, bool require_per_boot);
uint8_t kdn_reply_status(int os_code);

// The service's state as main starts it, and its handlers.
void kdn_service_init(KdnService *svc, ipc::Channel *kdn);
ipc::ServiceOps kdn_service_ops(KdnService *svc);
extern const ipc::PortCfg KDN_PORT_CFG;
