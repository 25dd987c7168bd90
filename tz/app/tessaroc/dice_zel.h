// The coprocessor's build of the layer derivation. It runs over platform
// operations that the coprocessor app defines (over its crypto service),
// bound by name; the context it is given passes through to each of them.
// Every operation returns 0 on success or a DICE result code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dice.h"

struct dice_zel_ctx;  // the app's DICE operations context
struct dice_zel_key;  // the app's private-key record

// ---- Defined by the app ----

// SHA-512 of input.
int dice_zel_hash(dice_zel_ctx* ctx, const uint8_t* input, size_t input_size,
                  uint8_t output[DICE_HASH_SIZE]);
// HKDF output of length bytes.
int dice_zel_kdf(dice_zel_ctx* ctx, size_t length, const uint8_t* key, size_t key_size,
                 const uint8_t* salt, size_t salt_size, const uint8_t* info, size_t info_size,
                 uint8_t* output);
// The P-384 key pair of a 32-byte seed: x || y and the private-key record.
int dice_zel_keypair_from_seed(dice_zel_ctx* ctx, const uint8_t seed[DICE_SEED_SIZE],
                               uint8_t public_key[96], dice_zel_key* private_key);
// ECDSA P-384 over SHA-384, r then s.
int dice_zel_sign(dice_zel_ctx* ctx, const uint8_t* message, size_t message_size,
                  const dice_zel_key* private_key, uint8_t signature[96]);
// 0 when the signature of message verifies with public_key (x || y).
int dice_zel_verify(dice_zel_ctx* ctx, const uint8_t* message, size_t message_size,
                    const uint8_t signature[96], const uint8_t public_key[96]);
// The next layer's certificate, from its key's seed and the current layer's.
int dice_build_template_cert(dice_zel_ctx* ctx, const uint8_t subject_seed[DICE_SEED_SIZE],
                             const uint8_t authority_seed[DICE_SEED_SIZE],
                             const dice_input_values* inputs, size_t cert_size, uint8_t* cert,
                             size_t* cert_actual_size);
// Zeroes size bytes at buffer.
void dice_clear_memory(dice_zel_ctx* ctx, size_t size, void* buffer);

// ---- Provided by the library ----

// The next CDIs (and, when any of the three certificate arguments is given,
// the next layer's certificate through dice_build_template_cert). Result
// DICE_OK, DICE_INVALID_INPUT, the certificate operation's
// DICE_BUFFER_TOO_SMALL, or DICE_PLATFORM_ERROR when an operation failed.
int dice_layer_derive(dice_zel_ctx* ctx, const uint8_t cdi_attest[DICE_CDI_SIZE],
                      const uint8_t cdi_seal[DICE_CDI_SIZE], const dice_input_values* inputs,
                      size_t cert_size, uint8_t* cert, size_t* cert_actual_size,
                      uint8_t next_cdi_attest[DICE_CDI_SIZE],
                      uint8_t next_cdi_seal[DICE_CDI_SIZE]);
// KDF (20 bytes, the public key, the ID salt, "ID"), top bit cleared.
int dice_derive_cert_id(dice_zel_ctx* ctx, const uint8_t* public_key, size_t key_size,
                        uint8_t id[DICE_ID_SIZE]);
