#pragma once

// IECS: encrypt-and-sign of small messages between holders of P-256 keys.
//
// A cryptogram of 172 + L bytes carries the sender's static public key, a
// fresh ephemeral public key, a counter, L, a reserved 16-bit word, the GCM
// nonce, the ciphertext and the tag:
//
//   0 0x04 | 1 sender X||Y | 65 0x04 | 66 ephemeral X||Y | 130 counter (u64)
//   | 138 L (u32) | 142 reserved (u16) | 144 nonce (12) | 156 ciphertext (L)
//   | 156 + L tag (16)
//
// Z1 = ECDH(ephemeral, receiver), Z2 = ECDH(sender, receiver); PRK =
// HMAC-SHA-256(salt = bytes 130..143 and 50 zero bytes, Z1 || Z2); the AES
// key and the nonce key are HKDF-Expand(PRK, label || 0x04 || sender ||
// 0x04 || receiver || 0xff); the nonce is the first 12 bytes of
// HMAC-SHA-256(nonce key, cleartext); AES-256-GCM over the cleartext with
// bytes 0..143 as additional data.
//
// Every public-key derivation and key agreement runs on the coprocessor
// through the remote-provisioning relay: a given private key travels along
// (key source 1), absent keys are the device's own key (source 2), which
// never leaves the coprocessor.
//
// Results are 0 or a negative OS result code.

#include <stddef.h>
#include <stdint.h>

#include "dolvane_util.h"
#include "kipc/kipc_srv.h"

#define IECS_PORT "com.ostrell.keslin.hwiecs"
#define IECS_MSG_MAX_SIZE 2208
#define IECS_OUT_SIZE 2048

#define IECS_CMD_DECRYPT_VERIFY 0u
#define IECS_CMD_ENCRYPT_SIGN 2u

#define IECS_STATUS_OK 0
#define IECS_STATUS_INVALID 1
#define IECS_STATUS_NO_MEMORY 2
#define IECS_STATUS_FAILURE 3
#define IECS_STATUS_IO 4
#define IECS_STATUS_AUTH_FAILED 5

// Request header (little-endian), followed by payload_len bytes.
#define IECS_REQ_HDR_SIZE 160
#define IECS_REQ_CMD 0
#define IECS_REQ_HAS_KEY_A 8
#define IECS_REQ_KEY_A 16
#define IECS_REQ_HAS_KEY_B 80
#define IECS_REQ_KEY_B 88
#define IECS_REQ_PAYLOAD_LEN 152
#define IECS_RSP_HDR_SIZE 16

#define IECS_PRIV_KEY_SIZE 32
#define IECS_PUB_KEY_SIZE 64
#define IECS_SECRET_SIZE 32
#define PUBKEY_UNCOMPRESSED 0x04

// Cryptogram layout.
#define IECS_CG_SENDER 1
#define IECS_CG_EPHEMERAL 66
#define IECS_CG_COUNTER 130
#define IECS_CG_LEN 138
#define IECS_CG_RESERVED 142
#define IECS_CG_NONCE 144
#define IECS_CG_TEXT 156
#define IECS_AAD_SIZE 144
#define IECS_NONCE_SIZE 12
#define IECS_TAG_SIZE 16
#define IECS_OVERHEAD 172  // header and tag around the ciphertext

// Key-schedule blocks.
#define IECS_KDF_SALT_SIZE 64
#define IECS_PUBKEYS_SIZE 130
#define IECS_KDF_INFO_SIZE 138
#define IECS_LABEL_SIZE 7  // with its NUL
#define IECS_LABEL_CRYPT "\001crypt"
#define IECS_LABEL_IVGEN "\002IVgen"

