// The chain rooted in the coprocessor: the artifacts block fetched once
// through zelproxy's DICE relay, the chain and ES384 signatures made from it
// for secure apps, and the normal world's handover with one more layer
// computed here.

#define KLOG_TAG "tessaroc-zel"

#include <string.h>

#include "cbor.h"
#include "cose.h"
#include "dice.h"
#include "dice_sw.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "p384.h"
#include "tessaroc.h"

#define FETCH_TAG "zel-dice-client"
#define TZ_DICE_TAG "tz-dice"

namespace {

// size is the length of the artifacts block that follows, without these 12 bytes.
struct dice_rsp_hdr {
  uint32_t word;
  int32_t status;
  uint32_t size;
};
static_assert(sizeof(dice_rsp_hdr) == ZEL_DICE_RSP_HDR_SIZE, "DICE relay reply header");

// The normal world's layer: the OS, named and marked (flags 0x11).
const dice_config_desc kTzDiceConfig = {DICE_DESC_NAME | DICE_DESC_MARK_70006, "Keslin", 0, 0};

// One exchange on the relay channel: the reply header and the artifacts.
int fetch(handle_t chan, zel_dice_artifacts *out) {
  const uint32_t cmd = ZEL_DICE_CMD_GET_ARTIFACTS;
  int rc = kipc_send1(chan, &cmd, sizeof(cmd));
  if (rc < 0) {
    KLOG_TAGGED(FETCH_TAG, "Failed (%d) to send request\n", rc);
    return rc;
  }
  if (rc != (int)sizeof(cmd)) {
    KLOG_TAGGED(FETCH_TAG, "Failed (%d) to send request\n", ERR_IO);
    return ERR_IO;
  }
  uevent ev = UEVENT_INITIAL_VALUE(ev);
  long w = keslin_wait(chan, &ev, INFINITE_TIME);
  dice_rsp_hdr hdr = {};
  // A failed wait is folded into n, so one branch reports both errors. The block lands directly in
  // *out before anything is checked, which is why zel_dice_get_artifacts wipes it when this
  // function fails.
  int n = w < 0 ? (int)w : kipc_recv2(chan, sizeof(hdr), &hdr, sizeof(hdr), out, sizeof(*out));
  if (n < 0) {
    KLOG_TAGGED(FETCH_TAG, "Failed (%d) to read reply\n", n);
    return n;
  }
  // Comes before the size tests so that a refusal returns the relay's code and not ERR_BAD_LEN.
  if (hdr.status < 0) {
    KLOG_TAGGED(FETCH_TAG, "ZEL response failed (%d)\n", hdr.status);
    return hdr.status;
  }
  if (hdr.size != sizeof(*out)) {
    KLOG_TAGGED(FETCH_TAG, "Unexpected DICE size (%d). Expected (%lu)\n", (int)hdr.size,
                (unsigned long)sizeof(*out));
    return ERR_BAD_LEN;
  }
  // The test above checks the size the relay states, this one the bytes that arrived; both must
  // agree with the struct.
  if (n != (int)(sizeof(hdr) + sizeof(*out))) {
    KLOG_TAGGED(FETCH_TAG, "Unexpected response length (%d)\n", n);
    return ERR_BAD_LEN;
  }
  // Runs last because it reads fields throughout the block, which must have arrived whole.
  rc = zel_dice_check_artifacts(out);
  if (rc != 0) KLOG_TAGGED(FETCH_TAG, "DICE artifacts cannot open a chain (%d)\n", rc);
  return rc;
}

}  // namespace

