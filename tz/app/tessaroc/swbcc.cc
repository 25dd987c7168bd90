// The software boot chain: the UDS that hwkey derives for this app, the
// bootloader stage OBL measured from the ROM heap, and per channel a session
// key pair derived from the client's identity beside a random test key pair.
// Also the hwkey client ("libhwkey").

#define KLOG_TAG "swbcc"

#include <stdlib.h>
#include <string.h>

#include "cbor.h"
#include "clients/system_state.h"
#include "cose.h"
#include "crypto/drbg.h"
#include "crypto/ed25519.h"
#include "dice.h"
#include "dice_sw.h"
#include "hwkey.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "tessaroc.h"
#include "tessaroc_config.h"

#define HWKEY_TAG "libhwkey"
#define SETUP_TAG "tessaroc_setup_otp"

namespace {

constexpr size_t kSeedSize = 32;
constexpr size_t kCtxSize = 32;

// ROM heap layout.
constexpr size_t kObLAuthHash = 0x740, kOblCodeHash = 0x790, kOblVersion = 0x7d8;
// Shorter than the DICE hash fields: tessaroc_setup_otp puts each ROM hash at the front of a
// zeroed buffer and leaves the rest zero.
constexpr size_t kRomHashSize = 32;

// The app-wide inputs of the normal world's layer. swbcc_glob_init fills them at start-up, and
// afterwards only ns_deprivileged changes.
struct swbcc_state {
  uint8_t uds[kSeedSize];
  uint8_t frs[DICE_HIDDEN_SIZE];
  uint8_t code_hash[DICE_HASH_SIZE];
  uint8_t auth_hash[DICE_HASH_SIZE];
  dice_config_desc obl_desc;
  bool ns_deprivileged;
} glob;

// One channel's keys. The seeds are kept beside the key pairs because swbcc_get_bcc builds its
// certificate from a seed, while signing uses the expanded private key. In a normal-world session
// only peer is filled in.
struct swbcc_session {
  uint8_t seed[kSeedSize];
  uint8_t public_key[32];
  uint8_t private_key[64];
  uint8_t test_seed[kSeedSize];
  uint8_t test_public_key[32];
  uint8_t test_private_key[64];
  uuid_t peer;
};

// The normal world is the peer whose uuid is all zero bytes.
bool is_ns(const uuid_t *u) {
  static const uuid_t zero = {};
  return memcmp(u, &zero, sizeof(zero)) == 0;
}

// Maps a reply status of hwkey to the OS code.
int hwkey_os_code(uint32_t status) {
  switch (status) {
    case HWKEY_STATUS_OK: return 0;
    case HWKEY_STATUS_INVALID: return ERR_NOT_VALID;
    case HWKEY_STATUS_BAD_LENGTH: return ERR_BAD_LEN;
    case HWKEY_STATUS_UNSUPPORTED: return ERR_NOT_IMPLEMENTED;
    case HWKEY_STATUS_NOT_FOUND: return ERR_NOT_FOUND;
    case HWKEY_STATUS_ALREADY_ISSUED: return ERR_ALREADY_EXISTS;
    // A status this client does not know becomes an error, so it cannot pass for success.
    default: return ERR_GENERIC;
  }
}

// One derivation of the hwkey protocol on a fresh channel: 32 bytes of key
// from a 32-byte context.
int hwkey_derive(const uint8_t ctx[kCtxSize], uint8_t key[kSeedSize]);

}  // namespace

