#pragma once

// Drivers of the SSS crypto engine: the mapped window and its interrupts, the
// wait routines, the FIFO transfers, the hash engine, the AES engine with the
// key manager, and the random-number generator.

#include <stddef.h>
#include <stdint.h>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/ipc_types.h"

// --- Window and interrupts (sss_user.cc) -----------------------------------
// Base of the mapped engine window; set once at start-up.
extern uintptr_t sss_io_base;
// "dma_irq" and "sss_irq" handles, INVALID_IPC_HANDLE while polling.
extern handle_t sss_dma_irq;
extern handle_t sss_pka_irq;

int sss_dev_init(void);
int sss_user_init(uint32_t io_id, uint32_t size);
int sss_uirq_open(const char *km_name, const char *dma_name, const char *sss_name);

// --- Waits (wait.cc) ---------------------------------------------------------
// Each returns once the condition holds; otherwise the app aborts.
// The feeder wait also ends on the DMA bus-error bit: 0 when all bits of
// `mask` are set, ERR_IO (the error bit cleared) when the transfer faulted.
int sss_wait_for_feeder_dma(uint32_t mask);
void sss_hash_status_wait_for_any_bit(uint32_t mask);
void sss_aes_status_wait_for_value(uint32_t mask, uint32_t val);
void sss_km_status_wait_for_any_bit(uint32_t mask);
void sss_km_status_wait_for_value(uint32_t mask, uint32_t val);
void sss_pka_sfr1_wait_for_value(uint32_t mask, uint32_t val);
void sss_pka_sfr8_wait_for_value(uint32_t mask, uint32_t val);
// The random-number hardware's waits (all awaited bits set).
void sss_trng_status_wait_for_value(uint32_t mask, uint32_t val);
void sss_prng_status_wait_for_all_bits(uint32_t mask);

// Register access on the mapped window.
static inline volatile uint32_t *sss_reg(uint32_t offset) {
  return (volatile uint32_t *)(sss_io_base + offset);
}
uint32_t sss_read(uint32_t offset);
void sss_write(uint32_t offset, uint32_t value);

// --- FIFO transfers, alignment and wiping (fifo.cc) ------------------------
size_t sss_write_fifo(volatile uint32_t *fifo, const void *buf, size_t len);
size_t sss_read_fifo(void *buf, size_t len, volatile uint32_t *fifo);
bool is_ptr_u32_aligned(const void *p);
bool is_buf_u32_aligned(const void *p, size_t len);
void secure_wipe(void *buf, size_t len);

// --- Hash engine (hash.cc) ---------------------------------------------------
enum sss_key_type : uint32_t {
  SSS_KEY_TYPE_RAW = 1,  // the caller's bytes are the key
  SSS_KEY_TYPE_KM = 2,   // the caller's bytes are key-manager derivation data
  SSS_KEY_TYPE_BLACK = 3,  // a 48-byte wrapped key (AES only; refused)
};

constexpr size_t SSS_SHA256_SIZE = 32;
constexpr size_t SSS_SHA384_SIZE = 48;
constexpr size_t SSS_SHA512_SIZE = 64;
constexpr uint32_t SSS_DDMA_MAX_REGIONS = 8;

// One region of a descriptor-DMA hash, as keslin_prepare_dma fills it.
typedef struct keslin_dma_pmem sss_dma_region;

int sss_sha256(uint8_t *out, size_t out_size, const void *msg, size_t msg_len);
int sss_sha384(uint8_t *out, size_t out_size, const void *msg, size_t msg_len);
int sss_sha512(uint8_t *out, size_t out_size, const void *msg, size_t msg_len);
int sss_sha256_phys(uint8_t *out, size_t out_size, uint32_t addr_lo, uint32_t addr_hi,
                    uint32_t len);
int sss_sha384_phys(uint8_t *out, size_t out_size, uint32_t addr_lo, uint32_t addr_hi,
                    uint32_t len);
int sss_sha512_phys(uint8_t *out, size_t out_size, uint32_t addr_lo, uint32_t addr_hi,
                    uint32_t len);
int sss_sha256_ddma(uint8_t *out, size_t out_size, const sss_dma_region *regions,
                    uint32_t count, uint32_t ctrl_word);
int sss_sha384_ddma(uint8_t *out, size_t out_size, const sss_dma_region *regions,
                    uint32_t count, uint32_t ctrl_word);
int sss_sha512_ddma(uint8_t *out, size_t out_size, const sss_dma_region *regions,
                    uint32_t count, uint32_t ctrl_word);
int sss_hmac_sha256(uint8_t *out, size_t out_size, const void *key, size_t key_len,
                    uint32_t key_type, const void *msg, size_t msg_len, bool clear_key);
int sss_hmac_sha512(uint8_t *out, size_t out_size, const void *key, size_t key_len,
                    const void *msg, size_t msg_len, bool clear_key);
int sss_hmac_sha512_load_key(const void *key, size_t key_len, uint32_t key_type);
int sss_hkdf_sha512_expand(uint8_t *out, size_t out_len, const void *info, size_t info_len,
                           uint32_t key_type, bool clear_key);
int sss_hash_clear_key(uint32_t key_type);
int sss_km_load_hash_key(const void *deriv_data, size_t len);
int crypto_derive_and_load_tz_l1_ss_key(void);

// --- AES engine and key manager (aes.cc) ------------------------------------
constexpr uint32_t SSS_AES_MODE_GCM = 2;
constexpr size_t SSS_AES_BLOCK = 16;
constexpr size_t SSS_AES_GCM_IV_LEN = 12;

int sss_aes_cmac(uint8_t *mac, size_t mac_len, const void *key, size_t key_len,
                 const void *msg, size_t msg_len, bool clear_key);
int sss_aes_gcm_encrypt(uint8_t *tag, size_t tag_len, uint8_t *dst, size_t dst_size,
                        const void *key, size_t key_len, uint32_t key_type, uint32_t mode,
                        const void *iv, size_t iv_len, const void *aad, size_t aad_len,
                        const void *src, size_t src_len, bool clear_key);
int sss_aes_gcm_decrypt(uint8_t *dst, size_t dst_size, const void *key, size_t key_len,
                        uint32_t key_type, uint32_t mode, const void *iv, size_t iv_len,
                        const void *aad, size_t aad_len, const uint8_t *tag, size_t tag_len,
                        const void *src, size_t src_len, bool clear_key);
int sss_aes_clear_engine_key(uint32_t key_type);
int lookup_opaque_key(const uint8_t key_id[16], uint32_t key_handle, uint8_t out[32]);
int hwkey_service_init(void);

// --- Random numbers (trng.cc) -----------------------------------------------
int rng(void *buf, size_t len);
int sss_prng_get_bytes(void *buf, size_t len);
int sss_trng_check_health(void);
int sss_prng_generate_block(void *buf, size_t n, bool clear_out);
