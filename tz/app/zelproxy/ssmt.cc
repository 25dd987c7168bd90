// The accelerators' stream-security windows and the memory mappings their
// image configurations ask of the secure monitor.

#define KLOG_TAG "sac-ssmt"

#include <string.h>

#include "blk.h"
#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "main_cpu_clients.h"
#include "sysmmu.h"

// Maps one register window per block, writes fixed stream-security settings into it, and turns the
// mapping tables in image configurations into secure monitor calls. sac_ssmt_init() has to succeed
// for a block before its program function runs, because that function writes through the window
// pointer without checking it. The map functions do not use the windows: they check a table's
// bounds first, then issue at most one call per entry and stop at the first error, with earlier
// entries left mapped.
#define PLOG(fmt, ...) KLOG_TAGGED("morvath-proxy-srv", fmt __VA_OPT__(, ) __VA_ARGS__)

#define SSMT_SIZE_RUX 0x8000u
#define SSMT_SIZE_KRU 0x20000u
#define SSMT_SIZE_DSP 0x20000u
#define SSMT_BANK1 0x10000u

#define MAP_COUNT_OFF 0x2cu
#define MAP_TABLE_OFF 0x30u
#define MAP_MAX_ENTRIES 16u
#define CFG_PART_SIZE 256u
#define RUX_SYSMMU_OFF 0x14u
#define RUX_SYSMMU_LEN 0x16u

static volatile uint32_t *ssmt_rux, *ssmt_kru, *ssmt_dsp;

static uint32_t le32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// off is in bytes while the pointer steps in words: 0x110 becomes index 0x44.
static volatile uint32_t *reg(volatile uint32_t *base, uint32_t off) { return base + off / 4; }

static void set_bits(volatile uint32_t *base, uint32_t off, uint32_t bits) {
  mmio_write32(reg(base, off), mmio_read32(reg(base, off)) | bits);
}

static void clear_bits(volatile uint32_t *base, uint32_t off, uint32_t bits) {
  mmio_write32(reg(base, off), mmio_read32(reg(base, off)) & ~bits);
}

int sac_ssmt_init(const struct kipc_port *port) {
  uint32_t id, size;
  volatile uint32_t **win;
  const char *line;
  switch ((uint32_t)(uintptr_t)port->priv) {
    case BLOCK_RUX:
      id = SSMT_IO_ID_RUX, size = SSMT_SIZE_RUX, win = &ssmt_rux, line = "RUX SSMT mmap failed\n";
      break;
    case BLOCK_KRU:
      id = SSMT_IO_ID_KRU, size = SSMT_SIZE_KRU, win = &ssmt_kru, line = "KRU SSMT mmap failed\n";
      break;
    case BLOCK_DSP:
      id = SSMT_IO_ID_DSP, size = SSMT_SIZE_DSP, win = &ssmt_dsp, line = "DSP SSMT mmap failed\n";
      break;
    default:
      // A port for another block has no window to map, which is not an error.
      return 0;
  }
  void *p = NULL;
  long rc = keslin_mmap(&p, size,
                        KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                            KESLIN_MMAP_FLAG_PROT_WRITE,
                        (handle_t)id);
  if (rc < 0) {
    KLOG("%s", line);
    return -1;
  }
  *win = (volatile uint32_t *)p;
  return 0;
}

// kru and the DSP: the same steps in bank 0, then in bank 1.
static void program_banks(volatile uint32_t *base) {
  // Runs for 0 and 0x10000 and stops at 0x20000. The highest register touched is 0x10130, inside
  // the 0x20000-byte window.
  for (uint32_t bank = 0; bank <= SSMT_BANK1; bank += SSMT_BANK1) {
    set_bits(base, bank + 0x100, 0xf);
    clear_bits(base, bank + 0x120, 0xf);
    set_bits(base, bank + 0x110, 0xf);
    clear_bits(base, bank + 0x130, 0xf);
  }
}

int kru_ssmt_program(void) {
  program_banks(ssmt_kru);
  return 0;
}

int dsp_ssmt_program(void) {
  program_banks(ssmt_dsp);
  return 0;
}

