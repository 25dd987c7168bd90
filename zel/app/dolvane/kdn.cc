// The KDN service: wraps 32-byte keys into 80-byte blobs, rewraps persistent
// blobs (bound to the key manager) into per-boot blobs (bound to the ESK drawn
// at start-up), derives raw secrets and programs the KDN key slots.

#include "kdn.h"

#include <string.h>

#include "dlog.h"
#include "dolvane_config.h"
#include "io_map.h"
#include "kdn_dev.h"
#include "kipc/kipc_srv.h"
#include "sss.h"

// Answers requests on one port: a message is read into a shared buffer, dispatched on its command
// word, and answered with a status plus a blob or secret on success. Wrapping keys, unwrapped keys
// and slot keys sit at fixed offsets of one mapped page and are wiped after each command, while
// the ESK in that page lasts until the next start. A persistent blob must be rewrapped into a
// per-boot one before a secret or slot key can be derived from it. Start-up maps the page and the
// registers before it adds the port, because the handlers use those addresses without a check.
#define LOG_TAG "dolvane-kdn"

namespace {

constexpr uint32_t kEskIoId = 301;
constexpr uint32_t kEskPageSize = 4096;
constexpr uint32_t kKdnIoId = 300;
// Ends exactly after the last slot: 0x8000 plus 16 slots of 0x100.
constexpr uint32_t kKdnSize = 0x9000;
constexpr uint32_t kHsi2IoId = 302;
constexpr uint32_t kHsi2Size = 0x10000;
constexpr uint32_t kZelcoreIoId = 303;
constexpr uint32_t kZelcoreSize = 4096;

// ESK page layout.
constexpr size_t kEskOff = 2048;
// The areas follow each other in 32-byte steps and must not overlap. The last one holds a 64-byte
// slot key, from 2144 to 2208.
constexpr size_t kWrapKeyOff = 2080;
constexpr size_t kKeyScratchOff = 2112;
constexpr size_t kInlineKeyOff = 2144;
constexpr size_t kEskLen = 32;

// Boot value in the system registers.
constexpr uint32_t kHsi2BootValue = 0x1100;
constexpr uint32_t kZelcoreBootValue = 0x0000;
constexpr uint32_t kHsi2ZeroRegs[] = {0xC888, 0xE888, 0xC088, 0xE088};

constexpr size_t KDN_CMAC_TAG_LEN = 16;
// The largest request is a slot programming with a blob, 16 + 80 = 96 bytes.
constexpr size_t kReqMax = 128;
// Command word, then a second word that the handlers don't read; in a reply it carries the status.
constexpr size_t kHdr = 8;

// Labels of the wrapping-key derivation, by blob kind.
constexpr uint8_t kLabelPerBoot[6] = {'s', 'k', 'w', 'r', 'a', 'p'};
constexpr uint8_t kLabelPersistent[6] = {'k', 'd', 'n', 'k', 'e', 'y'};
// Fixed field of the secret derivation.
constexpr uint8_t kKdfFixed[12] = {'k', 'd', 'n', '-', 'c', 'm', 'a', 'c', '-', 'k', 'd', 'f'};

// This context and the next differ, so one wrapped key gives unrelated values as a raw secret and
// as a slot key.
constexpr uint8_t kRawSecretCtx[28] = {'r', 'a', 'w', ' ', 's', 'e', 'c', 'r', 'e', 't', 0,
                                       0,   0,   0,   0,   0,   0,   0,   0,   0x02, 0x17,
                                       0x00, 0x80, 0x50, 0, 0, 0, 0};
constexpr uint8_t kInlineKeyCtx[36] = {
    'i', 'n', 'l', 'i', 'n', 'e', ' ', 'e', 'n', 'c', 'r', 'y', 'p', 't', 'i', 'o', 'n', ' ',
    'k', 'e', 'y', 0,   0,   0,   0,   0,   0,   0x02, 0x43, 0x00, 0x82, 0x50, 0, 0, 0, 0};

// Set by dolvane_kdn_init; the four accessors below are valid after that.
uint8_t *esk_page;
uintptr_t hsi2_base;
uintptr_t zelcore_base;
// All zeros from start-up until the first successful KDN_CMD_NEW_BOOT_VALUE.
alignas(4) uint8_t boot_value[KDN_BOOT_VALUE_LEN];
// The handlers read their arguments straight from here, so it has to stay intact until the reply
// is built.
alignas(4) uint8_t req[kReqMax];

uint8_t *esk() { return esk_page + kEskOff; }
uint8_t *wrap_key() { return esk_page + kWrapKeyOff; }
uint8_t *key_scratch() { return esk_page + kKeyScratchOff; }
uint8_t *inline_key() { return esk_page + kInlineKeyOff; }

uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void put_be32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i));
}

