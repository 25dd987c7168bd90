// COSE structures (RFC 9052) written with the CBOR writer: the two COSE_Key
// forms, the protected header, and the heads of Sig_structure and COSE_Sign1
// (everything before the payload's bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cbor.h"

inline constexpr int64_t COSE_ALG_EDDSA = -8;   // EdDSA with Ed25519
inline constexpr int64_t COSE_ALG_ES384 = -35;  // ECDSA P-384 with SHA-384

inline constexpr size_t COSE_ED25519_KEY_SIZE = 45;
inline constexpr size_t COSE_P384_KEY_SIZE = 110;
inline constexpr size_t COSE_ED25519_SIG_SIZE = 64;
inline constexpr size_t COSE_ES384_SIG_SIZE = 96;  // r then s, 48 bytes each
// Room for either protected header.
inline constexpr size_t COSE_PROTECTED_SCRATCH = 16;

// {1: OKP, 3: EdDSA, 4: [verify], -1: Ed25519, -2: x}.
void cose_put_ed25519_key(const uint8_t public_key[32], CborOut* out);
// {1: EC2, 3: ES384, -1: P-384, -2: x, -3: y}; public_key is x || y.
void cose_put_p384_key(const uint8_t public_key[96], CborOut* out);
// The map {1: alg}.
void cose_put_protected_header(int64_t alg, CborOut* out);

// ["Signature1", bstr protected, bstr aad, header of a payload_len bstr].
void cose_put_sig_structure_head(const uint8_t* protected_hdr, size_t protected_len,
                                 const uint8_t* aad, size_t aad_len, size_t payload_len,
                                 CborOut* out);
// [bstr protected, {}, header of a payload_len bstr] of an untagged COSE_Sign1.
void cose_put_sign1_head(const uint8_t* protected_hdr, size_t protected_len, size_t payload_len,
                         CborOut* out);

// The signature size of alg, 0 for an algorithm this system does not sign with.
size_t cose_signature_size(int64_t alg);