int rux_ssmt_program(void) {
  // In each pair the first register is filled with ones and the second cleared, as whole words
  // rather than the four bits changed for the other blocks.
  static const uint32_t pairs[][2] = {{0x100, 0x120}, {0x110, 0x130}, {0x104, 0x124}, {0x114, 0x134}};
  for (const auto &pr : pairs) {
    (void)mmio_read32(reg(ssmt_rux, pr[0]));
    mmio_write32(reg(ssmt_rux, pr[0]), 0xFFFFFFFFu);
    (void)mmio_read32(reg(ssmt_rux, pr[1]));
    mmio_write32(reg(ssmt_rux, pr[1]), 0);
  }
  // 33 words in each run, 0x3000-0x3080 and 0x3200-0x3280.
  for (uint32_t i = 0; i <= 32; i++) {
    mmio_write32(reg(ssmt_rux, 0x3000 + 4 * i), 0x80000000u);
    mmio_write32(reg(ssmt_rux, 0x3200 + 4 * i), 0x80000000u);
  }
  return 0;
}

static int smc3(uint64_t fid, uint64_t a1, uint64_t a2, uint64_t a3) {
  struct smc_msg m = {{fid, a1, a2, a3}};
  return sysmmu_smc_request(&m);
}

// The address-and-size word of a mapping entry: the address without bits
// 0-11; bit 11 set: bits 0-10 count pages, else 4096 << bits 0-4 (a 32-bit
// size, so shifts of 20 and more give 0).
static uint32_t entry_size(uint32_t w) {
  // For 0x90001803 bit 11 is set and the count is 3, giving 0x3000 bytes; 0x90001004 has it clear
  // and gives 4096 << 4, or 0x10000.
  if (w & 0x800u) return (w & 0x7ffu) * 4096u;
  return (uint32_t)(4096ull << (w & 0x1fu));
}

// One table at `part` (count at 0x2c, entries from 0x30); `skip_empty`
// leaves out entries of size 0.
static int map_table(const uint8_t *part, uint64_t fid, bool skip_empty) {
  // The count is used as read, so callers must have limited it: 16 entries of 8 bytes from 0x30
  // end at 0xb0.
  const uint32_t count = le32(part + MAP_COUNT_OFF);
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *e = part + MAP_TABLE_OFF + 8 * i;
    const uint32_t dev = le32(e), as = le32(e + 4), size = entry_size(as);
    if (skip_empty && size == 0) continue;
    int rc = smc3(fid, dev, as & ~0xfffu, size);
    if (rc < 0) return rc;
  }
  return 0;
}

int kru_map_regions(const uint8_t *cfg) {
  if (le32(cfg + MAP_COUNT_OFF) > MAP_MAX_ENTRIES) return ERR_INVALID_ARGS;
  // Entries of size 0 do go to the monitor here, unlike for the DSP.
  return map_table(cfg, SMC_SIP_KRU_MAP_REGION, false);
}

int dsp_map_regions(const uint8_t *part) {
  const uint32_t count = le32(part + MAP_COUNT_OFF);
  if (count > MAP_MAX_ENTRIES) {
    PLOG("Invalid mapping count %d\n", (int)count);
    return ERR_INVALID_ARGS;
  }
  return map_table(part, SMC_SIP_DSP_MAP_REGION, true);
}

int rux_sysmmu_map(const uint8_t *cfg) {
  uint16_t off, len;
  memcpy(&off, cfg + RUX_SYSMMU_OFF, sizeof(off));
  memcpy(&len, cfg + RUX_SYSMMU_LEN, sizeof(len));
  // Offset 0xf8 with length 8 ends exactly at 256 and passes; 0xf0 with 24 ends at 264 and does
  // not. A length of 0 passes and maps nothing.
  if (off >= CFG_PART_SIZE || (uint32_t)off + len > CFG_PART_SIZE || len % 8) {
    PLOG("RUX: Invalid sysmmu table (%u @ %u)\n", (unsigned)len, (unsigned)off);
    return ERR_INVALID_ARGS;
  }
  for (uint32_t i = 0; i < len / 8u; i++) {
    uint64_t e;
    memcpy(&e, cfg + off + 8 * i, sizeof(e));
    // An entry holds fields of 20, 24 and 20 bits, each counting 4096-byte units: 0x208800010000
    // splits into 0x10000, 0x88000 and 2, and is sent as 0x10000000, 0x88000000 and 0x2000.
    int rc = smc3(SMC_SIP_RUX_SYSMMU_MAP, (uint64_t)(uint32_t)((e & 0xfffffu) << 12),
                  ((e >> 20) & 0xffffffu) << 12, (uint64_t)(uint32_t)(((e >> 44) & 0xfffffu) << 12));
    if (rc < 0) return rc;
  }
  return 0;
}
