#pragma once

// The life-cycle state (LCS), read once at start-up, and the DICE mode that
// fuses, the LCS and the system registers give together.

#include <stdint.h>

// The production state: every production rule applies.
#define LCS_PRODUCTION 3u

// Fills the LCS cache. A failed query leaves the production state cached
// (and no DICE mode), so a broken platform service never relaxes a rule.
void lcs_init(void);
uint32_t get_lcs(void);
// 0 (no DICE mode), 1 or 2; evaluated on every call.
uint32_t get_dice_mode(void);
