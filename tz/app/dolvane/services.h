#pragma once

// The five services of dolvane, registered by main in this order: hwaes,
// hwkey, hwiecs, hwkeybox, hwrsa. Each registers its one port in the app's
// handle set (no channel limit) and returns 0 or the negative OS result code
// of the registration.

#include "kipc/kipc.h"

int hwaes_start_service(struct kipc_hset *hset);
int hwkey_start_service(struct kipc_hset *hset);
int hwiecs_start_service(struct kipc_hset *hset);
int hwkeybox_start_service(struct kipc_hset *hset);
int hwrsa_start_service(struct kipc_hset *hset);