// On success *out is a complete, checked block. If the exchange or the check fails it is wiped; if
// the connect fails it is left untouched.
int zel_dice_get_artifacts(zel_dice_artifacts *out) {
  if (!out) return ERR_INVALID_ARGS;
  long r = keslin_connect(ZEL_DICE_PORT, IPC_CONNECT_WAIT_FOR_PORT);
  if (r < 0) {
    KLOG_TAGGED(FETCH_TAG, "Failed (%d) to connect to %s\n", (int)r, ZEL_DICE_PORT);
    return (int)r;
  }
  const handle_t chan = (handle_t)r;
  int rc = fetch(chan, out);
  keslin_close(chan);
  // Nothing of a refused block stays behind.
  if (rc != 0) dice_wipe(out, sizeof(*out));
  return rc;
}

int zel_dice_check_artifacts(const zel_dice_artifacts *a) {
  uint8_t leaf_pub[96];
  // The derived key is not used. The derivation is run for its result, which tells whether the
  // private scalar is usable.
  int ok = P384DerivePublicKey(leaf_pub, a->private_key);
  ok = ok && P384CheckPublicKey(a->root_pub_key);
  // A COSE_Sign1: an array of four.
  for (size_t i = 0; i < ZEL_DICE_CERT_COUNT; i++) ok = ok && a->cert[i][0] == 0x84;
  return ok ? 0 : ERR_NOT_VALID;
}

// Returns the chain's length, or a negative error, so callers must test the sign before using it
// as a size. The chain is one array: the root key, then the certificates in stored order.
int tessaroc_zel_get_bcc(const zel_dice_artifacts *a, uint8_t *out, size_t capacity) {
  KASSERT(out != nullptr && capacity != 0);
  CborOut cbor = {out, capacity, 0};
  cbor_put_array(1 + ZEL_DICE_CERT_COUNT, &cbor);
  cose_put_p384_key(a->root_pub_key, &cbor);
  for (size_t i = 0; i < ZEL_DICE_CERT_COUNT; i++)
    cbor_put_encoded(a->cert[i], ZEL_DICE_CERT_SIZE, &cbor);
  // One test after the last item covers every write above.
  if (CborOutOverflowed(&cbor)) return ERR_NOT_ENOUGH_BUFFER;
  return (int)cbor.cursor;
}

// *out_len is zero after any failure, and each failure, a too small buffer included, returns
// ERR_BAD_STATE; only the log keeps the DICE code.
int tessaroc_zel_sign_key(const zel_dice_artifacts *a, const uint8_t *data, size_t data_size,
                          const uint8_t *aad, size_t aad_size, uint8_t *out, size_t capacity,
                          size_t *out_len) {
  *out_len = 0;
  // Borrows the key inside *a without copying it, so there is nothing here to wipe.
  dice_es384_signer signer = {a->private_key, nullptr};
  size_t len = 0;
  // aad goes before data here, the reverse of this function's own order. Both pairs have the same
  // types, so a swap would compile and sign the wrong structure.
  int rc = dice_sign1_build(COSE_ALG_ES384, dice_sign_es384, &signer, aad, aad_size, data,
                            data_size, capacity, out, &len);
  if (rc == DICE_OK) {
    *out_len = len;
    return 0;
  }
  if (rc == DICE_PLATFORM_ERROR) KLOG("P384Sign failed (%d)\n", 0);
  KLOG("Failed to generate COSE_Sign1: %d\n", rc);
  return ERR_BAD_STATE;
}

