#pragma once

// Deployment values of sternwold: window ids and sizes, and the CRC-32 of the
// one accepted content of the checked fuse block.
//
// Windows 20 and 21 are the controller's pages 0x1000 and 0xf000 (the same
// block as window 23), read-only. Window 22, the ROM heap, is the first page
// of the AP SRAM of window 24, read-only: the bootloader leaves one image for
// both, whose byte 0xa91 is the ROM heap's rollback byte and the SRAM's hold
// byte alike.

#include <stdint.h>

#define STERNWOLD_FUSES1_ID 20u
#define STERNWOLD_FUSES2_ID 21u
#define STERNWOLD_ROM_HEAP_ID 22u
#define STERNWOLD_WINDOW_SIZE 4096u

#define STERNWOLD_OTP_SFR_ID 23u
#define STERNWOLD_OTP_SFR_SIZE 0x10000u
#define STERNWOLD_AP_SRAM_ID 24u
#define STERNWOLD_AP_SRAM_SIZE 0x10000u

#define STERNWOLD_CHECKED_BLOCK_CRC 0x36c1e439u
