// The crypto service "com.ostrell.zel.dolvane.zel": per-channel shared-memory
// slots, the request framing and every command, each checked before the
// engine runs.

#include "dolvane_srv.h"

#include <stdlib.h>
#include <string.h>

// Serves cryptographic commands to a fixed set of client apps over an IPC port. Each message is
// copied into one global request buffer, dispatch picks the command from the first word, and the
// command checks lengths and parameters before it calls the engine. Results go back as a status
// plus optional bytes from static output buffers. Larger inputs and outputs travel through shared
// memory that a client maps first, kept per channel in four slots. Because the buffers are global,
// one message is served at a time, and they are wiped after each served message, once the reply is
// sent.
#define KASSERT_SRC "dolvane-srv"
#include "dlog.h"
#include "dolvane_config.h"
#include "kipc/assert.h"
#include "kipc/kipc_srv.h"
#include "pka.h"
#include "sss.h"
#include "ssmt_client.h"

#define LOG_TAG "dolvane-srv"

namespace {

// The OAEP request sets this size: 8 bytes of header, 28 of parameters and a 512-byte modulus make
// 548. A command with a longer request needs a larger value here, since req is sized by it.
constexpr uint32_t kMsgMax = 548;
// A request starts with the command word at offset 0; parameters start at offset 8. The commands
// compute msg_len - kHdr unsigned, which relies on dolvane_srv_on_message refusing messages
// shorter than this.
constexpr uint32_t kHdr = 8;
// Set on the command number in a reply, so command 12 is answered as 0x8000000c. Command numbers
// must stay below this bit.
constexpr uint32_t kRspBit = 0x80000000u;
constexpr uint32_t kShmSlots = 4;
constexpr uint32_t kShmAccessMask = KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE;

// These numbers are part of the protocol with the clients: dispatch compares them with the first
// request word, so changing one breaks existing callers.
enum : uint32_t {
  DOLVANE_CMD_MAP_SHM = 1,
  DOLVANE_CMD_UNMAP_SHM = 2,
  DOLVANE_CMD_HASH_PHYS = 10,
  DOLVANE_CMD_HASH_SHM = 11,
  DOLVANE_CMD_HASH = 12,
  DOLVANE_CMD_HMAC = 13,
  DOLVANE_CMD_RSA_VERIFY = 20,
  DOLVANE_CMD_AES_GCM_ENCRYPT = 30,
  DOLVANE_CMD_AES_GCM_DECRYPT = 31,
  DOLVANE_CMD_RSA_OAEP_ENCRYPT = 40,
  DOLVANE_CMD_EC_PUBLIC_KEY = 80,
  DOLVANE_CMD_ECDH = 81,
  DOLVANE_CMD_ECDSA_SIGN = 83,
  DOLVANE_CMD_P256_GEN_PAIR = 84,
  DOLVANE_CMD_ECDSA_VERIFY = 85,
  DOLVANE_CMD_P384_KEY_FROM_SEED = 86,
  DOLVANE_CMD_RNG = 90,
  DOLVANE_CMD_KDF = 100,
  DOLVANE_CMD_LOAD_TZ_L1_SS_KEY = 110,
};

// One mapping of client memory. A null addr marks the slot as free; size and flags are what later
// bounds and write checks rely on.
struct dolvane_srv_shm {
  uint8_t *addr;
  uint32_t size;
  uint32_t flags;
};

// Owned by the channel: allocated zeroed on connect, so that all slots start free, and released on
// cleanup. Clients name slots 1 to 4, which are indexes 0 to 3 here.
struct dolvane_srv_chan_ctx {
  dolvane_srv_shm shm[kShmSlots];
};

// The reply of one command: status and optional data.
struct reply {
  int32_t status;
  // Borrowed, not owned. The data is sent after the command has returned, so it must point to one
  // of the static buffers below and not to a local array.
  const void *data;
  uint32_t len;
};

// The request being served (zero between messages) and its attached handle.
alignas(16) uint8_t req[kMsgMax];
// Valid only while a message is being served. Commands may use it but must not close it, because
// dolvane_srv_on_message closes it after the reply.
handle_t req_handle = INVALID_IPC_HANDLE;
// Digests and MACs.
alignas(4) uint8_t rsp_data[64];
// Public keys, signatures, shared secrets and key pairs.
alignas(4) uint8_t ec_out[96 + 32];
// Random bytes and derived keys.
alignas(4) uint8_t out256[256];
// The tag of a GCM encryption.
alignas(4) uint8_t gcm_tag[16];

const uuid_t kClients[] = DOLVANE_ZEL_CLIENT_UUIDS;
// The access list takes pointers to identities, so this repeats the table as addresses. Adding a
// client means changing this list, the count in kAcl and the assertion together.
const uuid_t *const kClientList[] = {&kClients[0], &kClients[1], &kClients[2]};
static_assert(sizeof(kClients) / sizeof(kClients[0]) == 3, "three client identities");

const kipc_port_acl kAcl = {IPC_PORT_ALLOW_SECURE_CONNECT, 3, kClientList, nullptr};
const kipc_port kPort = {"com.ostrell.zel.dolvane.zel", kMsgMax, 1, &kAcl, nullptr};

// Reads through memcpy, so the offset needs no alignment. There is no bounds check: the caller
// must keep off + 4 within req. A word past the end of a short message reads as zero because req
// is wiped between messages, which lets some commands read before they check the length.
uint32_t word(uint32_t off) {
  uint32_t v;
  memcpy(&v, req + off, 4);
  return v;
}

// Rounds up to a multiple of 4 in 64 bits, so a huge client length cannot wrap to a small one: 5
// gives 8, and 0xfffffffd gives 0x100000000 rather than 0.
uint64_t pad4(uint64_t n) { return (n + 3) & ~(uint64_t)3; }

reply status(int32_t s) { return {s, nullptr, 0}; }

// The region rule: slot 1-4, offset a multiple of 4, mapped, and the length
// inside the slot. An output region must also be mapped writable.
uint8_t *dolvane_srv_shm_region(dolvane_srv_chan_ctx *ctx, uint32_t slot, uint32_t off,
                                uint32_t len, bool output = false) {
  // The slot is checked before it is used as an index. Only the offset must be aligned; the length
  // may be any number.
  if (!ctx || slot < 1 || slot > kShmSlots || off % 4) return nullptr;
  dolvane_srv_shm *s = &ctx->shm[slot - 1];
  // The offset is compared first so that the subtraction cannot wrap, and off + len is never
  // computed. With a 4096-byte slot, offset 4092 and length 8 leave 4 bytes and are refused. A
  // length of 0 passes even at offset 4096, but still needs a mapped slot.
  if (!s->addr || off > s->size || s->size - off < len) return nullptr;
  if (output && !(s->flags & KESLIN_MMAP_FLAG_PROT_WRITE)) return nullptr;
  return s->addr + off;
}

// The slot is emptied whatever keslin_munmap returns; a failure is only logged. The slot therefore
// counts as free afterwards and its old address is no longer used. The flag changes only the log
// text.
void unmap_slot(dolvane_srv_shm *s, uint32_t index, bool all) {
  long rc = keslin_munmap(s->addr, s->size);
  if (rc < 0) {
    if (all)
      DLOG("munmap(shm[%u]) failed: %d\n", index, (int)rc);
    else
      DLOG("munmap() failed: %d\n", (int)rc);
  }
  *s = {};
}

// Used both for a client's request to unmap everything and for channel cleanup. Free slots are
// skipped, so calling it again does nothing.
void dolvane_srv_unmap_shm(dolvane_srv_chan_ctx *ctx) {
  for (uint32_t i = 0; i < kShmSlots; i++)
    if (ctx->shm[i].addr) unmap_slot(&ctx->shm[i], i, true);
}

// Key-manager derivation data that the service keeps for its own keys: the
// counter-only data of the hardware-bound P-256 key, and the wrapping input
// of the KDN service's persistent blobs. A client's HMAC or GCM under these
// would hand out the device key or open and forge KDN blobs.
bool reserved_hmac_km_data(const uint8_t *d, uint32_t len) {
  // Byte 0 is the counter and may hold any value; the data is reserved when the other 59 bytes are
  // all zero. ORing them into acc gives 0 only in that case.
  if (len != 60) return false;
  uint8_t acc = 0;
  for (uint32_t i = 1; i < len; i++) acc |= d[i];
  return acc == 0;
}

bool reserved_aes_km_data(const uint8_t *d, uint32_t len) {
  static const uint8_t kKdnLabel[7] = {'k', 'd', 'n', 'k', 'e', 'y', 0};
  // The length test comes first and keeps the comparison, which reads bytes 4 to 10, inside the
  // data. The label includes its final zero byte, and the bytes around it are ignored.
  return len == 31 && !memcmp(d + 4, kKdnLabel, 7);
}

// --- Shared memory -------------------------------------------------------------

int cmd_map_shm(dolvane_srv_chan_ctx *ctx, uint32_t payload, reply *r) {
  if (payload < 8) {
    *r = status(ERR_INVALID_ARGS);
    return 0;
  }
  // The lowest free slot is taken, so a number given back by an unmap can be handed out again for
  // a different mapping.
  uint32_t i = 0;
  while (i < kShmSlots && ctx->shm[i].addr) i++;
  if (i == kShmSlots) {
    *r = status(ERR_BUSY);
    return 0;
  }
  uint32_t size = word(8);
  // Only the access bits reach the kernel: any other flag would change what
  // the mapping is (an I/O window instead of the client's memory).
  uint32_t flags = word(12) & kShmAccessMask;
  if (req_handle == INVALID_IPC_HANDLE) return ERR_INVALID_ARGS;
  void *addr = nullptr;
  long rc = keslin_mmap(&addr, size, flags, req_handle);
  if (rc < 0 || !addr) return ERR_INVALID_ARGS;
  // The masked flags are stored, not the client's word, so the write check in
  // dolvane_srv_shm_region sees the access that was really requested from the kernel.
  ctx->shm[i] = {(uint8_t *)addr, size, flags};
  *r = status((int32_t)(i + 1));
  return 0;
}

// Slot 0 means all slots and succeeds even if none is mapped. Naming a single slot that is free is
// an error, and so is a number above 4, with a different code.
reply cmd_unmap_shm(dolvane_srv_chan_ctx *ctx, uint32_t payload) {
  if (payload != 4) return status(ERR_INVALID_ARGS);
  uint32_t slot = word(8);
  if (slot > kShmSlots) return status(ERR_NOT_VALID);
  if (slot == 0) {
    dolvane_srv_unmap_shm(ctx);
    return status(0);
  }
  if (!ctx->shm[slot - 1].addr) return status(ERR_INVALID_ARGS);
  unmap_slot(&ctx->shm[slot - 1], slot - 1, false);
  return status(0);
}

// --- Hashes --------------------------------------------------------------------

size_t digest_len_of(uint32_t id) { return id == 1 ? 32 : id == 2 ? 48 : id == 3 ? 64 : 0; }

reply hash_phys(uint32_t payload) {
  if (payload < 20) return status(ERR_BAD_LEN);
  // Five words fill the 20 payload bytes required above. The address arrives in two halves, low
  // half first.
  uint32_t lo = word(8), hi = word(12), id = word(16), len = word(20), sd = word(24);
  if (len < 16 || len % 16 || lo % 16) return status(ERR_INVALID_ARGS);
  // The engine reads memory under the security domain named here; without
  // one nothing limits what it reads. A range past the top of the address
  // space names no memory.
  const uint64_t addr = (uint64_t)hi << 32 | lo;
  // Comparing with UINT64_MAX - len avoids the wrap that addr + len could suffer. With len 16, the
  // highest address that passes this test is 0xffffffffffffffef.
  if (sd == 0 || addr > UINT64_MAX - len) return status(ERR_INVALID_ARGS);
  size_t n = digest_len_of(id);
  if (!n) return status(ERR_NOT_SUPPORTED);
  // Must succeed before the engine is started, since the transfer runs under this domain. All
  // parameter checks come earlier, so a malformed request never reaches it.
  int rc = ssmt_request(sd);
  if (rc < 0) return status(rc);
  rc = id == 1   ? sss_sha256_phys(rsp_data, n, lo, hi, len)
       : id == 2 ? sss_sha384_phys(rsp_data, n, lo, hi, len)
                 : sss_sha512_phys(rsp_data, n, lo, hi, len);
  // A transfer the bus refused (nothing behind the address) fails here.
  if (rc < 0) return status(rc);
  size_t hash_len = n;
  // On success the engine returns the digest length. Any other non-negative count would mean the
  // reply below announces bytes that were not written, so it is an assertion and not a client
  // error.
  KASSERT((size_t)rc == hash_len);
  return {0, rsp_data, (uint32_t)n};
}

// Hashes a shared-memory part followed by the bytes carried in the message from offset 32 on.
// Either part may be empty. A 40-byte message with len 4096 hashes 4096 shared bytes and then 8
// inline bytes.
reply hash_shm(dolvane_srv_chan_ctx *ctx, uint32_t msg_len) {
  uint32_t id = word(8);
  size_t n = digest_len_of(id);
  if (msg_len - kHdr < 24 || !n) return status(ERR_INVALID_ARGS);
  uint32_t slot = word(16), off = word(20), len = word(24);
  uint8_t *shm = nullptr;
  // With length 0 the slot and offset are not looked at, so a client without any mapping can hash
  // inline data alone.
  if (len) {
    shm = dolvane_srv_shm_region(ctx, slot, off, len);
    if (!shm) return status(ERR_INVALID_ARGS);
  }
  uint8_t *inl = req + 32;
  uint32_t inl_len = msg_len - 32;

  // One entry for each part. The count moves on only after a successful preparation, so the
  // entries stay packed and an inline part alone lands in entry 0.
  sss_dma_region regions[2];
  uint32_t count = 0;
  bool shm_prepared = false, inl_prepared = false;
  int rc = 0;
  if (len) {
    long prc = keslin_prepare_dma(shm, len, KESLIN_DMA_FLAG_TO_DEVICE, &regions[count], 1);
    // Room for exactly one region is offered, so one is the only usable answer. A negative code is
    // passed on; any other count becomes ERR_INVALID_ARGS, and the hash does not start.
    if (prc == 1) {
      shm_prepared = true;
      count++;
    } else {
      rc = prc < 0 ? (int)prc : ERR_INVALID_ARGS;
    }
  }
  if (rc == 0 && inl_len) {
    long prc = keslin_prepare_dma(inl, inl_len, KESLIN_DMA_FLAG_TO_DEVICE, &regions[count], 1);
    if (prc == 1) {
      inl_prepared = true;
      count++;
    } else {
      rc = prc < 0 ? (int)prc : ERR_INVALID_ARGS;
    }
  }
  if (rc == 0) {
    if (count == 0) {
      // Nothing to fetch: the empty message goes through the FIFO.
      rc = id == 1 ? sss_sha256(rsp_data, n, req, 0)
           : id == 2 ? sss_sha384(rsp_data, n, req, 0)
                     : sss_sha512(rsp_data, n, req, 0);
    } else {
      rc = id == 1   ? sss_sha256_ddma(rsp_data, n, regions, count, 0)
           : id == 2 ? sss_sha384_ddma(rsp_data, n, regions, count, 0)
                     : sss_sha512_ddma(rsp_data, n, regions, count, 0);
    }
  }
  // Each flag records a preparation that needs its matching finish, also when the other
  // preparation or the hash failed. A failure to finish is logged but does not change the result.
  if (shm_prepared) {
    long frc = keslin_finish_dma(shm, len, KESLIN_DMA_FLAG_TO_DEVICE);
    if (frc < 0) DLOG("Failed to finish_dma rc(%d)\n", (int)frc);
  }
  if (inl_prepared) {
    long frc = keslin_finish_dma(inl, inl_len, KESLIN_DMA_FLAG_TO_DEVICE);
    if (frc < 0) DLOG("Failed to finish_dma rc(%d)\n", (int)frc);
  }
  if (rc <= 0) return status(rc);
  size_t hash_len = n;
  KASSERT((size_t)rc == hash_len);
  return {0, rsp_data, (uint32_t)n};
}

reply cmd_hash(uint32_t msg_len) {
  // The first test must come first: it guarantees at least 16 bytes, without which msg_len - 16
  // would wrap and let any length through. Extra bytes after the message data are accepted and
  // ignored.
  if (msg_len - kHdr < 8 || word(12) > msg_len - 16) return status(ERR_INVALID_ARGS);
  uint32_t id = word(8), len = word(12);
  size_t n = digest_len_of(id);
  if (!n) return status(ERR_NOT_SUPPORTED);
  int rc = id == 1   ? sss_sha256(rsp_data, n, req + 16, len)
           : id == 2 ? sss_sha384(rsp_data, n, req + 16, len)
                     : sss_sha512(rsp_data, n, req + 16, len);
  if (rc < 0) return status(rc);
  return {0, rsp_data, (uint32_t)n};
}

reply cmd_hmac(uint32_t msg_len) {
  if (msg_len - kHdr < 16) return status(ERR_INVALID_ARGS);
  uint32_t id = word(8), key_len = word(12), key_type = word(16), data_len = word(20);
  uint64_t key_room = pad4(key_len);
  // The padded key must fit before it is subtracted, or the remaining room would wrap. A 5-byte
  // key takes 8 bytes, so its data starts at offset 32, and a 40-byte message can carry at most 8
  // bytes of data.
  if (key_room > msg_len - 24 || data_len > msg_len - 24 - key_room)
    return status(ERR_INVALID_ARGS);
  if (id != 1) return status(ERR_NOT_SUPPORTED);
  if (key_type != SSS_KEY_TYPE_RAW && key_type != SSS_KEY_TYPE_KM) {
    DLOG("Unsupported key_type %d\n", (int)key_type);
    return status(ERR_NOT_SUPPORTED);
  }
  const uint8_t *key = req + 24;
  // Only derivation data is compared; a raw key with the same bytes is the client's own and is let
  // through. The test precedes the engine call so that no MAC is made under the service's key.
  if (key_type == SSS_KEY_TYPE_KM && reserved_hmac_km_data(key, key_len)) {
    DLOG("Reserved key derivation data\n");
    return status(ERR_INVALID_ARGS);
  }
  int rc = sss_hmac_sha256(rsp_data, 32, key, key_len, key_type, key + key_room, data_len, true);
  if (rc < 0) return status(rc);
  return {0, rsp_data, 32};
}

// --- RSA -----------------------------------------------------------------------

reply cmd_rsa_verify(dolvane_srv_chan_ctx *ctx, uint32_t msg_len) {
  if (msg_len - kHdr < 28) return status(ERR_INVALID_ARGS);
  uint32_t id = word(8), bits = word(12), e = word(16);
  if (bits != 2048 && bits != 3072 && bits != 4096) return status(ERR_INVALID_ARGS);
  size_t dlen = digest_len_of(id);
  // The seven parameter words end at offset 36 and the digest fills the rest exactly: 68 bytes in
  // total for SHA-256 and 84 for SHA-384. Identifier 3 passes here and is refused at the selection
  // below.
  if (!dlen || (e != 65537 && e != 3) || msg_len != 36 + dlen) return status(ERR_INVALID_ARGS);
  uint32_t mod_len = bits / 8;
  // Modulus and signature both have the length of the key, for example 256 bytes for 2048 bits,
  // and may lie in different slots. Both are only read, so a read-only mapping is enough.
  const uint8_t *mod = dolvane_srv_shm_region(ctx, word(20), word(24), mod_len);
  const uint8_t *sig = dolvane_srv_shm_region(ctx, word(28), word(32), mod_len);
  if (!mod || !sig) return status(ERR_INVALID_ARGS);
  int rc;
  if (id == 1)
    rc = sss_rsa_pss_verify_sha256(e, mod, mod_len, sig, mod_len, req + 36);
  else if (id == 2)
    rc = sss_rsa_pss_verify_sha384(e, mod, mod_len, sig, mod_len, req + 36);
  else
    rc = ERR_INVALID_ARGS;  // no SHA-512 verification
  return status(rc);
}

reply cmd_rsa_oaep(dolvane_srv_chan_ctx *ctx, uint32_t msg_len) {
  uint32_t payload = msg_len - kHdr;
  if (payload < 28) {
    DLOG("Bad request header length %d\n", (int)payload);
    return status(ERR_INVALID_ARGS);
  }
  if (word(8) != 4096) return status(ERR_INVALID_ARGS);
  // 28 bytes of parameters and the 512-byte modulus of a 4096-bit key, which sits inline at offset
  // 36. The plaintext and the output are in shared memory.
  if (payload != 540) {
    DLOG("Bad request length %d\n", (int)payload);
    return status(ERR_INVALID_ARGS);
  }
  uint32_t pt_len = word(20), out_len = word(32);
  const uint8_t *pt = dolvane_srv_shm_region(ctx, word(12), word(16), pt_len);
  if (!pt) {
    DLOG("Fail to get source address\n");
    return status(ERR_INVALID_ARGS);
  }
  uint8_t *out = dolvane_srv_shm_region(ctx, word(24), word(28), out_len, true);
  if (!out) {
    DLOG("Fail to get destination address\n");
    return status(ERR_INVALID_ARGS);
  }
  int rc = sss_rsa_oaep_encrypt_sha256(req + 36, SSS_RSA_MOD_LEN, pt, pt_len, out, out_len);
  if (rc < 0) DLOG("RSAES-OAEP encryption failed. rc = %d\n", rc);
  return status(rc);
}

// --- AES-GCM -------------------------------------------------------------------

// The accepted key-material length of a GCM key type, 0 when refused.
size_t sss_check_key_material_len(uint32_t key_type, size_t len, uint32_t aes_bits) {
  const char *tag = "dolvane-sss";
  switch (key_type) {
    case 1:
      if (len != 32) {
        KLOG_TAGGED(tag, "Bad key material length %zu\n", len);
        return 0;
      }
      if (aes_bits != 256) {
        KLOG_TAGGED(tag, "Unsupported AES length %d\n", (int)aes_bits);
        return 0;
      }
      return len;
    case 2:
      if (len < 5 || len > 60) {
        KLOG_TAGGED(tag, "Bad key material length %zu\n", len);
        return 0;
      }
      return len;
    case 3:
      if (len != 48) {
        KLOG_TAGGED(tag, "Bad key material length %zu\n", len);
        return 0;
      }
      return len;
    case 4:
      if (len != 32) {
        KLOG_TAGGED(tag, "Bad key material length %zu\n", len);
        return 0;
      }
      return len;
    default:
      KLOG_TAGGED(tag, "Unsupported key_type %d\n", (int)key_type);
      return 0;
  }
}

// The fixed identifier under which key type 4 handles are looked up.
constexpr uint8_t kOpaqueKeyId[16] = DOLVANE_OPAQUE_KEY_ID;

// Serves both directions. The request holds 14 parameter words, the key material at offset 64, the
// 12-byte IV after it and, for decryption, the expected tag. Text and additional data are in
// shared memory. Encryption returns the tag in the reply; decryption returns only a status.
reply dolvane_srv_aes_gcm(dolvane_srv_chan_ctx *ctx, uint32_t payload, bool decrypt) {
  if (payload < 56) {
    DLOG("Bad request header length\n");
    return status(ERR_INVALID_ARGS);
  }
  uint32_t k = word(8), key_type = word(12), aes_bits = word(16), iv_len = word(20);
  uint32_t aad_slot = word(24), aad_off = word(28), aad_len = word(32);
  uint32_t src_slot = word(36), src_off = word(40), text_len = word(44);
  uint32_t dst_slot = word(48), dst_off = word(52), dst_size = word(56);
  uint32_t t = word(60);
  if (key_type < 1 || key_type > 4) {
    DLOG("Unsupported key_type %d\n", (int)key_type);
    return status(ERR_INVALID_ARGS);
  }
  if (!sss_check_key_material_len(key_type, k, aes_bits)) return status(ERR_INVALID_ARGS);
  if (t > 16) {
    DLOG("Bad tag length %d\n", (int)t);
    return status(ERR_INVALID_ARGS);
  }
  if (iv_len != 12) {
    DLOG("Bad IV length %d\n", (int)iv_len);
    return status(ERR_INVALID_ARGS);
  }
  if (aad_len > 128) {
    DLOG("Unsupported AAD size %d\n", (int)aad_len);
    return status(ERR_INVALID_ARGS);
  }
  if (text_len > dst_size) {
    DLOG("Short destination buffer %d\n", (int)dst_size);
    return status(ERR_INVALID_ARGS);
  }
  // 56 bytes of parameters plus the 12-byte IV give 68. A 32-byte key makes an encryption payload
  // of 100 bytes; decryption with a 16-byte tag needs 116. The exact match is what keeps the
  // copies of IV and tag inside the received message.
  if (payload != 68 + k + (decrypt ? t : 0)) {
    DLOG("Bad request length %zu\n", (size_t)payload);
    return status(ERR_INVALID_ARGS);
  }
  alignas(4) uint8_t iv[12];
  alignas(4) uint8_t tag[16] = {};
  memcpy(iv, req + 64 + k, 12);
  if (decrypt) memcpy(tag, req + 76 + k, t);

  const uint8_t *src = dolvane_srv_shm_region(ctx, src_slot, src_off, text_len);
  if (!src) {
    DLOG("Fail to get source address\n");
    return status(ERR_INVALID_ARGS);
  }
  // Checked for text_len, the bytes the operation produces, and not for the larger size the client
  // may have declared. Source and destination may be the same region.
  uint8_t *dst = dolvane_srv_shm_region(ctx, dst_slot, dst_off, text_len, true);
  if (!dst) {
    DLOG("Fail to get destination address\n");
    return status(ERR_INVALID_ARGS);
  }
  const uint8_t *aad = nullptr;
  // Without additional data the slot and offset are ignored and the pointer stays null.
  if (aad_len) {
    aad = dolvane_srv_shm_region(ctx, aad_slot, aad_off, aad_len);
    if (!aad) {
      DLOG("Fail to get aad address\n");
      return status(ERR_INVALID_ARGS);
    }
  }
  // A wrapped key is never brought into the engine here: the engine would
  // run with whatever key it still holds.
  if (key_type == SSS_KEY_TYPE_BLACK) {
    DLOG("Unsupported key_type %d\n", (int)key_type);
    return status(ERR_INVALID_ARGS);
  }
  const uint8_t *key = req + 64;
  if (key_type == SSS_KEY_TYPE_KM && reserved_aes_km_data(key, k)) {
    DLOG("Reserved key derivation data\n");
    return status(ERR_INVALID_ARGS);
  }
  alignas(4) uint8_t opaque[32];
  uint32_t engine_type = key_type;
  // For this type the client sends a handle, not a key. Its first 4 bytes select the key, which
  // the lookup writes into a local buffer; the engine is then given that buffer as a raw 32-byte
  // key. The client does not receive the key bytes.
  if (key_type == 4) {
    uint32_t handle;
    memcpy(&handle, key, 4);
    if (lookup_opaque_key(kOpaqueKeyId, handle, opaque) != 0) {
      secure_wipe(opaque, sizeof(opaque));
      DLOG("Failed to get opaque key\n");
      return status(ERR_INVALID_ARGS);
    }
    key = opaque;
    k = 32;
    engine_type = SSS_KEY_TYPE_RAW;
  }

  int rc;
  if (!decrypt)
    rc = sss_aes_gcm_encrypt(gcm_tag, t, dst, dst_size, key, k, engine_type, SSS_AES_MODE_GCM, iv,
                             12, aad, aad_len, src, text_len, true);
  else
    rc = sss_aes_gcm_decrypt(dst, dst_size, key, k, engine_type, SSS_AES_MODE_GCM, iv, 12, aad,
                             aad_len, tag, t, src, text_len, true);
  // Done before the result is examined, so every path after the engine call has dropped the key.
  // For the other key types the buffer was not filled and the wipe has no effect on the result.
  secure_wipe(opaque, sizeof(opaque));
  secure_wipe(tag, sizeof(tag));
  // Success is the exact text length, so an empty text succeeds with 0. A plain test for negative
  // codes would take a short count for success.
  if (rc != (int)text_len) {
    if (!decrypt)
      DLOG("AES GCM encryption failed. rc = %d\n", rc);
    else
      DLOG("AES GCM decryption failed. rc = %d\n", rc);
    return status(rc);
  }
  if (!decrypt) return {0, gcm_tag, t};
  return status(0);
}

// --- EC ------------------------------------------------------------------------

reply cmd_ec_public_key(uint32_t msg_len) {
  uint32_t curve = word(8), key_type = word(12);
  if (msg_len - kHdr < 12 || (curve != 1 && curve != 2) ||
      (key_type != SSS_EC_KEY_GIVEN && key_type != SSS_EC_KEY_HW))
    return status(ERR_INVALID_ARGS);
  size_t L = curve == 1 ? 32 : 48;
  if (msg_len != (key_type == SSS_EC_KEY_HW ? 20 : 20 + L)) return status(ERR_INVALID_ARGS);
  if (curve == 2 && key_type == SSS_EC_KEY_HW) return status(ERR_NOT_IMPLEMENTED);
  alignas(4) uint8_t priv[48];
  const uint8_t *key = nullptr;
  size_t key_len = 0;
  if (key_type == SSS_EC_KEY_GIVEN) {
    memcpy(priv, req + 20, L);
    key = priv;
    key_len = L;
  }
  int rc;
  if (curve == 1) {
    rc = crypto_ec_p256_compute_pubkey(ec_out, 64, key, key_len, key_type);
    if (rc) DLOG("crypto_ec_p256_compute_pubkey() failed (%d)\n", rc);
  } else {
    rc = crypto_ec_p384_compute_pubkey(ec_out, 96, key, key_len, key_type);
    if (rc) DLOG("crypto_ec_p384_compute_pubkey() failed (%d)\n", rc);
  }
  secure_wipe(priv, sizeof(priv));
  if (rc) return status(rc);
  return {0, ec_out, (uint32_t)(2 * L)};
}

// P-256 only. The peer's public point is at offset 24 and takes 64 bytes, so a request for the
// hardware key has 88 bytes; a private key in the request adds 32 and makes 120. The answer is the
// 32-byte shared secret.
reply cmd_ecdh(uint32_t msg_len) {
  uint32_t curve = word(8), key_type = word(12);
  if (msg_len - kHdr < 80 || curve != 1 ||
      (key_type != SSS_EC_KEY_GIVEN && key_type != SSS_EC_KEY_HW))
    return status(ERR_INVALID_ARGS);
  alignas(4) uint8_t peer[64];
  alignas(4) uint8_t priv[32];
  memcpy(peer, req + 24, 64);
  int rc;
  if (key_type == SSS_EC_KEY_HW) {
    if (msg_len != 88) return status(ERR_INVALID_ARGS);
    rc = crypto_ecdh_p256_compute_secret(ec_out, 32, nullptr, 0, key_type, peer, 64);
  } else {
    if (msg_len != 120) return status(ERR_INVALID_ARGS);
    memcpy(priv, req + 88, 32);
    rc = crypto_ecdh_p256_compute_secret(ec_out, 32, priv, 32, key_type, peer, 64);
    secure_wipe(priv, sizeof(priv));
  }
  if (rc) {
    DLOG("crypto_ecdh_p256_compute_secret() failed (%d)\n", rc);
    return status(rc);
  }
  return {0, ec_out, 32};
}

// Signs a digest that the client has already computed. Each curve accepts one hash, so one length
// L serves for the digest, the private key and each half of the signature.
reply cmd_ecdsa_sign(uint32_t msg_len) {
  uint32_t payload = msg_len - kHdr;
  if (payload < 16) {
    DLOG("Bad length\n");
    return status(ERR_INVALID_ARGS);
  }
  uint32_t curve = word(8), id = word(12), key_type = word(16);
  size_t L;
  if (curve == 2) {
    if (id != 2) {
      DLOG("P384 hash must be SHA384\n");
      return status(ERR_INVALID_ARGS);
    }
    L = 48;
  } else if (curve == 1) {
    if (id != 1) {
      DLOG("P256 hash must be SHA256\n");
      return status(ERR_INVALID_ARGS);
    }
    L = 32;
  } else {
    DLOG("Unsupported curve\n");
    return status(ERR_INVALID_ARGS);
  }
  size_t key_len;
  if (key_type == SSS_EC_KEY_GIVEN) {
    key_len = L;
  } else if (key_type == SSS_EC_KEY_HW) {
    key_len = 0;
  } else {
    DLOG("Invalid key type\n");
    return status(ERR_INVALID_ARGS);
  }
  // The digest is at offset 24 and a given key follows it. P-256 needs 88 bytes with a key in the
  // request and 56 with the hardware key.
  if (msg_len != 24 + L + key_len) {
    DLOG("Inconsistent request: req_len = %zu: %zu %zu\n", (size_t)payload, L, key_len);
    return status(ERR_INVALID_ARGS);
  }
  const uint8_t *digest = req + 24;
  const uint8_t *key = key_len ? req + 24 + L : nullptr;
  int rc = curve == 1
               ? crypto_ecdsa_p256_sign_sha256(ec_out, 96, key, key_len, key_type, digest, L)
               : crypto_ecdsa_p384_sign_sha384(ec_out, 96, key, key_len, key_type, digest, L);
  if (rc) return status(rc);
  return {0, ec_out, (uint32_t)(2 * L)};
}

// The request has no parameters to check. The reply is the private key in bytes 0 to 31 and the
// public key in bytes 32 to 95. Both are built in local buffers, so a failed generation leaves
// nothing in ec_out.
reply cmd_gen_pair() {
  alignas(4) uint8_t priv[32];
  alignas(4) uint8_t pub[64];
  int rc = crypto_p256_gen_pair(priv, sizeof(priv), pub, sizeof(pub));
  if (rc) {
    secure_wipe(priv, sizeof(priv));
    DLOG("crypto_p256_gen_pair() failed (%d)\n", rc);
    return status(rc);
  }
  memcpy(ec_out, priv, 32);
  memcpy(ec_out + 32, pub, 64);
  secure_wipe(priv, sizeof(priv));
  return {0, ec_out, 96};
}

// Checks a signature against a public key in the request. The hardware key type gets its own
// error, ERR_NOT_SUPPORTED, to tell it apart from an unknown type.
reply cmd_ecdsa_verify(uint32_t msg_len) {
  uint32_t payload = msg_len - kHdr;
  if (payload < 16) {
    DLOG("Bad length\n");
    return status(ERR_INVALID_ARGS);
  }
  uint32_t curve = word(8), id = word(12), key_type = word(16);
  size_t dlen, klen;
  if (curve == 1) {
    dlen = 32;
    klen = 64;
    if (id != 1) {
      DLOG("Invalid hash id\n");
      return status(ERR_INVALID_ARGS);
    }
  } else if (curve == 2) {
    dlen = 48;
    klen = 96;
    if (id != 2) {
      DLOG("Invalid hash id\n");
      return status(ERR_INVALID_ARGS);
    }
  } else {
    DLOG("Unsupported curve\n");
    return status(ERR_INVALID_ARGS);
  }
  if (key_type == SSS_EC_KEY_HW) {
    DLOG("Unsupported key type\n");
    return status(ERR_NOT_SUPPORTED);
  }
  if (key_type != SSS_EC_KEY_GIVEN) {
    DLOG("Invalid key type\n");
    return status(ERR_INVALID_ARGS);
  }
  // Digest, signature and public key follow each other from offset 24, the last two of equal
  // length: 24 + 32 + 2 * 64 = 184 bytes for P-256 and 24 + 48 + 2 * 96 = 264 for P-384.
  if (msg_len != 24 + dlen + 2 * klen) {
    DLOG("Inconsistent request: req_len = %zu: %zu + %zu + %zu\n", (size_t)payload, dlen, klen,
         klen);
    return status(ERR_INVALID_ARGS);
  }
  const uint8_t *digest = req + 24, *sig = digest + dlen, *pub = sig + klen;
  int rc = curve == 1 ? crypto_ecdsa_p256_verify_sha256(pub, klen, sig, klen, digest, dlen)
                      : crypto_ecdsa_p384_verify_sha384(pub, klen, sig, klen, digest, dlen);
  return status(rc);
}

reply cmd_key_from_seed(uint32_t msg_len) {
  uint32_t curve = word(8), seed_len = word(12);
  // The seed must end exactly at the end of the message. The sum is made in 64 bits so that a
  // large seed length cannot wrap to a matching value.
  if ((uint64_t)msg_len != 16 + (uint64_t)seed_len) {
    DLOG("Inconsistent request: req_len = %zu: %u\n", (size_t)(msg_len - kHdr), seed_len);
    return status(ERR_INVALID_ARGS);
  }
  if (curve != 2) {
    DLOG("Key derivation from seed only supports EC P384\n");
    return status(ERR_INVALID_ARGS);
  }
  int rc = crypto_ec_p384_derive_private_key(ec_out, 48, req + 16, seed_len);
  if (rc) {
    DLOG("crypto_ec_p384_derive_private_key() failed (%d)\n", rc);
    return status(rc);
  }
  return {0, ec_out, 48};
}

// --- Random numbers and key derivation -------------------------------------------

reply cmd_rng(uint32_t msg_len) {
  uint32_t count = word(8);
  // The upper limit is the size of out256. A count of 0 is valid and is answered with the header
  // alone.
  if (msg_len - kHdr != 4 || count > 256) return status(ERR_INVALID_ARGS);
  if (count) {
    int rc = rng(out256, count);
    // Anything but the full count is a failure, including a short positive one. The buffer is
    // wiped so that partial output is not kept.
    if (rc != (int)count) {
      DLOG("rng() failed (%d)\n", rc);
      secure_wipe(out256, sizeof(out256));
      return status(ERR_BAD_LEN);
    }
  }
  return {0, out256, count};
}

}  // namespace

