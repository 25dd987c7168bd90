#pragma once

// The key derivations behind hwkey: version 1 (the key manager's PRF over
// the caller's identity and a context), the versioned derivation bound to
// the coprocessor's anti-rollback counters, and the once-per-boot
// diagnostic of the versioned keys. Results are hwkey statuses.

#include <stddef.h>
#include <stdint.h>

#include "hwkey.h"
#include "kipc/ipc_types.h"

// The versioned derivation's work buffer, shared with the slot-6 retriever;
// wiped after every use.
#define HWKEY_DERIVE_BUF_SIZE 2048u
extern uint8_t hwkey_derive_buf[HWKEY_DERIVE_BUF_SIZE];

// Layout of a versioned derivation input: an 18-byte label, the UUID, 28
// zero bytes, then the context.
#define HWKEY_DERIVE_LABEL_LEN 18u
#define HWKEY_DERIVE_CONTEXT_OFFSET 62u
extern const char kDeriveVerShared[HWKEY_DERIVE_LABEL_LEN];
extern const char kDeriveVerUnique[HWKEY_DERIVE_LABEL_LEN];

uint32_t derive_key_v1(const uuid_t *uuid, const uint8_t *context, size_t context_len,
                       uint8_t *key, size_t key_len);
uint32_t derive_key_versioned_v1(const uuid_t *uuid, bool shared, int32_t rollback_source,
                                 const int32_t *rollback_versions, const uint8_t *context,
                                 size_t context_len, uint8_t *key, size_t key_len);
// The source's current version (0 committed, 1 running) or a negative code.
int get_current_rollback_version(int32_t source);
void dump_info_context(const uuid_t *uuid, const uint8_t *context, size_t context_len,
                       uint8_t *key, size_t key_len);
