#pragma once

// The OTP fuse controller driver and the fuse map built on it: 32-byte row
// reads, single-bit programming, verified row programming, the named rows,
// counters and flags, and the start-up fusing of the built-in key hashes.
// Every operation brackets its work with enable and disable, so the
// controller is disabled between operations.

#include <stddef.h>
#include <stdint.h>

#define OTP_ADDRESS_MAX 0x8000u
#define OTP_BANK_SIZE 1024u
#define OTP_GET_BANK_NUM(a) ((a) >> 10)
#define OTP_ROOT_PK_HASH_CNT 4u
#define OTP_ROOT_PK_HASH_SIZE 32u
#define OTP_CUSTOM_PK_HASH_CNT 2u
#define OTP_CUSTOM_PK_HASH_SIZE 32u
#define OTP_SJTAG_KEY_HASH_WCNT 16u
#define ZEL_QIV_PSK_SIZE 32u
#define OTP_AR_ZEL1_MAX 128u
#define OTP_AR_CNT3_MAX 128u
#define OTP_AR_ZELF_MAX 64u

// Polls of one controller step (enable, read, program, disable).
#define OTP_POLL_MAX 65537u

// Maps the two windows and fuses the built-in key hashes into blank rows.
// Returns 0, or -1 when a window does not map.
int otp_init(uint32_t rw_id, uint32_t rw_size, uint32_t ro_id, uint32_t ro_size);
// Only maps the two windows (for readers of the fuse map); 0 or -1.
int otp_map(uint32_t rw_id, uint32_t rw_size, uint32_t ro_id, uint32_t ro_size);

// --- Controller --------------------------------------------------------------
int otp_enable(void);
int otp_disable(void);
int otp_read_32(uint32_t address, uint32_t words[8]);
int otp_con_set_bit(uint32_t address);
int otp_write_and_read_array(uint32_t address, const uint8_t data[32]);

// --- Fuse map ----------------------------------------------------------------
int otp_fuse_pk_hashes(void);
uint32_t otp_get_product_id(void);
void otp_get_chip_id(uint8_t *buf, size_t size);
int otp_pk_hash_compare(uint32_t idx, const uint8_t *hash, size_t hash_size);
// Copies root key-hash row idx; returns 32.
int otp_get_root_pk_hash(uint8_t *hash, size_t hash_size, uint32_t idx);
int otp_get_custom_pk_hash(uint8_t *buf, size_t size, uint32_t idx);
int otp_get_sjtag_pub_key_hash(uint8_t *buf, size_t size);
int otp_read_zel_qiv_pre_shared_key(uint8_t *key, size_t key_len);
int otp_provision_zel_qiv_pre_shared_key(const uint8_t *key, size_t key_len);
int otp_psk_provision_allowed(void);
void otp_get_ar_counters(uint32_t *zel1, uint32_t *zelf);
uint32_t otp_get_ar_counter3(void);
// The refusals of a counter update (lowering, beyond the field), without
// programming: 0 or ERR_INVALID_ARGS.
int otp_ar_check(uint32_t new_value, uint32_t current, uint32_t max);
int otp_set_ar_counters(uint32_t zel1, uint32_t zelf);
int otp_set_ar_counter3(uint32_t v);
int otp_dev_get_rollback(void);
int otp_cm_status_bit0(void);
int otp_cm_status_bit1(void);
int otp_cm_status_bit8(void);
int otp_cm_status_bits_5_6_9(void);
int otp_set_fw_ctrl_bit(void);
int otp_revoke_fw_pk_hashes(void);
uint32_t otp_get_fw_ctrl_word(void);
