/*
 * Encodes the DICE structures and builds signed COSE_Sign1 messages in a buffer the caller
 * supplies. The encoders wrap that buffer in a CborOut and finish through encode_result, which
 * reports the length. dice_sign1_build uses one buffer twice: dice_sign1_layout writes the head of
 * the Sig_structure, the payload is copied behind it and signed in place, then dice_sign1_finish
 * rewrites the buffer as the COSE_Sign1. Results are DICE codes until dice_result_to_os translates
 * them.
 */
#include "dice.h"

#include <cstring>

#include "cbor.h"
#include "cose.h"
#include "kipc/err.h"

// The salts published with the DICE profile.
const uint8_t DICE_ASYM_SALT[DICE_SALT_SIZE] = {
    0x63, 0xb6, 0xa0, 0x4d, 0x2c, 0x07, 0x7f, 0xc1, 0x0f, 0x63, 0x9f, 0x21, 0xda,
    0x79, 0x38, 0x44, 0x35, 0x6c, 0xc2, 0xb0, 0xb4, 0x41, 0xb3, 0xa7, 0x71, 0x24,
    0x03, 0x5c, 0x03, 0xf8, 0xe1, 0xbe, 0x60, 0x35, 0xd3, 0x1f, 0x28, 0x28, 0x21,
    0xa7, 0x45, 0x0a, 0x02, 0x22, 0x2a, 0xb1, 0xb3, 0xcf, 0xf1, 0x67, 0x9b, 0x05,
    0xab, 0x1c, 0xa5, 0xd1, 0xaf, 0xfb, 0x78, 0x9c, 0xcd, 0x2b, 0x0b, 0x3b};
const uint8_t DICE_ID_SALT[DICE_SALT_SIZE] = {
    0xdb, 0xdb, 0xae, 0xbc, 0x80, 0x20, 0xda, 0x9f, 0xf0, 0xdd, 0x5a, 0x24, 0xc8,
    0x3a, 0xa5, 0xa5, 0x42, 0x86, 0xdf, 0xc2, 0x63, 0x03, 0x1e, 0x32, 0x9b, 0x4d,
    0xa1, 0x48, 0x43, 0x06, 0x59, 0xfe, 0x62, 0xcd, 0xb5, 0xb7, 0xe1, 0xe0, 0x0f,
    0xc6, 0x80, 0x30, 0x67, 0x11, 0xeb, 0x44, 0x4a, 0xf7, 0x72, 0x09, 0x35, 0x94,
    0x96, 0xfc, 0xff, 0x1d, 0xb9, 0x52, 0x0b, 0xa5, 0x1c, 0x7b, 0x29, 0xea};

namespace {

// Claim labels of the certificate payload.
enum : int64_t {
  CWT_ISS = 1,
  CWT_SUB = 2,
  // These large negative labels take 5 bytes each: -4670545 is stored as 4670544, giving 3a 00 47
  // 44 50.
  CWT_CODE_HASH = -4670545,
  CWT_CODE_DESC = -4670546,
  CWT_CONFIG_HASH = -4670547,
  CWT_CONFIG_DESC = -4670548,
  CWT_AUTH_HASH = -4670549,
  CWT_AUTH_DESC = -4670550,
  CWT_MODE = -4670551,
  CWT_SUBJECT_KEY = -4670552,
  CWT_KEY_USAGE = -4670553,
};

// Configuration descriptor labels.
enum : int64_t {
  DESC_NAME = -70002,
  DESC_VERSION = -70003,
  DESC_MARK_70004 = -70004,
  DESC_SECURITY_VERSION = -70005,
  DESC_MARK_70006 = -70006,
};

// Key usage: certificate signing.
const uint8_t kKeyUsageCertSign = 0x20;

// The length is set on failure too, so a call with a null buffer and capacity 0 returns
// DICE_BUFFER_TOO_SMALL together with the size needed. After an arithmetic overflow that length is
// SIZE_MAX.
int encode_result(const CborOut* out, size_t* out_len) {
  *out_len = out->cursor;
  return CborOutOverflowed(out) ? DICE_BUFFER_TOO_SMALL : DICE_OK;
}

}  // namespace

