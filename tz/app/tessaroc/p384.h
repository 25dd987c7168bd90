// ECDSA P-384 over SHA-384 on plain bytes, for the coprocessor-rooted chain:
// private keys are 48-byte big-endian scalars, public keys x || y (96 bytes),
// signatures r || s (96 bytes). Each returns 1 on success and 0 on failure.
#pragma once

#include <cstddef>
#include <cstdint>

int P384Sign(uint8_t signature[96], const uint8_t* message, size_t message_len,
             const uint8_t private_key[48]);
// 1 when signature is a valid signature of message under public_key.
int P384Verify(const uint8_t* message, size_t message_len, const uint8_t signature[96],
               const uint8_t public_key[96]);
// 1 when public_key is a point of P-384.
int P384CheckPublicKey(const uint8_t public_key[96]);
int P384DerivePublicKey(uint8_t public_key[96], const uint8_t private_key[48]);