// Derives the next layer from the block's two CDIs. The parent key and certificates are copied
// into rec only after success; on failure the new CDIs are wiped.
int tz_dice_derive_layer(const zel_dice_artifacts *a, ns_dice_record *rec) {
  uint8_t config[48];
  size_t config_len = 0;
  int rc = dice_config_descriptor_encode(&kTzDiceConfig, sizeof(config), config, &config_len);
  if (rc != DICE_OK) {
    KLOG_TAGGED(TZ_DICE_TAG, "Failed (%d) to set DICE input values\n", rc);
    return ERR_BAD_STATE;
  }
  dice_input_values in;
  // Inputs not set below stay zero, so the descriptor and the mode are what this layer adds to the
  // parent's CDIs.
  memset(&in, 0, sizeof(in));
  in.config_type = DICE_CONFIG_TYPE_DESCRIPTOR;
  in.config_desc = config;
  in.config_desc_size = config_len;
  in.mode = DICE_MODE_NORMAL;
  // Gives the overflow message below a defined value if the derivation fails before setting a
  // length.
  rec->cert_len = 0;
  rc = dice_es384::dice_layer_derive(a, a->cdi_attest, a->cdi_seal, &in, sizeof(rec->cert),
                                     rec->cert, &rec->cert_len, rec->next_cdi_attest,
                                     rec->next_cdi_seal);
  // format_ns_bcc copies cert_len bytes out of cert, so a length above 1024 is refused even when
  // the derivation reports success.
  if (rc == DICE_OK && rec->cert_len > sizeof(rec->cert)) rc = DICE_BUFFER_TOO_SMALL;
  if (rc != DICE_OK) {
    dice_wipe(rec->next_cdi_attest, sizeof(rec->next_cdi_attest));
    dice_wipe(rec->next_cdi_seal, sizeof(rec->next_cdi_seal));
    if (rc == DICE_BUFFER_TOO_SMALL) {
      KLOG_TAGGED(TZ_DICE_TAG, "DICE certificate overflowed buffer (%zu)\n", rec->cert_len);
      return ERR_BAD_LEN;
    }
    KLOG_TAGGED(TZ_DICE_TAG, "Failed (%d) to generate DICE certificate\n", rc);
    return ERR_BAD_STATE;
  }
  memcpy(rec->parent_pub_key, a->root_pub_key, sizeof(rec->parent_pub_key));
  memcpy(rec->parent_cert, a->cert, sizeof(rec->parent_cert));
  return 0;
}

// Writes a map of three entries: 1 is the attestation CDI, 2 the sealing CDI, 3 the chain. The
// output therefore carries secrets, and *out_len is set only on success.
int format_ns_bcc(const zel_dice_artifacts *a, uint8_t *out, size_t capacity, size_t *out_len) {
  ns_dice_record rec;
  memset(&rec, 0, sizeof(rec));
  int rc = tz_dice_derive_layer(a, &rec);
  if (rc != 0) {
    KLOG("Failed to generate DICE artifacts for hypervisor: %d\n", rc);
    dice_wipe(&rec, sizeof(rec));
    return rc;
  }
  CborOut cbor = {out, capacity, 0};
  cbor_put_map(3, &cbor);
  cbor_put_uint(1, &cbor);
  cbor_put_bstr(rec.next_cdi_attest, sizeof(rec.next_cdi_attest), &cbor);
  cbor_put_uint(2, &cbor);
  cbor_put_bstr(rec.next_cdi_seal, sizeof(rec.next_cdi_seal), &cbor);
  cbor_put_uint(3, &cbor);
  // One element more than in tessaroc_zel_get_bcc, for the new certificate. The count must match
  // the items put below, or a parser would misread the array.
  cbor_put_array(2 + ZEL_DICE_CERT_COUNT, &cbor);
  cose_put_p384_key(rec.parent_pub_key, &cbor);
  for (size_t i = 0; i < ZEL_DICE_CERT_COUNT; i++)
    cbor_put_encoded(rec.parent_cert[i], ZEL_DICE_CERT_SIZE, &cbor);
  cbor_put_encoded(rec.cert, rec.cert_len, &cbor);
  // The encoder has taken its copies by now, so rec can go before the overflow test and both
  // outcomes leave no CDIs on the stack.
  dice_wipe(&rec, sizeof(rec));
  if (CborOutOverflowed(&cbor)) {
    KLOG("Failed to format hypervisor DICE chain (%d)\n", ERR_NOT_ENOUGH_BUFFER);
    // What did fit held the CDIs.
    dice_wipe(out, capacity);
    return ERR_NOT_ENOUGH_BUFFER;
  }
  *out_len = cbor.cursor;
  return 0;
}