void reg_write(uintptr_t base, uint32_t off, uint32_t v) {
  mmio_write32((volatile uint32_t *)(base + off), v);
}

// The 31-byte input of the wrapping-key derivation.
constexpr size_t kWrapInputLen = 31;
// Layout: counter in bytes 0 to 3, label in 4 to 9, a zero, salt in 11 to 26, and the key length
// of 256 bits in 27 to 30. Both numbers are big-endian.
void build_wrap_input(uint8_t in[kWrapInputLen], uint32_t counter, bool per_boot,
                      const uint8_t salt[16]) {
  put_be32(in, counter);
  memcpy(in + 4, per_boot ? kLabelPerBoot : kLabelPersistent, 6);
  in[10] = 0;
  memcpy(in + 11, salt, 16);
  put_be32(in + 27, 256);
}

// The GCM key of a blob: a raw per-boot key derived from the ESK at
// ESK-page offset 2080, or the derivation data of a key-manager key.
struct blob_key {
  // Points at wrap_key() or at the caller's input buffer, so neither may be wiped before the GCM
  // call has used it.
  const void *key;
  size_t len;
  uint32_t type;
};

// Reads the flags and salt of the blob, so both must be filled in before the call. On success the
// caller wipes wrap_key() and input.
int derive_wrapping_key(const uint8_t *blob_bytes, uint8_t input[kWrapInputLen], blob_key *out) {
  const kdn_key_blob *b = (const kdn_key_blob *)blob_bytes;
  bool per_boot = b->flags & KDN_BLOB_FLAG_PER_BOOT;
  if (!per_boot) {
    // No key is computed here: the input itself is the derivation data for the key manager, with
    // the counter left at 0.
    build_wrap_input(input, 0, false, b->salt);
    *out = {input, kWrapInputLen, SSS_KEY_TYPE_KM};
    return 0;
  }
  int rc = 0;
  // Each CMAC gives 16 bytes: counter 1 fills the first half of the key, counter 2 the second.
  for (uint32_t i = 1; i <= 2 && rc == 0; i++) {
    build_wrap_input(input, i, true, b->salt);
    rc = sss_aes_cmac(wrap_key() + 16 * (i - 1), 16, esk(), kEskLen, input, kWrapInputLen,
                      false);
  }
  // Removes the ESK from the engine after a failed round too; the first error is the one returned.
  int crc = sss_aes_clear_engine_key(SSS_KEY_TYPE_RAW);
  if (rc == 0) rc = crc;
  if (rc) {
    secure_wipe(wrap_key(), 32);
    secure_wipe(input, kWrapInputLen);
    return rc;
  }
  *out = {wrap_key(), 32, SSS_KEY_TYPE_RAW};
  return 0;
}

}  // namespace

// The order matters: bytes 0 to 31 (version, flags, size, salt and IV) are authenticated by the
// GCM, so they must be final before it runs. Flags are cut to their low 8 bits.
int kdn_wrap_key_blob(uint8_t blob[KDN_BLOB_SIZE], const uint8_t key[32], uint32_t flags) {
  kdn_key_blob *b = (kdn_key_blob *)blob;
  b->version = KDN_BLOB_VERSION;
  b->flags = (uint8_t)flags;
  b->key_size[0] = KDN_WRAPPED_KEY_LEN;
  b->key_size[1] = 0;
  alignas(4) uint8_t rnd[16];
  int rc = rng(rnd, 16);
  // rng returns the number of bytes drawn, so a short count is turned into an error.
  if (rc != 16) return rc < 0 ? rc : ERR_BAD_STATE;
  memcpy(b->salt, rnd, 16);
  rc = rng(rnd, 12);
  if (rc != 12) return rc < 0 ? rc : ERR_BAD_STATE;
  memcpy(b->iv, rnd, 12);
  secure_wipe(rnd, sizeof(rnd));

  uint8_t input[kWrapInputLen];
  blob_key k;
  rc = derive_wrapping_key(blob, input, &k);
  if (rc) return rc;
  rc = sss_aes_gcm_encrypt(b->tag, sizeof(b->tag), b->key, sizeof(b->key), k.key, k.len, k.type,
                           SSS_AES_MODE_GCM, b->iv, sizeof(b->iv), blob, 32, key,
                           KDN_WRAPPED_KEY_LEN, true);
  secure_wipe(wrap_key(), 32);
  secure_wipe(input, sizeof(input));
  return rc < 0 ? rc : 0;
}