#ifdef __cplusplus
extern "C" {
#endif

int iecs_decrypt_and_verify(const uint8_t *receiver_private_key,
                            const uint8_t *expected_sender_public_key, uint64_t min_counter,
                            const uint8_t *cryptogram, size_t cryptogram_len, uint8_t *cleartext,
                            size_t *cleartext_len, size_t cleartext_size);
int iecs_encrypt_and_sign(const uint8_t *receiver_public_key, const uint8_t *sender_private_key,
                          uint64_t counter, const uint8_t *cleartext, size_t cleartext_len,
                          uint8_t *cryptogram, size_t *cryptogram_len, size_t cryptogram_size);

// Coprocessor key operations (private key null: the device key).
int iecs_get_public_key(const uint8_t *private_key, uint8_t out[IECS_PUB_KEY_SIZE]);
int iecs_ecdh(const uint8_t *private_key, const uint8_t *peer_public_key,
              uint8_t out[IECS_SECRET_SIZE]);

// ---- The key schedule (no coprocessor, no secrets beyond the arguments) ----

// ERR_INVALID_ARGS unless 0x04 || key is a point of P-256.
int iecs_check_on_curve(const uint8_t public_key[IECS_PUB_KEY_SIZE]);
int iecs_hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                     uint8_t out[32]);
// label (IECS_LABEL_SIZE bytes) || pubkeys || 0xff.
void build_label(uint8_t out[IECS_KDF_INFO_SIZE], const char *label,
                 const uint8_t pubkeys[IECS_PUBKEYS_SIZE]);
int iecs_hkdf_expand(const uint8_t prk[32], const uint8_t info[IECS_KDF_INFO_SIZE],
                     uint8_t out[32]);

// The AES key (and, when k_iv is given, the nonce key) of the cryptogram
// whose first 144 bytes are `header`, for Z1 and Z2 and the receiver's public
// key; the sender's key is taken from the header. Leaks only lengths.
int iecs_derive_keys(const uint8_t *header, const uint8_t z1[IECS_SECRET_SIZE],
                     const uint8_t z2[IECS_SECRET_SIZE],
                     const uint8_t receiver_public_key[IECS_PUB_KEY_SIZE], uint8_t k_enc[32],
                     uint8_t *k_iv);
// Seals the cleartext into a cryptogram whose bytes 0..143 except the nonce
// are written (cryptogram_size at least 172 + L): nonce, ciphertext, tag.
int iecs_seal_body(uint8_t *cryptogram, size_t cryptogram_size, const uint8_t *cleartext,
                   size_t cleartext_len, const uint8_t z1[IECS_SECRET_SIZE],
                   const uint8_t z2[IECS_SECRET_SIZE],
                   const uint8_t receiver_public_key[IECS_PUB_KEY_SIZE]);
// Opens a cryptogram of 172 + L bytes (checked by the caller) into cleartext
// (cleartext_size at least L); ERR_CHECKSUM_FAIL when it does not
// authenticate, and then the cleartext buffer is zeroed.
int iecs_open_body(const uint8_t *cryptogram, size_t text_len, uint8_t *cleartext,
                   size_t cleartext_size, const uint8_t z1[IECS_SECRET_SIZE],
                   const uint8_t z2[IECS_SECRET_SIZE],
                   const uint8_t receiver_public_key[IECS_PUB_KEY_SIZE]);

// AES-256-GCM with the 16-byte tag: seals (seal 1) or opens in into out.
// 0; ERR_NOT_CONFIGURED when the context cannot be set up; ERR_CHECKSUM_FAIL
// when an open does not authenticate; ERR_GENERIC when a seal fails. The tag
// line carries the caller's log tag.
int iecs_aead_run(const char *tag, const uint8_t key[32], int seal, uint8_t *out, size_t max_out,
                  size_t *out_len, const uint8_t nonce[IECS_NONCE_SIZE], const uint8_t *in,
                  size_t in_len, const uint8_t *ad, size_t ad_len);

// The service.
int iecs_on_message(const struct kipc_port *port, handle_t chan, void *ctx);

// Little-endian fields of requests, replies and cryptograms.
static inline uint32_t iecs_le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint64_t iecs_le64(const uint8_t *p) {
  return (uint64_t)iecs_le32(p) | (uint64_t)iecs_le32(p + 4) << 32;
}
static inline void iecs_put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static inline void iecs_put_le64(uint8_t *p, uint64_t v) {
  iecs_put_le32(p, (uint32_t)v);
  iecs_put_le32(p + 4, (uint32_t)(v >> 32));
}

#ifdef __cplusplus
}
#endif
