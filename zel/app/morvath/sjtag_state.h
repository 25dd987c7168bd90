#pragma once

// The secure-JTAG status words that the DICE layer reads: the coprocessor
// window's state word and the AP and alive windows' status words.

#include <stdint.h>

uint32_t sjtag_get_state(void);
uint32_t sjtag_get_ap_state(void);
uint32_t sjtag_get_alive_state(void);
