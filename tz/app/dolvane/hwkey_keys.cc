// hwkey's key slots: the table, the direct slots' handlers (with the
// once-per-boot provisioning of the key-attestation key into the discrete
// chip) and the opaque slots' retrievers.

#define KLOG_TAG "hwkey_srv"
#define KASSERT_SRC "hwkey_keys"

#include "hwkey_keys.h"

#include <string.h>
#include <sys/types.h>

#include "clients/system_state.h"
#include "crypto/cipher.h"
#include "dolvane_deploy.h"
#include "dolvane_util.h"
#include "fleet_keys.h"
#include "hwkey_ckdf.h"
#include "hwkey_derive.h"
#include "kipc/assert.h"
#include "kipc/log.h"
#include "qiv/qiv.h"
#include "zel_yqp.h"

namespace {

const uuid_t kKeystore = MAIN_UUID_KEYSTORE;
const uuid_t kRescueOwner = MAIN_UUID_SLOT23_OWNER;
const uuid_t kApploader = MAIN_UUID_APPLOADER;
const uuid_t kFaceauth = MAIN_UUID_SLOT78_OWNER;
// The AES service redeems opaque handles under dolvane's own identity.
const uuid_t kReader = MAIN_UUID_DOLVANE;
// The one reader list, shared by all the opaque handles below, each with a reader_count of 1.
const uuid_t *const kReaders[] = {&kReader};

const uint8_t kKakContext[DOLVANE_KAK_CONTEXT_LEN] = DOLVANE_KAK_CONTEXT;

constexpr char kKakId[] = "com.ostrell.keslin.sealmot.kak";
constexpr char kRescueOutId[] = "com.ostrell.keslin.varko_rescue.outbound_kak";
constexpr char kRescueInId[] = "com.ostrell.keslin.varko_rescue.inbound_kak";
constexpr char kRescueOutLabel[] = "HsfqpccXcumauPcricdxdgsuZfvoSqAjXzfadfhfd";
constexpr char kRescueInLabel[] = "BdazqbiGbfmrbHcsbjmmneusTxeyNlzahiwyzAgMj";
// 41 characters and the NUL. The equal sizes matter: get_varko_rescue_kak_key passes
// sizeof(kRescueOutLabel) for whichever label it picked.
static_assert(sizeof(kRescueOutLabel) == 42 && sizeof(kRescueInLabel) == 42, "CKDF labels");

constexpr size_t kKakLen = 32;

// Set once the chip's KAK is settled for this boot: provisioning not
// allowed, the chip in production, or the KAK provisioned.
bool kak_provisioning_settled = false;

// Uses the keystore's identity whichever client is asking, so the attestation slot and both rescue
// slots start from the same 32 bytes.
uint32_t derive_kak(uint8_t *out) {
  return derive_key_v1(&kKeystore, kKakContext, sizeof(kKakContext), out, kKakLen);
}

// Tries to put the KAK into the chip and reports nothing to its caller. When the state check or
// the provisioning itself fails, kak_provisioning_settled stays false, so the next get_km_kak_key
// request tries again.
void provision_kak(const uint8_t *kak) {
  uint64_t allowed = 0;
  (void)system_state_get_flag(SYSTEM_STATE_FLAG_PROVISIONING_ALLOWED, &allowed);
  // The return code of the flag query is dropped; anything but a value of 1 counts as not allowed
  // and ends the attempts for this boot.
  if (allowed != 1) {
    kak_provisioning_settled = true;
    return;
  }
  bool production = true;
  int rc = qiv_check_production_state(&production);
  if (rc) {
    KLOG("Could not check PellixOS production status: %d\n", rc);
    return;
  }
  if (production) {
    kak_provisioning_settled = true;
    return;
  }
  rc = qiv_provision_kak(kak, kKakLen);
  if (rc)
    KLOG("Could not provision PellixOS with KAK: %d\n", rc);
  else
    kak_provisioning_settled = true;
}

// --- Opaque slots ---------------------------------------------------------------

struct hwkey_derived_key_data {
  // The IV followed by the ciphertext; the size behind encrypted_key_size_ptr covers both.
  const uint8_t *encrypted_key;
  const uint32_t *encrypted_key_size_ptr;
  // Supplies the 16- or 32-byte key that decrypts encrypted_key.
  fleet_key_provider provider;
};

// Passes the whole buffer and klen straight to get_bk_key; unlike the two retrievers below, it
// puts no type word in front itself.
uint32_t fuse_key_retriever(const struct hwkey_opaque_handle *handle, uint8_t *kbuf,
                            size_t kbuf_len, size_t *klen, const struct hwkey_keyslot *slot) {
  (void)handle;
  return get_bk_key(kbuf, kbuf_len, klen, slot);
}

// Decrypts the stored key under the fleet key into kbuf.
uint32_t hwkey_get_derived_key(const struct hwkey_derived_key_data *data, uint8_t *kbuf,
                               size_t kbuf_len, size_t *klen, const struct hwkey_keyslot *slot) {
  KASSERT(klen);
  KASSERT(data);
  KASSERT(data->encrypted_key_size_ptr);
  uint8_t fleet[32];
  size_t fleet_len = 0;
  uint32_t status = data->provider(fleet, sizeof(fleet), &fleet_len, slot);
  if (status) return status;

  const size_t blob_len = *data->encrypted_key_size_ptr;
  // The length the provider reports selects AES-256 or AES-128; any other length ends in
  // HWKEY_STATUS_FAILURE.
  const cipher_method *cipher = fleet_len == 32   ? aes_256_cbc_method()
                                : fleet_len == 16 ? aes_128_cbc_method()
                                                  : nullptr;
  // Declared ahead of the first goto because C++ forbids jumping over an initialization. The null
  // ctx is what the cleanup receives when no context was made.
  cipher_ctx *ctx = nullptr;
  int out_len = 0, final_len = 0;
  size_t iv_len = 0;
  status = HWKEY_STATUS_FAILURE;
  if (!cipher) {
    KLOG("invalid key length: (%zd)\n", (ssize_t)fleet_len);
    goto out;
  }
  ctx = cipher_ctx_new();
  if (!ctx) goto out;
  // This first call sets only the cipher and the direction (0 is decrypt). Key and IV follow in a
  // second call, once the sizes have been checked.
  if (!EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 0)) {
    KLOG("Initializing decryption algorithm failed\n");
    goto out;
  }
  iv_len = cipher->iv_length;
  // Also keeps blob_len - iv_len from wrapping below. A 48-byte blob with a 16-byte IV, for
  // example, yields a 32-byte key.
  if (blob_len <= iv_len) {
    KLOG("Encrypted key is too small\n");
    goto out;
  }
  if (kbuf_len < blob_len - iv_len) {
    KLOG("Not enough space in output buffer\n");
    status = HWKEY_STATUS_BAD_LENGTH;
    goto out;
  }
  if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, fleet, data->encrypted_key, 0)) {
    KLOG("Initializing decryption algorithm failed\n");
    goto out;
  }
  // Without padding the plaintext is exactly as long as the ciphertext, so the update yields all
  // of it and the final step adds nothing. Both assertions below rest on this; a ciphertext that
  // is not a multiple of 16 bytes would trip the first.
  cipher_ctx_set_padding(ctx, 0);
  if (!EVP_DecryptUpdate(ctx, kbuf, &out_len, data->encrypted_key + iv_len,
                         (int)(blob_len - iv_len))) {
    KLOG("EVP_DecryptUpdate failed\n");
    goto out;
  }
  KASSERT((size_t)out_len == blob_len - iv_len);
  if (!EVP_DecryptFinal_ex(ctx, kbuf + out_len, &final_len)) {
    KLOG("EVP_DecryptFinal failed\n");
    goto out;
  }
  KASSERT(final_len == 0);
  *klen = blob_len - iv_len;
  status = HWKEY_STATUS_OK;
