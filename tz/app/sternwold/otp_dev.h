#pragma once

// The OTP device layer: four operations on fuses named by bit address, with
// a hardware instance (the controller in the otp_sfr window) and a read-only
// instance (reads through the hardware, writes do nothing). The OTP manager
// uses whichever otp_cur_ops names for the method being run.

#include <stdint.h>

struct otp_dev_ops {
  int (*otp_read_bit)(uint32_t addr, uint32_t *value);
  int (*otp_read_words)(uint32_t addr, uint32_t *words, uint32_t count);
  int (*otp_write_bit)(uint32_t addr);
  int (*otp_write_words)(uint32_t addr, const uint32_t *words, uint32_t count);
};

extern const struct otp_dev_ops otp_hw_ops;
extern const struct otp_dev_ops otp_ro_ops;

// The controller window (register offsets of otp_regs.h) and the bootloader's
// SRAM, mapped by otp_mgr_service_init.
extern volatile uint32_t *otp_sfr;
extern volatile uint8_t *ap_sram;

// The table in force during one OTP manager method; null otherwise.
extern const struct otp_dev_ops *otp_cur_ops;

// Set once the one-time side write of this app run is done (or not needed).
extern uint8_t otp_hw_side_write_latch;

// One controller word.
uint32_t otp_sfr_read(uint32_t offset);
void otp_sfr_write(uint32_t offset, uint32_t value);

// The two controller transactions.
int otp_hw_word_read(uint32_t addr, uint32_t *word);
int otp_hw_bit_program(uint32_t addr);
