#pragma once

// "com.ostrell.zel.dice": the coprocessor's DICE layer. The first-stage boot
// code imports its DICE data once (command 200), later stages fold
// measurements into the running code hash (command 7), and command 110
// derives the next layer and writes the 1846-byte artifacts reply into the
// caller's buffer.

#include <stddef.h>
#include <stdint.h>

#include "kipc/kipc.h"

#define ZEL_MB_CMD_DICE_ABSORB_HASH 7u
#define ZEL_MB_CMD_GET_DICE_ARTIFACTS 110u
#define ZEL_MB_CMD_IMPORT_DICE_DATA 200u

// The first-stage DICE data as the import page carries it.
#define ZEL_DICE_CERT_LEN 542u
#define ZEL_BL1_DICE_DATA_SIZE 1312u
#define ZEL_BL1_MODE_WORD_OFFSET 1312u

struct zel_bl1_dice_data {
  uint8_t cert[2][544];  // 542 bytes each, two unused
  uint8_t code_hash[64];
  uint8_t cdi_attest[32];
  uint8_t cdi_seal[32];
  uint8_t root_pub_key[96];
};
static_assert(sizeof(zel_bl1_dice_data) == ZEL_BL1_DICE_DATA_SIZE, "first-stage data");
static_assert(offsetof(zel_bl1_dice_data, code_hash) == 1088, "code hash");
static_assert(offsetof(zel_bl1_dice_data, cdi_attest) == 1152, "CDI_Attest");
static_assert(offsetof(zel_bl1_dice_data, cdi_seal) == 1184, "CDI_Seal");
static_assert(offsetof(zel_bl1_dice_data, root_pub_key) == 1216, "root key");

// The reply of command 110 in the caller's buffer: a 12-byte header, then
// the artifacts block.
#define ZEL_DICE_RSP_WORD 0x80000001u
#define ZEL_DICE_ARTIFACTS_SIZE 1834u
#define ZEL_DICE_RSP_SIZE 1846u
#define ZEL_DICE_RSP_ROOT_KEY 12u
#define ZEL_DICE_RSP_CERT1 108u
#define ZEL_DICE_RSP_CERT2 650u
#define ZEL_DICE_RSP_CERT3 1192u
#define ZEL_DICE_RSP_CDI_ATTEST 1734u
#define ZEL_DICE_RSP_CDI_SEAL 1766u
#define ZEL_DICE_RSP_PRIVATE_KEY 1798u
static_assert(ZEL_DICE_RSP_PRIVATE_KEY + 48 == ZEL_DICE_RSP_SIZE, "reply layout");
static_assert(ZEL_DICE_RSP_SIZE == 12 + ZEL_DICE_ARTIFACTS_SIZE, "reply size");

// Fields of the layer's certificate (a COSE_Sign1 of fixed layout).
#define ZEL_DICE_CERT_ISSUER 14u    // 40 hex digits of the authority key's id
#define ZEL_DICE_CERT_SUBJECT 57u   // 40 hex digits of the subject key's id
#define ZEL_DICE_CERT_CODE_HASH 104u
#define ZEL_DICE_CERT_CONFIG 175u   // the 64-byte configuration value
#define ZEL_DICE_CERT_AUTH_HASH 246u
#define ZEL_DICE_CERT_MODE 316u
#define ZEL_DICE_CERT_KEY_X 338u
#define ZEL_DICE_CERT_KEY_Y 389u
#define ZEL_DICE_CERT_SIGNATURE 446u
// Fields of the configuration value.
#define ZEL_DICE_CONFIG_PRODUCT 7u   // 4 bytes
#define ZEL_DICE_CONFIG_SECURITY 17u  // ZEL1, ZELF, then the product bytes
#define ZEL_DICE_CONFIG_SJTAG 31u    // the two secure-JTAG words, little-endian

// The 64-byte configuration value of the layer: the fuse counters ZEL1 and
// ZELF and the secure-JTAG state and alive words enter it.
void dice_build_config_value(uint32_t zel1, uint32_t zelf, uint32_t sjtag_state,
                             uint32_t sjtag_alive, uint8_t out[64]);
// The layer's mode: 0 unless the DICE mode is 2; then 2 (debug) when bit 8
// of either secure-JTAG state word is set, else 1 (normal) for an imported
// mode word of 1, else 3 (maintenance).
uint32_t dice_layer_mode(uint32_t dice_mode, uint32_t sjtag_state, uint32_t sjtag_ap_state,
                         bool imported, uint32_t mode_word);

int morvath_dice_srv_init(struct kipc_hset *hset);
// Re-opens the crypto connection (the DICE operations' error callback).
void dice_reopen_session(void);
