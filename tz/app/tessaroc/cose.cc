/*
 * Writes COSE keys, headers and message heads as fixed sequences of CBOR items. Errors are not
 * reported here; they stay in the writer's cursor for the caller to test. The two head functions
 * stop after the payload's byte string header, so the caller must add exactly payload_len bytes
 * next.
 */
#include "cose.h"

namespace {

// Labels and values share one enum, so numbers repeat: 1 is a key label, a key type and a header
// label, told apart by position alone.
enum : int64_t {
  COSE_KEY_KTY = 1,
  COSE_KEY_ALG = 3,
  COSE_KEY_OPS = 4,
  COSE_KEY_CRV = -1,
  COSE_KEY_X = -2,
  COSE_KEY_Y = -3,
  COSE_KTY_OKP = 1,
  COSE_KTY_EC2 = 2,
  COSE_KEY_OP_VERIFY = 2,
  COSE_CRV_P384 = 2,
  COSE_CRV_ED25519 = 6,
  COSE_HDR_ALG = 1,
};

}  // namespace

void cose_put_ed25519_key(const uint8_t public_key[32], CborOut* out) {
  // The count must equal the label and value pairs below; the one-element array is a single value.
  // Labels go out in ascending order of their encoded bytes: 01, 03, 04, 20, 21.
  cbor_put_map(5, out);
  cbor_put_int(COSE_KEY_KTY, out);
  cbor_put_int(COSE_KTY_OKP, out);
  cbor_put_int(COSE_KEY_ALG, out);
  cbor_put_int(COSE_ALG_EDDSA, out);
  cbor_put_int(COSE_KEY_OPS, out);
  cbor_put_array(1, out);
  cbor_put_int(COSE_KEY_OP_VERIFY, out);
  cbor_put_int(COSE_KEY_CRV, out);
  cbor_put_int(COSE_CRV_ED25519, out);
  cbor_put_int(COSE_KEY_X, out);
  cbor_put_bstr(public_key, 32, out);
}

void cose_put_p384_key(const uint8_t public_key[96], CborOut* out) {
  cbor_put_map(5, out);
  cbor_put_int(COSE_KEY_KTY, out);
  cbor_put_int(COSE_KTY_EC2, out);
  cbor_put_int(COSE_KEY_ALG, out);
  cbor_put_int(COSE_ALG_ES384, out);
  cbor_put_int(COSE_KEY_CRV, out);
  cbor_put_int(COSE_CRV_P384, out);
  cbor_put_int(COSE_KEY_X, out);
  cbor_put_bstr(public_key, 48, out);
  cbor_put_int(COSE_KEY_Y, out);
  // The second half of the 96 bytes is y, starting at offset 48.
  cbor_put_bstr(public_key + 48, 48, out);
}

void cose_put_protected_header(int64_t alg, CborOut* out) {
  cbor_put_map(1, out);
  cbor_put_int(COSE_HDR_ALG, out);
  cbor_put_int(alg, out);
}

void cose_put_sig_structure_head(const uint8_t* protected_hdr, size_t protected_len,
                                 const uint8_t* aad, size_t aad_len, size_t payload_len,
                                 CborOut* out) {
  cbor_put_array(4, out);
  cbor_put_tstr_z("Signature1", out);
  cbor_put_bstr(protected_hdr, protected_len, out);
  cbor_put_bstr(aad, aad_len, out);
  cbor_put_header(CBOR_MAJOR_BSTR, payload_len, out);
}

void cose_put_sign1_head(const uint8_t* protected_hdr, size_t protected_len, size_t payload_len,
                         CborOut* out) {
  cbor_put_array(4, out);
  cbor_put_bstr(protected_hdr, protected_len, out);
  // The empty map is the unprotected header; it takes one byte, a0.
  cbor_put_map(0, out);
  cbor_put_header(CBOR_MAJOR_BSTR, payload_len, out);
}

size_t cose_signature_size(int64_t alg) {
  if (alg == COSE_ALG_EDDSA) return COSE_ED25519_SIG_SIZE;
  if (alg == COSE_ALG_ES384) return COSE_ES384_SIG_SIZE;
  return 0;
}
