#pragma once

// An OTP fuse controller on the recording register bus, for the driver and
// fuse-map tests: a fuse array, the command/status handshake (each command
// completes at once), the fuse shadow of window 201 and the identification
// words of window 200, with switches for the controller's failures.

#include <bitset>
#include <cstdint>
#include <vector>

#include "fake_bus.h"
#include "otp_con_regs.h"

namespace fakeotp {

struct Otp {
  std::bitset<0x8000> fuses;
  uint32_t status = 0, addr = 0, rdata = 0;
  bool enabled = false;
  uint32_t security = 0;  // shadow word 0x1000
  uint32_t product = 0x7315000, chip0 = 0x11223344, chip1 = 0x55667788, revision = 0;
  uint32_t cm1 = 0, cm2 = 0;
  // Switches: a command whose done bit never comes, and the failure bits a
  // program or read command ends with.
  bool stuck_enable = false, stuck_disable = false, stuck_read = false, stuck_program = false;
  uint32_t program_end = otp::OTP_ST_PROGRAM_DONE;  // bits a program command sets
  bool read_secure_fail = false;
  std::vector<uint32_t> programmed;  // bit addresses of program commands, in order
  std::vector<uint32_t> commands;

  uint32_t word_at(uint32_t bit) const {
    uint32_t w = 0;
    for (uint32_t j = 0; j < 32; j++)
      if (fuses[bit + j]) w |= 1u << j;
    return w;
  }
  void set_word(uint32_t bit, uint32_t w) {
    for (uint32_t j = 0; j < 32; j++)
      if (w >> j & 1) fuses.set(bit + j);
  }
  uint32_t shadow(uint32_t off) const;
  uint32_t read(uint32_t window, uint32_t off);
  void write(uint32_t window, uint32_t off, uint32_t v);
};

// Installs `otp` on the bus (windows 200 and 201).
void install(Otp& otp);

}  // namespace fakeotp
