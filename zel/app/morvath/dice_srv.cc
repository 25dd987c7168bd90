// "com.ostrell.zel.dice": the DICE layer that the coprocessor adds for the
// main processor, over the DICE library's main flow and the platform
// operations of dice_ops.cc.

#define KLOG_TAG "morvath-dice-srv"

#include "dice_srv.h"

#include <string.h>

#include "auth_srv.h"
#include "client.h"
#include "dice_flow.h"
#include "dice_ops.h"
#include "keslin/syscalls.h"
#include "kipc/log.h"
#include "lcs.h"
#include "mbox.h"
#include "morvath_config.h"
#include "mutil.h"
#include "otp_user.h"
#include "page_map.h"
#include "sjtag.h"

namespace {

// Serves three mailbox requests that share one first-stage record kept in private memory. Import
// copies that record in, once; absorb then replaces its code hash with a digest over the old one,
// and the artifacts request derives a new layer from it and writes certificates, CDIs and a
// private key into the caller's page. Import has to come first, and the first successful artifacts
// reply ends absorbing, while artifacts may be asked for again. The configuration value, mode and
// certificate builders are pure layout work over fixed byte templates. The init function must run
// before requests, because it sets up the context that the derivation uses.
constexpr uint32_t kPage = MORVATH_PAGE_SIZE;
constexpr size_t kSigStructSize = 455;
constexpr size_t kSigStructPrefix = 21;
constexpr size_t kPayloadOffset = 10;
// 434 is 0x01b2, the two bytes after 0x59 in both the certificate head and the Sig_structure head.
// A change to the claims must change this constant and both byte strings together.
constexpr size_t kPayloadSize = 434;
// One command byte, the 64-byte running hash and twelve 4-byte argument words: 1 + 64 + 48 = 113.
constexpr size_t kAbsorbRecordSize = 113;
constexpr uint32_t kAbsorbArgc = 12;
constexpr uint32_t kArtifactsArgc = 4;
constexpr uint32_t kArtifactsRequest = 1;

// Certificate fields.
constexpr size_t kCertIssuer = ZEL_DICE_CERT_ISSUER;
constexpr size_t kCertSubject = ZEL_DICE_CERT_SUBJECT;
constexpr size_t kCertCodeHash = ZEL_DICE_CERT_CODE_HASH;
constexpr size_t kCertConfig = ZEL_DICE_CERT_CONFIG;
constexpr size_t kCertAuthHash = ZEL_DICE_CERT_AUTH_HASH;
constexpr size_t kCertMode = ZEL_DICE_CERT_MODE;
constexpr size_t kCertKeyX = ZEL_DICE_CERT_KEY_X;
constexpr size_t kCertKeyY = ZEL_DICE_CERT_KEY_Y;
constexpr size_t kCertSignature = ZEL_DICE_CERT_SIGNATURE;
constexpr size_t kIdHex = 2 * DICE_ID_SIZE;

// The fixed bytes of the certificate, as (offset, bytes) pieces; the fields
// between them are filled per layer.
struct piece {
  uint16_t offset;
  uint8_t len;
  uint8_t bytes[24];
};
// Pieces and fields tile the 542 bytes without a gap. The head ends at 14, the issuer's 40
// characters reach 54, the next piece ends at 57, the subject reaches 97, and so on to the
// signature at 446 + 96 = 542. Resizing one field moves every later offset and the encoded
// lengths.
const piece kCertTemplate[] = {
    // [protected {1: -35}, {}, payload (434 bytes): {8 claims, 1: issuer (tstr 40)
    {0, 14, {0x84, 0x44, 0xa1, 0x01, 0x38, 0x22, 0xa0, 0x59, 0x01, 0xb2, 0xa8, 0x01, 0x78, 0x28}},
    // 2: subject (tstr 40)
    {54, 3, {0x02, 0x78, 0x28}},
    // -4670545: code hash (bstr 64)
    {97, 7, {0x3a, 0x00, 0x47, 0x44, 0x50, 0x58, 0x40}},
    // -4670548: configuration descriptor (bstr 64)
    {168, 7, {0x3a, 0x00, 0x47, 0x44, 0x53, 0x58, 0x40}},
    // -4670549: authority hash (bstr 64)
    {239, 7, {0x3a, 0x00, 0x47, 0x44, 0x54, 0x58, 0x40}},
    // -4670551: mode (bstr 1)
    {310, 6, {0x3a, 0x00, 0x47, 0x44, 0x56, 0x41}},
    // -4670552: subject public key (bstr 113): {1: 2, 3: -35, 4: [2], -1: 2, -2: x (48)
    {317, 21, {0x3a, 0x00, 0x47, 0x44, 0x57, 0x58, 0x71, 0xa6, 0x01, 0x02, 0x03,
               0x38, 0x22, 0x04, 0x81, 0x02, 0x20, 0x02, 0x21, 0x58, 0x30}},
    // -3: y (48)
    {386, 3, {0x22, 0x58, 0x30}},
    // -4670553: key usage (bstr 1: 0x20)}, signature (bstr 96)]
    {437, 9, {0x3a, 0x00, 0x47, 0x44, 0x58, 0x41, 0x20, 0x58, 0x60}},
};
static_assert(kCertKeyX == 317 + 21 && kCertKeyY == 386 + 3 && kCertSignature == 437 + 9,
              "certificate template");
static_assert(kCertSignature + DICE_ZEL_P384_SIGNATURE_SIZE == ZEL_DICE_CERT_LEN,
              "certificate size");
static_assert(kPayloadOffset + kPayloadSize == 444, "payload");

// ["Signature1", protected {1: -35}, empty external data, payload (434)]
const uint8_t kSigStructHead[kSigStructPrefix] = {
    0x84, 0x6a, 'S', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e', '1', 0x44, 0xa1, 0x01, 0x38, 0x22,
    0x40, 0x59, 0x01, 0xb2};
static_assert(kSigStructPrefix + kPayloadSize == kSigStructSize, "Sig_structure");

// The configuration value: a map of four entries, zero-padded to 64 bytes.
constexpr size_t kCfgProduct = ZEL_DICE_CONFIG_PRODUCT;
constexpr size_t kCfgSecurity = ZEL_DICE_CONFIG_SECURITY;
constexpr size_t kCfgSjtag = ZEL_DICE_CONFIG_SJTAG;
// The same tiling over 64 bytes: 7 + 4 = 11, 17 + 8 = 25, 31 + 8 = 39, and 46 + 18 = 64. The last
// entry's value has no field constant, since it keeps the zeros of the initial memset.
const piece kConfigTemplate[] = {
    // {-70003: uint (4 bytes)
    {0, 7, {0xa4, 0x3a, 0x00, 0x01, 0x11, 0x72, 0x1a}},
    // -70005: uint (8 bytes)
    {11, 6, {0x3a, 0x00, 0x01, 0x11, 0x74, 0x1b}},
    // -71004: bstr 8
    {25, 6, {0x3a, 0x00, 0x01, 0x15, 0x5b, 0x48}},
    // -71005: bstr 18 of zeros}
    {39, 7, {0x3a, 0x00, 0x01, 0x15, 0x5c, 0x58, 0x12}},
};
const uint8_t kProductBytes[4] = {0x00, 0xce, 0xf4, 0x13};

const uuid_t kClient = MORVATH_DICE_CLIENT_UUID;
morvath_port port;

alignas(kPage) uint8_t shm_page[kPage];
dice_zel_ctx ops;

zel_bl1_dice_data bl1;
// The word that follows the record at offset 1312 of the import page. It is kept apart because it
// is not part of the struct, and only the mode decision reads it.
uint32_t bl1_mode_word;
// Set after a complete import and not cleared again, so the record cannot be replaced while the
// service runs.
bool imported;
// Set once a layer was handed out: the measurement is then fixed.
bool served;

// Writes only the template bytes and leaves the gaps as they were, so callers zero the buffer
// first and fill in the fields afterwards.
void fill(uint8_t *out, const piece *pieces, size_t n) {
  for (size_t i = 0; i < n; i++) memcpy(out + pieces[i].offset, pieces[i].bytes, pieces[i].len);
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

int import_data(handle_t mem) {
  if (imported) {
    KLOG("Already imported DICE data\n");
    return ERR_BAD_STATE;
  }
  // The data is copied out before the page is unmapped, so later requests do not depend on what
  // the sender does with that page. A failed mapping leaves the import open for another try.
  void *page;
  if (!morvath_map_page(mem, &page)) return ERR_BAD_STATE;
  memcpy(&bl1, page, sizeof(bl1));
  memcpy(&bl1_mode_word, (const uint8_t *)page + ZEL_BL1_MODE_WORD_OFFSET, 4);
  morvath_unmap_page(KLOG_TAG, page);
  imported = true;
  return 0;
}

// Extends the running code hash as SHA-512(command byte, old hash, 48 argument bytes). Each result
// feeds the next call, so the final value depends on every absorbed value and on their order.
int absorb(const mbox_req *req) {
  if (req->argc != kAbsorbArgc) return ERR_INVALID_ARGS;
  if (!imported) return ERR_BAD_STATE;
  // A layer already handed out was derived from the present code hash; changing it now would make
  // a later reply disagree with the earlier one.
  if (served) {
    KLOG("DICE artifacts already handed out\n");
    return ERR_BAD_STATE;
  }
  uint8_t record[kAbsorbRecordSize];
  // Byte 0 is the command number 7, bytes 1 to 64 are the old hash and bytes 65 to 112 are the
  // arguments.
  record[0] = ZEL_MB_CMD_DICE_ABSORB_HASH;
  memcpy(record + 1, bl1.code_hash, sizeof(bl1.code_hash));
  memcpy(record + 1 + sizeof(bl1.code_hash), req->args, 4 * kAbsorbArgc);
  // The digest goes to a separate buffer, so a failed hash call leaves the running value untouched
  // and the same absorb can be repeated.
  uint8_t next[64];
  int rc = dolvane_hash(dolvane_conn, next, sizeof(next), record, sizeof(record),
                        DOLVANE_DIGEST_SHA512);
  if (rc < 0) {
    KLOG("Failed (%d) to absorb hash\n", rc);
    dice_reopen_session();
    return rc;
  }
  memcpy(bl1.code_hash, next, sizeof(next));
  return 0;
}

// The layer inputs; the input record is wiped by the caller on every path.
int set_inputs(dice_input_values *in) {
  // Fields that are not assigned in this function keep the zeros from the memset in derive_layer.
  memcpy(in->code_hash, bl1.code_hash, sizeof(in->code_hash));
  in->config_type = DICE_CONFIG_TYPE_INLINE;
  uint32_t zel1 = 0, zelf = 0;
  otp_get_ar_counters(&zel1, &zelf);
  dice_build_config_value(zel1, zelf, sjtag_get_state(), sjtag_get_alive_state(),
                          in->config_inline);
  // The authority is represented by the SHA-512 digest of the imported root public key, which ties
  // the new certificate to that root.
  int rc = dolvane_hash(dolvane_conn, in->auth_hash, sizeof(in->auth_hash), bl1.root_pub_key,
                        sizeof(bl1.root_pub_key), DOLVANE_DIGEST_SHA512);
  if (rc < 0) {
    KLOG("Failed (%d) to set authority hash\n", rc);
    dice_reopen_session();
    KLOG("Failed (%d) to set authority hash\n", DICE_PLATFORM_ERROR);
    KLOG("Failed (%d) to set DICE input values\n", DICE_PLATFORM_ERROR);
    return ERR_BAD_STATE;
  }
  // get_artifacts has already refused a request without an import, so the imported flag is true on
  // this path and the mode word decides between normal and maintenance.
  in->mode = dice_layer_mode(get_dice_mode(), sjtag_get_state(), sjtag_get_ap_state(), imported,
                             bl1_mode_word);
  return 0;
}

// Runs the layer into the mapped reply buffer. On failure the secrets it
// wrote (certificate, CDIs, private key) are wiped.
int derive_layer(uint8_t *buf) {
  dice_input_values in;
  memset(&in, 0, sizeof(in));
  uint8_t seed[DICE_SEED_SIZE];
  memset(seed, 0, sizeof(seed));
  int rc = set_inputs(&in);
  // Records whether the derivation was attempted. If the inputs failed, nothing has been written
  // to the reply and the wipe below is skipped, leaving the caller's page as it was.
  bool derived = rc == 0;
  if (rc == 0) {
    size_t cert_len = 0;
    // The certificate and the new CDIs go straight into their reply slots, and the key derivation
    // below takes the new attestation CDI from there.
    int r = dice_layer_derive(&ops, bl1.cdi_attest, bl1.cdi_seal, &in, ZEL_DICE_CERT_LEN,
                              buf + ZEL_DICE_RSP_CERT3, &cert_len, buf + ZEL_DICE_RSP_CDI_ATTEST,
                              buf + ZEL_DICE_RSP_CDI_SEAL);
    if (r != DICE_OK) {
      KLOG("Failed (%d) to generate DICE certificate\n", r);
      rc = ERR_BAD_STATE;
    } else if (cert_len != ZEL_DICE_CERT_LEN) {
      KLOG("Unexpected DICE certificate size (%zu)\n", cert_len);
      rc = ERR_BAD_LEN;
    }
  }
  if (rc == 0) {
    // The layer's own key: the subject key of its certificate.
    int r = dice_zel_kdf(&ops, DICE_SEED_SIZE, buf + ZEL_DICE_RSP_CDI_ATTEST, DICE_CDI_SIZE,
                         DICE_ASYM_SALT, DICE_SALT_SIZE, dice_flow::kLabelKeyPair,
                         sizeof(dice_flow::kLabelKeyPair), seed);
    rc = r == DICE_OK ? dolvane_ec_private_key_from_seed_p384(
                            dolvane_conn, buf + ZEL_DICE_RSP_PRIVATE_KEY,
                            EC_P384_PRIVATE_KEY_SIZE, seed, sizeof(seed))
                      : ERR_BAD_STATE;
    // The key call returns the number of bytes written, so only the exact key size becomes 0.
    // Another non-negative count is turned into ERR_BAD_LEN, otherwise a short key would pass for
    // success.
    if (rc == (int)EC_P384_PRIVATE_KEY_SIZE) {
      rc = 0;
    } else {
      if (rc >= 0) rc = ERR_BAD_LEN;
      KLOG("Failed (%d) to derive private key from CDI attest\n", rc);
      // The KDF re-opened the connection itself.
      if (r == DICE_OK) dice_reopen_session();
    }
  }
  if (rc == 0) {
    memcpy(buf + ZEL_DICE_RSP_ROOT_KEY, bl1.root_pub_key, sizeof(bl1.root_pub_key));
    // The reply packs the certificates without the two spare bytes of each 544-byte slot: 108 +
    // 542 = 650, and 650 + 542 = 1192.
    memcpy(buf + ZEL_DICE_RSP_CERT1, bl1.cert[0], ZEL_DICE_CERT_LEN);
    memcpy(buf + ZEL_DICE_RSP_CERT2, bl1.cert[1], ZEL_DICE_CERT_LEN);
    put_le32(buf, ZEL_DICE_RSP_WORD);
    put_le32(buf + 4, 0);
    put_le32(buf + 8, ZEL_DICE_ARTIFACTS_SIZE);
  } else if (derived) {
    // Clears 1846 - 1192 = 654 bytes: certificate 542, two CDIs of 32 each and private key 48. The
    // slots before 1192 hold nothing from this run, as they are filled only on success.
    memwipe(buf + ZEL_DICE_RSP_CERT3, ZEL_DICE_RSP_SIZE - ZEL_DICE_RSP_CERT3);
  }
  // The function has a single exit, so the seed and the inputs are wiped after success and failure
  // alike.
  memwipe(seed, sizeof(seed));
  memwipe(&in, sizeof(in));
  return rc;
}

int get_artifacts(const mbox_req *req, mbox_rsp *rsp, handle_t mem) {
  // args[2] is bounded by the one page that gets mapped, and args[3], the request length, may not
  // exceed args[2].
  if (req->argc != kArtifactsArgc || req->args[2] > kPage || req->args[3] > req->args[2])
    return ERR_INVALID_ARGS;
  void *page;
  if (!morvath_map_page(mem, &page)) return ERR_INVALID_ARGS;
  uint8_t *buf = (uint8_t *)page;
  // The reply carries one value, the number of bytes produced. It stays 0 unless the derivation
  // succeeds.
  rsp->valc = 1;
  rsp->vals[0] = 0;
  int rc;
  uint32_t first;
  // The request word is taken before derive_layer overwrites the same buffer with the reply. The
  // read stays inside the mapped page whatever length the caller gave; the length is judged next.
  memcpy(&first, buf, 4);
  if (req->args[3] <= 3) {
    KLOG("bad request length\n");
    rc = ERR_INVALID_ARGS;
  } else if (first != kArtifactsRequest) {
    rc = ERR_INVALID_ARGS;
  } else if (!imported) {
    KLOG("TESSAROC get DICE artifacts command received before ZEL BL1 DICE data is received\n");
    rc = ERR_BAD_STATE;
  } else {
    rc = derive_layer(buf);
  }
  if (rc == 0) {
    rsp->vals[0] = ZEL_DICE_RSP_SIZE;
    // Set only on success, so a failed derivation still allows further absorbing. From here on,
    // repeated requests work from the same code hash.
    served = true;
  }
  morvath_unmap_page(KLOG_TAG, page);
  return rc;
}

// Only import and artifacts use the memory handle; absorb takes its data entirely from the
// argument words.
int dice_dispatch(uint32_t lead_word, const mbox_req *req, mbox_rsp *rsp, handle_t *mem) {
  (void)lead_word;
  switch (req->cmd) {
    case ZEL_MB_CMD_IMPORT_DICE_DATA: return import_data(*mem);
    case ZEL_MB_CMD_DICE_ABSORB_HASH: return absorb(req);
    case ZEL_MB_CMD_GET_DICE_ARTIFACTS: return get_artifacts(req, rsp, *mem);
    default: return ERR_INVALID_ARGS;
  }
}

}  // namespace

void dice_build_config_value(uint32_t zel1, uint32_t zelf, uint32_t sjtag_state,
                             uint32_t sjtag_alive, uint8_t out[64]) {
  memset(out, 0, DICE_INLINE_CONFIG_SIZE);
  fill(out, kConfigTemplate, sizeof(kConfigTemplate) / sizeof(kConfigTemplate[0]));
  memcpy(out + kCfgProduct, kProductBytes, sizeof(kProductBytes));
  // Each counter takes one byte, its low eight bits. In the 8-byte value at 17 they are followed
  // by the product bytes at 19 to 22, and 23 and 24 stay zero.
  out[kCfgSecurity] = (uint8_t)zel1;
  out[kCfgSecurity + 1] = (uint8_t)zelf;
  memcpy(out + kCfgSecurity + 2, kProductBytes, sizeof(kProductBytes));
  put_le32(out + kCfgSjtag, sjtag_state);
  put_le32(out + kCfgSjtag + 4, sjtag_alive);
}

uint32_t dice_layer_mode(uint32_t dice_mode, uint32_t sjtag_state, uint32_t sjtag_ap_state,
                         bool imported_data, uint32_t mode_word) {
  const uint32_t kDebugBit = 1u << 8;
  // The order of the tests sets the priority. With DICE mode 2, a state word of 0x100 and mode
  // word 1 the result is debug, because bit 8 is tested before the mode word; any other DICE mode
  // hides both.
  if (dice_mode != 2) return DICE_MODE_NOT_CONFIGURED;
  if ((sjtag_state | sjtag_ap_state) & kDebugBit) return DICE_MODE_DEBUG;
  return imported_data && mode_word == 1 ? DICE_MODE_NORMAL : DICE_MODE_MAINTENANCE;
}

// The DICE operations call this through their context. Code here that uses the crypto connection
// directly has to call it itself after a failure.
void dice_reopen_session(void) { morvath_auth_open_session(); }

void dice_clear_memory(dice_zel_ctx *ctx, size_t size, void *buffer) {
  (void)ctx;
  memwipe(buffer, size);
}

int dice_build_template_cert(dice_zel_ctx *ctx, const uint8_t subject_seed[DICE_SEED_SIZE],
                             const uint8_t authority_seed[DICE_SEED_SIZE],
                             const dice_input_values *inputs, size_t cert_size, uint8_t *cert,
                             size_t *cert_actual_size) {
  *cert_actual_size = ZEL_DICE_CERT_LEN;
  // The needed size is stored before this test, so a caller with too small a buffer still learns
  // that 542 bytes are required.
  if (cert_size < ZEL_DICE_CERT_LEN) return DICE_BUFFER_TOO_SMALL;
  if (!dice_zel_ctx_valid(ctx)) return DICE_PLATFORM_ERROR;
  const uint8_t *config = inputs->config_inline;
  // A descriptor is accepted only at exactly 64 bytes, because the template encodes that length
  // and the fields behind it have fixed offsets.
  if (inputs->config_type == DICE_CONFIG_TYPE_DESCRIPTOR) {
    if (!inputs->config_desc || inputs->config_desc_size != DICE_INLINE_CONFIG_SIZE)
      return DICE_INVALID_INPUT;
    config = inputs->config_desc;
  }

  dice_zel_key subject_key, authority_key;
  uint8_t subject_pub[DICE_ZEL_P384_PUBLIC_KEY_SIZE], authority_pub[DICE_ZEL_P384_PUBLIC_KEY_SIZE];
  uint8_t subject_id[DICE_ID_SIZE], authority_id[DICE_ID_SIZE];
  uint8_t sig_struct[kSigStructSize];
  uint8_t signature[DICE_ZEL_P384_SIGNATURE_SIZE];
  // Each step runs only if the one before succeeded. Both keys and ids are ready before the
  // certificate buffer is first written, so a failure up to there leaves it alone.
  int rc = dice_zel_keypair_from_seed(ctx, subject_seed, subject_pub, &subject_key);
  if (rc == DICE_OK) rc = dice_derive_cert_id(ctx, subject_pub, sizeof(subject_pub), subject_id);
  if (rc == DICE_OK) rc = dice_zel_keypair_from_seed(ctx, authority_seed, authority_pub, &authority_key);
  if (rc == DICE_OK)
    rc = dice_derive_cert_id(ctx, authority_pub, sizeof(authority_pub), authority_id);
  if (rc == DICE_OK) {
    memset(cert, 0, ZEL_DICE_CERT_LEN);
    fill(cert, kCertTemplate, sizeof(kCertTemplate) / sizeof(kCertTemplate[0]));
    dice_id_to_hex(authority_id, sizeof(authority_id), (char *)cert + kCertIssuer, kIdHex);
    dice_id_to_hex(subject_id, sizeof(subject_id), (char *)cert + kCertSubject, kIdHex);
    // The public key is x followed by y, 48 bytes each, and the certificate stores them as
    // separate entries.
    memcpy(cert + kCertKeyX, subject_pub, 48);
    memcpy(cert + kCertKeyY, subject_pub + 48, 48);
    memcpy(cert + kCertCodeHash, inputs->code_hash, DICE_HASH_SIZE);
    memcpy(cert + kCertConfig, config, DICE_INLINE_CONFIG_SIZE);
    memcpy(cert + kCertAuthHash, inputs->auth_hash, DICE_HASH_SIZE);
    cert[kCertMode] = (uint8_t)inputs->mode;

    memcpy(sig_struct, kSigStructHead, kSigStructPrefix);
    // The payload is copied once all claims are in place, since the signature covers these bytes.
    // A claim changed after this copy would no longer match the signature.
    memcpy(sig_struct + kSigStructPrefix, cert + kPayloadOffset, kPayloadSize);
    rc = dice_zel_sign(ctx, sig_struct, sizeof(sig_struct), &authority_key, signature);
  }
  // The fresh signature is checked against the authority's public key before it enters the
  // certificate. If signing or checking fails, the signature field stays zero and the error is
  // returned.
  if (rc == DICE_OK)
    rc = dice_zel_verify(ctx, sig_struct, sizeof(sig_struct), signature, authority_pub);
  if (rc == DICE_OK) memcpy(cert + kCertSignature, signature, sizeof(signature));
  // The early returns above happen before a key exists, so every path that may have created one
  // passes through these wipes.
  memwipe(&subject_key, sizeof(subject_key));
  memwipe(&authority_key, sizeof(authority_key));
  return rc;
}

int morvath_dice_srv_init(struct kipc_hset *hset) {
  int rc = morvath_port_add(hset, &port, "com.ostrell.zel.dice", &kClient, KLOG_TAG, "dice",
                            dice_dispatch);
  if (rc < 0) {
    KLOG("Failed (%d) to add dice service", rc);
    return rc;
  }
  long h = keslin_memref_create(shm_page, kPage, KESLIN_MEMREF_FLAG_READ | KESLIN_MEMREF_FLAG_WRITE);
  if (h < 0) {
    KLOG("Failed (%d) to create shared memory", (int)h);
    return ERR_NO_MEMORY;
  }
  // The context receives the connection, the shared page with its handle, and the callback that
  // re-opens the session on errors.
  dice_zel_ctx_init(&ops, &dolvane_conn, (handle_t)h, shm_page, kPage, dice_reopen_session);
  KLOG("service is online\n");
  return 0;
}
