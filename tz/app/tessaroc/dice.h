// The DICE layer library: the inputs and results shared by every build of
// the layer derivation, and the encoders of the layer's certificate and
// configuration descriptor. Nothing here needs the crypto library, so the
// coprocessor links this part too.
//
// Three builds of the layer derivation use these pieces:
//  - dice_es384 (dice_sw.h): the layer on top of the coprocessor's chain,
//    signed with the coprocessor's P-384 leaf key;
//  - dice_ed25519 (dice_sw.h): the software chain, Ed25519 throughout;
//  - the coprocessor's own (dice_zel.h), over the platform operations its
//    app defines.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int {
  DICE_OK = 0,
  DICE_INVALID_INPUT = 1,
  DICE_BUFFER_TOO_SMALL = 2,
  DICE_PLATFORM_ERROR = 3,
};

inline constexpr size_t DICE_CDI_SIZE = 32;
inline constexpr size_t DICE_HASH_SIZE = 64;
inline constexpr size_t DICE_INLINE_CONFIG_SIZE = 64;
inline constexpr size_t DICE_HIDDEN_SIZE = 64;
inline constexpr size_t DICE_SEED_SIZE = 32;
inline constexpr size_t DICE_SALT_SIZE = 64;
inline constexpr size_t DICE_ID_SIZE = 20;
inline constexpr size_t DICE_ID_HEX_SIZE = 2 * DICE_ID_SIZE + 1;  // with the NUL
// code hash, configuration, authority hash, mode byte, hidden value
inline constexpr size_t DICE_ATTEST_INPUT_SIZE = 3 * DICE_HASH_SIZE + 1 + DICE_HIDDEN_SIZE;
// authority hash, mode byte, hidden value
inline constexpr size_t DICE_SEAL_INPUT_SIZE = DICE_HASH_SIZE + 1 + DICE_HIDDEN_SIZE;

enum : uint32_t {
  DICE_CONFIG_TYPE_INLINE = 0,
  DICE_CONFIG_TYPE_DESCRIPTOR = 1,
};

enum : uint32_t {
  DICE_MODE_NOT_CONFIGURED = 0,
  DICE_MODE_NORMAL = 1,
  DICE_MODE_DEBUG = 2,
  DICE_MODE_MAINTENANCE = 3,
};

// The next layer's inputs. Only the low byte of mode enters the derivation
// and the certificate.
struct dice_input_values {
  uint8_t code_hash[DICE_HASH_SIZE];
  const uint8_t* code_desc;
  size_t code_desc_size;
  uint32_t config_type;
  uint8_t config_inline[DICE_INLINE_CONFIG_SIZE];
  const uint8_t* config_desc;
  size_t config_desc_size;
  uint8_t auth_hash[DICE_HASH_SIZE];
  const uint8_t* auth_desc;
  size_t auth_desc_size;
  uint32_t mode;
  uint8_t hidden[DICE_HIDDEN_SIZE];
};

// Entries of a configuration descriptor, by flag bit, in encoding order.
enum : uint32_t {
  DICE_DESC_NAME = 1u << 0,              // -70002: component_name (required)
  DICE_DESC_VERSION = 1u << 1,           // -70003: component_version
  DICE_DESC_MARK_70004 = 1u << 2,        // -70004: null
  DICE_DESC_SECURITY_VERSION = 1u << 3,  // -70005: security_version
  DICE_DESC_MARK_70006 = 1u << 4,        // -70006: null
  DICE_DESC_ALL = 0x1f,
};

struct dice_config_desc {
  uint32_t flags;
  const char* component_name;  // NUL-terminated
  uint64_t component_version;
  uint64_t security_version;
};

// The asymmetric-key salt (key-pair seeds) and the ID salt (certificate ids).
extern const uint8_t DICE_ASYM_SALT[DICE_SALT_SIZE];
extern const uint8_t DICE_ID_SALT[DICE_SALT_SIZE];

