#pragma once

// The secure-JTAG block driver: the coprocessor's own secure-JTAG window,
// which runs the challenge-response exchange, and the read-only status words
// of the main processor's side and of the always-on domain.

#include <stddef.h>
#include <stdint.h>

#define SJTAG_IO_ID 204u
#define SJTAG_AP_IO_ID 211u
#define SJTAG_ALIVE_IO_ID 303u
#define SJTAG_WINDOW_SIZE 4096u

#define SJTAG_CHIP_ID_WCNT 2u
#define SJTAG_START_INPUT_SIZE 136u
#define SJTAG_NONCE_SIZE 64u
#define SJTAG_CHALLENGE_SIZE (SJTAG_CHIP_ID_WCNT * 4u + SJTAG_NONCE_SIZE)  // 72
#define SJTAG_RESPONSE_SIZE 152u
#define SJTAG_RESPONSE_HEAD_SIZE 16u

// Coprocessor window registers.
#define SJTAG_REG_STATE 0x004u  // read: state; write 1 start, 2 end
#define SJTAG_REG_CHIP_ID 0x008u
#define SJTAG_REG_RSP_HEAD 0x010u
#define SJTAG_REG_AUX_STATUS 0x020u
#define SJTAG_REG_CTRL 0x200u
#define SJTAG_REG_START_INPUT 0x800u
#define SJTAG_REG_NONCE 0x888u
#define SJTAG_REG_RSP_TAIL 0x8CCu
// AP and alive windows.
#define SJTAG_REG_STATUS 0x004u

#define SJTAG_CMD_START 1u
#define SJTAG_CMD_END 2u
#define SJTAG_CTRL_ENABLE (1u << 16)

// State word fields.
#define SJTAG_ST_PHASE_SHIFT 16
#define SJTAG_ST_PHASE_MASK (7u << SJTAG_ST_PHASE_SHIFT)
#define SJTAG_ST_ERR_SHIFT 20
#define SJTAG_ST_ERR_MASK (7u << SJTAG_ST_ERR_SHIFT)
#define SJTAG_ST_INPUT_READY (1u << 6)
#define SJTAG_ST_CHALLENGE_READY (1u << 7)
#define SJTAG_ST_RESPONSE_OK (1u << 8)
#define SJTAG_ALIVE_BIT4 (1u << 4)

// How long one step may wait for the block.
#define SJTAG_WAIT_NS 400000000ll

static_assert(SJTAG_REG_START_INPUT + SJTAG_START_INPUT_SIZE - 4 == 0x884, "start input");
static_assert(SJTAG_REG_NONCE + SJTAG_NONCE_SIZE - 4 == 0x8C4, "nonce");
static_assert(SJTAG_REG_RSP_TAIL + SJTAG_RESPONSE_SIZE - SJTAG_RESPONSE_HEAD_SIZE - 4 == 0x950,
              "response tail");

// Maps the three windows (the coprocessor's read-write, with its control bit
// 16 set; the AP and alive windows read-only). -1 when one fails to map.
int sjtag_init(uint32_t id, uint32_t size, uint32_t ap_id, uint32_t ap_size, uint32_t alive_id,
               uint32_t alive_size);

// Bit 4 of the alive window's status word (0 or 1).
uint32_t sjtag_alive_status_bit4(void);
void sjtag_get_chip_id(uint32_t *words, uint32_t cnt);

// The exchange: 0, ERR_BAD_STATE, ERR_TIMED_OUT or ERR_GENERIC.
int sjtag_start_session(const uint8_t input[SJTAG_START_INPUT_SIZE]);
// 72 (chip id, then the nonce) or ERR_BAD_STATE.
int sjtag_get_challenge(uint8_t *buf, size_t size);
int sjtag_send_response(const uint8_t rsp[SJTAG_RESPONSE_SIZE]);
int sjtag_end_session(void);

uint32_t sjtag_get_state(void);
uint32_t sjtag_get_aux_status(void);
uint32_t sjtag_get_ap_state(void);
uint32_t sjtag_get_alive_state(void);

// The two secure-JTAG words the DICE layer's configuration carries: the
// coprocessor window's state word, then the alive window's status word.
static inline void sjtag_state_words(uint32_t words[2]) {
  words[0] = sjtag_get_state();
  words[1] = sjtag_get_alive_state();
}