out:
  // The context and the fleet-key copy go on every path.
  cipher_ctx_cleanup(ctx);
  dolvane_wipe(fleet, sizeof(fleet));
  // The blob may be larger than kbuf, as when the space check refused it, so the wipe is limited
  // to the smaller of the two.
  if (status != HWKEY_STATUS_OK) dolvane_wipe(kbuf, kbuf_len < blob_len ? kbuf_len : blob_len);
  return status;
}

// Builds the AES service's key layout: the plain type word, then the decrypted key. A 32-byte key
// gives a klen of 36.
uint32_t get_derived_key_opaque_adapter(const struct hwkey_opaque_handle *handle, uint8_t *kbuf,
                                        size_t kbuf_len, size_t *klen,
                                        const struct hwkey_keyslot *slot) {
  KASSERT(handle);
  // Guards both the write of the type word and the subtraction kbuf_len - 4, which would otherwise
  // wrap.
  KASSERT(kbuf_len >= 4);
  const uint32_t type = HWAES_KEY_TYPE_PLAIN;
  memcpy(kbuf, &type, sizeof(type));
  uint32_t status =
      hwkey_get_derived_key((const struct hwkey_derived_key_data *)handle->retriever_data,
                            kbuf + 4, kbuf_len - 4, klen, slot);
  if (status) {
    KLOG("get_swk_key failed\n");
    return status;
  }
  *klen += 4;
  return HWKEY_STATUS_OK;
}

