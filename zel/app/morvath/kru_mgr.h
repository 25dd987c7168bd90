/*
 * Declares the accelerator manager's calls and states: kru_mgr_init maps the registers first, a
 * completed load gives LOADED, and only then can start, resume, halt and stop move the state.
 */
#pragma once

// The kru image manager: the machine-learning accelerator's firmware life.

#include <stddef.h>
#include <stdint.h>

#define KRU_IO_ID 202u
#define KRU_WINDOW_SIZE 0x400000u

#define FW_STATE_NONE 0u
#define FW_STATE_LOADED 1u
#define FW_STATE_RUNNING 2u
#define FW_STATE_HALTED 4u

int kru_mgr_init(void);
int kru_fw_load(const uint8_t *hdr, uint32_t addr_lo, uint32_t addr_hi);
int kru_fw_load_complete(const uint8_t *hdr);
void kru_fw_release(void);
int kru_get_state(void);
int kru_start(void);
int kru_stop(void);
int kru_resume(void);
int kru_halt(void);
int kru_get_img_config(uint8_t *buf, size_t size);
