#pragma once

// The KDN block's inline-encryption key slots: map the block and load a
// 64-byte key with its configuration word into one of the sixteen slots.
// Shared by zel-dolvane and kennary.

#include <stdint.h>

#include "kipc/ipc_types.h"

constexpr uint32_t KDN_NUM_SLOTS = 16;
constexpr uint32_t KDN_KEY_LEN = 64;
constexpr uint32_t KDN_SLOT_BASE = 0x8000;
constexpr uint32_t KDN_SLOT_STRIDE = 0x100;
constexpr uint32_t KDN_SLOT_KEY_LO = 0x00;  // key bytes 0..31, reversed
constexpr uint32_t KDN_SLOT_KEY_HI = 0x20;  // key bytes 32..63, reversed
constexpr uint32_t KDN_SLOT_CFG = 0x40;
static_assert(KDN_SLOT_BASE + KDN_NUM_SLOTS * KDN_SLOT_STRIDE == 0x9000);

// Base of the mapped block and its interrupt (INVALID_IPC_HANDLE when none).
extern uintptr_t kdn_io_base;
extern handle_t kdn_irq;

int kdn_dev_init(uint32_t io_id, uint32_t size, const char *irq_name);
// The caller guarantees slot < KDN_NUM_SLOTS.
void kdn_dev_load_key(uint32_t slot, uint32_t cfg, const uint8_t key[KDN_KEY_LEN]);
