// The KDN block's control registers.

#include "kdn_ctrl.h"

#include "kdn_dev.h"
#include "keslin/mmio.h"

namespace {

volatile uint32_t *reg(uint32_t off) { return (volatile uint32_t *)(kdn_io_base + off); }

// Runs one command: write it, poll until the status shows it, write 0.
void run_command(uint32_t cmd) {
  mmio_write32(reg(KDN_CTRL_CMD), cmd);
  while (mmio_read32(reg(KDN_CTRL_STATUS)) != cmd) {
  }
  mmio_write32(reg(KDN_CTRL_CMD), 0);
}

}  // namespace

int kdn_dev_set_slots(uint32_t cfg, uint16_t mask) {
  if (mask) {
    mmio_write32(reg(KDN_CTRL_CFG), mmio_read32(reg(KDN_CTRL_CFG)) & ~KDN_CFG_LOCK);
    run_command(KDN_CMD_APPLY_CFG);
    run_command(mask);
  }
  mmio_write32(reg(KDN_CTRL_CFG), cfg);
  run_command(KDN_CMD_APPLY_CFG);
  return 0;
}