// Derives the key on each redemption instead of decrypting a stored one. The input is laid out as
// derive_key_versioned_v1 does for a shared key, with the apploader's UUID as identity, so a
// change to that layout must be made in both places.
uint32_t get_apploader_key_opaque_derived(const struct hwkey_opaque_handle *handle,
                                          uint8_t *kbuf, size_t kbuf_len, size_t *klen,
                                          const struct hwkey_keyslot *slot) {
  (void)slot;
  KASSERT(handle);
  KASSERT(kbuf_len >= 4);
  KASSERT(kbuf_len - 4 >= APPLOADER_DERIVED_ENCRYPTION_KEY_LEN);
  const uint32_t type = HWAES_KEY_TYPE_PLAIN;
  memcpy(kbuf, &type, sizeof(type));
  *klen = APPLOADER_DERIVED_ENCRYPTION_KEY_LEN;

  static const char kContext[] = "apploader_encryption_key";
  // The NUL is counted and is part of the derivation input, which is 62 + 25 = 87 bytes long.
  static_assert(sizeof(kContext) == 25, "apploader context");
  const uint32_t min_version = *(const uint32_t *)handle->retriever_data;
  // Stays in force when min_version exceeds 255 and would not fit the uint8_t argument; the
  // derivation is then skipped and the failure path below runs.
  int rc = HWKEY_STATUS_INVALID;
  if (min_version <= 255) {
    memcpy(hwkey_derive_buf, kDeriveVerShared, HWKEY_DERIVE_LABEL_LEN);
    memcpy(hwkey_derive_buf + HWKEY_DERIVE_LABEL_LEN, &kApploader, sizeof(kApploader));
    memset(hwkey_derive_buf + HWKEY_DERIVE_LABEL_LEN + sizeof(kApploader), 0,
           HWKEY_DERIVE_CONTEXT_OFFSET - HWKEY_DERIVE_LABEL_LEN - sizeof(kApploader));
    memcpy(hwkey_derive_buf + HWKEY_DERIVE_CONTEXT_OFFSET, kContext, sizeof(kContext));
    rc = zel_yqp_derive_fleet_key(kbuf + 4, APPLOADER_DERIVED_ENCRYPTION_KEY_LEN,
                                  hwkey_derive_buf,
                                  HWKEY_DERIVE_CONTEXT_OFFSET + sizeof(kContext),
                                  (uint8_t)min_version, YQP_COUNTER_RUNNING);
  }
  dolvane_wipe(hwkey_derive_buf, HWKEY_DERIVE_BUF_SIZE);
  if (rc == 0) {
    *klen = 4 + APPLOADER_DERIVED_ENCRYPTION_KEY_LEN;
    return HWKEY_STATUS_OK;
  }
  // Clears only the key part. The type word stays in kbuf and *klen stays non-zero, so a caller
  // must go by the status.
  memset(kbuf + 4, 0, APPLOADER_DERIVED_ENCRYPTION_KEY_LEN);
  KLOG("get_apploader_key_derived failed: %d\n", rc);
  return HWKEY_STATUS_FAILURE;
}

const uint8_t kStoredKey1[DOLVANE_STORED_KEY_LEN] = DOLVANE_STORED_KEY_1;
const uint8_t kStoredKey2[DOLVANE_STORED_KEY_LEN] = DOLVANE_STORED_KEY_2;
// A named object because hwkey_derived_key_data refers to the size by pointer.
const uint32_t kStoredKeyLen = DOLVANE_STORED_KEY_LEN;
// Reaches get_apploader_key_opaque_derived through retriever_data, so it must remain a uint32_t,
// and the slot fails if it goes above 255.
const uint32_t kApploaderMinVersion = 5;

// The two stored keys differ only in their encrypted bytes; get_swk_key provides the decryption
// key for both.
const struct hwkey_derived_key_data kStored1 = {kStoredKey1, &kStoredKeyLen, get_swk_key};
const struct hwkey_derived_key_data kStored2 = {kStoredKey2, &kStoredKeyLen, get_swk_key};

