// Waits on the engine: poll a status register against a mask with a deadline
// on the OS clock, optionally sleeping once on an interrupt, and end the app
// when the engine does not answer in time.

#include "dlog.h"
#include "kipc/uirq.h"
#include "sss.h"
#include "sss_regs.h"

// Every public wait hands a register, a condition and a deadline to poll(), then reads the
// register again and asserts the condition, so a time-out is first logged and then ends the app.
// The condition must therefore still hold at that second read. The waits for the feeder DMA and
// for PKA sfr1 also pass an interrupt handle and a function that sleeps on it; the rest poll
// throughout. The DMA wait is the one that returns a status, because a bus error is reported to
// its caller instead of ending the app.
#define LOG_TAG "sss-wait"

using namespace sss;

namespace {

// The deadlines bound the polling, counted from the first clock reading in poll().
constexpr int64_t kFeederDeadlineNs = 1000000000;  // 1 s
constexpr int64_t kHashDeadlineNs = 100000000;     // 100 ms
constexpr int64_t kAesDeadlineNs = 100000000;
constexpr int64_t kKmDeadlineNs = 4000000000LL;    // 4 s
constexpr int64_t kPkaDeadlineNs = 100000000;
constexpr int64_t kRngDeadlineNs = 100000000;
constexpr int64_t kIrqAfterNs = 1000;              // poll this long before sleeping
// Once a wait sleeps, this time-out replaces the polling deadline: 1,000,000 ms is 1,000 s,
// against 1 s for polling the DMA.
constexpr uint32_t kDmaIrqTimeoutMs = 1000000;
constexpr uint32_t kPkaIrqTimeoutMs = 100000;

// kAllOr: all bits of the mask, or any bit of val.
enum class Cond { kAll, kAny, kValue, kAllOr };

// Reads the register once, so both halves of kAllOr judge the same value. For kValue, val must lie
// inside mask: mask 1 with val 2 can never hold.
bool holds(uint32_t reg, Cond c, uint32_t mask, uint32_t val) {
  const uint32_t raw = sss_read(reg);
  const uint32_t v = raw & mask;
  switch (c) {
    case Cond::kAll:
      return v == mask;
    case Cond::kAllOr:
      // val is tested against the unmasked value because its bits may lie outside mask. With mask
      // 2 and val 8, a reading of 8 gives v = 0 and still ends the wait.
      return v == mask || (raw & val) != 0;
    case Cond::kAny:
      return v != 0;
    case Cond::kValue:
      return v == val;
  }
  return false;
}

int64_t now_ns() {
  int64_t t = 0;
  keslin_gettime_ns(&t);
  return t;
}

// Polls until the condition holds or the deadline passes. With `sleep` and an
// open `irq`, sleeps once on the interrupt after kIrqAfterNs of polling.
// Returns false when the deadline passed.
bool poll(uint32_t reg, Cond c, uint32_t mask, uint32_t val, int64_t deadline_ns,
          handle_t irq = INVALID_IPC_HANDLE, void (*sleep)(uint32_t) = nullptr) {
  // Looks once before touching the clock, so a wait that is already satisfied costs a single
  // register read and no system call.
  if (holds(reg, c, mask, val)) return true;
  int64_t start = now_ns();
  for (;;) {
    if (holds(reg, c, mask, val)) return true;
    int64_t elapsed = now_ns() - start;
    // One more look once the deadline has passed: the app may have been
    // preempted between its last read and the clock.
    if (elapsed >= deadline_ns) return holds(reg, c, mask, val);
    // Short operations finish within the first 1000 ns and avoid the cost of the interrupt.
    // Without an open handle this branch is skipped and polling goes on to the deadline.
    if (sleep && irq != INVALID_IPC_HANDLE && elapsed >= kIrqAfterNs) {
      // For kAllOr the bits of val are enabled too; otherwise a bus error could not wake the
      // sleeper.
      sleep(c == Cond::kAllOr ? mask | val : mask);
      return true;  // the caller checks the condition once more
    }
  }
}

// Turns any non-negative result into 0. The event itself is dropped, since the caller judges by
// the status register.
int wait_irq(handle_t h, uint32_t timeout_ms) {
  struct uevent ev = UEVENT_INITIAL_VALUE(ev);
  long rc = keslin_wait(h, &ev, timeout_ms);
  return rc < 0 ? (int)rc : 0;
}

// Everything is disabled first so that just the bits of mask can wake the app. The pending bits
// are left for the caller to read, which is why the source is disabled before the acknowledgement:
// a bit still pending could otherwise raise the interrupt again.
void sss_wait_for_dma_uirq(uint32_t mask) {
  sss_write(DMA_INTR_DISABLE, 0xffffffffu);
  sss_write(DMA_INTR_ENABLE, mask);
  int rc = wait_irq(sss_dma_irq, kDmaIrqTimeoutMs);
  DASSERT_TEXT(rc == 0, "rc == 0", "wait", "sss_wait_for_dma_uirq");
  sss_write(DMA_INTR_DISABLE, mask);
  uirq_ack(sss_dma_irq);
}

// The mask is ignored because it describes PKA_SFR1, not the interrupt registers, where bit 0 is
// used. Unlike the DMA interrupt, this one is cleared here, after the acknowledgement.
void sss_wait_for_pka_uirq(uint32_t) {
  sss_write(SSS_INTR_DISABLE, 0xffffffffu);
  sss_write(SSS_INTR_ENABLE, 1);
  int rc = wait_irq(sss_pka_irq, kPkaIrqTimeoutMs);
  DASSERT_TEXT(rc == 0, "rc == 0", "wait", "sss_wait_for_pka_uirq");
  sss_write(SSS_INTR_DISABLE, 1);
  uirq_ack(sss_pka_irq);
  sss_write(SSS_INTR_CLEAR, 1);
}

}  // namespace

