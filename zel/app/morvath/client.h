#pragma once

// Client of the crypto service "com.ostrell.zel.dolvane.zel": one function
// per command, each building the request, sending it on the given channel,
// waiting for the reply and turning it into a result. The functions never
// open, close or reopen the channel; a caller that sees a negative result
// reopens it.
//
// Results: 0 (or the length or status word the function names) on success,
// a negative OS result code or the service's negative status on failure. An
// argument the client refuses is ERR_INVALID_ARGS, and nothing is sent.

#include <stddef.h>
#include <stdint.h>

#include "kipc/ipc_types.h"

#define DOLVANE_ZEL_PORT "com.ostrell.zel.dolvane.zel"

#define DOLVANE_DIGEST_SHA256 1u
#define DOLVANE_DIGEST_SHA384 2u
#define DOLVANE_DIGEST_SHA512 3u
#define DOLVANE_CURVE_P256 1u
#define DOLVANE_CURVE_P384 2u
#define DOLVANE_KEY_GIVEN 1u
#define DOLVANE_KEY_DEVICE 2u
#define DOLVANE_KEY_HANDLE 5u  // an 8-byte key reference
#define DOLVANE_SHM_RO 1u
#define DOLVANE_SHM_RW 3u
// Inline data of one request, counting alignment fill.
#define DOLVANE_INLINE_MAX 256u
#define EC_P256_PUBLIC_KEY_SIZE 64u
#define EC_P384_PRIVATE_KEY_SIZE 48u
#define ECDH_P256_PSK_KEY_SIZE 32u

// Shared memory: the slot number 1..4, or a negative status.
int dolvane_shm_map(handle_t chan, handle_t mem, uint32_t size, uint32_t flags);
int dolvane_shm_unmap(handle_t chan, uint32_t slot);

// Digest of slot bytes [offset, offset + length) followed by `extra`.
int dolvane_hash_shm_sha256(handle_t chan, uint8_t *out, size_t out_len, uint32_t slot,
                            uint32_t offset, uint32_t length, const uint8_t *extra,
                            size_t extra_len);
int dolvane_hash_shm_sha384(handle_t chan, uint8_t *out, size_t out_len, uint32_t slot,
                            uint32_t offset, uint32_t length, const uint8_t *extra,
                            size_t extra_len);
int dolvane_hash_shm_sha512(handle_t chan, uint8_t *out, size_t out_len, uint32_t slot,
                            uint32_t offset, uint32_t length, const uint8_t *extra,
                            size_t extra_len);
// Digest of physical memory, read by the engine in security domain `domain`.
int dolvane_hash_phys_sha256(handle_t chan, uint8_t *out, size_t out_len, uint32_t addr_lo,
                             uint32_t addr_hi, uint32_t length, uint32_t domain);
int dolvane_hash_phys_sha512(handle_t chan, uint8_t *out, size_t out_len, uint32_t addr_lo,
                             uint32_t addr_hi, uint32_t length, uint32_t domain);
// Digest of inline data (at most 256 bytes).
int dolvane_hash(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *data, size_t len,
                 uint32_t selector);
int dolvane_sha256(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *data, size_t len);
int dolvane_sha512(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *data, size_t len);

int dolvane_hkdf_sha256(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *ikm,
                        size_t ikm_len, const uint8_t *salt, size_t salt_len,
                        const uint8_t *info, size_t info_len);
int dolvane_hkdf_sha512(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *ikm,
                        size_t ikm_len, const uint8_t *salt, size_t salt_len,
                        const uint8_t *info, size_t info_len);
// HKDF expansion keyed by the key manager from `key`.
int dolvane_kdf_km_expand(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *key,
                          size_t key_len, const uint8_t *info, size_t info_len);

// RSA-PSS (SHA-256) verification of slot data; the status word.
int dolvane_rsa_verify_shm(handle_t chan, uint32_t bits, uint32_t exponent, uint32_t mod_slot,
                           uint32_t mod_offset, uint32_t sig_slot, uint32_t sig_offset,
                           const uint8_t digest[32]);
struct dolvane_shm_region {
  uint32_t slot, offset, length;
};
// The status word: the ciphertext length (512) on success.
int dolvane_rsaes_oaep_4096_encrypt_shm(handle_t chan, const uint8_t modulus[512],
                                        struct dolvane_shm_region src,
                                        struct dolvane_shm_region dst);

int dolvane_ec_public_key(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *key,
                          size_t key_len, uint32_t key_type, uint32_t curve);
int dolvane_ec_public_key_p256(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *key,
                               size_t key_len, uint32_t key_type);
int dolvane_ec_public_key_p384(handle_t chan, uint8_t *out, size_t out_len, const uint8_t *key,
                               size_t key_len, uint32_t key_type);
// P-256 ECDH with the given private key, or the device key when there is none.
int dolvane_ecdh_calc_shared_secret(handle_t chan, uint8_t *secret, size_t secret_len,
                                    const uint8_t *pub, size_t pub_len, const uint8_t *priv,
                                    size_t priv_len);
// The signature length (r || s) on success.
int dolvane_ecdsa_sign(handle_t chan, uint8_t *sig, size_t sig_len, const uint8_t *digest,
                       size_t digest_len, uint32_t hash_id, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t curve);
int dolvane_ecdsa_sign_sha256(handle_t chan, uint8_t *sig, size_t sig_len, const uint8_t *digest,
                              size_t digest_len, const uint8_t *key, size_t key_len,
                              uint32_t key_type, uint32_t curve);
int dolvane_ecdsa_sign_sha384(handle_t chan, uint8_t *sig, size_t sig_len, const uint8_t *digest,
                              size_t digest_len, const uint8_t *key, size_t key_len,
                              uint32_t key_type, uint32_t curve);
// Verification with the curve's own digest (SHA-256 for P-256, SHA-384 for
// P-384); without a public key the device key is named.
int dolvane_ecdsa_verify(handle_t chan, const uint8_t *digest, size_t digest_len,
                         const uint8_t *sig, size_t sig_len, const uint8_t *pub, size_t pub_len,
                         uint32_t curve);
// 48 on success.
int dolvane_ec_private_key_from_seed_p384(handle_t chan, uint8_t *priv, size_t priv_len,
                                          const uint8_t *seed, size_t seed_len);
int dolvane_get_rng_data(handle_t chan, uint8_t *buf, size_t count);