int dice_check_inputs(const dice_input_values* inputs) {
  if (inputs->config_type > DICE_CONFIG_TYPE_DESCRIPTOR) return DICE_INVALID_INPUT;
  // dice_cwt_payload_encode copies the descriptor without testing the pointer, so this check has
  // to come before it.
  if (inputs->config_type == DICE_CONFIG_TYPE_DESCRIPTOR && inputs->config_desc == nullptr) {
    return DICE_INVALID_INPUT;
  }
  return DICE_OK;
}

// Writes two lowercase digits per byte, high half first, and stops when out is full; with out_size
// 1 the byte 0xab gives just "a". No NUL is added, so the caller must terminate the text before
// passing it to dice_cwt_payload_encode, which measures it with strlen.
void dice_id_to_hex(const uint8_t* id, size_t id_size, char* out, size_t out_size) {
  static const char kDigits[] = "0123456789abcdef";
  size_t o = 0;
  for (size_t i = 0; i < id_size && o < out_size; i++) {
    out[o++] = kDigits[id[i] >> 4];
    if (o == out_size) break;
    out[o++] = kDigits[id[i] & 0xf];
  }
}

int dice_config_descriptor_encode(const dice_config_desc* desc, size_t capacity, uint8_t* buf,
                                  size_t* out_len) {
  // The mask comes before the bit count, so bits outside DICE_DESC_ALL add nothing to the map
  // header. The header must match the pairs written below: name and security version alone give a
  // count of 2.
  const uint32_t flags = desc->flags & DICE_DESC_ALL;
  CborOut out = {buf, capacity, 0};
  cbor_put_map(static_cast<uint64_t>(__builtin_popcount(flags)), &out);
  if (flags & DICE_DESC_NAME) {
    cbor_put_int(DESC_NAME, &out);
    // With the name flag set, component_name must point to a terminated string, because its length
    // is taken with strlen.
    cbor_put_tstr_z(desc->component_name, &out);
  }
  if (flags & DICE_DESC_VERSION) {
    cbor_put_int(DESC_VERSION, &out);
    cbor_put_uint(desc->component_version, &out);
  }
  if (flags & DICE_DESC_MARK_70004) {
    cbor_put_int(DESC_MARK_70004, &out);
    // A mark carries no value; the presence of its label with null is the information.
    cbor_put_null(&out);
  }
  if (flags & DICE_DESC_SECURITY_VERSION) {
    cbor_put_int(DESC_SECURITY_VERSION, &out);
    cbor_put_uint(desc->security_version, &out);
  }
  if (flags & DICE_DESC_MARK_70006) {
    cbor_put_int(DESC_MARK_70006, &out);
    cbor_put_null(&out);
  }
  return encode_result(&out, out_len);
}

int dice_cose_encode_public_key(const uint8_t public_key[32], size_t capacity, uint8_t* buf,
                                size_t* out_len) {
  CborOut out = {buf, capacity, 0};
  cose_put_ed25519_key(public_key, &out);
  return encode_result(&out, out_len);
}

int dice_protected_header_encode(int64_t alg, size_t capacity, uint8_t* buf, size_t* out_len) {
  CborOut out = {buf, capacity, 0};
  cose_put_protected_header(alg, &out);
  return encode_result(&out, out_len);
}

