#pragma once

// "com.ostrell.zel.memdump": wraps the main processor's 48-byte memory-dump
// key in place with RSAES-OAEP (SHA-256, empty label) under the built-in
// 4096-bit key, through the crypto service.

#include <stdint.h>

#include "kipc/kipc.h"

#define ZEL_MB_CMD_MEMDUMP_WRAP_KEY 0xBEu
#define MEMDUMP_KEY_SIZE 48u
#define MEMDUMP_MODULUS_SIZE 512u

// The built-in modulus (deployment data).
extern const uint8_t morvath_memdump_modulus[MEMDUMP_MODULUS_SIZE];

int morvath_memdump_srv_init(struct kipc_hset *hset);
