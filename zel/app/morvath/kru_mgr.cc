// The kru image manager.

#define KLOG_TAG "kru-mgr"
#define KASSERT_SRC "kru-image"

#include "kru_mgr.h"

#include <string.h>

#include "apm.h"
#include "fw_auth.h"
#include "fw_prot.h"
#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/log.h"
#include "otp_user.h"

namespace {

constexpr uint32_t kHalt = 0x190018, kRun = 0x190020, kWinEnable = 0x190070,
                   kWinStart = 0x190080, kWinEnd = 0x190090, kWinTarget = 0x1900a0,
                   kWinAttr = 0x1900b0, kUpcA = 0x310000, kUpcB = 0x330000,
                   kSsmt0 = 0x3e0000, kSsmt1 = 0x3f0000;
constexpr uint32_t kWinBase = 0x10000000, kWinTop = 0x12000000;
constexpr uint32_t kUpcMask = 0x04000400;
constexpr uint32_t kNoInternalUpcProduct = 0x7315000;

struct kru_img_config {
  uint32_t region_start, load_addr, fw_size, rsvd0[4], version, prot_level, data_base,
      data_size, rsvd1[53];
};
// The fields add up to 64 words (3 + 4 + 4 + 53), or 256 bytes. A field added without shrinking a
// reserved array breaks the raw memcpy from the image header, and this check catches it.
static_assert(sizeof(kru_img_config) == IMG_CFG_SIZE, "kru configuration");

volatile uint32_t *kru_base;
// Holds one FW_STATE_* value. A completed load gives LOADED, a start gives HALTED or RUNNING, and
// kru_stop returns to LOADED.
uint32_t state;
// Filled by kru_fw_load and kept, because the completion step updates entry 0 and kru_fw_release
// hands both entries back.
fw_mem_region regions[2];
kru_img_config saved;
upc_dev internal_upc;

// Offsets are in bytes while kru_base counts 32-bit words, hence the division: 0x190018 becomes
// index 0x64006.
void wr(uint32_t off, uint32_t v) { mmio_write32(kru_base + off / 4, v); }

// A version 0 configuration runs at level 0 whatever its prot_level field holds.
uint32_t level_of(const kru_img_config &c) { return c.version == 0 ? 0 : c.prot_level; }

void let_run() {
  wr(kHalt, 0);
  wr(kRun, 0);
}

}  // namespace

int kru_mgr_init(void) {
  kru_base = fw_map_io(KRU_IO_ID, KRU_WINDOW_SIZE);
  if (!kru_base) {
    KLOG("KRU mmap failed\n");
    return -1;
  }
  kru_set_dvfs_opp(KRU_OPP_OFF);
  state = FW_STATE_NONE;
  upc_init_object(&internal_upc, kru_base + kUpcA / 4, kru_base + kUpcB / 4);
  return 0;
}

// Checks the configuration first and reserves memory last, so a rejected image leaves no
// protection behind. The state stays NONE until kru_fw_load_complete.
int kru_fw_load(const uint8_t *hdr, uint32_t addr_lo, uint32_t addr_hi) {
  if (state != FW_STATE_NONE) {
    KLOG("KRU fw is already loaded\n");
    return ERR_BUSY;
  }
  const uint8_t *raw = img_cfg(hdr);
  if (!raw) return ERR_NOT_SUPPORTED;  // no configuration in this generation
  kru_img_config c;
  memcpy(&c, raw, sizeof c);
  if (c.version >= 2) {
    KLOG("Unsupported version 0x%x\n", c.version);
    return ERR_NOT_SUPPORTED;
  }
  const uint32_t level = level_of(c);
  if (fw_prot_level(level) == 0) {
    KLOG("Unsupported prot level: 0x%x\n", level);
    return ERR_NOT_SUPPORTED;
  }
  int rc = fw_check_load_addr(KLOG_TAG, c.load_addr, addr_lo, addr_hi);
  if (rc) return rc;
  // Keeps the subtraction for the version 0 region below from wrapping. Equal addresses pass and
  // give a size of 0.
  if (c.region_start > c.load_addr) {
    KLOG("Invalid region start %08X > %08x\n", c.region_start, c.load_addr);
    return ERR_INVALID_ARGS;
  }
  const uint32_t body_len = img_word(hdr, IMG_BODY_LEN);
  // The image region is sized by fw_size, so a longer body would not fit in it.
  if (body_len > c.fw_size) {
    KLOG("Invalid firmware length: %u > %u\n", body_len, c.fw_size);
    return ERR_INVALID_ARGS;
  }
  // The third field starts as 1 and takes the value for the image's level only in
  // kru_fw_load_complete.
  regions[0] = {addr_lo, c.fw_size, 1, 0};
  // Version 1 names its data region outright. Version 0 uses the gap below the image: start
  // 0x90000000 and load address 0x90010000 give 0x10000 bytes.
  if (c.version == 1)
    regions[1] = {c.data_base, c.data_size, fw_prot_level(level), 0};
  else
    regions[1] = {c.region_start, c.load_addr - c.region_start, fw_prot_level(0), 0};
  rc = allocate_memory_protection(regions, 2);
  if (rc < 0) {
    KLOG("Failed (%d) to alloc UASC region\n", rc);
    return rc;
  }
  return 0;
}

