#pragma once

// The KDN block's control registers, through the window kdn_dev_init
// mapped: apply the configuration word and commit staged key slots.

#include <stdint.h>

constexpr uint32_t KDN_CTRL_CMD = 0x0;     // a 16-bit slot mask or KDN_CMD_APPLY_CFG
constexpr uint32_t KDN_CTRL_CFG = 0x4;     // configuration word
constexpr uint32_t KDN_CTRL_STATUS = 0x8;  // the command value once it is done
constexpr uint32_t KDN_CMD_APPLY_CFG = 0x10000;
constexpr uint32_t KDN_CFG_LOCK = 0x1;  // bit 0, cleared while slots are committed

// Commits the slots of `mask` (if any) and then applies `cfg`. The waits
// poll the status register without a bound. Returns 0.
int kdn_dev_set_slots(uint32_t cfg, uint16_t mask);
