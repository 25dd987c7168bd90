#pragma once

// "image-manager-port": the persistent crypto-service connection, the
// image-type table, and the boot-record and debug-policy imports with their
// lookups for the other services.

#include <stdint.h>

#include "kipc/kipc.h"

#define ZEL_MB_CMD_AUTH_IMG 0x01u
#define ZEL_MB_CMD_SET_BOOT_RECORDS 0xaau
#define ZEL_MB_CMD_SET_DEBUG_POLICY 0xcdu

#define AUTH_BOOT_RECORD_ROWS 10u
#define AUTH_BOOT_RECORD_MAX 93u

// morvath's one channel to the crypto service, -1 when closed.
extern handle_t dolvane_conn;

int morvath_auth_srv_init(struct kipc_hset *hset);
// Closes the crypto connection and opens it again (left at -1 on failure).
void morvath_auth_open_session(void);

// One row of the image-type table.
struct image_type_row {
  uint32_t type;
  const uint8_t *pk_hash;   // primary key hash (32 bytes), may be absent
  const uint8_t *pk_hash2;  // secondary key hash, may be absent
  uint32_t min_rollback;
  int32_t value;            // a boot record's rollback
};
const struct image_type_row *find_image_type(uint32_t type);

// A boot record's minimum rollback (which != 0) or rollback (which == 0);
// ERR_NOT_FOUND without a record of that type.
int32_t ap_boot_record_value(uint32_t type, int which);
// The imported debug policy's five words (all zero until imported).
const uint32_t *auth_debug_policy(void);
// Whether the imported debug policy leaves the anti-rollback fuses alone.
int debug_policy_skips_ar_update(void);

// The dispatch of the port (for tests of the commands).
struct mbox_req;
struct mbox_rsp;
int morvath_auth_dispatch(uint32_t lead_word, const struct mbox_req *req, struct mbox_rsp *rsp,
                          handle_t *mem);
