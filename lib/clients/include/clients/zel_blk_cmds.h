#pragma once

// The block control commands of the coprocessor's image manager: served by
// morvath, sent over the mailbox by the main processor's proxy.

#define ZEL_MB_CMD_KRU_CTRL 0x33u
#define ZEL_MB_CMD_KRU_UNLOAD 0x34u
#define ZEL_MB_CMD_KRU_GET_IMG_CFG 0x35u
#define ZEL_MB_CMD_RUX_CTRL 0x5bu
#define ZEL_MB_CMD_RUX_UNLOAD 0x5cu
#define ZEL_MB_CMD_RUX_GET_IMG_CFG 0x5du
#define ZEL_MB_CMD_DSP_CTRL 0xf1u
#define ZEL_MB_CMD_DSP_UNLOAD 0xf2u
#define ZEL_MB_CMD_DSP_GET_IMG_CFG 0xf3u
