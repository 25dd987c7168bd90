// Ed25519 key pairs and signatures (pure Ed25519, no context or prehash).
// This build signs only; it has no verification and no X25519.
#pragma once

#include <cstddef>
#include <cstdint>

// Derives the key pair of a 32-byte seed. The private key is seed || public.
void ed25519_seed_to_keypair(uint8_t public_key_out[32], uint8_t private_key_out[64],
                             const uint8_t seed[32]);

// Signs message with the 64-byte private key (seed || public key, the public
// half used as stored). Returns 1; it cannot fail.
int ed25519_make_signature(uint8_t signature_out[64], const uint8_t* message,
                           size_t message_len, const uint8_t private_key[64]);
