// The two software builds of the layer derivation that this app links side
// by side, each in its own namespace:
//  - dice_es384: the layer on top of the coprocessor's chain. Its context is
//    the coprocessor's artifacts, whose P-384 leaf key signs (ES384); no seed
//    is derived for the current layer.
//  - dice_ed25519: the software chain. No context; the current layer's key
//    comes from its attestation CDI like the next one's, both Ed25519.
// In both the next layer's key is Ed25519, the hash SHA-512 and the KDF
// HKDF-SHA512; every secret of a call is wiped before it returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dice.h"
#include "zel_dice_artifacts.h"

// HKDF-SHA512: extract (key, salt), then expand to length bytes with info.
// DICE_OK or DICE_PLATFORM_ERROR.
int dice_hkdf_derive(size_t length, const uint8_t* key, size_t key_len, const uint8_t* salt,
                     size_t salt_len, const uint8_t* info, size_t info_len, uint8_t* out);

// Signing operations for dice_sign1_build. Ed25519: the signer is the 64-byte
// private key. ES384: a dice_es384_signer; with a public key the signature is
// verified before it is used.
int dice_sign_ed25519(void* private_key, const uint8_t* message, size_t message_len,
                      uint8_t* signature);
struct dice_es384_signer {
  const uint8_t* private_key;  // 48-byte scalar
  const uint8_t* public_key;   // x || y, or null
};
int dice_sign_es384(void* signer, const uint8_t* message, size_t message_len,
                    uint8_t* signature);

namespace dice_sw {
// The certificate id of a public key (32-byte Ed25519, or P-384 x || y). The
// context is not used.
int dice_derive_cert_id(const void* context, const uint8_t* public_key, size_t key_size,
                        uint8_t id[DICE_ID_SIZE]);
}  // namespace dice_sw

namespace dice_es384 {

using dice_sw::dice_derive_cert_id;

// The next CDIs, and with any certificate argument given a certificate for
// the next layer's key signed by context's leaf key.
int dice_layer_derive(const zel_dice_artifacts* context, const uint8_t cdi_attest[DICE_CDI_SIZE],
                      const uint8_t cdi_seal[DICE_CDI_SIZE], const dice_input_values* inputs,
                      size_t cert_capacity, uint8_t* cert, size_t* cert_len,
                      uint8_t next_cdi_attest[DICE_CDI_SIZE],
                      uint8_t next_cdi_seal[DICE_CDI_SIZE]);
int dice_build_cert(const zel_dice_artifacts* context, const uint8_t subject_seed[DICE_SEED_SIZE],
                    const dice_input_values* inputs, size_t capacity, uint8_t* buf,
                    size_t* out_len);

}  // namespace dice_es384

namespace dice_ed25519 {

using dice_sw::dice_derive_cert_id;

int dice_layer_derive(const uint8_t cdi_attest[DICE_CDI_SIZE],
                      const uint8_t cdi_seal[DICE_CDI_SIZE], const dice_input_values* inputs,
                      size_t cert_capacity, uint8_t* cert, size_t* cert_len,
                      uint8_t next_cdi_attest[DICE_CDI_SIZE],
                      uint8_t next_cdi_seal[DICE_CDI_SIZE]);
// Equal seeds give a self-signed certificate.
int dice_build_cert(const uint8_t authority_seed[DICE_SEED_SIZE],
                    const uint8_t subject_seed[DICE_SEED_SIZE], const dice_input_values* inputs,
                    size_t capacity, uint8_t* buf, size_t* out_len);

}  // namespace dice_ed25519
