#pragma once

// The hwkey service on "com.ostrell.keslin.hwkey": the keys of named key
// slots, keys derived from the caller's identity and a context (version 1,
// and versioned against the coprocessor's anti-rollback counters), and
// opaque key handles that the app's AES service redeems inside the app.
//
// Every request and reply starts with hwkey_msg_hdr (little-endian); a
// versioned derivation uses the 60-byte hwkey_versioned_msg. The reply
// carries cmd | 1 and a status (enum hwkey_status, or the negative OS result
// code of the random-number service while a token is made).

#include <stddef.h>
#include <stdint.h>

#include "kipc/ipc_types.h"

#define HWKEY_PORT "com.ostrell.keslin.hwkey"
#define HWKEY_MAX_MSG_SIZE 2048u

#define HWKEY_CMD_GET_KEY_SLOT 0u
#define HWKEY_CMD_DERIVE 2u
#define HWKEY_CMD_DERIVE_VERSIONED 4u

enum hwkey_status {
  HWKEY_STATUS_OK = 0,
  HWKEY_STATUS_FAILURE = 1,
  HWKEY_STATUS_INVALID = 2,
  HWKEY_STATUS_BAD_LENGTH = 3,
  HWKEY_STATUS_UNSUPPORTED = 4,
  HWKEY_STATUS_NOT_FOUND = 5,
  HWKEY_STATUS_ALREADY_ISSUED = 6,
};

// kdf_version 0 stands for the best version, which is this one.
#define HWKEY_KDF_VERSION_1 1u
#define HWKEY_KDF_VERSION_BEST 0u

// rollback_version_source.
#define HWKEY_ROLLBACK_COMMITTED_VERSION 0
#define HWKEY_ROLLBACK_RUNNING_VERSION 1
// rollback_versions[0] asking for the source's current version.
#define HWKEY_ROLLBACK_VERSION_CURRENT (-1)
#define HWKEY_ROLLBACK_VERSION_INDEX_COUNT 8

// key_flags bit 0: a key shared by every device of the fleet.
#define HWKEY_SHARED_KEY 1u

struct hwkey_msg_hdr {
  uint32_t cmd;
  uint32_t op_id;
  uint32_t status;
  uint32_t kdf_version;
  int32_t rollback_version_source;
};

struct hwkey_versioned_msg {
  struct hwkey_msg_hdr hdr;
  int32_t rollback_versions[HWKEY_ROLLBACK_VERSION_INDEX_COUNT];
  uint32_t key_flags;
  uint32_t key_length;
};

static_assert(sizeof(struct hwkey_msg_hdr) == 20, "hwkey_msg_hdr");
static_assert(sizeof(struct hwkey_versioned_msg) == 60, "hwkey_versioned_msg");

// A token: 31 non-zero random bytes and a NUL.
#define HWKEY_OPAQUE_HANDLE_SIZE 32u

struct hwkey_keyslot;

// Key-slot handler: writes at most kbuf_len bytes of the slot's key (or
// token) to kbuf, sets *klen to the bytes written, returns a status.
typedef uint32_t (*hwkey_handler)(const struct hwkey_keyslot *slot, uint8_t *kbuf,
                                  size_t kbuf_len, size_t *klen);

struct hwkey_keyslot {
  const char *key_id;
  const uuid_t *uuid;  // the only client that may ask for the slot
  const void *priv;    // the slot's hwkey_opaque_handle for opaque slots
  hwkey_handler handler;
};

struct hwkey_opaque_handle;

// Opaque retriever: the key behind a redeemed token.
typedef uint32_t (*hwkey_retriever)(const struct hwkey_opaque_handle *handle, uint8_t *kbuf,
                                    size_t kbuf_len, size_t *klen,
                                    const struct hwkey_keyslot *slot);

struct hwkey_opaque_handle {
  const uuid_t *const *reader_uuids;  // who may redeem the slot's token
  size_t reader_count;
  const void *retriever_data;
  hwkey_retriever retriever;
};

// The key handed to the AES service behind an opaque handle: a type word
// (HWAES_KEY_TYPE_*) and the key material; klen counts the type word.
#define HWAES_KEY_TYPE_FUSE 0u
#define HWAES_KEY_TYPE_PLAIN 1u
struct hwaes_fuse_key_desc {
  uint32_t key_type;
  uint8_t key[48];
};
static_assert(sizeof(struct hwaes_fuse_key_desc) == 52, "hwaes_fuse_key_desc");

// The installed key-slot table (none until hwkey_install_keys).
extern const struct hwkey_keyslot *key_slots;
extern uint32_t key_slot_cnt;

// Installs the app's key-slot table; a second call stops the app.
void hwkey_install_keys(void);

// The handler of every opaque slot: issues the slot's token.
uint32_t get_key_handle(const struct hwkey_keyslot *slot, uint8_t *kbuf, size_t kbuf_len,
                        size_t *klen);

// Redeems a token (HWKEY_OPAQUE_HANDLE_SIZE bytes at token) under the
// redeemer's identity: the retriever's status, or HWKEY_STATUS_NOT_FOUND.
uint32_t get_opaque_key(const uuid_t *redeemer, const uint8_t *token, uint8_t *kbuf,
                        size_t kbuf_len, size_t *klen);