// The one input rule of the flow and of the certificate builders: a
// configuration type other than 0 or 1, or a descriptor type without a
// descriptor, is DICE_INVALID_INPUT.
int dice_check_inputs(const dice_input_values* inputs);

// Two lower-case hex digits per byte, high nibble first, as far as the output
// goes; no terminator (callers pass a zeroed DICE_ID_HEX_SIZE buffer).
void dice_id_to_hex(const uint8_t* id, size_t id_size, char* out, size_t out_size);

// The encoders write into buf (capacity bytes, buf may be null to measure)
// and set *out_len to the encoding's size, also when it does not fit
// (DICE_BUFFER_TOO_SMALL).

// A CBOR map of the entries the flags select (bits above 4 select nothing).
int dice_config_descriptor_encode(const dice_config_desc* desc, size_t capacity, uint8_t* buf,
                                  size_t* out_len);
// The Ed25519 COSE_Key of a subject key.
int dice_cose_encode_public_key(const uint8_t public_key[32], size_t capacity, uint8_t* buf,
                                size_t* out_len);
// The protected header {1: alg}.
int dice_protected_header_encode(int64_t alg, size_t capacity, uint8_t* buf, size_t* out_len);
// The certificate's claims. config_hash (the SHA-512 of the descriptor) is
// read for a descriptor-type configuration only; the ids are 40 hex digits.
int dice_cwt_payload_encode(const char* authority_id_hex, const char* subject_id_hex,
                            const dice_input_values* inputs, const uint8_t* config_hash,
                            const uint8_t* cose_key, size_t cose_key_len, size_t capacity,
                            uint8_t* buf, size_t* out_len);

// COSE_Sign1 built in place. dice_sign1_layout writes the Sig_structure up to
// its payload from buf's start and sets *out_len to the Sig_structure's full
// size (the payload goes at *out_len - payload_len). When either the
// Sig_structure or the finished COSE_Sign1 with a sig_len signature does not
// fit, *out_len is the larger of the two and the result DICE_BUFFER_TOO_SMALL.
int dice_sign1_layout(const uint8_t* protected_hdr, size_t protected_len, const uint8_t* aad,
                      size_t aad_len, size_t payload_len, size_t sig_len, size_t capacity,
                      uint8_t* buf, size_t* out_len);
// Writes the COSE_Sign1 from buf's start, moving the payload at
// payload_offset down to its place. A payload that would have to move up, or
// that does not lie inside the buffer, is DICE_PLATFORM_ERROR.
int dice_sign1_finish(const uint8_t* protected_hdr, size_t protected_len, size_t payload_offset,
                      size_t payload_len, const uint8_t* sig, size_t sig_len, size_t capacity,
                      uint8_t* buf, size_t* out_len);

// A signing operation: writes the signature of message (its size fixed by
// the algorithm) and returns DICE_OK, or another result on failure.
typedef int (*dice_sign_op)(void* signer, const uint8_t* message, size_t message_len,
                            uint8_t* signature);

// A COSE_Sign1 of payload with protected header {1: alg} (COSE_ALG_EDDSA or
// COSE_ALG_ES384) and aad as external data, built in buf. *out_len is its
// size, or the needed size with DICE_BUFFER_TOO_SMALL; a failed signature is
// DICE_PLATFORM_ERROR and an unknown alg DICE_INVALID_INPUT.
int dice_sign1_build(int64_t alg, dice_sign_op sign, void* signer, const uint8_t* aad,
                     size_t aad_len, const uint8_t* payload, size_t payload_len, size_t capacity,
                     uint8_t* buf, size_t* out_len);

// The software chain's status for a result: 1 ERR_INVALID_ARGS, 2
// ERR_NOT_ENOUGH_BUFFER, 3 stays 3 (a positive status), 0 stays 0.
int dice_result_to_os(int result);

// Zeroes n bytes in a way the compiler keeps.
void dice_wipe(void* p, size_t n);
