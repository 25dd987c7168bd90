#pragma once

// The crypto service "com.ostrell.zel.dolvane.zel".

#include "kipc/kipc.h"

int dolvane_srv_init(struct kipc_hset *hset);
