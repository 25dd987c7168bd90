#pragma once

// The DSP image manager: firmware in four separately authenticated parts,
// the DSP's power through the power-management controller, its two UASC
// region windows (P0 and P1) and the MCU's boot registers.

#include <stddef.h>
#include <stdint.h>

#define DSP_REGS_IO_ID 400u
#define DSP_SSMT_IO_ID 401u
#define DSP_UASC_P0_IO_ID 402u
#define DSP_UASC_P1_IO_ID 403u
#define DSP_REGS_SIZE 0x400000u
#define DSP_SSMT_SIZE 0x20000u
#define DSP_UASC_SIZE 4096u

#define DSP_PARTS 4u
#define DSP_CFG_SIZE (DSP_PARTS * 256u)

// DSP states (numbered apart from kru's and rux's).
#define DSP_STATE_NONE 0u
#define DSP_STATE_PARTIAL 1u
#define DSP_STATE_LOADED 2u
#define DSP_STATE_STARTED 3u
#define DSP_STATE_LOCKED 4u

int dsp_mgr_init(void);
int dsp_fw_load(const uint8_t *hdr, uint32_t addr_lo, uint32_t addr_hi);
int dsp_fw_load_complete(const uint8_t *hdr);
void dsp_fw_release(void);
int dsp_get_state(void);
int dsp_start(void);
int dsp_stop(void);
int dsp_resume(void);
int dsp_get_img_config(uint8_t *buf, size_t size);