// The expand step of HKDF with HMAC-SHA-256; `out` holds L rounded up to 32.
int crypto_hkdf_expand(uint8_t *out, size_t L, const uint8_t *key, size_t key_len,
                       uint32_t key_type, const uint8_t *info, size_t info_len) {
  // The 8160 limit is 255 blocks of 32 bytes, the most a one-byte counter allows. The last test is
  // stricter and keeps the rounded output within 256 bytes, the size of out256; the info limit
  // keeps the input within work.
  if (L > 8160 || info_len > 256 || ((L + 31) & ~(size_t)31) > 256) return ERR_INVALID_ARGS;
  alignas(4) uint8_t work[32 + 256 + 1];
  int rc = 0;
  size_t done = 0;
  for (uint32_t n = 1; done < L; n++) {
    size_t prev = n == 1 ? 0 : 32;
    if (prev) memcpy(work, out + done - 32, 32);
    if (info_len) memcpy(work + prev, info, info_len);
    work[prev + info_len] = (uint8_t)n;
    rc = sss_hmac_sha256(out + done, 32, key, key_len, key_type, work, prev + info_len + 1, false);
    if (rc < 0) break;
    done += 32;
  }
  secure_wipe(work, sizeof(work));
  // The key is cleared once after the loop, also when a block failed. An error here replaces the
  // earlier result, so output is not reported as good while the key may still be loaded.
  int crc = sss_hash_clear_key(key_type);
  if (crc) rc = crc;
  return rc < 0 ? rc : 0;
}

