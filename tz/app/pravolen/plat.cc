// pravolen's camera windows and block handlers.

#define KLOG_TAG "pravolen"

#include <stddef.h>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "pravolen.h"

// Byte offsets. The three FE_ values are bases to which 4 * seq_id is added, while BE_ENABLE is
// added to the start of a back-end register set.
#define FE_CTRL 0x0u
#define FE_CFG 0x8000u
#define FE_EN 0x8030u
#define BE_ENABLE 0x48u

static int _fe_handler(struct cam_block_desc *desc, uint32_t seq_id, uint32_t op);
static int _be_handler(struct cam_block_desc *desc, uint32_t seq_id, uint32_t op);

// Callers select a window by its position here, so the row order must match the last column of
// cam_block_desc. The NULL address is filled in by pravolen_plat_init, which has to run before any
// register write.
static struct cam_window cam_window[CAM_WINDOW_COUNT] = {
    {20, "FE", 128 * 1024, NULL},
    {24, "MCFP", 64 * 1024, NULL},
    {22, "RGBP", 64 * 1024, NULL},
    {21, "YUVP", 64 * 1024, NULL},
    {23, "MCSC", 64 * 1024, NULL},
};

// Handlers read a row but leave its sequence mask alone; whoever calls them has to keep it
// current.
static struct cam_block_desc cam_block_desc[] = {
    {"FE", 14, _fe_handler, 0, 0, {0}, 0, 14, 0},
    {"MCSC", 6, _be_handler, 0, 1, {0xb10}, 0xfe, 18, 4},
    {"RGBP", 16, _be_handler, 0, 1, {0xb10}, 0x3fe, 15, 2},
    {"YUVP", 17, _be_handler, 0, 1, {0xb10}, 0x4, 17, 3},
    {"MCFP", 15, _be_handler, 0, 1, {0xb10}, 0x7ffe, 16, 1},
};

int pravolen_plat_init(void) {
  for (struct cam_window &w : cam_window) {
    if (w.io_id == 0) continue;
    void *va = NULL;
    long rc = keslin_mmap(&va, w.size,
                          KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                              KESLIN_MMAP_FLAG_PROT_WRITE,
                          (handle_t)w.io_id);
    if (rc < 0) {
      KLOG("mb mmap failed\n");
      return -1;
    }
    w.addr = (volatile uint32_t *)va;
  }
  return 0;
}

struct cam_block_desc *pravolen_find_block(uint32_t block_id) {
  for (struct cam_block_desc &d : cam_block_desc)
    if (d.block_id == block_id) return &d;
  return NULL;
}

// The offset is in bytes and is divided by 4 because addr points to 32-bit words: 0xb14 becomes
// word 0x2c5. A value that does not read back unchanged counts as a failure.
int reg_write_readback(uint32_t window, uint32_t value, uint32_t offset) {
  if (window >= CAM_WINDOW_COUNT) return ERR_INVALID_ARGS;
  volatile uint32_t *reg = cam_window[window].addr + offset / 4;
  mmio_write32(reg, value);
  uint32_t back = mmio_read32(reg);
  if (back != value) {
    KLOG("ERROR: read back checking failed %x: %x vs %x\n", offset, value, back);
    return ERR_NOT_VALID;
  }
  return 0;
}

// Switches the block's protection id for `op`. When the switch would not
// change the id's state as the sequences see it (a further sequence enabled
// while others are, or a sequence disabled while none is), the opposite call
// comes first.
static int protection_step(const struct cam_block_desc *desc, uint32_t op) {
  // With one sequence already enabled, enabling another issues disable and then enable; the first
  // enable issues a single call. If the opposite call fails, the requested one is not made.
  if ((op == PRAVOLEN_OP_ENABLE && desc->seq_mask != 0) ||
      (op == PRAVOLEN_OP_DISABLE && desc->seq_mask == 0)) {
    uint32_t opposite = op == PRAVOLEN_OP_ENABLE ? PRAVOLEN_OP_DISABLE : PRAVOLEN_OP_ENABLE;
    int rc = smc_set_protection(desc->prot_id, opposite);
    if (rc != 0) return rc;
  }
  return smc_set_protection(desc->prot_id, op);
}

static int _fe_handler(struct cam_block_desc *desc, uint32_t seq_id, uint32_t op) {
  const uint32_t o = 4 * seq_id;
  const bool on = op == PRAVOLEN_OP_ENABLE;
  const struct {
    uint32_t offset, value;
  } regs[] = {{FE_CTRL + o, on ? 0x20u : 0x3fu}, {FE_CFG + o, on ? 0x3cu : 0x3fu}, {FE_EN + o, 1}};
  // Enabling sequence 1 writes 0x20 to 0x4, 0x3c to 0x8004 and 1 to 0x8034. The first mismatch
  // returns at once: earlier writes stay in place and the protection call is not reached.
  for (const auto &r : regs) {
    int rc = reg_write_readback(desc->window, r.value, r.offset);
    if (rc != 0) return rc;
  }
  return protection_step(desc, op);
}

static int _be_handler(struct cam_block_desc *desc, uint32_t seq_id, uint32_t op) {
  KASSERT(desc != NULL);
  KASSERT(seq_id < PRAVOLEN_SEQ_COUNT);
  const bool on = op == PRAVOLEN_OP_ENABLE;
  // Enabling clears exactly the bits in stream_mask: 0xfe gives 0xffffff01. For sequence 1 that
  // goes to 0xb10 + 4 = 0xb14, followed by 1 at 0xb10 + 0x48 = 0xb58. Disabling writes all ones.
  const uint32_t stream = on ? ~desc->stream_mask : 0xffffffffu;
  const uint32_t enable = on ? 1 : 0;
  for (uint32_t i = 0; i < desc->reg_set_count; i++) {
    const uint32_t r = desc->reg_offsets[i];
    int rc = reg_write_readback(desc->window, stream, r + 4 * seq_id);
    if (rc != 0) return rc;
    rc = reg_write_readback(desc->window, enable, r + BE_ENABLE);
    if (rc != 0) return rc;
  }
  return protection_step(desc, op);
}
