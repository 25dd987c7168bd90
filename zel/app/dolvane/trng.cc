// The random-number hardware: the TRNG with its health test and the engine's
// DRBG (PRNG in the register names) that the TRNG seeds.

#include "dlog.h"
#include "sss.h"
#include "sss_regs.h"

#define LOG_TAG "sss-trng"

using namespace sss;

namespace {

constexpr int kMaxRestarts = 10;
// Reseeds in a row for one block before the DRBG is taken as broken.
constexpr int kMaxReseeds = 10;

void wait_trng_ready() { sss_trng_status_wait_for_value(TRNG_ST_READY, TRNG_ST_READY); }

void restart_trng() {
  sss_write(TRNG_CTRL, TRNG_CTRL_RESTART);
  sss_write(TRNG_UNNAMED_1450, 1);
  sss_write(TRNG_UNNAMED_144C, 1);
  // sss_prng_get_bytes runs the KAT command whenever it reads this bit as 0, and it does so after
  // the health check that may restart the TRNG.
  sss_write(PRNG_STATUS, PRNG_ST_KAT_DONE);
  sss_write(PRNG_UNNAMED_1574, 0x2000);
}

// Issues a DRBG command and waits for its completion bit; returns the status.
uint32_t prng_cmd(uint32_t cmd, uint32_t done_bit) {
  sss_write(PRNG_CMD, cmd);
  sss_prng_status_wait_for_all_bits(done_bit);
  return sss_read(PRNG_STATUS);
}

}  // namespace

int sss_trng_check_health(void) {
  wait_trng_ready();
  uint32_t stat = sss_read(TRNG_TEST_STAT);
  if (stat == 0) return 0;
  DLOG("Unexpected TRNG_TEST_STAT = 0x%08x\n", stat);
  // With the first reading above, the status is read at most 11 times before the hardware is given
  // up.
  for (int i = 0; i < kMaxRestarts; i++) {
    restart_trng();
    wait_trng_ready();
    stat = sss_read(TRNG_TEST_STAT);
    if (stat == 0) return 0;
    DLOG("Unexpected TRNG_TEST_STAT = 0x%08x\n", stat);
  }
  return ERR_BAD_STATE;
}

int sss_prng_generate_block(void *buf, size_t n, bool clear_out) {
  if (n == 0) return 0;
  // Writes back old completion bits before the command; a leftover done bit would end the wait
  // before the new block exists.
  sss_write(PRNG_STATUS, PRNG_ST_GEN_RESEED | PRNG_ST_GEN_DONE);
  uint32_t st = prng_cmd(PRNG_CMD_GENERATE, PRNG_ST_GEN_DONE);
  int rc;
  if (st & PRNG_ST_GEN_RESEED) {
    DLOG("PRNG generate failed reseed 0x%08x\n", st);
    sss_write(PRNG_STATUS, PRNG_ST_GEN_RESEED | PRNG_ST_GEN_DONE);
    // This code is the signal on which sss_prng_get_bytes reseeds and tries again; other negative
    // codes end its loop.
    rc = ERR_TOO_BIG;
  } else if (st & PRNG_ST_GEN_UNINIT) {
    DLOG("PRNG generate failed uninitialized 0x%08x\n", st);
    sss_write(PRNG_STATUS, PRNG_ST_GEN_UNINIT | PRNG_ST_GEN_DONE);
    rc = ERR_NOT_CONFIGURED;
  } else {
    size_t m = n < PRNG_OUT_SIZE ? n : PRNG_OUT_SIZE;
    sss_read_fifo(buf, m, sss_reg(PRNG_OUT));
    sss_write(PRNG_STATUS, PRNG_ST_GEN_DONE);
    // Reverses the bytes taken, so 5 bytes swap 0 with 4 and 1 with 3. The early return for n == 0
    // keeps m - 1 from wrapping.
    if (n != 1) {
      uint8_t *p = (uint8_t *)buf;
      for (size_t i = 0, j = m - 1; i < j; i++, j--) {
        uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
      }
    }
    rc = (int)m;
  }
  // Reached on the failure paths too, and issued without waiting for a completion bit.
  if (clear_out) sss_write(PRNG_CMD, PRNG_CMD_CLEAR_OUT);
  return rc;
}

int sss_prng_get_bytes(void *buf, size_t len) {
  int rc = sss_trng_check_health();
  if (rc) return rc;

  uint32_t st = sss_read(PRNG_STATUS);
  if (!(st & PRNG_ST_KAT_DONE)) st = prng_cmd(PRNG_CMD_KAT, PRNG_ST_KAT_DONE);
  if (st & PRNG_ST_KAT_FAILED) {
    DLOG("PRNG KAT failed 0x%08x\n", st);
    return ERR_BAD_STATE;
  }

  // Reads the status afresh, since the KAT command may have run in between. The seed must be
  // collected before the DRBG is instantiated from it.
  if (!(sss_read(PRNG_STATUS) & PRNG_ST_INSTANTIATED)) {
    prng_cmd(PRNG_CMD_COLLECT, PRNG_ST_SEED_COLLECTED);
    st = prng_cmd(PRNG_CMD_INSTANTIATE, PRNG_ST_INST_DONE);
    if (st & PRNG_ST_INST_FAILED) {
      DLOG("PRNG %s 0x%08x\n", "instantiate failed", st);
      sss_write(PRNG_STATUS, PRNG_ST_INST_DONE | PRNG_ST_INST_FAILED);
      return ERR_BAD_STATE;
    }
    sss_write(PRNG_STATUS, PRNG_ST_INST_DONE);
  }

  uint8_t *out = (uint8_t *)buf;
  int reseeds = 0;
  // Each pass advances by what the block returned: 70 bytes take 32, 32 and 6. A length of 0 still
  // runs the checks above and returns 0.
  for (size_t done = 0; done < len;) {
    rc = sss_prng_generate_block(out + done, len - done, true);
    if (rc == ERR_TOO_BIG) {
      // Ten reseeds in a row are allowed; the eleventh request for one gives up.
      if (++reseeds > kMaxReseeds) {
        DLOG("PRNG %s 0x%08x\n", "keeps asking for reseed", sss_read(PRNG_STATUS));
        return ERR_BAD_STATE;
      }
      prng_cmd(PRNG_CMD_COLLECT, PRNG_ST_SEED_COLLECTED);
      st = prng_cmd(PRNG_CMD_RESEED, PRNG_ST_RESEED_DONE);
      // A failed reseed does not end the call: the next generate decides, and the counter bounds
      // the attempts.
      if (st & PRNG_ST_RESEED_FAILED) {
        DLOG("PRNG %s 0x%08x\n", "reseed error", st);
        sss_write(PRNG_STATUS, PRNG_ST_RESEED_DONE | PRNG_ST_RESEED_FAILED);
      } else {
        sss_write(PRNG_STATUS, PRNG_ST_RESEED_DONE);
      }
      continue;
    }
    if (rc < 0) return rc;
    // Progress resets the counter, so the limit applies to each block and not to the whole
    // request.
    reseeds = 0;
    done += (size_t)rc;
  }
  return (int)len;
}

int rng(void *buf, size_t len) { return sss_prng_get_bytes(buf, len); }
