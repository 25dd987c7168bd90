#pragma once

// The OTP fuse controller as sternwold sees it through the otp_sfr window:
// register offsets, commands, status bits and the controller words that
// mirror fuse rows. Fuses are named by bit address; a bank is 1024 bits.

#include <stdint.h>

// Fuse addressing.
#define OTP_ADDRESS_MAX 0x8000u
#define OTP_BANK_BITS 10u
#define OTP_GET_BANK_NUM(a) ((uint32_t)(a) >> OTP_BANK_BITS)
#define OTP_WORD_BITS 32u

// Controller registers.
#define OTP_CON_CONFIG 0x100u
#define OTP_CON_RDATA0 0x108u  // read data, first port
#define OTP_CON_RDATA1 0x10cu  // read data, second port
#define OTP_CON_COMMAND 0x110u
#define OTP_CON_RELOAD 0x114u
#define OTP_CON_ADDRESS 0x118u
#define OTP_CON_STATUS 0x11cu

#define OTP_CONFIG_SKIP_MARKER_MASK ((1u << 1) | (1u << 2))

#define OTP_CMD_IDLE 0u
#define OTP_CMD_OPEN 1u
#define OTP_CMD_READ 2u
#define OTP_CMD_PROGRAM 4u
#define OTP_CMD_CLOSE 8u

#define OTP_ADDRESS_PROGRAM (1u << 31)

#define OTP_RELOAD_REQUEST (1u << 13)

// Status bits (write 1 to clear).
#define OTP_ST_OPEN_DONE (1u << 0)
#define OTP_ST_READ_DONE (1u << 1)
#define OTP_ST_PROGRAM_DONE (1u << 2)
#define OTP_ST_CLOSE_DONE (1u << 3)
#define OTP_ST_PROGRAM_FAIL (1u << 5)
#define OTP_ST_LOCK_WRITE_FAIL (1u << 6)
#define OTP_ST_SECURE_FAIL (1u << 7)
#define OTP_ST_WRITE_LOCKED (1u << 8)

// Controller words.
#define OTP_SFR_SECURE_BOOT 0x1000u  // bit 16: secure boot enabled
#define OTP_SECURE_BOOT_BIT (1u << 16)
#define OTP_SFR_SW_CUSTOM_CONFIG 0x2000u  // 8 words
#define OTP_SFR_CHECKED_BLOCK 0x4000u     // 8 words
#define OTP_SFR_S_AP_SHADOW 0x7000u       // 1 word
#define OTP_SFR_NS_AP_SHADOW 0x8000u      // 7 words
#define OTP_SFR_SIDE_WRITE_DONE 0xb008u   // bits 0-1
#define OTP_SFR_ROM_PATCH_MARKER0 0xb028u
#define OTP_SFR_ROM_PATCH_MARKER1 0xb02cu
#define OTP_SFR_ROM_PATCH_AREA 0xe080u  // 32 words
#define OTP_SFR_CM_VERSION0 0xf004u
#define OTP_SFR_CM_STATUS0 0xf008u
#define OTP_SFR_CM_VERSION1 0xf044u
#define OTP_SFR_CM_STATUS1 0xf048u

#define OTP_CM_STATUS_READY_FOR_PROVISION (1u << 6)
#define OTP_CM_STATUS_PROVISIONED (1u << 8)

#define OTP_ROM_PATCH_MARKER0 0x48435441u
#define OTP_ROM_PATCH_MARKER1 0x4D430000u