// A non-zero return means that key must not be used.
int kdn_unwrap_key_blob(uint8_t key[32], const uint8_t blob[KDN_BLOB_SIZE]) {
  const kdn_key_blob *b = (const kdn_key_blob *)blob;
  uint8_t input[kWrapInputLen];
  blob_key k;
  int rc = derive_wrapping_key(blob, input, &k);
  if (rc) return rc;
  // The length comes from the blob; cmac_kdf and cmd_rewrap refuse any size but 32 before they
  // call this.
  uint32_t len = (uint32_t)b->key_size[0] | (uint32_t)b->key_size[1] << 8;
  rc = sss_aes_gcm_decrypt(key, KDN_WRAPPED_KEY_LEN, k.key, k.len, k.type, SSS_AES_MODE_GCM,
                           b->iv, sizeof(b->iv), blob, 32, b->tag, sizeof(b->tag), b->key, len,
                           true);
  secure_wipe(wrap_key(), 32);
  secure_wipe(input, sizeof(input));
  return rc < 0 ? rc : 0;
}

// Counter-mode derivation with AES-CMAC as the function, keyed by the unwrapped key. out_len must
// be a multiple of 16: 32 bytes take two rounds, 64 take four. Returns out_len on success.
int cmac_kdf(uint8_t *out, size_t out_len, const uint8_t blob[KDN_BLOB_SIZE],
             const uint8_t *context, size_t context_len) {
  const kdn_key_blob *b = (const kdn_key_blob *)blob;
  if (!(b->flags & KDN_BLOB_FLAG_PER_BOOT) || b->key_size[0] != 32 || b->key_size[1] != 0)
    return ERR_INVALID_ARGS;
  int rc = kdn_unwrap_key_blob(key_scratch(), blob);
  if (rc) {
    DLOG("rc = %d\n", rc);
    return rc;
  }
  DASSERT_TEXT((out_len % KDN_CMAC_TAG_LEN) == 0, "(dkey_len % KDN_CMAC_TAG_LEN) == 0",
               "dolvane-kdn", "cmac_kdf");
  uint8_t input[4 + sizeof(kKdfFixed) + 64 + 4];
  // Counter, fixed field, context and output length: the 28-byte context gives 4 + 12 + 28 + 4 =
  // 48 bytes.
  size_t in_len = 4 + sizeof(kKdfFixed) + context_len + 4;
  DASSERT_TEXT(in_len <= sizeof(input), "in_len <= sizeof(input)", "dolvane-kdn", "cmac_kdf");
  memcpy(input + 4, kKdfFixed, sizeof(kKdfFixed));
  memcpy(input + 4 + sizeof(kKdfFixed), context, context_len);
  // The length in bits is part of the input, 512 for a 64-byte slot key, so a shorter output is
  // not a prefix of a longer one.
  put_be32(input + in_len - 4, (uint32_t)(out_len * 8));
  rc = 0;
  for (size_t i = 1; i <= out_len / KDN_CMAC_TAG_LEN && rc == 0; i++) {
    // Just the counter changes between rounds.
    put_be32(input, (uint32_t)i);
    rc = sss_aes_cmac(out + (i - 1) * KDN_CMAC_TAG_LEN, KDN_CMAC_TAG_LEN, key_scratch(), 32,
                      input, in_len, false);
  }
  int crc = sss_aes_clear_engine_key(SSS_KEY_TYPE_RAW);
  if (rc == 0) rc = crc;
  secure_wipe(key_scratch(), 32);
  secure_wipe(input, sizeof(input));
  return rc ? rc : (int)out_len;
}

