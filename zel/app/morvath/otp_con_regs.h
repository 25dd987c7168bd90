#pragma once

// The OTP fuse controller as the coprocessor sees it: window 201 holds the
// controller registers and the fuse shadow area, window 200 the read-only
// identification and CM status words. Every register is 32 bits wide.

#include <stdint.h>

namespace otp {

// Windows.
constexpr uint32_t kRwIoId = 201;
constexpr uint32_t kRoIoId = 200;
constexpr uint32_t kWindowSize = 0x10000;

// Window 201: controller.
constexpr uint32_t OTP_RDATA2 = 0x108;
constexpr uint32_t OTP_RDATA = 0x10C;
constexpr uint32_t OTP_CMD = 0x110;
constexpr uint32_t OTP_ADDR = 0x118;
constexpr uint32_t OTP_STATUS = 0x11C;

constexpr uint32_t OTP_CMD_ENABLE = 1;
constexpr uint32_t OTP_CMD_READ = 2;
constexpr uint32_t OTP_CMD_PROGRAM = 4;
constexpr uint32_t OTP_CMD_DISABLE = 8;
constexpr uint32_t OTP_ADDR_PROGRAM = 0x80000000u;

constexpr uint32_t OTP_ST_ENABLE_DONE = 1u << 0;
constexpr uint32_t OTP_ST_READ_DONE = 1u << 1;
constexpr uint32_t OTP_ST_PROGRAM_DONE = 1u << 2;
constexpr uint32_t OTP_ST_DISABLE_DONE = 1u << 3;
constexpr uint32_t OTP_ST_PROGRAM_FAILED = 1u << 5;
constexpr uint32_t OTP_ST_PROGRAM_ERROR = 1u << 6;
constexpr uint32_t OTP_ST_SECURE_FAIL = 1u << 7;
constexpr uint32_t OTP_ST_LOCKED = 1u << 8;
constexpr uint32_t OTP_ST_CLEAR_ALL = 0x7FF;
// The bits that end a program command.
constexpr uint32_t OTP_ST_PROGRAM_END =
    OTP_ST_LOCKED | OTP_ST_SECURE_FAIL | OTP_ST_PROGRAM_FAILED | OTP_ST_PROGRAM_DONE;
static_assert(OTP_ST_PROGRAM_END == 0x1A4, "program end bits");

// Window 201: fuse shadow area.
constexpr uint32_t SHADOW_SECURITY = 0x1000;
constexpr uint32_t SHADOW_ROOT_PK_HASH = 0x1100;  // + 32 * i
constexpr uint32_t SHADOW_FW_CTRL = 0x1200;
constexpr uint32_t SHADOW_AR_ZEL1 = 0x1204;  // 16 bytes
constexpr uint32_t SHADOW_AR_CNT3 = 0x1220;  // 16 bytes
constexpr uint32_t SHADOW_AR_ZELF1 = 0x1250;  // 8 bytes
constexpr uint32_t SHADOW_AR_ZELF2 = 0x1258;  // 8 bytes
constexpr uint32_t SHADOW_CUSTOM_PK_HASH = 0x1300;  // + 32 * i
constexpr uint32_t SHADOW_PSK1 = 0x1400;
constexpr uint32_t SHADOW_PSK2 = 0x1420;
constexpr uint32_t SHADOW_SJTAG_KEY_HASH = 0x1600;  // 16 words

// Window 200.
constexpr uint32_t RO_PRODUCT_ID = 0x0;
constexpr uint32_t RO_CHIP_ID0 = 0x4;
constexpr uint32_t RO_CHIP_ID1 = 0x8;
constexpr uint32_t RO_REVISION = 0x10;  // bits 20..23
constexpr uint32_t RO_CM_STATUS1 = 0xF008;
constexpr uint32_t RO_CM_STATUS2 = 0xF048;

// Fuse bit addresses of the fields morvath programs.
constexpr uint32_t FUSE_ROOT_PK_HASH = 0xC00;  // + 0x100 * i
constexpr uint32_t FUSE_FW_CTRL = 0x1480;      // firmware control word bit b: + b
constexpr uint32_t FUSE_AR_ZEL1 = 0x1400;      // 128 steps, step 1 at 0x1478
constexpr uint32_t FUSE_AR_CNT3 = 0x14E0;      // 128 steps, step 1 at 0x1558
constexpr uint32_t FUSE_AR_ZELF1 = 0x1660;     // 64 steps, step 1 at 0x1698
constexpr uint32_t FUSE_AR_ZELF2 = 0x16A0;     // 64 steps, step 1 at 0x16D8
constexpr uint32_t FUSE_CUSTOM_PK_HASH = 0x1800;  // + 0x100 * i
constexpr uint32_t FUSE_PSK1 = 0x2C00;
constexpr uint32_t FUSE_PSK2 = 0x2D00;

// A thermometer counter's step 1 lies in the field's last byte.
constexpr uint32_t step1_of(uint32_t fuse_base, uint32_t steps) { return fuse_base + steps - 8; }
static_assert(step1_of(FUSE_AR_ZEL1, 128) == 0x1478, "ZEL1 step 1");
static_assert(step1_of(FUSE_AR_CNT3, 128) == 0x1558, "counter 3 step 1");
static_assert(step1_of(FUSE_AR_ZELF1, 64) == 0x1698, "ZELF copy 1 step 1");
static_assert(step1_of(FUSE_AR_ZELF2, 64) == 0x16D8, "ZELF copy 2 step 1");

}  // namespace otp