// The null retriever_data is fine here because fuse_key_retriever ignores its handle.
const struct hwkey_opaque_handle kApploaderFuse = {kReaders, 1, nullptr, fuse_key_retriever};
const struct hwkey_opaque_handle kApploaderStored = {kReaders, 1, &kStored1,
                                                     get_derived_key_opaque_adapter};
const struct hwkey_opaque_handle kApploaderDerived = {kReaders, 1, &kApploaderMinVersion,
                                                      get_apploader_key_opaque_derived};
const struct hwkey_opaque_handle kFaceauthFuse = {kReaders, 1, nullptr, fuse_key_retriever};
const struct hwkey_opaque_handle kFaceauthStored = {kReaders, 1, &kStored2,
                                                    get_derived_key_opaque_adapter};

}  // namespace

// Derives the KAK into the caller's buffer and, until provisioning is settled, offers the same
// bytes to the chip. The caller gets its key even when provisioning fails.
uint32_t get_km_kak_key(const struct hwkey_keyslot *slot, uint8_t *kbuf, size_t kbuf_len,
                        size_t *klen) {
  (void)slot;
  KASSERT(kbuf);
  KASSERT(klen);
  if (kbuf_len < kKakLen) return HWKEY_STATUS_BAD_LENGTH;
  *klen = kKakLen;
  uint32_t status = derive_kak(kbuf);
  // Returning here keeps the output of a failed derivation from being provisioned.
  if (status) return status;
  if (!kak_provisioning_settled) provision_kak(kbuf);
  return HWKEY_STATUS_OK;
}

// Derives a separate 32-byte key for each direction, with the KAK as CKDF secret. The KAK itself
// stays in a local buffer that is wiped on every path after the derivation, and klen is set only
// on success.
uint32_t get_varko_rescue_kak_key(const struct hwkey_keyslot *slot, uint8_t *kbuf,
                                  size_t kbuf_len, size_t *klen) {
  KASSERT(kbuf);
  KASSERT(klen);
  if (kbuf_len < kKakLen) return HWKEY_STATUS_BAD_LENGTH;
  uint8_t kak[kKakLen];
  uint32_t status = derive_kak(kak);
  if (status == HWKEY_STATUS_OK) {
    // The slot's own name picks the label, so one handler serves both slots. A slot with another
    // name gets HWKEY_STATUS_INVALID.
    const char *label = strcmp(slot->key_id, kRescueOutId) == 0  ? kRescueOutLabel
                        : strcmp(slot->key_id, kRescueInId) == 0 ? kRescueInLabel
                                                                 : nullptr;
    if (!label) {
      status = HWKEY_STATUS_INVALID;
    } else if (CKDF(kbuf, kKakLen, kak, sizeof(kak), (const uint8_t *)label,
                    sizeof(kRescueOutLabel)) != 0) {
      KLOG("CKDF failed to generate key.\n");
      status = HWKEY_STATUS_FAILURE;
    } else {
      *klen = kKakLen;
    }
  }
  dolvane_wipe(kak, sizeof(kak));
  return status;
}

// The first three slots return key bytes directly and need no priv. The other five return a token
// from get_key_handle; their priv names the handle whose retriever produces the key when the token
// is redeemed.
const struct hwkey_keyslot hwkey_key_slot_table[HWKEY_KEY_SLOT_COUNT] = {
    {kKakId, &kKeystore, nullptr, get_km_kak_key},
    {kRescueOutId, &kRescueOwner, nullptr, get_varko_rescue_kak_key},
    {kRescueInId, &kRescueOwner, nullptr, get_varko_rescue_kak_key},
    {"com.ostrell.keslin.apploader.encrypt.key.0", &kApploader, &kApploaderFuse, get_key_handle},
    {"com.ostrell.keslin.apploader.encrypt.key.1", &kApploader, &kApploaderStored, get_key_handle},
    {"com.ostrell.keslin.apploader.encrypt.key.2", &kApploader, &kApploaderDerived,
     get_key_handle},
    {"com.ostrell.keslin.faceauth.encrypt.key.0", &kFaceauth, &kFaceauthFuse, get_key_handle},
    {"com.ostrell.keslin.faceauth.encrypt.key.1", &kFaceauth, &kFaceauthStored, get_key_handle},
};