namespace {

// Writes the same 16 words to both register windows, at 0x1100 to 0x113c in one and 0 to 0x3c in
// the other.
void write_boot_value() {
  for (uint32_t i = 0; i < KDN_BOOT_VALUE_LEN / 4; i++) {
    uint32_t w = le32(boot_value + 4 * i);
    reg_write(hsi2_base, kHsi2BootValue + 4 * i, w);
    reg_write(zelcore_base, kZelcoreBootValue + 4 * i, w);
  }
}

// A 12-byte request asks for a fresh random key; a 44-byte one brings its own key after the flags.
int cmd_wrap_key(size_t len, uint8_t *data) {
  int rc;
  if (len == kHdr + 4) {
    rc = rng(key_scratch(), 32);
    if (rc != 32) return rc < 0 ? rc : ERR_BAD_STATE;
  } else if (len == kHdr + 4 + 32) {
    memcpy(key_scratch(), req + 12, 32);
  } else {
    return ERR_BAD_LEN;
  }
  rc = kdn_wrap_key_blob(data, key_scratch(), le32(req + 8));
  return rc;
}

int cmd_rewrap(size_t len, uint8_t *data) {
  if (len != kHdr + KDN_BLOB_SIZE) return ERR_BAD_LEN;
  const kdn_key_blob *b = (const kdn_key_blob *)(req + kHdr);
  if ((b->flags & KDN_BLOB_FLAG_PER_BOOT) || b->key_size[0] != 32 || b->key_size[1] != 0)
    return ERR_INVALID_ARGS;
  int rc = kdn_unwrap_key_blob(key_scratch(), req + kHdr);
  if (rc) return rc;
  // The new blob gets this flag alone; other flag bits of the old one are dropped.
  return kdn_wrap_key_blob(data, key_scratch(), KDN_BLOB_FLAG_PER_BOOT);
}

// Returns a secret derived from the wrapped key, not the key itself.
int cmd_unwrap(size_t len, uint8_t *data) {
  if (len != kHdr + KDN_BLOB_SIZE) return ERR_BAD_LEN;
  int rc = cmac_kdf(data, 32, req + kHdr, kRawSecretCtx, sizeof(kRawSecretCtx));
  // The positive length becomes 0, because a non-zero status would suppress the reply data.
  return rc < 0 ? rc : 0;
}

int cmd_program_slot(size_t len) {
  if (len < 16) return ERR_BAD_LEN;
  uint32_t slot = le32(req + 8);
  uint32_t cfg = le32(req + 12);
  if (slot >= KDN_NUM_SLOTS) return ERR_INVALID_ARGS;
  // Without a blob the slot is cleared: zero key and zero configuration, whatever cfg the request
  // holds.
  if (len == 16) {
    static const uint8_t zero[KDN_KEY_LEN] = {};
    kdn_dev_load_key(slot, 0, zero);
    return 0;
  }
  if (len != 16 + KDN_BLOB_SIZE) return ERR_BAD_LEN;
  // A newly drawn boot value reaches the registers here, not when it is drawn.
  write_boot_value();
  int rc = cmac_kdf(inline_key(), KDN_KEY_LEN, req + 16, kInlineKeyCtx, sizeof(kInlineKeyCtx));
  if (rc >= 0) {
    kdn_dev_load_key(slot, cfg, inline_key());
    rc = 0;
  }
  return rc;
}

// A failed draw leaves the previous boot value in place and is reported.
int cmd_new_boot_value() {
  alignas(4) uint8_t fresh[KDN_BOOT_VALUE_LEN];
  int rc = rng(fresh, sizeof(fresh));
  if (rc == (int)sizeof(fresh)) {
    memcpy(boot_value, fresh, sizeof(fresh));
    rc = 0;
  } else if (rc >= 0) {
    rc = ERR_BAD_STATE;
  }
  secure_wipe(fresh, sizeof(fresh));
  return rc;
}

// A failed command is reported to the client as a status and the handler returns 0; a negative
// return means that receiving or sending failed.
int dolvane_kdn_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)port;
  (void)ctx;
  int rc = kipc_recv1(chan, kHdr, req, sizeof(req));
  if (rc < 0) {
    DLOG("recv err: = %d\n", rc);
    secure_wipe(req, sizeof(req));
    return rc;
  }
  size_t len = (size_t)rc;
  uint32_t cmd = le32(req);
  alignas(4) uint8_t data[KDN_BLOB_SIZE];
  size_t data_len = 0;
  int status;
  switch (cmd) {
    case KDN_CMD_WRAP_KEY:
      status = cmd_wrap_key(len, data);
      data_len = KDN_BLOB_SIZE;
      break;
    case KDN_CMD_REWRAP:
      status = cmd_rewrap(len, data);
      data_len = KDN_BLOB_SIZE;
      break;
    case KDN_CMD_UNWRAP:
      status = cmd_unwrap(len, data);
      data_len = 32;
      break;
    case KDN_CMD_PROGRAM_SLOT:
      status = cmd_program_slot(len);
      break;
    case KDN_CMD_NEW_BOOT_VALUE:
      status = cmd_new_boot_value();
      break;
    default:
      status = ERR_INVALID_ARGS;
      break;
  }
  // Wiped here so that every handler can return early without cleaning up.
  secure_wipe(key_scratch(), 32);
  secure_wipe(inline_key(), KDN_KEY_LEN);
  secure_wipe(wrap_key(), 32);

  uint8_t hdr[kHdr];
  // The top bit marks a reply: command 70 is answered as 0x80000046.
  put_le32(hdr, cmd | 0x80000000u);
  put_le32(hdr + 4, (uint32_t)status);
  // A failed command may have left a partial blob in data, so the header goes out alone.
  if (status != 0) data_len = 0;
  rc = data_len ? kipc_send2(chan, hdr, sizeof(hdr), data, (uint32_t)data_len)
                : kipc_send1(chan, hdr, sizeof(hdr));
  secure_wipe(data, sizeof(data));
  secure_wipe(req, sizeof(req));
  if (rc < 0) {
    DLOG("send err: = %d\n", rc);
    return rc;
  }
  return 0;
}