// Needs a header that kru_fw_load has accepted, since the img_cfg result is used without a null
// test. The saved copy and the state change only after the protection update succeeds.
int kru_fw_load_complete(const uint8_t *hdr) {
  kru_img_config c;
  memcpy(&c, img_cfg(hdr), sizeof c);
  int rc = update_memory_protection(&regions[0], fw_prot_level(level_of(c)) & 0xf);
  if (rc < 0) {
    KLOG("Failed (%d) to update uasc region\n", rc);
    return rc;
  }
  saved = c;
  state = FW_STATE_LOADED;
  return 0;
}

void kru_fw_release(void) {
  // A running or halted core keeps its regions, so kru_stop must come first. NONE is let through
  // as well, which covers a load that never completed.
  if (state != FW_STATE_LOADED && state != FW_STATE_NONE) return;
  release_memory_protection(regions, 2);
  memset(&saved, 0, sizeof saved);
  state = FW_STATE_NONE;
}

int kru_get_state(void) { return (int)state; }

int kru_start(void) {
  int gate = fw_start_gate(KLOG_TAG, "KRU is already running\n", state);
  if (gate != 1) return gate;
  const uint32_t level = level_of(saved);
  kru_set_dvfs_opp(KRU_OPP_ON);
  // Both windows cover the same address range, and their registers lie 8 bytes apart: the start
  // register of window 1 is 0x190088.
  for (uint32_t w = 0; w < 2; w++) {
    wr(kWinStart + 8 * w, kWinBase);
    wr(kWinEnd + 8 * w, kWinTop);
    // Level 1 maps the window onto its own address, while other levels point it at the load
    // address.
    wr(kWinTarget + 8 * w, level == 1 ? kWinBase : saved.load_addr);
    wr(kWinAttr + 8 * w, (level == 1 ? 0x0c000030u : 0x08000030u) + 4 * w);
    wr(kWinEnable + 8 * w, 1);
  }
  static const uint32_t kSsmts[] = {kSsmt0, kSsmt1};
  for (uint32_t t : kSsmts) {
    ssmt_enable(kru_base + t / 4);
    ssmt_set_access(kru_base + t / 4, 0, 0xf, 3, fw_ssmt_type(level));
  }
  fw_upc_apply_level(level, kUpcMask);
  if (otp_get_product_id() != kNoInternalUpcProduct) {
    // Block A is selector bit 31, block B without it.
    static const uint32_t kOrder[] = {1, 0, UPC_BLOCK0 | 0, 3, 2, UPC_BLOCK0 | 2};
    for (uint32_t sel : kOrder) {
      upc_clear(&internal_upc, sel, 0);
      upc_set(&internal_upc, sel, 0xffffffff);
    }
  }
  state = FW_STATE_HALTED;
  // Only level 0 runs at once. Other levels stay HALTED until kru_resume.
  if (level == 0) {
    let_run();
    state = FW_STATE_RUNNING;
  }
  return (int)state;
}

int kru_resume(void) {
  int gate = fw_resume_gate(KLOG_TAG, state);
  if (gate != 1) return gate;
  let_run();
  state = FW_STATE_RUNNING;
  return (int)state;
}

int kru_halt(void) {
  if (state == FW_STATE_RUNNING) {
    wr(kHalt, 1);
    state = FW_STATE_HALTED;
  }
  return (int)state;
}

// The two tests run in sequence, so a running core goes from RUNNING through HALTED to LOADED in
// one call. The saved configuration survives, and a new start needs no reload.
int kru_stop(void) {
  if (state == FW_STATE_RUNNING) kru_halt();
  if (state == FW_STATE_HALTED) {
    kru_set_dvfs_opp(KRU_OPP_OFF);
    state = FW_STATE_LOADED;
  }
  return (int)state;
}

int kru_get_img_config(uint8_t *buf, size_t sz) {
  if (state == FW_STATE_NONE) {
    KLOG("FW is not loaded\n");
    return ERR_BAD_STATE;
  }
  // The whole structure is copied, so a smaller buffer is a caller error and not a short read.
  KASSERT(sz >= sizeof(kru_img_config));
  memcpy(buf, &saved, sizeof saved);
  return (int)sizeof saved;
}

// A const object at namespace scope is local to its file by default in C++, so extern is needed
// for other files to link to it.
extern const fw_mgr_ops kru_fw_ops = {kru_fw_load, kru_fw_load_complete, kru_fw_release};
