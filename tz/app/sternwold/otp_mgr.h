#pragma once

// The OTP manager's fuse rules: anti-rollback counters, custom configuration
// check, ASB status, black key, ROM patch check, provisioning milestone,
// fuse condition check and device information. Each runs with the device
// operations of otp_cur_ops and stops at the first failing device call.

#include <stddef.h>
#include <stdint.h>

enum otp_ar_counter { OTP_AR_NS_AP, OTP_AR_S_AP };

struct otp_black_key_req {
  uint8_t key[32];
  uint8_t block[16];
  uint32_t crc;
};
static_assert(sizeof(struct otp_black_key_req) == 52, "black-key request layout");

struct otp_fuse_condition {
  uint32_t code;
  uint32_t value;
};

// Codes of the fuse condition check beside the rows' own.
#define OTP_COND_BLOCK_CRC_MISMATCH 0x30253u
#define OTP_COND_ROWS 47

// One row of the condition table; an expected value applies only when
// `checked` is 1.
struct otp_cond_expect {
  uint32_t value;
  uint8_t checked;
  uint8_t pad[3];
};
struct otp_cond_row {
  uint64_t width;  // 1 (one bit) or 32 (the whole word)
  uint32_t addr;
  uint32_t code;
  struct otp_cond_expect unprovisioned;
  struct otp_cond_expect provisioned;
};
extern const struct otp_cond_row otp_cond_table[OTP_COND_ROWS];

// Standard CRC-32 (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF).
uint32_t otp_mgr_crc32(const void *data, size_t len);

// OR of the two CM status words.
uint32_t otp_mgr_provisioning_status(void);
// The committed version of a counter, from its controller shadow.
uint32_t otp_mgr_ar_committed(enum otp_ar_counter counter);
// Asks the controller to reload its shadows; OTP_ERR_TIMEOUT if it never ends.
int otp_mgr_reload(void);

int otp_mgr_write_antirbk(enum otp_ar_counter counter);
int otp_mgr_check_sw_custom_config1(const uint8_t config[32]);
int otp_mgr_read_asb_status(uint8_t status[2]);
int otp_mgr_write_fuse_black_key(const struct otp_black_key_req *req);
int otp_mgr_check_rom_patch(uint32_t *mask);
int otp_mgr_write_fuse_cm_provision_done(void);
int otp_mgr_read_check_soc_fuse_condition(struct otp_fuse_condition *out);
int otp_mgr_read_fuse_devinfo(uint64_t *value);
int otp_mgr_write_fuse_devinfo(uint64_t value);
