#pragma once

// The rux image manager: the always-on compute block's firmware life. rux
// has no power control of its own; its A32 core is held in reset through
// the PCU and boots from a small bootloader that the manager copies into the
// block's SRAM.

#include <stddef.h>
#include <stdint.h>

#define RUX_SRAM_IO_ID 300u
#define RUX_PCU_IO_ID 301u
#define RUX_SSMT_IO_ID 302u
#define RUX_WINDOW_SIZE 4096u

int rux_mgr_init(void);
int rux_fw_load(const uint8_t *hdr, uint32_t addr_lo, uint32_t addr_hi);
int rux_fw_load_complete(const uint8_t *hdr);
void rux_fw_release(void);
int rux_get_state(void);
int rux_start(void);
int rux_stop(void);
int rux_resume(void);
int rux_halt(void);
int rux_get_img_config(uint8_t *buf, size_t size);
