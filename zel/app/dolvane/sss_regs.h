/*
 * Gives the engine's drivers their register offsets together with the status masks, mode values
 * and command words that belong to them. A register's offset comes first and the values read from
 * or written to it follow, so neighbouring constants are not interchangeable. The offsets go to
 * sss_read, sss_write and sss_reg, which add sss_io_base, so sss_user_init must have mapped the
 * window before they are used. The assertions at the end stop the build if an edit moves one of
 * the checked register arrays.
 */
#pragma once

// Register map of the SSS crypto engine window (I/O id 100, 0x7000 bytes).
// Offsets are from the window base; every register is 32 bits wide and is
// accessed with single aligned 32-bit loads and stores.

#include <stdint.h>

namespace sss {

// Window.
constexpr uint32_t kIoId = 100;
constexpr uint32_t kWindowSize = 0x7000;

// Blocks.
constexpr uint32_t kFeederBase = 0x0000;
// The block bases are already included in the register offsets below, as in AES_CTRL = 0x0400, so
// adding one to a register would count it twice.
constexpr uint32_t kAesBase = 0x0400;
constexpr uint32_t kHashBase = 0x1000;
constexpr uint32_t kTrngBase = 0x1400;
constexpr uint32_t kKmBase = 0x2000;
constexpr uint32_t kPkaBase = 0x4000;
constexpr uint32_t kPkaMemBase = 0x5000;

// Feeder: DMA channels, DMA and PKA interrupt registers.
constexpr uint32_t SSS_INTR_ENABLE = 0x0004;
constexpr uint32_t SSS_INTR_DISABLE = 0x0008;
constexpr uint32_t SSS_INTR_CLEAR = 0x000c;
constexpr uint32_t DMA_ROUTE = 0x0014;
constexpr uint32_t DMA_ROUTE_HASH = 0x0000000c;
constexpr uint32_t DMA_HASH_ADDR_HI = 0x0040;
constexpr uint32_t DMA_HASH_ADDR_LO = 0x0044;
constexpr uint32_t DMA_HASH_LEN = 0x0048;
constexpr uint32_t DMA_HASH_CTRL = 0x004c;
constexpr uint32_t DDMA_TABLE_ADDR_HI = 0x0050;
constexpr uint32_t DDMA_TABLE_ADDR_LO = 0x0054;
constexpr uint32_t DDMA_TABLE_LEN = 0x0058;
constexpr uint32_t DDMA_CTRL = 0x005c;
constexpr uint32_t DMA_INTR_ENABLE = 0x0184;
constexpr uint32_t DMA_INTR_DISABLE = 0x0188;
constexpr uint32_t DMA_INTR_PENDING = 0x018c;
constexpr uint32_t DMA_INTR_HASH_DONE = 0x400;  // bit 10
// sss_wait_for_feeder_dma also ends on this bit and returns ERR_IO, so a faulted transfer does not
// leave the caller waiting for a done bit.
constexpr uint32_t DMA_INTR_BUS_ERROR = 0x800;  // bit 11: a transfer hit unbacked memory

// AES engine.
constexpr uint32_t AES_CTRL = 0x0400;
constexpr uint32_t AES_CTRL_CMAC = 0x4ca0;
// The two GCM words differ only in bit 0, which is clear to encrypt (0x4fa4) and set to decrypt
// (0x4fa5).
constexpr uint32_t AES_CTRL_GCM_ENC = 0x4fa4;
constexpr uint32_t AES_CTRL_GCM_DEC = 0x4fa5;
constexpr uint32_t AES_STATUS = 0x0404;
constexpr uint32_t AES_ST_OUT_READY = 1u << 0;
constexpr uint32_t AES_ST_IN_READY = 1u << 1;
constexpr uint32_t AES_ST_BUSY = 1u << 2;
constexpr uint32_t AES_ST_DONE = 1u << 3;
constexpr uint32_t AES_ST_KEY_CLEARED = 1u << 6;
constexpr uint32_t AES_ST_KEY_CLEAR_READY = 1u << 7;
constexpr uint32_t AES_TEXT_LEN_LO = 0x0408;
constexpr uint32_t AES_TEXT_LEN_HI = 0x040c;
constexpr uint32_t AES_DATA_IN = 0x0410;   // 4 words
constexpr uint32_t AES_DATA_OUT = 0x0420;  // 4 words
constexpr uint32_t AES_IV_CBC = 0x0430;    // 4 words
constexpr uint32_t AES_IV_GCM = 0x0440;    // 3 words
constexpr uint32_t AES_RANDOM = 0x0450;    // 4 words
// Eight words are 32 bytes, room for a 256-bit key, and end at 0x04a0, where the AAD length
// registers start.
constexpr uint32_t AES_KEY = 0x0480;       // 8 words
constexpr uint32_t AES_AAD_LEN_LO = 0x04a0;
constexpr uint32_t AES_AAD_LEN_HI = 0x04a4;
constexpr uint32_t AES_KEY_CLEAR = 0x04b0;

// Hash engine.
constexpr uint32_t HASH_CTRL = 0x1000;
constexpr uint32_t HASH_MODE_SHA256 = 0x14;
// Each HMAC mode is its plain hash mode with bit 0 set: 0x14 becomes 0x15 and, for SHA-512, 0x1a
// becomes 0x1b.
constexpr uint32_t HASH_MODE_HMAC_SHA256 = 0x15;
constexpr uint32_t HASH_MODE_SHA384 = 0x18;
constexpr uint32_t HASH_MODE_SHA512 = 0x1a;
constexpr uint32_t HASH_MODE_HMAC_SHA512 = 0x1b;
// This is a bit to write into HASH_CTRL, not an offset, although both constants equal 0x1000.
constexpr uint32_t HASH_CTRL_KEY_CLEAR = 0x1000;
constexpr uint32_t HASH_SRC = 0x1008;
constexpr uint32_t HASH_SRC_FIFO = 0;
constexpr uint32_t HASH_SRC_DMA = 1;
constexpr uint32_t HASH_CFG = 0x100c;
constexpr uint32_t HASH_CFG_VALUE = 0x0000000f;
constexpr uint32_t HASH_STATUS = 0x1010;
constexpr uint32_t HASH_ST_FIFO_READY = 1u << 0;
constexpr uint32_t HASH_ST_DIGEST_READY = 1u << 6;
constexpr uint32_t HASH_ST_KEY_CLEARED = 1u << 12;
constexpr uint32_t HASH_ST_KEY_CLEAR_READY = 1u << 13;
constexpr uint32_t HASH_MSG_LEN_LO = 0x1020;
constexpr uint32_t HASH_MSG_LEN_HI = 0x1024;
constexpr uint32_t HASH_UNNAMED_1030 = 0x1030;
constexpr uint32_t HASH_UNNAMED_1034 = 0x1034;
constexpr uint32_t HASH_FIFO_IN = 0x1040;  // 128 bytes
constexpr uint32_t HASH_FIFO_SIZE = 0x80;
// 32 words are 128 bytes, one full SHA-512 block; a SHA-256 block is 64 bytes and would fill only
// half of the array.
constexpr uint32_t HASH_HMAC_KEY = 0x1100;  // 32 words
constexpr uint32_t HASH_HMAC_KEY_SIZE = 0x80;
// 16 words are 64 bytes, exactly a SHA-512 digest; SHA-384 has 48 bytes and SHA-256 has 32.
constexpr uint32_t HASH_RESULT = 0x11c0;  // 16 words
constexpr uint32_t HASH_RESULT_SIZE = 0x40;

// TRNG and PRNG/DRBG.
constexpr uint32_t TRNG_CTRL = 0x1440;
constexpr uint32_t TRNG_CTRL_RESTART = 0x0e;
constexpr uint32_t TRNG_TEST_STAT = 0x1444;
constexpr uint32_t TRNG_UNNAMED_144C = 0x144c;
constexpr uint32_t TRNG_UNNAMED_1450 = 0x1450;
constexpr uint32_t TRNG_STATUS = 0x1460;
// The value is 6, and trng.cc passes it as both mask and expected value, so one of the two bits
// alone does not end the wait.
constexpr uint32_t TRNG_ST_READY = (1u << 1) | (1u << 2);
// Commands report here, and trng.cc writes back the bits it has dealt with; a write should
// therefore name just those bits, not a whole status word read earlier.
constexpr uint32_t PRNG_STATUS = 0x1500;
constexpr uint32_t PRNG_ST_SEED_COLLECTED = 1u << 0;
constexpr uint32_t PRNG_ST_INST_FAILED = 1u << 2;
constexpr uint32_t PRNG_ST_RESEED_FAILED = 1u << 3;
constexpr uint32_t PRNG_ST_GEN_UNINIT = 1u << 4;
constexpr uint32_t PRNG_ST_KAT_FAILED = 1u << 5;
constexpr uint32_t PRNG_ST_GEN_RESEED = 1u << 6;
constexpr uint32_t PRNG_ST_KAT_DONE = 1u << 7;
constexpr uint32_t PRNG_ST_INST_DONE = 1u << 8;
constexpr uint32_t PRNG_ST_RESEED_DONE = 1u << 9;
constexpr uint32_t PRNG_ST_GEN_DONE = 1u << 10;
// Unlike PRNG_ST_INST_DONE, which is written back after the command, this bit is what
// sss_prng_get_bytes tests to decide whether the DRBG still has to be instantiated.
constexpr uint32_t PRNG_ST_INSTANTIATED = 1u << 12;
constexpr uint32_t PRNG_CMD = 0x1504;
constexpr uint32_t PRNG_CMD_COLLECT = 0x1;
constexpr uint32_t PRNG_CMD_INSTANTIATE = 0x4;
constexpr uint32_t PRNG_CMD_RESEED = 0x8;
constexpr uint32_t PRNG_CMD_GENERATE = 0x10;
constexpr uint32_t PRNG_CMD_KAT = 0x40;
constexpr uint32_t PRNG_CMD_CLEAR_OUT = 0x08000000;
constexpr uint32_t PRNG_UNNAMED_1574 = 0x1574;
constexpr uint32_t PRNG_OUT = 0x1580;  // 8 words
// This also caps one generate command: longer requests are split into blocks of at most 32 bytes.
constexpr uint32_t PRNG_OUT_SIZE = 32;

// Key manager.
constexpr uint32_t KM_CMD = 0x2000;
// The three hash-key commands have bit 28 (0x10000000) set and the AES-key commands do not, so the
// two groups can't be swapped.
constexpr uint32_t KM_CMD_HASH_DERIVE = 0x10001800;
constexpr uint32_t KM_CMD_HASH_LOAD = 0x10000400;
constexpr uint32_t KM_CMD_HASH_CLEAR = 0x10001000;
constexpr uint32_t KM_CMD_AES_DERIVE = 0x00001810;
constexpr uint32_t KM_CMD_AES_LOAD = 0x00004400;
constexpr uint32_t KM_CMD_AES_DESTROY = 0x00001000;
constexpr uint32_t KM_CMD_AES_RELEASE = 0x00010000;
constexpr uint32_t KM_CMD_BLACK_IMPORT = 0x00000c10;
constexpr uint32_t KM_STATUS = 0x2004;
constexpr uint32_t KM_ST_DONE = 1u << 0;
constexpr uint32_t KM_ST_IMPORT_FAILED = 1u << 3;
constexpr uint32_t KM_ST_BUSY = 1u << 4;
constexpr uint32_t KM_ST_AES_KEY_LOADED = 1u << 5;
constexpr uint32_t KM_ST_DONE2 = 1u << 8;
constexpr uint32_t KM_ST_HASH_KEY_LOADED = 1u << 15;
constexpr uint32_t KM_UNNAMED_2008 = 0x2008;
// 12 words are 48 bytes, the size of the wrapped key that SSS_KEY_TYPE_BLACK names.
constexpr uint32_t KM_BLACK_KEY = 0x2080;  // 12 words
constexpr uint32_t KM_DERIV_DATA = 0x2100;  // 15 words
constexpr uint32_t KM_DERIV_DATA_SIZE = 60;
constexpr uint32_t KM_DERIV_LEN = 0x2140;
constexpr uint32_t KM_DEST_CFG = 0x2200;
constexpr uint32_t KM_DEST_CFG_VALUE = 0x48;
constexpr uint32_t KM_UNNAMED_2800 = 0x2800;

// Public-key accelerator.
constexpr uint32_t PKA_SFR0 = 0x4000;
constexpr uint32_t PKA_SFR1 = 0x4004;
constexpr uint32_t PKA_SFR2 = 0x4008;
constexpr uint32_t PKA_SFR3 = 0x400c;
constexpr uint32_t PKA_SFR4 = 0x4010;
// The number is the word index from PKA_SFR0: 0x4000 + 6 * 4 = 0x4018. Indexes 5 and 7 have no
// constant here.
constexpr uint32_t PKA_SFR6 = 0x4018;
constexpr uint32_t PKA_SFR8 = 0x4020;

// The layout the drivers rely on.
static_assert(AES_DATA_OUT == AES_DATA_IN + 16);
static_assert(AES_KEY + 8 * 4 == AES_AAD_LEN_LO);
static_assert(HASH_FIFO_IN + HASH_FIFO_SIZE == 0x10c0);
static_assert(HASH_HMAC_KEY + HASH_HMAC_KEY_SIZE == 0x1180);
static_assert(HASH_RESULT + HASH_RESULT_SIZE == 0x1200);
static_assert(PRNG_OUT + PRNG_OUT_SIZE == 0x15a0);
// The data ends at 0x213c, one word short of KM_DERIV_LEN at 0x2140, so a sixteenth word would
// land in that gap.
static_assert(KM_DERIV_DATA + KM_DERIV_DATA_SIZE == 0x213c);
static_assert(PKA_SFR8 == PKA_SFR0 + 8 * 4);
// The accelerator's memory fills the last 0x2000 bytes, so the mapping must cover the full window
// size to reach its end.
static_assert(kPkaMemBase + 0x2000 == kWindowSize);

}  // namespace sss
