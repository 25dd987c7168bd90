// The secure-JTAG block driver.

#define KLOG_TAG "sjtag"
#define KASSERT_SRC "sjtag-user"

#include "sjtag.h"

#include <string.h>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/kipc.h"
#include "kipc/log.h"

// sjtag_init must have mapped these before any other call. Only the zel window is writable; the
// other two are mapped for reading.
static volatile uint32_t *zel_base;
static volatile uint32_t *ap_base;
static volatile uint32_t *alive_base;

// Register offsets are in bytes, while the base points to 32-bit words, hence the division by 4.
static uint32_t rd(uint32_t off) { return mmio_read32(zel_base + off / 4); }
static void wr(uint32_t off, uint32_t v) { mmio_write32(zel_base + off / 4, v); }

static volatile uint32_t *map_window(uint32_t id, uint32_t size, uint32_t prot) {
  void *p = nullptr;
  if (keslin_mmap(&p, size, KESLIN_MMAP_FLAG_IO_HANDLE | prot, (handle_t)id) < 0) return nullptr;
  return (volatile uint32_t *)p;
}

int sjtag_init(uint32_t id, uint32_t size, uint32_t ap_id, uint32_t ap_size, uint32_t alive_id,
               uint32_t alive_size) {
  zel_base = map_window(id, size, KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE);
  if (!zel_base) {
    KLOG("zel sjtag mmap failed\n");
    return -1;
  }
  // Reading first keeps the other control bits as they are.
  wr(SJTAG_REG_CTRL, rd(SJTAG_REG_CTRL) | SJTAG_CTRL_ENABLE);
  ap_base = map_window(ap_id, ap_size, KESLIN_MMAP_FLAG_PROT_READ);
  if (!ap_base) {
    KLOG("ap sjtag mmap failed\n");
    return -1;
  }
  alive_base = map_window(alive_id, alive_size, KESLIN_MMAP_FLAG_PROT_READ);
  if (!alive_base) {
    KLOG("alive sjtag mmap failed\n");
    return -1;
  }
  return 0;
}

uint32_t sjtag_get_state(void) { return rd(SJTAG_REG_STATE); }
uint32_t sjtag_get_aux_status(void) { return rd(SJTAG_REG_AUX_STATUS); }
uint32_t sjtag_get_ap_state(void) { return mmio_read32(ap_base + SJTAG_REG_STATUS / 4); }
uint32_t sjtag_get_alive_state(void) { return mmio_read32(alive_base + SJTAG_REG_STATUS / 4); }

uint32_t sjtag_alive_status_bit4(void) {
  return (sjtag_get_alive_state() & SJTAG_ALIVE_BIT4) ? 1u : 0u;
}

void sjtag_get_chip_id(uint32_t *words, uint32_t cnt) {
  // The count must match exactly; a caller's array of another size is a programming error, not a
  // runtime result.
  KASSERT(cnt == SJTAG_CHIP_ID_WCNT);
  for (uint32_t i = 0; i < cnt; i++) words[i] = rd(SJTAG_REG_CHIP_ID + 4 * i);
}

static int64_t now_ns(void) {
  int64_t t = 0;
  keslin_gettime_ns(&t);
  return t;
}

// Waits until the state word shows `bit`: 0, the block's error code (>0), or
// ERR_TIMED_OUT after 400 ms.
static int wait_for(uint32_t bit) {
  int64_t start = now_ns();
  for (;;) {
    uint32_t st = sjtag_get_state();
    uint32_t err = (st & SJTAG_ST_ERR_MASK) >> SJTAG_ST_ERR_SHIFT;
    // The error field is tested before the bit, so a state word showing both counts as a failure.
    // The clock is looked at last: a bit already set succeeds even if no time is left.
    if (err) return (int)err;
    if (st & bit) return 0;
    if (now_ns() - start > SJTAG_WAIT_NS) {
      KLOG("Waiting for 0x%x timed out\n", bit);
      return ERR_TIMED_OUT;
    }
  }
}

