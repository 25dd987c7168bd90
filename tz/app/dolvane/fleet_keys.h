#pragma once

// The fleet-key providers: keys every device of the fleet shares, read from
// regions the OS maps by I/O id for the duration of one call.
//   get_swk_key: the 32-byte key the boot loader leaves in ROM_HEAP;
//   get_bk_key:  the 52-byte hwaes_fuse_key_desc of the fuse key (type 0,
//                eight words of FUSE_SW_CUSTOM_CONFIG_1, four words each the
//                OR of the two copies in FUSE_KAVREN_SPARE).
// Both return 0, or 1 when a region cannot be mapped (nothing written).

#include <stddef.h>
#include <stdint.h>

#include "hwkey.h"

#define FLEET_FUSE_SW_CUSTOM_CONFIG_1_ID 20u
#define FLEET_ROM_HEAP_ID 21u
#define FLEET_FUSE_KAVREN_SPARE_ID 23u
#define FLEET_REGION_SIZE 4096u
#define FLEET_ROM_HEAP_SWK_OFFSET 0xa60u

typedef uint32_t (*fleet_key_provider)(uint8_t *kbuf, size_t kbuf_len, size_t *klen,
                                       const struct hwkey_keyslot *slot);

uint32_t get_swk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen,
                     const struct hwkey_keyslot *slot);
uint32_t get_bk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen,
                    const struct hwkey_keyslot *slot);