// Extracts a 32-byte key from the input keying material and expands it to L bytes. The input
// material has no pointer parameter: it is read at offset 28 of the current request, so this works
// only while a request with the layout of cmd_kdf is being served.
int crypto_hkdf_sha256(uint8_t *out, size_t L, size_t ikm_len, const uint8_t *salt,
                       size_t salt_len, const uint8_t *info, size_t info_len) {
  static const uint8_t kZeroSalt[32] = {};
  alignas(4) uint8_t prk[32];
  // HKDF defines a missing salt as a block of zeros as long as the hash, so both pointer and
  // length are replaced.
  if (!salt_len) {
    salt = kZeroSalt;
    salt_len = sizeof(kZeroSalt);
  }
  int rc = sss_hmac_sha256(prk, 32, salt, salt_len, SSS_KEY_TYPE_RAW, req + 28, ikm_len, true);
  if (rc >= 0) rc = crypto_hkdf_expand(out, L, prk, 32, SSS_KEY_TYPE_RAW, info, info_len);
  secure_wipe(prk, sizeof(prk));
  return rc;
}

// The SHA-512 variant, which also takes its input material from offset 28 of the request. Here the
// extracted key is loaded into the engine first and the expansion names only the key type, so the
// two calls must stay in this order with nothing between them that changes the loaded key.
int crypto_hkdf_sha512(uint8_t *out, size_t L, size_t ikm_len, const uint8_t *salt,
                       size_t salt_len, const uint8_t *info, size_t info_len) {
  if (L > 256) return ERR_INVALID_ARGS;
  alignas(4) uint8_t prk[64];
  int rc = sss_hmac_sha512(prk, sizeof(prk), salt, salt_len, req + 28, ikm_len, false);
  if (rc == 0) rc = sss_hmac_sha512_load_key(prk, sizeof(prk), SSS_KEY_TYPE_RAW);
  if (rc == 0) rc = sss_hkdf_sha512_expand(out, L, info, info_len, SSS_KEY_TYPE_RAW, false);
  // Runs on failure too, since the load may have happened before a later step failed.
  int crc = sss_hash_clear_key(SSS_KEY_TYPE_RAW);
  if (crc) rc = crc;
  secure_wipe(prk, sizeof(prk));
  return rc < 0 ? rc : 0;
}