// A failed wait as the step's result: the state is logged.
static int wait_failed(int rc) {
  KLOG("bad state = 0x%x\n", sjtag_get_state());
  // The block's own positive codes stop here, so callers of the session steps see 0 or a negative
  // error.
  return rc == ERR_TIMED_OUT ? ERR_TIMED_OUT : ERR_GENERIC;
}

// Refuses a step unless the state word shows `bit`.
static bool state_has(uint32_t bit) {
  uint32_t st = sjtag_get_state();
  if (st & bit) return true;
  KLOG("Unexpected state: 0x%x\n", st);
  return false;
}

static void write_words(uint32_t off, const uint8_t *src, uint32_t len) {
  // len must be a multiple of 4, as a remainder would be dropped. memcpy lets src have any
  // alignment.
  for (uint32_t i = 0; i < len / 4; i++) {
    uint32_t w;
    memcpy(&w, src + 4 * i, 4);
    wr(off + 4 * i, w);
  }
}

// First step of a session: start, input, then wait for the challenge. sjtag_get_challenge,
// sjtag_send_response and sjtag_end_session follow, each refusing to run until the state word
// shows the bit it needs.
int sjtag_start_session(const uint8_t input[SJTAG_START_INPUT_SIZE]) {
  uint32_t st = sjtag_get_state();
  uint32_t phase = (st & SJTAG_ST_PHASE_MASK) >> SJTAG_ST_PHASE_SHIFT;
  if (phase != 0 && phase != 5) {
    KLOG("Unexpected state: 0x%x\n", st);
    return ERR_BAD_STATE;
  }
  // The same register gives the state when read and takes commands when written.
  wr(SJTAG_REG_STATE, SJTAG_CMD_START);
  int rc = wait_for(SJTAG_ST_INPUT_READY);
  if (rc) return wait_failed(rc);
  // The input goes in only after the block has asked for it, and the wait below covers its
  // processing.
  write_words(SJTAG_REG_START_INPUT, input, SJTAG_START_INPUT_SIZE);
  rc = wait_for(SJTAG_ST_CHALLENGE_READY);
  if (rc) return wait_failed(rc);
  return 0;
}

int sjtag_get_challenge(uint8_t *buf, size_t size) {
  KASSERT(size >= SJTAG_CHALLENGE_SIZE);
  if (!state_has(SJTAG_ST_CHALLENGE_READY)) return ERR_BAD_STATE;
  // Chip id words first, then the nonce words. The two sizes must add up to SJTAG_CHALLENGE_SIZE,
  // or the array would be overrun or partly unset.
  uint32_t w[SJTAG_CHALLENGE_SIZE / 4];
  sjtag_get_chip_id(w, SJTAG_CHIP_ID_WCNT);
  for (uint32_t i = 0; i < SJTAG_NONCE_SIZE / 4; i++)
    w[SJTAG_CHIP_ID_WCNT + i] = rd(SJTAG_REG_NONCE + 4 * i);
  memcpy(buf, w, sizeof(w));
  return (int)sizeof(w);
}

int sjtag_send_response(const uint8_t rsp[SJTAG_RESPONSE_SIZE]) {
  if (!state_has(SJTAG_ST_CHALLENGE_READY)) return ERR_BAD_STATE;
  // The response is one byte string for the caller but goes to two separate register ranges, split
  // at SJTAG_RESPONSE_HEAD_SIZE.
  write_words(SJTAG_REG_RSP_HEAD, rsp, SJTAG_RESPONSE_HEAD_SIZE);
  write_words(SJTAG_REG_RSP_TAIL, rsp + SJTAG_RESPONSE_HEAD_SIZE,
              SJTAG_RESPONSE_SIZE - SJTAG_RESPONSE_HEAD_SIZE);
  int rc = wait_for(SJTAG_ST_RESPONSE_OK);
  if (rc) return wait_failed(rc);
  return 0;
}

// Works only after an accepted response. The end command is written without waiting for the state
// to change.
int sjtag_end_session(void) {
  if (!state_has(SJTAG_ST_RESPONSE_OK)) return ERR_BAD_STATE;
  wr(SJTAG_REG_STATE, SJTAG_CMD_END);
  return 0;
}
