// SSS random-number hardware: the TRNG with its health-test result and the
// DRBG state machine (known-answer test, instantiate, reseed, generate).

#include <openssl/rand.h>

#include <cstdio>

#include "sss.h"

namespace socsim::sss {
namespace {

// Models the random-number registers as a table of hooks plus a command interpreter. A write to
// PRNG_CMD runs the whole command inside the write hook, so its result bits are in PRNG_STATUS by
// the time the write returns. Generate depends on an earlier successful instantiate, remembered in
// instantiated_, and injected faults steer the failure paths.
constexpr uint32_t TRNG_CTRL = 0x1440, TRNG_TEST_STAT = 0x1444, TRNG_STATUS = 0x1460,
                   PRNG_STATUS = 0x1500, PRNG_CMD = 0x1504, PRNG_OUT = 0x1580;
constexpr uint32_t kTrngReady = (1u << 1) | (1u << 2);
// A failure sets its done bit as well, so done alone does not mean success. kInstantiated lies
// outside kW1c: it is computed from instantiated_ at each read and cannot be cleared by writing
// ones.
constexpr uint32_t kSeed = 1u << 0, kInstFail = 1u << 2, kReseedFail = 1u << 3,
                   kGenUninit = 1u << 4, kKatFail = 1u << 5, kGenReseed = 1u << 6,
                   kKatDone = 1u << 7, kInstDone = 1u << 8, kReseedDone = 1u << 9,
                   kGenDone = 1u << 10, kInstantiated = 1u << 12;
constexpr uint32_t kW1c = 0x7ff;

}  // namespace

std::vector<Reg> RngEngine::regs() {
  return {
      {TRNG_CTRL, "TRNG_CTRL"},
      {TRNG_TEST_STAT, "TRNG_TEST_STAT", 0, 0xffffffffu, 0, 1,
       [this](uint32_t, uint32_t) { return trng_fail_.fire(d_.platform()) ? 0x1u : 0u; }},
      {0x144c, "TRNG_144C"},
      {0x1450, "TRNG_1450"},
      {TRNG_STATUS, "TRNG_STATUS", 0, 0xffffffffu, 0, 1,
       d_.faulty("TRNG_STATUS", [](uint32_t) { return kTrngReady; })},
      {PRNG_STATUS, "PRNG_STATUS", 0, ~kW1c, kW1c, 1,
       d_.faulty("PRNG_STATUS",
                 [this](uint32_t s) { return (s & kW1c) | (instantiated_ ? kInstantiated : 0); })},
      {PRNG_CMD, "PRNG_CMD", 0, 0, 0, 1, nullptr,
       [this](uint32_t, uint32_t v, uint32_t) {
         // Cleared before the command runs, so the register reads back as 0 even when the command
         // is unknown.
         d_.set_reg(PRNG_CMD, 0);
         cmd(v);
       }},
      {0x1574, "PRNG_1574"},
      {PRNG_OUT, "PRNG_OUT", 0, 0xffffffffu, 0, 8},
  };
}

void RngEngine::cmd(uint32_t v) {
  auto& p = d_.platform();
  // A command clears the result bits of its previous run.
  auto restart = [this](uint32_t bits) { d_.set_reg(PRNG_STATUS, d_.reg(PRNG_STATUS) & ~bits); };
  switch (v) {
    case 0x1:
      d_.or_reg(PRNG_STATUS, kSeed);
      break;
    case 0x4:
      // Without this, a success after a failed attempt would still show kInstFail.
      restart(kInstFail | kInstDone);
      if (p.fault_on(d_.fault_name("prng.inst_fail"))) {
        d_.or_reg(PRNG_STATUS, kInstFail | kInstDone);
      } else {
        instantiated_ = true;
        d_.or_reg(PRNG_STATUS, kInstDone);
      }
      break;
    case 0x8:
      restart(kReseedFail | kReseedDone);
      d_.or_reg(PRNG_STATUS, p.fault_on(d_.fault_name("prng.reseed_fail")) ? kReseedFail | kReseedDone
                                                                 : kReseedDone);
      break;
    case 0x10:
      restart(kGenUninit | kGenReseed | kGenDone);
      if (!instantiated_) {
        // PRNG_OUT keeps its old words here and in the reseed case, and blocks_ does not advance.
        d_.or_reg(PRNG_STATUS, kGenUninit | kGenDone);
      } else if (reseed_.fire(p)) {
        d_.or_reg(PRNG_STATUS, kGenReseed | kGenDone);
      } else {
        uint8_t out[32];
        RAND_bytes(out, sizeof out);
        // The 32 random bytes become eight little-endian words: bytes 01 02 03 04 read as
        // 0x04030201.
        for (uint32_t i = 0; i < 8; i++) d_.set_reg(PRNG_OUT + 4 * i, le32(out + 4 * i));
        d_.or_reg(PRNG_STATUS, kGenDone);
        ++blocks_;
      }
      break;
    case 0x40:
      restart(kKatFail | kKatDone);
      d_.or_reg(PRNG_STATUS, p.fault_on(d_.fault_name("prng.kat_fail")) ? kKatFail | kKatDone : kKatDone);
      break;
    case 0x08000000:
      // Wipes the output words only; the status bits and instantiated_ stay as they are.
      for (uint32_t i = 0; i < 8; i++) d_.set_reg(PRNG_OUT + 4 * i, 0);
      break;
    default:
      d_.error("unknown PRNG_CMD", PRNG_CMD);
  }
}

std::string RngEngine::state() const {
  char b[96];
  snprintf(b, sizeof b, "rng: instantiated=%d blocks=%llu\n", instantiated_,
           (unsigned long long)blocks_);
  return b;
}

}  // namespace socsim::sss
