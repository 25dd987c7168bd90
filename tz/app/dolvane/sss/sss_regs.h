#pragma once

// Offsets into the SSS register window (id 24) and the bits this driver uses.

#include <stdint.h>

namespace sss_reg {

// Feeder.
constexpr uint32_t FEEDER_CTRL = 0x0014;  // bits 2 and 3 cleared before an AES run
constexpr uint32_t FEEDER_DESC_ADDR_HI = 0x0030;
constexpr uint32_t FEEDER_DESC_ADDR_LO = 0x0034;
constexpr uint32_t FEEDER_DESC_LEN = 0x0038;  // written last: starts the run
constexpr uint32_t FEEDER_DESC_CFG = 0x003c;
constexpr uint32_t FEEDER_INT_STAT = 0x018c;  // write 1 to clear

constexpr uint32_t FEEDER_CTRL_ROUTE = 0xcu;
constexpr uint32_t FEEDER_DESC_CFG_VALUE = 0x40u;
constexpr uint32_t FEEDER_INT_DONE = 0x01000041u;     // bits 0, 6 and 24: run complete
constexpr uint32_t FEEDER_INT_AES_MASK = 0x01008041u; // the above and bit 15

// AES engine.
constexpr uint32_t AES_CTRL = 0x0400;
constexpr uint32_t AES_STATUS = 0x0404;
constexpr uint32_t AES_TEXT_LEN = 0x0408;  // low word; high word at +4
constexpr uint32_t AES_DATA_IN = 0x0410;   // four words
constexpr uint32_t AES_TAG_OUT = 0x0420;   // four words
constexpr uint32_t AES_IV = 0x0430;        // four words
constexpr uint32_t AES_GCM_IV = 0x0440;    // three words
constexpr uint32_t AES_KEY = 0x0480;       // eight words
constexpr uint32_t AES_AAD_LEN = 0x04a0;   // low word; high word at +4

constexpr uint32_t AES_STATUS_IN_READY = 1u << 1;
constexpr uint32_t AES_STATUS_BUSY = 1u << 2;
constexpr uint32_t AES_STATUS_OUT_READY = 1u << 3;  // write 8 to clear

constexpr uint32_t AES_CTRL_DECRYPT = 1u << 0;
constexpr uint32_t AES_CTRL_KEY_128 = 0xf88u;
constexpr uint32_t AES_CTRL_KEY_192 = 0xf98u;
constexpr uint32_t AES_CTRL_KEY_256 = 0xfa8u;  // also every key-manager key
constexpr uint32_t AES_CTRL_MODE_CBC = 0x2u;
constexpr uint32_t AES_CTRL_MODE_GCM = 0x4004u;
constexpr uint32_t AES_CTRL_KM_MAC = 0x4ea0u;  // MAC keyed by the key manager's key

// Key manager.
constexpr uint32_t KM_CMD = 0x2000;
constexpr uint32_t KM_STATUS = 0x2004;
constexpr uint32_t KM_KEY_DATA = 0x2080;   // sixteen words
constexpr uint32_t KM_DERIVE_IN = 0x2100;  // fifteen words
constexpr uint32_t KM_DERIVE_LEN = 0x2140;
constexpr uint32_t KM_KEY_CFG = 0x2200;
constexpr uint32_t KM_CTRL = 0x2800;

constexpr uint32_t KM_CMD_DESTROY_KEY = 0x1000u;
constexpr uint32_t KM_CMD_LOAD_USER_KEY = 0x1410u;
constexpr uint32_t KM_CMD_DERIVE_ROOT_KEY = 0x1810u;
constexpr uint32_t KM_CMD_IMPORT_BLACK_KEY = 0x2c10u;
constexpr uint32_t KM_CMD_LOAD_RED_KEY = 0x0410u;

constexpr uint32_t KM_STATUS_DONE = 1u << 0;
constexpr uint32_t KM_STATUS_LOAD_ERR = 1u << 1;
constexpr uint32_t KM_STATUS_IMPORT_ERR = 1u << 3;
constexpr uint32_t KM_STATUS_BUSY = 1u << 4;
constexpr uint32_t KM_STATUS_KEY_VALID = 1u << 5;
constexpr uint32_t KM_STATUS_DERIVE_ERR = 0x600u;  // bits 9 and 10

constexpr uint32_t KM_DERIVE_LEN_VALUE = 60;

// Public-key accelerator.
constexpr uint32_t PKA_SFR0 = 0x4000;
constexpr uint32_t PKA_SFR1 = 0x4004;
constexpr uint32_t PKA_SFR2 = 0x4008;
constexpr uint32_t PKA_SFR3 = 0x400c;
constexpr uint32_t PKA_SFR4 = 0x4010;
constexpr uint32_t PKA_RAM = 0x5000;
constexpr uint32_t PKA_SLOT_BYTES = 576;
constexpr uint32_t PKA_SLOT_WORDS = PKA_SLOT_BYTES / 4;
constexpr uint32_t PKA_SFR3_RSA = 0x82440u;

static_assert(PKA_RAM + 8 * PKA_SLOT_BYTES <= 0x10000, "slots 0..7 fit the window");
static_assert(PKA_RAM + 7 * PKA_SLOT_BYTES == 0x5fc0, "the result slot");

}  // namespace sss_reg
