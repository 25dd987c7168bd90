#pragma once

// The KDN service "com.ostrell.zel.dolvane.sss.kdn": key blobs for inline
// storage encryption and the programming of the KDN block's key slots.

#include <stddef.h>
#include <stdint.h>

#include "kipc/kipc.h"

constexpr size_t KDN_BLOB_SIZE = 80;
constexpr uint32_t KDN_BLOB_VERSION = 1;
constexpr uint32_t KDN_BLOB_FLAG_PER_BOOT = 0x01;
constexpr size_t KDN_WRAPPED_KEY_LEN = 32;
constexpr size_t KDN_BOOT_VALUE_LEN = 64;

enum kdn_cmd : uint32_t {
  KDN_CMD_WRAP_KEY = 70,
  KDN_CMD_REWRAP = 72,
  KDN_CMD_UNWRAP = 73,
  KDN_CMD_PROGRAM_SLOT = 74,
  KDN_CMD_NEW_BOOT_VALUE = 75,
};

// The 80-byte key blob; bytes 0..31 are the additional data of its GCM.
struct kdn_key_blob {
  uint8_t version;
  uint8_t flags;
  uint8_t key_size[2];  // little-endian
  uint8_t salt[16];
  uint8_t iv[12];
  uint8_t tag[16];
  uint8_t key[32];
};
static_assert(sizeof(kdn_key_blob) == KDN_BLOB_SIZE);
static_assert(offsetof(kdn_key_blob, salt) == 4);
static_assert(offsetof(kdn_key_blob, iv) == 20);
static_assert(offsetof(kdn_key_blob, tag) == 32);
static_assert(offsetof(kdn_key_blob, key) == 48);

int dolvane_kdn_init(struct kipc_hset *hset);
int kdn_wrap_key_blob(uint8_t blob[KDN_BLOB_SIZE], const uint8_t key[32], uint32_t flags);
int kdn_unwrap_key_blob(uint8_t key[32], const uint8_t blob[KDN_BLOB_SIZE]);
int cmac_kdf(uint8_t *out, size_t out_len, const uint8_t blob[KDN_BLOB_SIZE],
             const uint8_t *context, size_t context_len);