const uuid_t kKdnClient = DOLVANE_KDN_CLIENT_UUID;
const uuid_t *const kKdnAllowed[] = {&kKdnClient};
const struct kipc_port_acl kKdnAcl = {
    IPC_PORT_ALLOW_SECURE_CONNECT, 1, kKdnAllowed, nullptr};
const struct kipc_port kKdnPort = {"com.ostrell.zel.dolvane.sss.kdn", 128, 1, &kKdnAcl,
                                   nullptr};
const struct kipc_srv_ops kKdnOps = {nullptr, dolvane_kdn_on_message, nullptr, nullptr,
                                     nullptr};

int kdn_sysregs_init() {
  void *base = nullptr;
  if (dolvane_map_io(kHsi2IoId, kHsi2Size, &base) < 0) {
    DLOG("hsi2 sysregs mmap failed\n");
    return -1;
  }
  hsi2_base = (uintptr_t)base;
  for (uint32_t off : kHsi2ZeroRegs) reg_write(hsi2_base, off, 0);
  base = nullptr;
  if (dolvane_map_io(kZelcoreIoId, kZelcoreSize, &base) < 0) {
    DLOG("zelcore sysregs mmap failed\n");
    return -1;
  }
  zelcore_base = (uintptr_t)base;
  return 0;
}

}  // namespace

int dolvane_kdn_init(struct kipc_hset *hset) {
  void *page = nullptr;
  if (dolvane_map_io(kEskIoId, kEskPageSize, &page) < 0) {
    DLOG("esk mmap failed\n");
    return -1;
  }
  esk_page = (uint8_t *)page;
  // Drawn anew at each start, which is what makes per-boot blobs useless after a restart.
  int rc = rng(esk(), kEskLen);
  if (rc != (int)kEskLen) {
    DLOG("Failed (%d) to generate ESK\n", rc);
    return rc < 0 ? rc : ERR_BAD_STATE;
  }
  rc = kdn_dev_init(kKdnIoId, kKdnSize, nullptr);
  if (rc) {
    DLOG("Failed (%d) to init kdn device\n", rc);
    return rc;
  }
  if (kdn_sysregs_init()) {
    DLOG("Failed (%d) to init kdn sysregs\n", -1);
    return -1;
  }
  // Comes last, once the page, the slots and the registers are ready for requests.
  rc = kipc_add_service(hset, &kKdnPort, 1, 1, &kKdnOps);
  if (rc) return rc;
  DLOG("service is online\n");
  return 0;
}