int dice_cwt_payload_encode(const char* authority_id_hex, const char* subject_id_hex,
                            const dice_input_values* inputs, const uint8_t* config_hash,
                            const uint8_t* cose_key, size_t cose_key_len, size_t capacity,
                            uint8_t* buf, size_t* out_len) {
  const bool has_descriptor = inputs->config_type == DICE_CONFIG_TYPE_DESCRIPTOR;
  const uint8_t mode = static_cast<uint8_t>(inputs->mode);
  // Eight claims are always present: issuer, subject, code hash, configuration, authority hash,
  // mode, subject key and key usage. The three conditions add one each, up to 11, and must stay in
  // step with the branches below or the map header would be wrong.
  const uint64_t entries = 8 + (inputs->code_desc_size != 0) + has_descriptor +
                           (inputs->auth_desc_size != 0);
  CborOut out = {buf, capacity, 0};
  cbor_put_map(entries, &out);
  cbor_put_int(CWT_ISS, &out);
  cbor_put_tstr_z(authority_id_hex, &out);
  cbor_put_int(CWT_SUB, &out);
  cbor_put_tstr_z(subject_id_hex, &out);
  cbor_put_int(CWT_CODE_HASH, &out);
  cbor_put_bstr(inputs->code_hash, DICE_HASH_SIZE, &out);
  if (inputs->code_desc_size != 0) {
    cbor_put_int(CWT_CODE_DESC, &out);
    cbor_put_bstr(inputs->code_desc, inputs->code_desc_size, &out);
  }
  // The label is the same for both forms: it holds the descriptor's bytes or the inline value. The
  // hash claim follows only for a descriptor, so config_hash is not read in the inline case.
  cbor_put_int(CWT_CONFIG_DESC, &out);
  if (has_descriptor) {
    cbor_put_bstr(inputs->config_desc, inputs->config_desc_size, &out);
    cbor_put_int(CWT_CONFIG_HASH, &out);
    cbor_put_bstr(config_hash, DICE_HASH_SIZE, &out);
  } else {
    cbor_put_bstr(inputs->config_inline, DICE_INLINE_CONFIG_SIZE, &out);
  }
  cbor_put_int(CWT_AUTH_HASH, &out);
  cbor_put_bstr(inputs->auth_hash, DICE_HASH_SIZE, &out);
  if (inputs->auth_desc_size != 0) {
    cbor_put_int(CWT_AUTH_DESC, &out);
    cbor_put_bstr(inputs->auth_desc, inputs->auth_desc_size, &out);
  }
  cbor_put_int(CWT_MODE, &out);
  cbor_put_bstr(&mode, 1, &out);
  cbor_put_int(CWT_SUBJECT_KEY, &out);
  // The key is already encoded and goes in as a byte string, not as a nested map.
  cbor_put_bstr(cose_key, cose_key_len, &out);
  cbor_put_int(CWT_KEY_USAGE, &out);
  cbor_put_bstr(&kKeyUsageCertSign, 1, &out);
  return encode_result(&out, out_len);
}

// Writes the Sig_structure head and checks that the buffer can hold both that structure and the
// later COSE_Sign1. With a 3-byte protected header, no aad, a 100-byte payload and a 64-byte
// signature, they need 19 + 100 = 119 and 8 + 100 + 2 + 64 = 174 bytes, so capacity must be at
// least 174.
int dice_sign1_layout(const uint8_t* protected_hdr, size_t protected_len, const uint8_t* aad,
                      size_t aad_len, size_t payload_len, size_t sig_len, size_t capacity,
                      uint8_t* buf, size_t* out_len) {
  CborOut sig_structure = {buf, capacity, 0};
  cose_put_sig_structure_head(protected_hdr, protected_len, aad, aad_len, payload_len,
                              &sig_structure);
  // Counts the payload without writing it; the caller copies it into this gap.
  cbor_reserve(payload_len, &sig_structure);

  CborOut sign1 = {nullptr, 0, 0};
  cose_put_sign1_head(protected_hdr, protected_len, payload_len, &sign1);
  cbor_reserve(payload_len, &sign1);
  cbor_put_header(CBOR_MAJOR_BSTR, sig_len, &sign1);
  cbor_reserve(sig_len, &sign1);

  // The second writer only measures and has size 0, so its cursor is compared with capacity
  // directly. On failure the larger need is reported; on success the length is that of the
  // Sig_structure, the bytes to sign.
  if (CborOutOverflowed(&sig_structure) || sign1.cursor > capacity) {
    *out_len = sig_structure.cursor > sign1.cursor ? sig_structure.cursor : sign1.cursor;
    return DICE_BUFFER_TOO_SMALL;
  }
  *out_len = sig_structure.cursor;
  return DICE_OK;
}

