#pragma once

// Deployment configuration of morvath: the one client identity each mailbox
// port admits (the components that deliver mailbox commands present these;
// the SoC profile lists the same values as morvath.client_uuid.<port>), and
// the built-in key hashes. The hashes below are the simulator deployment's
// test values (SHA-256 of "morvath test key <name>").

#include <stdint.h>

#include "kipc/ipc_types.h"

// "image-manager-port"
#define MORVATH_AUTH_CLIENT_UUID \
  {{0x6d, 0x62, 0x6f, 0x78, 0x2d, 0x69, 0x6d, 0x67, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}}
// "com.ostrell.zel.otp"
#define MORVATH_OTP_CLIENT_UUID \
  {{0x6d, 0x62, 0x6f, 0x78, 0x2d, 0x6f, 0x74, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}}
// "com.ostrell.zel.sjtag"
#define MORVATH_SJTAG_CLIENT_UUID \
  {{0x6d, 0x62, 0x6f, 0x78, 0x2d, 0x73, 0x6a, 0x74, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}}
// "com.ostrell.zel.dice"
#define MORVATH_DICE_CLIENT_UUID \
  {{0x6d, 0x62, 0x6f, 0x78, 0x2d, 0x64, 0x69, 0x63, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}}
// "com.ostrell.zel.memdump"
#define MORVATH_MEMDUMP_CLIENT_UUID \
  {{0x6d, 0x62, 0x6f, 0x78, 0x2d, 0x6d, 0x65, 0x6d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}}

// The boot-signing root key hashes fused into blank rows at start-up, and the
// two APM key hashes.
extern const uint8_t morvath_root_pk_hashes[4][32];
extern const uint8_t morvath_apm_pk_hashes[2][32];

// The image types' built-in key hashes: kru, kru second, rux, the shared
// second key, context hub, DSP, DSP second.
extern const uint8_t morvath_kru_key_hash[32];
extern const uint8_t morvath_kru_key2_hash[32];
extern const uint8_t morvath_rux_key_hash[32];
extern const uint8_t morvath_shared_key2_hash[32];
extern const uint8_t morvath_wolk_key_hash[32];
extern const uint8_t morvath_dsp_key_hash[32];
extern const uint8_t morvath_dsp_key2_hash[32];
