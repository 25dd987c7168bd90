#pragma once

// The secure-JTAG port. It is registered with the
// common port shape; its commands join it in a later step, and until then
// every command is answered as one the port does not serve.

#include "kipc/kipc.h"

int morvath_sjtag_srv_init(struct kipc_hset *hset);