// The hwkey client's one exchange. *out_len is the room in out, then the
// bytes read into it.
static int send_req(handle_t chan, hwkey_msg_hdr *hdr, const uint8_t *payload, size_t payload_len,
             uint8_t *out, size_t *out_len) {
  int rc = kipc_send2(chan, hdr, sizeof(*hdr), payload, (uint32_t)payload_len);
  // A short send is turned into an error here, so the one check below covers both cases.
  if (rc >= 0 && rc != (int)(sizeof(*hdr) + payload_len)) rc = ERR_IO;
  if (rc < 0) {
    KLOG_TAGGED(HWKEY_TAG, "%s: failed read_msg (%ld)\n", __func__, (long)rc);
    return rc;
  }
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  // There is no time limit: start-up, or the connection being made, waits until hwkey answers or
  // the channel fails.
  long r = keslin_wait(chan, &ev, INFINITE_TIME);
  ipc_msg_info_t info = {};
  if (r == 0) r = keslin_get_msg(chan, &info);
  if (r != 0) {
    KLOG_TAGGED(HWKEY_TAG, "%s: failed to get_msg (%ld)\n", __func__, r);
    KLOG_TAGGED(HWKEY_TAG, "%s: failed read_msg (%ld)\n", __func__, r);
    return (int)r;
  }
  // The reply header is read over *hdr, so the request's command is saved for the comparison
  // further down.
  const uint32_t cmd = hdr->cmd;
  // The length is checked before anything is read. With 32 bytes of room in out, a reply longer
  // than the header plus 32 is refused whole rather than cut off.
  if (info.len > sizeof(*hdr) + *out_len) {
    KLOG_TAGGED(HWKEY_TAG, "%s: insufficient output buffer size (%zu > %zu)\n", __func__,
                (size_t)info.len, sizeof(*hdr) + *out_len);
    r = ERR_TOO_BIG;
  } else if (info.len < sizeof(*hdr)) {
    KLOG_TAGGED(HWKEY_TAG, "%s: short buffer (%zu)\n", __func__, (size_t)info.len);
    r = ERR_NOT_VALID;
  } else {
    ipc_iovec_t iov[2] = {{hdr, sizeof(*hdr)}, {out, *out_len}};
    ipc_msg_t msg = {2, iov, 0, nullptr};
    r = keslin_read_msg(chan, info.id, 0, &msg);
    if (r >= 0 && r != (long)info.len) {
      KLOG_TAGGED(HWKEY_TAG, "%s: invalid read length (%zu != %zu)\n", __func__, (size_t)r,
                  (size_t)info.len);
      r = ERR_IO;
    }
  }
  // The message is given back on each path once keslin_get_msg has succeeded, also when its length
  // was refused; otherwise it would go on holding its place in the channel's queue.
  keslin_put_msg(chan, info.id);
  if (r < 0) {
    KLOG_TAGGED(HWKEY_TAG, "%s: failed read_msg (%ld)\n", __func__, r);
    return (int)r;
  }
  // A reply carries the request's command with the lowest bit set, so request 2 would be answered
  // by 3.
  if (hdr->cmd != (cmd | 1u)) {
    KLOG_TAGGED(HWKEY_TAG, "%s: invalid response id (0x%x) for cmd (0x%x)\n", __func__,
                hdr->cmd, cmd);
    return ERR_NOT_VALID;
  }
  *out_len = (size_t)r - sizeof(*hdr);
  return hwkey_os_code(hdr->status);
}

