#pragma once

// The DICE and memory-dump ports. They are registered with the
// common port shape; their commands join them in later steps, and until then
// every command is answered as one the port does not serve.

#include "kipc/kipc.h"

int morvath_dice_srv_init(struct kipc_hset *hset);
int morvath_memdump_srv_init(struct kipc_hset *hset);