uint32_t sss_read(uint32_t offset) { return mmio_read32(sss_reg(offset)); }

void sss_write(uint32_t offset, uint32_t value) { mmio_write32(sss_reg(offset), value); }

// Returns 0 when all bits of mask are pending and ERR_IO on a bus error, which wins even if the
// awaited bits are set as well. On success the pending bits are not cleared here.
int sss_wait_for_feeder_dma(uint32_t mask) {
  if (!poll(DMA_INTR_PENDING, Cond::kAllOr, mask, DMA_INTR_BUS_ERROR, kFeederDeadlineNs,
            sss_dma_irq, sss_wait_for_dma_uirq))
    DLOG("DMA: op 0x%08x timedout\n", sss_read(DMA_INTR_PENDING));
  // A fresh read is needed because poll() returns true after a sleep without looking at the
  // register.
  const uint32_t pending = sss_read(DMA_INTR_PENDING);
  if (pending & DMA_INTR_BUS_ERROR) {
    DLOG("DMA: op 0x%08x bus error\n", pending);
    // Clears the bus-error bit alone; left set, it would end the next DMA wait with ERR_IO at
    // once.
    sss_write(DMA_INTR_PENDING, DMA_INTR_BUS_ERROR);
    return ERR_IO;
  }
  DASSERT_TEXT((sss_read(DMA_INTR_PENDING) & mask) == mask,
               "(mmio_read32((volatile uint32_t *)(base + ((0x0000) + (0x018C)))) & mask) == mask",
               "wait", "sss_wait_for_feeder_dma");
  return 0;
}

void sss_hash_status_wait_for_any_bit(uint32_t mask) {
  if (!poll(HASH_STATUS, Cond::kAny, mask, 0, kHashDeadlineNs))
    DLOG("Waiting for HASH status=0x%08x timedout\n", sss_read(HASH_STATUS));
  // If the bit arrives between the last poll and this read, the wait succeeds even though a
  // time-out was logged.
  DASSERT_TEXT((sss_read(HASH_STATUS) & mask),
               "(mmio_read32((volatile uint32_t *)(base + ((0x1000) + (0x0010)))) & mask)",
               "wait", "sss_hash_status_wait_for_any_bit");
}

