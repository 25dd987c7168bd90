#pragma once

// The main processor's driver of the SSS crypto engine: start-up, the AES
// engine (CBC and GCM through the descriptor feeder, with plain keys or black
// keys of the key manager), the key manager (the PRF behind the device-unique
// keys, black-key import, key destruction) and the RSA public-key operations
// on the public-key accelerator.
//
// The driver polls: it opens no interrupt, takes no lock and never sleeps.
// Every entry point except sss_init refuses to run (ERR_NOT_READY) before
// sss_init has succeeded. Results are 0 or a byte count on success and a
// negative OS result code (kipc/err.h) on failure.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// --- Windows -------------------------------------------------------------------
#define SSS_IO_ID 24            // the engine's registers
#define SSS_IO_SIZE 65536
#define SSS_RK_IO_ID 25         // source of the root-key derivation input
#define SSS_RK_IO_SIZE 4096
#define SSS_SPARE_IO_ID 23      // mapped and kept, not used by the driver
#define SSS_SPARE_IO_SIZE 4096

// --- Key types and modes ---------------------------------------------------------
#define SSS_KEY_PLAIN 1     // 16, 24 or 32 key bytes written into AES_KEY
#define SSS_KEY_KM_BLACK 3  // a 48-byte black key imported through the key manager

#define SSS_AES_MODE_ECB 0  // no chaining, no IV
#define SSS_AES_MODE_CBC 1  // 16-byte IV
#define SSS_AES_MODE_GCM 2  // 12-byte IV

#define SSS_BLACK_KEY_LEN 48
#define SSS_KM_KEY_LEN 32
#define SSS_AES_BLOCK 16
#define SSS_CBC_IV_LEN 16
#define SSS_GCM_IV_LEN 12
#define SSS_GCM_TAG_MAX 32  // longest tag a GCM call takes (bytes 16.. are zero)

// --- The feeder's descriptor table -----------------------------------------------
// One DMA descriptor as the feeder reads it: four little-endian words.
struct sss_dma_desc {
  uint32_t flags;    // always SSS_DMA_DESC_FLAGS
  uint32_t addr_hi;  // bits 63..32 of the range's physical address
  uint32_t addr_lo;  // bits 31..0
  uint32_t len;      // length of the range in bytes
};
#define SSS_DMA_DESC_FLAGS 0x40u

// Record i of the table: the input chain (AAD ranges, then input ranges) in
// the first half, the output chain in the second.
struct sss_dma_record {
  struct sss_dma_desc in;
  struct sss_dma_desc out;
};
#define SSS_DMA_MAX_RECORDS 100
#define SSS_DMA_TABLE_SIZE 4096

// The page-aligned table of one run (records 0 .. n-1 are used).
struct sss_dma_table {
  struct sss_dma_record rec[SSS_DMA_MAX_RECORDS];
  uint8_t pad[SSS_DMA_TABLE_SIZE - SSS_DMA_MAX_RECORDS * sizeof(struct sss_dma_record)];
} __attribute__((aligned(4096)));

// --- Start-up --------------------------------------------------------------------
// Connects to the monitor-call service (a failure is only logged) and maps
// windows 24, 25 and 23. 0, or ERR_BAD_HANDLE when a window cannot be mapped
// (a later call tries again). Idempotent once it succeeded.
int sss_init(void);

// --- AES (hwaes) -----------------------------------------------------------------
// key_size_code (0, 1, 2 for 128, 192, 256 bits) is the caller's and unused.
// CBC: pt_len (resp. ct_len) a multiple of 16; returns the bytes processed.
int crypto_aes_cbc_enc(uint8_t *ct, size_t ct_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size_code, const uint8_t *iv,
                       size_t iv_len, const uint8_t *pt, size_t pt_len);
int crypto_aes_cbc_dec(uint8_t *pt, size_t pt_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size_code, const uint8_t *iv,
                       size_t iv_len, const uint8_t *ct, size_t ct_len);
// GCM with a 12-byte IV; writes tag_len (at most 32) bytes of tag.
int crypto_aes_gcm_enc(uint8_t *tag, size_t tag_len, uint8_t *ct, size_t ct_len,
                       const uint8_t *key, size_t key_len, uint32_t key_type,
                       uint32_t key_size_code, const uint8_t *iv, size_t iv_len,
                       const uint8_t *aad, size_t aad_len, const uint8_t *pt, size_t pt_len);
// Checks tag_len bytes of tag (ERR_FAULT when they differ).
int crypto_aes_gcm_dec(uint8_t *pt, size_t pt_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t key_size_code, const uint8_t *iv,
                       size_t iv_len, const uint8_t *aad, size_t aad_len, const uint8_t *tag,
                       size_t tag_len, const uint8_t *ct, size_t ct_len);

// --- Key manager (hwkey, hwaes) ------------------------------------------------------
// Fills out_len (1..512) bytes of out with the PRF keyed by the key manager's
// user key over {counter, data, 0, label, out_len * 8 as a little-endian
// word}; prf_type must be 0.
int crypto_derive_rek_key(uint8_t *out, size_t out_len, const uint8_t *data, size_t data_len,
                          const uint8_t *label, size_t label_len, uint32_t prf_type);
// Unwraps the first 48 bytes of black_key (black_key_len at least 48,
// key_len 32) under the device's root key and leaves the key loaded in the
// AES engine for one run.
int sss_km_import_black_key(const uint8_t *black_key, size_t black_key_len, size_t key_len);
// Destroys the key loaded in the AES engine.
int sss_km_destroy_key(void);

// --- RSA public-key operations (hwrsa) ----------------------------------------------
// n is the k-byte big-endian modulus (k 128, 256, 384 or 512), e the public
// exponent (not 0). Byte strings may be at any alignment.
// RSAES-OAEP with SHA-256, MGF1-SHA-256 and the empty label; writes k bytes
// of ct (ct_len is not consulted). msg_len at most k - 66.
int crypto_rsaes_oaep_enc_sha256(uint32_t e, const uint8_t *n, size_t k, const uint8_t *msg,
                                 size_t msg_len, uint8_t *ct, size_t ct_len);
// RSASSA-PKCS1-v1_5 with SHA-256 over a 32-byte hash: 0 when the signature
// is valid, ERR_NOT_VALID when it is not, another negative code on error.
int crypto_rsassa_pkcs1_v1_5_verify_sha256(uint32_t e, const uint8_t *n, size_t k,
                                           const uint8_t *sig, size_t sig_len,
                                           const uint8_t *hash, size_t hash_len);
// out = in^e mod n on the accelerator; in_len and out_len must be k.
int pke_mod_exp(uint32_t e, const uint8_t *n, size_t k, const uint8_t *in, size_t in_len,
                uint8_t *out, size_t out_len);
// The OAEP encoder behind crypto_rsaes_oaep_enc_sha256 (no start-up check).
int rsa_oaep_sha256_encrypt(uint32_t e, const uint8_t *n, size_t k, const uint8_t *msg,
                            size_t msg_len, uint8_t *ct, size_t ct_len);
// XORs MGF1-SHA-256(seed, target_len) into target.
void mgf1_sha256(uint8_t *target, size_t target_len, const uint8_t *seed, size_t seed_len);

#ifdef __cplusplus
}
#endif
