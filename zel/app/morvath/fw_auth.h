#pragma once

// Firmware image authentication on "image-manager-port": the header page,
// its signing scheme, key, rollback and chip-binding checks, the block
// manager's callbacks, and the body hash in physical memory.

#include <stdint.h>

#include "kipc/ipc_types.h"

#define ZEL_MB_CMD_KRU_AUTH_IMG 0x32u
#define ZEL_MB_CMD_RUX_AUTH_IMG 0x5au
#define ZEL_MB_CMD_DSP_AUTH_IMG 0xf0u

#define IMG_HDR_SIZE 4096u
#define IMG_SIGNED_OFFSET 0x200u
#define IMG_SIGNED_SIZE (IMG_HDR_SIZE - IMG_SIGNED_OFFSET)
#define IMG_PUB_KEY 0x200u
#define IMG_PUB_KEY_SIZE 512u
#define IMG_TYPE 0x400u
#define IMG_GENERATION 0x404u
#define IMG_ROLLBACK 0x408u
#define IMG_BODY_LEN 0x40cu
#define IMG_FLAGS 0x410u
#define IMG_BODY_HASH 0x420u
#define IMG_CHIP_ID_GEN1 0x440u
#define IMG_CHIP_ID_GEN2 0x460u
#define IMG_CFG_GEN1 0x560u
#define IMG_CFG_GEN2 0x580u
#define IMG_CFG_SIZE 256u

#define IMG_FLAG_CHIP_BINDING (1u << 2)

// A block manager's part in authentication; any entry may be empty.
struct fw_mgr_ops {
  int (*fw_load)(const uint8_t *hdr, uint32_t addr_lo, uint32_t addr_hi);
  int (*fw_load_complete)(const uint8_t *hdr);
  void (*fw_release)(void);
};

// The image configuration of a header (its generation's offset), or null
// for a generation without one.
const uint8_t *img_cfg(const uint8_t *hdr);
uint32_t img_word(const uint8_t *hdr, uint32_t off);

// Commands 1, 0x32, 0x5a and 0xf0; ERR_CMD_UNKNOWN for any other.
struct mbox_req;
int fw_auth_dispatch(uint32_t lead_word, const struct mbox_req *req, handle_t mem);

// The two built-in key hashes of the coprocessor's own images (key index 0
// and 2).
extern const uint8_t morvath_zelf_key_hashes[2][32];