void sss_aes_status_wait_for_value(uint32_t mask, uint32_t val) {
  if (!poll(AES_STATUS, Cond::kValue, mask, val, kAesDeadlineNs))
    DLOG("Waiting for AES status=0x%08x timedout\n", sss_read(AES_STATUS));
  DASSERT_TEXT((sss_read(AES_STATUS) & mask) == val,
               "(mmio_read32((volatile uint32_t *)(base + ((0x00400) + 0x0004))) & mask) == val",
               "wait", "sss_aes_status_wait_for_value");
}

void sss_km_status_wait_for_any_bit(uint32_t mask) {
  if (!poll(KM_STATUS, Cond::kAny, mask, 0, kKmDeadlineNs))
    DLOG("Wiating for KM status=0x%08x timedout\n", sss_read(KM_STATUS));
  DASSERT_TEXT((sss_read(KM_STATUS) & mask),
               "(mmio_read32((volatile uint32_t *)(base + ((0x2000) + 0x0004))) & mask)", "wait",
               "sss_km_status_wait_for_any_bit");
}

void sss_km_status_wait_for_value(uint32_t mask, uint32_t val) {
  if (!poll(KM_STATUS, Cond::kValue, mask, val, kKmDeadlineNs))
    DLOG("Waiting for KM status=0x%08x timedout\n", sss_read(KM_STATUS));
  DASSERT_TEXT((sss_read(KM_STATUS) & mask) == val,
               "(mmio_read32((volatile uint32_t *)(base + ((0x2000) + 0x0004))) & mask) == val",
               "wait", "sss_km_status_wait_for_value");
}

// After a sleep, the assertion is the first to look at the value, so an interrupt that comes
// before sfr1 holds val ends the app.
void sss_pka_sfr1_wait_for_value(uint32_t mask, uint32_t val) {
  if (!poll(PKA_SFR1, Cond::kValue, mask, val, kPkaDeadlineNs, sss_pka_irq,
            sss_wait_for_pka_uirq))
    DLOG("Waiting for PKA sfr1=0x%08x timedout\n", sss_read(PKA_SFR1));
  DASSERT_TEXT(
      (sss_read(PKA_SFR1) & mask) == val,
      "(mmio_read32((volatile uint32_t *)(((sss_io_base + 0x00004000) + 0x0004))) & mask) == val",
      "wait", "sss_pka_sfr1_wait_for_value");
}

void sss_pka_sfr8_wait_for_value(uint32_t mask, uint32_t val) {
  if (!poll(PKA_SFR8, Cond::kValue, mask, val, kPkaDeadlineNs))
    DLOG("Waiting for PKA sfr8=0x%08x timedout\n", sss_read(PKA_SFR8));
  DASSERT_TEXT(
      (sss_read(PKA_SFR8) & mask) == val,
      "(mmio_read32((volatile uint32_t *)(((sss_io_base + 0x00004000) + 0x0020))) & mask) == val",
      "wait", "sss_pka_sfr8_wait_for_value");
}

void sss_trng_status_wait_for_value(uint32_t mask, uint32_t val) {
  if (!poll(TRNG_STATUS, Cond::kValue, mask, val, kRngDeadlineNs))
    DLOG("Waiting for TRNG status=0x%08x timedout\n", sss_read(TRNG_STATUS));
  DASSERT_TEXT((sss_read(TRNG_STATUS) & mask) == val,
               "(mmio_read32((volatile uint32_t *)(base + ((0x1400) + 0x0060))) & mask) == val",
               "wait", "sss_trng_status_wait_for_value");
}

// All bits must be set in the same reading: with mask 3, a 1 followed by a 2 does not satisfy it.
void sss_prng_status_wait_for_all_bits(uint32_t mask) {
  if (!poll(PRNG_STATUS, Cond::kAll, mask, 0, kRngDeadlineNs))
    DLOG("Waiting for PRNG status=0x%08x timedout\n", sss_read(PRNG_STATUS));
  DASSERT_TEXT((sss_read(PRNG_STATUS) & mask) == mask,
               "(mmio_read32((volatile uint32_t *)(base + ((0x1400) + 0x0100))) & mask) == mask",
               "wait", "sss_prng_status_wait_for_all_bits");
}
