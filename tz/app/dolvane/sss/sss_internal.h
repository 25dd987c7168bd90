#pragma once

// Inside the driver: the mapped windows, register access, the start-up check
// and the AES engine's internal steps.

#include <stddef.h>
#include <stdint.h>

#include "keslin/mmio.h"
#include "kipc/ipc_types.h"
#include "sss.h"

// Bases of the mapped windows (0 until mapped) and the monitor-call channel.
extern uintptr_t sss_io_base;
extern uintptr_t sss_rk_io_base;
extern uintptr_t sss_spare_io_base;
extern long sss_smc_handle;
extern bool sss_initialized;

// The OS page size.
constexpr size_t SSS_PAGE_SIZE = 4096;

static inline uint32_t sss_read(uint32_t off) {
  return mmio_read32((volatile uint32_t *)(sss_io_base + off));
}
static inline void sss_write(uint32_t off, uint32_t v) {
  mmio_write32((volatile uint32_t *)(sss_io_base + off), v);
}

// True once sss_init succeeded; otherwise logs "<who>: SSS is not
// initialized" with the tag `sss` at the caller's line.
bool sss_check_initialized(const char *who, int line);
#define SSS_CHECK_INIT(who) sss_check_initialized((who), __LINE__)

// Little-endian and big-endian words of a byte string at any alignment.
static inline uint32_t sss_le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint32_t sss_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
static inline void sss_put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static inline void sss_put_be32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i));
}

// Zeros that the compiler keeps.
void sss_wipe(void *p, size_t n);
// 0 when the n bytes are equal, else non-zero; reads every byte (one test
// at the end, no early exit).
uint32_t sss_ct_diff(const uint8_t *a, const uint8_t *b, size_t n);

// Busy-polls `off` until (value & mask) != 0, at most `reads` reads; true
// when seen, with the last value read in *seen.
bool sss_poll_any(uint32_t off, uint32_t mask, uint32_t reads, uint32_t *seen);
// Read budgets: a counter started at 2^20 (2^24) and tested after each
// decrement.
constexpr uint32_t SSS_AES_POLL_READS = (1u << 20) - 1;  // 1,048,575
constexpr uint32_t SSS_KM_POLL_READS = (1u << 24) - 1;   // 16,777,215

// The AES engine's steps (sss_aes.cc).
int sss_aes_config_mode(size_t key_len, uint32_t key_type, uint32_t mode, int encrypt,
                        uint32_t *ctrl);
int sss_aes_load_key(const uint8_t *key, size_t key_len, uint32_t key_type);
int sss_aes_load_iv(const uint8_t *iv, size_t iv_len, uint32_t mode);
void sss_aes_clear_key(uint32_t key_type);
int sss_aes_run_cbc(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                    const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len,
                    uint32_t mode, uint32_t key_type, int encrypt);
int sss_aes_run_gcm(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                    const uint8_t *aad, size_t aad_len, const uint8_t *in, size_t in_len,
                    uint8_t *out, size_t out_len, uint32_t key_type, const uint8_t *tag_in,
                    size_t tag_in_len, uint8_t *tag_out, size_t tag_out_len, int encrypt);
int run_aes_dma_desc(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len,
                     const uint8_t *aad, size_t aad_len);
// Which half of a record a chain goes into.
enum sss_dma_half { SSS_DMA_IN = 0, SSS_DMA_OUT = 1 };
int sss_dma_prepare_descr(const uint8_t *buf, size_t len, enum sss_dma_half half, int start);

// The table of the current run (for tests).
extern struct sss_dma_table sss_dma_table;

// The OAEP encoder's work buffer: seed and encoded message, wiped after
// every encryption.
constexpr size_t SSS_RSA_MAX_K = 512;
extern uint8_t sss_oaep_em[SSS_RSA_MAX_K];

// Forgets the start-up (tests only: each test brings its own SoC).
void sss_forget_init_for_test(void);