namespace {

int hwkey_derive(const uint8_t ctx[kCtxSize], uint8_t key[kSeedSize]) {
  // The flag makes the connection wait for hwkey's port to appear, so this app may start before
  // hwkey does.
  long r = keslin_connect(HWKEY_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (r < 0) {
    KLOG("Failed hwkey_open(): %ld\n", r);
    return (int)r;
  }
  const handle_t chan = (handle_t)r;
  hwkey_msg_hdr hdr = {HWKEY_CMD_DERIVE, 0, 0, HWKEY_KDF_VERSION_1, 0};
  uint8_t out[kSeedSize];
  size_t len = sizeof(out);
  int rc = send_req(chan, &hdr, ctx, kCtxSize, out, &len);
  // send_req accepts a reply shorter than the room given, so the exact key length is enforced
  // here.
  if (rc == 0 && len != kSeedSize) rc = ERR_BAD_LEN;
  // key is written only after a full 32-byte answer; on failure the caller's buffer is left as it
  // was.
  if (rc == 0) memcpy(key, out, kSeedSize);
  dice_wipe(out, sizeof(out));
  keslin_close(chan);
  if (rc != 0) KLOG("Failed hwkey_derive(): %ld\n", (long)rc);
  return rc;
}

swbcc_session *session_of(void *s) {
  KASSERT(s != nullptr);
  return static_cast<swbcc_session *>(s);
}

// Wipes before freeing, so that seeds and private keys do not stay behind in the heap. The failure
// paths of swbcc_init come through here too.
void free_session(swbcc_session *s) {
  dice_wipe(s, sizeof(*s));
  free(s);
}

int encode_empty_descriptor(uint8_t *buf, size_t cap, size_t *len) {
  // The mask of 0 selects neither a name nor a version, unlike the OBL descriptor made in
  // tessaroc_setup_otp.
  const dice_config_desc empty = {0, nullptr, 0, 0};
  return dice_config_descriptor_encode(&empty, cap, buf, len);
}

}  // namespace

int swbcc_glob_init(const uint8_t frs[64], const uint8_t code_hash[64],
                    const uint8_t auth_hash[64], const dice_config_desc *desc) {
  KASSERT(frs != nullptr);
  glob.ns_deprivileged = false;
  memcpy(glob.frs, frs, sizeof(glob.frs));
  memcpy(glob.code_hash, code_hash, sizeof(glob.code_hash));
  memcpy(glob.auth_hash, auth_hash, sizeof(glob.auth_hash));
  // This copies the name as a pointer, so the string must outlive the call; the literal "OBL"
  // does.
  glob.obl_desc = *desc;
  // The 12 characters are followed by zeros up to 32 bytes, and all 32 go to hwkey. Changing the
  // text would change the UDS and with it the CDIs derived from it.
  uint8_t ctx[kCtxSize] = "UdsDeriveCtx";
  int rc = hwkey_derive(ctx, glob.uds);
  if (rc != 0) KLOG("Failed to derive a hardware backed key for UDS.\n");
  return rc;
}

int tessaroc_setup_otp(void) {
  void *heap = nullptr;
  long r = keslin_mmap(&heap, TESSAROC_ROM_HEAP_SIZE,
                       KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ,
                       (handle_t)TESSAROC_ROM_HEAP_ID);
  if (r < 0 || heap == nullptr) {
    if (r < 0) KLOG_TAGGED(SETUP_TAG, "Failed to map rom heap.\n");
    KLOG_TAGGED(SETUP_TAG, "get_rom_heap failed.\n");
    // This path returns a plain 1, not an OS code; tessaroc_start tests only for non-zero.
    return 1;
  }
  const uint8_t *rom = static_cast<const uint8_t *>(heap);
  uint8_t code_hash[DICE_HASH_SIZE] = {};
  uint8_t auth_hash[DICE_HASH_SIZE] = {};
  uint32_t version;
  // The values are copied out while the heap is mapped, since rom may not be used after the unmap.
  // That is also why a failed unmap is only logged: the copies are complete by then.
  memcpy(auth_hash, rom + kObLAuthHash, kRomHashSize);
  memcpy(code_hash, rom + kOblCodeHash, kRomHashSize);
  memcpy(&version, rom + kOblVersion, sizeof(version));
  r = keslin_munmap(heap, TESSAROC_ROM_HEAP_SIZE);
  if (r < 0) KLOG_TAGGED(SETUP_TAG, "munmap() failed: %d\n", (int)r);
  const uint8_t frs[DICE_HIDDEN_SIZE] = {};
  const dice_config_desc obl = {DICE_DESC_NAME | DICE_DESC_VERSION, "OBL", version, 0};
  return swbcc_glob_init(frs, code_hash, auth_hash, &obl);
}

int swbcc_init(void **out, const uuid_t *peer) {
  swbcc_session *s = static_cast<swbcc_session *>(calloc(1, sizeof(swbcc_session)));
  if (!s) return ERR_NO_MEMORY;
  s->peer = *peer;
  if (is_ns(peer)) {
    // The flag is looked at only when a channel is opened, so a normal-world channel that is
    // already open keeps working after deprivileging.
    if (glob.ns_deprivileged) {
      free_session(s);
      return ERR_NOT_ALLOWED;
    }
    *out = s;
    return 0;
  }
  uint8_t ctx[kCtxSize] = {};
  memcpy(ctx, peer, sizeof(*peer));
  // The context is the 16-byte uuid, then 11 characters without their terminator, then 5 zero
  // bytes. The uuid gives each client its own seed, and the same client gets the same seed on each
  // connection as long as hwkey derives alike.
  memcpy(ctx + sizeof(*peer), "YqpDerivCtx", 11);
  int rc = hwkey_derive(ctx, s->seed);
  if (rc != 0) {
    free_session(s);
    return rc;
  }
  ed25519_seed_to_keypair(s->public_key, s->private_key, s->seed);
  static const uint8_t kNoAdditional[32] = {};
  // The test pair is drawn anew for each session, so a test chain matches test signatures made on
  // the same channel only.
  drbg_random_bytes(s->test_seed, sizeof(s->test_seed), kNoAdditional);
  ed25519_seed_to_keypair(s->test_public_key, s->test_private_key, s->test_seed);
  *out = s;
  return 0;
}

void swbcc_close(void *session) {
  if (session) free_session(static_cast<swbcc_session *>(session));
}

// Affects later connections alone, through the check in swbcc_init; repeating the call changes
// nothing.
int swbcc_ns_deprivilege(void) {
  glob.ns_deprivileged = true;
  return 0;
}

bool swbcc_session_is_ns(const void *session) {
  KASSERT(session != nullptr);
  return is_ns(&static_cast<const swbcc_session *>(session)->peer);
}

// Does not look at which world the session belongs to. A normal-world session has no derived keys,
// so the caller must refuse it first, as tessaroc_server_sign_key does.
int swbcc_sign_key(void *session, uint32_t test_mode, int64_t algorithm, const uint8_t *data,
                   size_t data_size, const uint8_t *aad, size_t aad_size, uint8_t *out,
                   size_t capacity, size_t *out_len) {
  swbcc_session *s = session_of(session);
  KASSERT(data != nullptr && aad != nullptr && out != nullptr && out_len != nullptr);
  // Too small a buffer is a programming error and stops the app, whereas an unsupported algorithm
  // is an ordinary error for the client.
  KASSERT(capacity >= MAC_SIGN1_SIZE);
  *out_len = 0;
  if (algorithm != COSE_ALG_EDDSA) {
    KLOG("Signing algorithm is not supported: %d\n", (int)algorithm);
    return ERR_NOT_SUPPORTED;
  }
  // Any non-zero test_mode selects the test key; swbcc_get_bcc makes the same choice, so chain and
  // signature agree.
  uint8_t *key = test_mode ? s->test_private_key : s->private_key;
  int rc = dice_sign1_build(COSE_ALG_EDDSA, dice_sign_ed25519, key, aad, aad_size, data,
                            data_size, capacity, out, out_len);
  if (rc != DICE_OK) {
    rc = dice_result_to_os(rc);
    KLOG("Failed to generate COSE_Sign1: %d\n", rc);
    *out_len = 0;
  }
  return rc;
}

// Builds a CBOR array of two items: the session's public key as a COSE key, and a certificate that
// this key signs for itself. As with signing, the caller must have refused the normal world
// already.
int swbcc_get_bcc(void *session, uint32_t test_mode, uint8_t *out, size_t capacity,
                  size_t *out_len) {
  swbcc_session *s = session_of(session);
  KASSERT(out != nullptr && out_len != nullptr);
  KASSERT(capacity >= BCC_TOTAL_SIZE);
  *out_len = 0;
  CborOut cbor = {out, capacity, 0};
  cbor_put_array(2, &cbor);
  KASSERT(!CborOutOverflowed(&cbor));
  size_t key_len = 0;
  // The array header takes one byte, so the key is encoded at out + 1 and the certificate starts
  // at 1 + key_len. Each step gets only the room that is left.
  int rc = dice_cose_encode_public_key(test_mode ? s->test_public_key : s->public_key,
                                       capacity - cbor.cursor, out + cbor.cursor, &key_len);
  if (rc != DICE_OK) {
    rc = dice_result_to_os(rc);
    KLOG("Failed to encode public key: %d\n", rc);
    return rc;
  }
  const size_t cert_at = cbor.cursor + key_len;
  uint8_t desc[8];
  size_t desc_len = 0;
  rc = encode_empty_descriptor(desc, sizeof(desc), &desc_len);
  if (rc != DICE_OK) {
    KLOG("Failed to format config descriptor : %d\n", dice_result_to_os(rc));
  } else {
    dice_input_values in;
    // The hashes, the hidden input and the mode stay zero; the empty descriptor is the only input
    // set for this certificate.
    memset(&in, 0, sizeof(in));
    in.config_type = DICE_CONFIG_TYPE_DESCRIPTOR;
    in.config_desc = desc;
    in.config_desc_size = desc_len;
    // This must follow the same mode as the public key above, or the certificate would belong to
    // another key.
    const uint8_t *seed = test_mode ? s->test_seed : s->seed;
    size_t cert_len = 0;
    // The same seed is given as subject and as authority, which makes the certificate self-signed.
    rc = dice_ed25519::dice_build_cert(seed, seed, &in, capacity - cert_at, out + cert_at,
                                       &cert_len);
    if (rc == DICE_OK) {
      *out_len = cert_at + cert_len;
      return 0;
    }
    KLOG("Failed to generate certificate: %d\n", dice_result_to_os(rc));
  }
  rc = dice_result_to_os(rc);
  KLOG("Failed to generate certificate: %d\n", rc);
  return rc;
}

int swbcc_get_dice_artifacts(void *session, uint64_t context, uint8_t *out, size_t capacity,
                             size_t *out_len) {
  (void)context;
  // Called only for its null check: the artifacts come from glob and are the same for each client.
  session_of(session);
  KASSERT(out != nullptr && out_len != nullptr);
  KASSERT(capacity >= DICE_ARTIFACTS_WO_BCC_TOTAL_SIZE);
  *out_len = 0;
  uint8_t desc[48];
  size_t desc_len = 0;
  int rc = dice_config_descriptor_encode(&glob.obl_desc, sizeof(desc), desc, &desc_len);
  if (rc != DICE_OK) {
    rc = dice_result_to_os(rc);
    KLOG("Failed to format config descriptor : %d\n", rc);
    return rc;
  }
  dice_input_values in;
  memset(&in, 0, sizeof(in));
  memcpy(in.code_hash, glob.code_hash, sizeof(in.code_hash));
  in.config_type = DICE_CONFIG_TYPE_DESCRIPTOR;
  in.config_desc = desc;
  in.config_desc_size = desc_len;
  memcpy(in.auth_hash, glob.auth_hash, sizeof(in.auth_hash));
  uint64_t app_state = 0;
  // An unreadable state counts as 0.
  if (system_state_get_flag(SYSTEM_STATE_FLAG_APP, &app_state) != 0) app_state = 0;
  // The mode is one of the derivation's inputs, so switching the app state flag changes the
  // resulting CDIs.
  in.mode = app_state != 0 ? DICE_MODE_DEBUG : DICE_MODE_NORMAL;
  memcpy(in.hidden, glob.frs, sizeof(in.hidden));
  uint8_t cdi_attest[DICE_CDI_SIZE], cdi_seal[DICE_CDI_SIZE];
  // The UDS serves as parent for both the attestation and the sealing CDI. The zero size and null
  // pointers mean that no certificate is asked for.
  rc = dice_ed25519::dice_layer_derive(glob.uds, glob.uds, &in, 0, nullptr, nullptr, cdi_attest,
                                       cdi_seal);
  if (rc != DICE_OK) {
    rc = dice_result_to_os(rc);
    KLOG("Failed to derive DICE CDIs : %d\n", rc);
    return rc;
  }
  CborOut cbor = {out, capacity, 0};
  // The map is {1: attestation CDI, 2: sealing CDI}. With 32-byte CDIs it takes 1 + 2 * (1 + 2 +
  // 32) = 71 bytes: the map header, then a key byte, a two-byte string header and the CDI for each
  // entry.
  cbor_put_map(2, &cbor);
  cbor_put_uint(1, &cbor);
  cbor_put_bstr(cdi_attest, sizeof(cdi_attest), &cbor);
  cbor_put_uint(2, &cbor);
  cbor_put_bstr(cdi_seal, sizeof(cdi_seal), &cbor);
  // The local copies are wiped once they are encoded. The copy in out remains for the reply, and
  // on_message wipes it after sending.
  dice_wipe(cdi_attest, sizeof(cdi_attest));
  dice_wipe(cdi_seal, sizeof(cdi_seal));
  KASSERT(!CborOutOverflowed(&cbor));
  *out_len = cbor.cursor;
  return 0;
}