int dice_sign1_finish(const uint8_t* protected_hdr, size_t protected_len, size_t payload_offset,
                      size_t payload_len, const uint8_t* sig, size_t sig_len, size_t capacity,
                      uint8_t* buf, size_t* out_len) {
  // Subtracting from capacity avoids the wrap that payload_offset + payload_len could have.
  if (payload_offset > capacity || payload_len > capacity - payload_offset) {
    return DICE_PLATFORM_ERROR;
  }
  CborOut out = {buf, capacity, 0};
  cose_put_sign1_head(protected_hdr, protected_len, payload_len, &out);
  // The head is shorter than the payload's offset, so writing it leaves the
  // payload intact; the payload then only ever moves down.
  if (out.cursor > payload_offset) return DICE_PLATFORM_ERROR;
  uint8_t* to = cbor_reserve(payload_len, &out);
  // Source and target can overlap, so this must be memmove, and it must run before the signature
  // is written. In the 100-byte example the payload moves from offset 19 to 8, and the signature
  // item then starts at 108, over the payload's old tail.
  if (to != nullptr && payload_len != 0) std::memmove(to, buf + payload_offset, payload_len);
  cbor_put_bstr(sig, sig_len, &out);
  return encode_result(&out, out_len);
}

int dice_sign1_build(int64_t alg, dice_sign_op sign, void* signer, const uint8_t* aad,
                     size_t aad_len, const uint8_t* payload, size_t payload_len, size_t capacity,
                     uint8_t* buf, size_t* out_len) {
  *out_len = 0;
  const size_t sig_len = cose_signature_size(alg);
  // Unsupported algorithms are refused before the buffer is touched.
  if (sig_len == 0) return DICE_INVALID_INPUT;
  uint8_t protected_hdr[COSE_PROTECTED_SCRATCH];
  size_t protected_len = 0;
  if (dice_protected_header_encode(alg, sizeof(protected_hdr), protected_hdr, &protected_len) !=
      DICE_OK) {
    return DICE_PLATFORM_ERROR;
  }
  size_t sig_structure_len = 0;
  int rc = dice_sign1_layout(protected_hdr, protected_len, aad, aad_len, payload_len, sig_len,
                             capacity, buf, &sig_structure_len);
  if (rc != DICE_OK) {
    *out_len = sig_structure_len;
    return rc;
  }
  // The payload is the last item of the Sig_structure, so what precedes it is the head, 19 bytes
  // in the example above.
  const size_t payload_offset = sig_structure_len - payload_len;
  // The payload may already lie in buf, provided it is clear of the head just written to the bytes
  // before payload_offset.
  if (payload_len != 0) std::memmove(buf + payload_offset, payload, payload_len);
  // Sized for the larger signature; an Ed25519 one uses the first 64 bytes. The callback gets no
  // size, so it must not write more than this.
  uint8_t sig[COSE_ES384_SIG_SIZE];
  // Any failure of the callback becomes DICE_PLATFORM_ERROR, with the output length still 0 and
  // the Sig_structure left in buf.
  if (sign(signer, buf, sig_structure_len, sig) != DICE_OK) return DICE_PLATFORM_ERROR;
  return dice_sign1_finish(protected_hdr, protected_len, payload_offset, payload_len, sig, sig_len,
                           capacity, buf, out_len);
}

// DICE_PLATFORM_ERROR passes through as a positive number, so callers must compare with DICE_OK; a
// test for negative results would miss it.
int dice_result_to_os(int result) {
  switch (result) {
    case DICE_INVALID_INPUT:
      return ERR_INVALID_ARGS;
    case DICE_BUFFER_TOO_SMALL:
      return ERR_NOT_ENOUGH_BUFFER;
    default:
      return result;  // DICE_OK, and DICE_PLATFORM_ERROR as the positive 3
  }
}

void dice_wipe(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The empty assembly tells the compiler that the memory may be read, so it cannot drop the
  // memset as a store nobody uses.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}