namespace {

// Takes three parts from offset 28, the first two padded to 4 bytes. With lengths 5, 3 and 10 they
// start at offsets 28, 36 and 40, and the message needs at least 50 bytes.
reply cmd_kdf(uint32_t msg_len) {
  if (msg_len - kHdr < 20) return status(ERR_INVALID_ARGS);
  uint32_t variant = word(8), L = word(12), l1 = word(16), l2 = word(20), l3 = word(24);
  uint64_t p1 = pad4(l1), p2 = pad4(l2);
  // The sum of three 32-bit lengths fits in 64 bits, so it cannot wrap, and the length check above
  // keeps the right side from going below zero.
  if (p1 + p2 + l3 > (uint64_t)msg_len - 28) return status(ERR_INVALID_ARGS);
  const uint8_t *part1 = req + 28, *part2 = part1 + p1, *part3 = part2 + p2;
  int rc;
  // The first part is the input material for variants 1 and 3 and the derivation data for variant
  // 2, which expands without extracting and does not use the second part. L is not checked here:
  // each function refuses a length that out256 cannot hold.
  switch (variant) {
    case 1:
      rc = crypto_hkdf_sha256(out256, L, l1, part2, l2, part3, l3);
      break;
    case 2:
      rc = crypto_hkdf_expand(out256, L, part1, l1, SSS_KEY_TYPE_KM, part3, l3);
      break;
    case 3:
      rc = crypto_hkdf_sha512(out256, L, l1, part2, l2, part3, l3);
      break;
    default:
      return status(ERR_NOT_SUPPORTED);
  }
  if (rc < 0) {
    secure_wipe(out256, sizeof(out256));
    return status(rc);
  }
  return {0, out256, L};
}

// The answer is a bare status; no key bytes are placed in the reply.
reply cmd_load_tz_key(uint32_t msg_len) {
  uint32_t payload = msg_len - kHdr;
  if (payload < 8) {
    DLOG("Request is wrong size: %zu != %zu\n", (size_t)payload, (size_t)8);
    return status(ERR_BAD_LEN);
  }
  uint32_t slot = word(8);
  if (slot >= 256) {
    DLOG("Target key slot too large: %d\n", (int)slot);
    return status(ERR_INVALID_ARGS);
  }
  int rc = crypto_derive_and_load_tz_l1_ss_key();
  if (rc) DLOG("crypto_derive_and_load_tz_l1_ss_key failed: %d\n", rc);
  return status(rc);
}

// Runs one command. Returns 0 with the reply filled, or a negative code
// without a reply (the channel is then closed).
int dispatch(dolvane_srv_chan_ctx *ctx, uint32_t msg_len, reply *r) {
  uint32_t payload = msg_len - kHdr;
  switch (word(0)) {
    case DOLVANE_CMD_MAP_SHM: return cmd_map_shm(ctx, payload, r);
    case DOLVANE_CMD_UNMAP_SHM: *r = cmd_unmap_shm(ctx, payload); break;
    case DOLVANE_CMD_HASH_PHYS: *r = hash_phys(payload); break;
    case DOLVANE_CMD_HASH_SHM: *r = hash_shm(ctx, msg_len); break;
    case DOLVANE_CMD_HASH: *r = cmd_hash(msg_len); break;
    case DOLVANE_CMD_HMAC: *r = cmd_hmac(msg_len); break;
    case DOLVANE_CMD_RSA_VERIFY: *r = cmd_rsa_verify(ctx, msg_len); break;
    case DOLVANE_CMD_AES_GCM_ENCRYPT: *r = dolvane_srv_aes_gcm(ctx, payload, false); break;
    case DOLVANE_CMD_AES_GCM_DECRYPT: *r = dolvane_srv_aes_gcm(ctx, payload, true); break;
    case DOLVANE_CMD_RSA_OAEP_ENCRYPT: *r = cmd_rsa_oaep(ctx, msg_len); break;
    case DOLVANE_CMD_EC_PUBLIC_KEY: *r = cmd_ec_public_key(msg_len); break;
    case DOLVANE_CMD_ECDH: *r = cmd_ecdh(msg_len); break;
    case DOLVANE_CMD_ECDSA_SIGN: *r = cmd_ecdsa_sign(msg_len); break;
    case DOLVANE_CMD_P256_GEN_PAIR: *r = cmd_gen_pair(); break;
    case DOLVANE_CMD_ECDSA_VERIFY: *r = cmd_ecdsa_verify(msg_len); break;
    case DOLVANE_CMD_P384_KEY_FROM_SEED: *r = cmd_key_from_seed(msg_len); break;
    case DOLVANE_CMD_RNG: *r = cmd_rng(msg_len); break;
    case DOLVANE_CMD_KDF: *r = cmd_kdf(msg_len); break;
    case DOLVANE_CMD_LOAD_TZ_L1_SS_KEY: *r = cmd_load_tz_key(msg_len); break;
    default: *r = status(ERR_INVALID_ARGS); break;
  }
  return 0;
}

// The peer is not compared here; the clients admitted are those listed in kAcl. The zeroed context
// becomes the channel's and is freed by dolvane_srv_on_channel_cleanup.
int dolvane_srv_on_connect(const kipc_port *port, handle_t chan, const uuid_t *peer,
                           void **ctx_p) {
  (void)port;
  (void)chan;
  (void)peer;
  auto *ctx = (dolvane_srv_chan_ctx *)calloc(1, sizeof(dolvane_srv_chan_ctx));
  if (!ctx) return ERR_NO_MEMORY;
  *ctx_p = ctx;
  return 0;
}

// Takes one message from arrival to reply: reads it, releases it, dispatches, answers and wipes. A
// negative result means the channel is to be closed.
int dolvane_srv_on_message(const kipc_port *port, handle_t chan, void *ctx_v) {
  (void)port;
  auto *ctx = (dolvane_srv_chan_ctx *)ctx_v;
  ipc_msg_info_t info;
  long rc = keslin_get_msg(chan, &info);
  if (rc < 0) return (int)rc;
  // Both bounds matter to all commands: the lower one keeps msg_len - kHdr from wrapping, and the
  // upper one keeps offsets below msg_len inside req. The message must be released before leaving.
  if (info.len < kHdr || info.len > kMsgMax) {
    keslin_put_msg(chan, info.id);
    return ERR_BAD_LEN;
  }
  handle_t handle = INVALID_IPC_HANDLE;
  ipc_iovec_t iov = {req, kMsgMax};
  ipc_msg_t msg = {1, &iov, 1, &handle};
  rc = keslin_read_msg(chan, info.id, 0, &msg);
  // Released as soon as it is copied, even if the read failed; the commands work on the copy in
  // req. A failed release counts only when the read itself succeeded.
  long prc = keslin_put_msg(chan, info.id);
  if (rc >= 0 && prc < 0) rc = prc;
  req_handle = info.num_handles ? handle : INVALID_IPC_HANDLE;
  uint32_t msg_len = (uint32_t)info.len;
  // The commands trust msg_len, so it must equal the number of bytes really copied.
  if (rc >= 0 && (uint32_t)rc != msg_len) rc = ERR_BAD_LEN;

  reply r = {0, nullptr, 0};
  if (rc >= 0) {
    rc = dispatch(ctx, msg_len, &r);
    if (rc == 0) {
      // The command word is read again from req, which is why the wipe of req has to come after
      // the reply is sent.
      uint32_t hdr[2] = {word(0) | kRspBit, (uint32_t)r.status};
      rc = r.len ? kipc_send2(chan, hdr, sizeof(hdr), r.data, r.len)
                 : kipc_send1(chan, hdr, sizeof(hdr));
    }
  }
  // From here on the steps run for failed messages too, so neither the handle nor request bytes
  // carry over to the next message, which may come from another client.
  if (req_handle != INVALID_IPC_HANDLE) keslin_close(req_handle);
  req_handle = INVALID_IPC_HANDLE;
  secure_wipe(req, sizeof(req));
  // Whole buffers: an expansion writes whole blocks past the bytes answered,
  // and a failed operation may leave part of its output behind.
  secure_wipe(rsp_data, sizeof(rsp_data));
  secure_wipe(ec_out, sizeof(ec_out));
  secure_wipe(out256, sizeof(out256));
  secure_wipe(gcm_tag, sizeof(gcm_tag));
  return rc < 0 ? (int)rc : 0;
}

// Mappings go first: the context holds the only record of their addresses and sizes.
void dolvane_srv_on_channel_cleanup(void *ctx_v) {
  auto *ctx = (dolvane_srv_chan_ctx *)ctx_v;
  dolvane_srv_unmap_shm(ctx);
  free(ctx);
}

const kipc_srv_ops kOps = {dolvane_srv_on_connect, dolvane_srv_on_message, nullptr,
                           dolvane_srv_on_channel_cleanup, nullptr};

}  // namespace

// Prepares the security-domain client before the port exists, so that no hash_phys request can
// arrive ahead of it. If that fails, the service is not added and the error goes to the caller.
int dolvane_srv_init(struct kipc_hset *hset) {
  int rc = ssmt_client_init();
  if (rc < 0) return rc;
  rc = kipc_add_service(hset, &kPort, 1, 3, &kOps);
  if (rc < 0) return rc;
  DLOG("service is online\n");
  return 0;
}
