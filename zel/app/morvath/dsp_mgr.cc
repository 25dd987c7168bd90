// The DSP image manager.

#define KLOG_TAG "dsp-mgr"
// Takes the DSP's firmware parts in order, guards their memory, and drives the MCU through start,
// lock and stop. Loading has two steps: the load call checks a part, and the completion call saves
// its configuration and moves on to the next, with the last completion settling the region
// protection. One state variable gates every entry point, and comparisons such as "at least
// loaded" rely on the numeric order of its values. The init function must succeed first, as the
// others use the register mappings it creates.
#define KASSERT_SRC "dsp-image"

#include "dsp_mgr.h"

#include <string.h>

#include "apm.h"
#include "fw_auth.h"
#include "fw_prot.h"
#include "keslin/mmio.h"
#include "kipc/assert.h"
#include "kipc/log.h"

namespace {

// REGS
constexpr uint32_t kBootAddr = 0x284000, kRemapEnable = 0x285000, kRemapStart = 0x285004,
                   kRemapEnd = 0x285008, kRemapTarget = 0x28500c, kRemapAttr = 0x285010,
                   kBootAttr = 0x284204, kIrqCtrl = 0x284020, kIrqMask0 = 0x284024,
                   kIrqMask1 = 0x284028, kMcuRun = 0x0c3004, kMcuPsm = 0x044688;
constexpr uint32_t kMcuBase = 0x10000000, kMcuTop = 0x10400000;
constexpr uint32_t kPsmRunning = 3;
// UASC region window
constexpr uint32_t kOwner0 = 0x10, kOwner1 = 0x14, kCtrl = 0x1c, kStartLo = 0x100,
                   kStartHi = 0x104, kEndLo = 0x108, kEndHi = 0x10c, kAccess0 = 0x110,
                   kAccess1 = 0x11c;
constexpr uint32_t kOwnerClaim0 = 0x55555555, kOwnerClaim1 = 0x5555, kRegionEnabled = 1u << 1;
constexpr uint32_t kAccessOpen = 15, kAccessLocked = 1;
constexpr uint32_t kP0Start = 0x280000, kP0End = 0x2e7fff;

// One part's configuration; the saved configuration is the four in part
// order.
struct dsp_part_config {
  // The three region words are packed descriptors: base in the top 20 bits, size in bits 1 to 11,
  // and in bit 0 a flag that selects the protection at completion.
  uint32_t rsvd0, load_addr, rsvd1, part, rsvd2[3], present, prot_level, rsvd3[43], ro_region,
      region1, region2, rsvd4[9];
};
static_assert(sizeof(dsp_part_config) == IMG_CFG_SIZE, "DSP part configuration");
struct dsp_img_config {
  dsp_part_config part[DSP_PARTS];
};
static_assert(sizeof(dsp_img_config) == DSP_CFG_SIZE, "DSP configuration");

volatile uint32_t *regs, *ssmt, *p0, *p1;
// parts counts the completed parts and is therefore also the index of the part expected next.
uint32_t state, parts;
// Lengths come from the image header rather than the configuration, so they are kept here for the
// overlap checks of later parts.
uint32_t part_len[DSP_PARTS];
dsp_img_config cfgs;
dsp_part_config *const saved = cfgs.part;
fw_mem_region regions[3];

// Offsets are in bytes while the base points to 32-bit words, hence the division: 0x284204 becomes
// index 0xa1081.
uint32_t rd(volatile uint32_t *base, uint32_t off) { return mmio_read32(base + off / 4); }
void wr(volatile uint32_t *base, uint32_t off, uint32_t v) { mmio_write32(base + off / 4, v); }

uint32_t desc_base(uint32_t d) { return d & 0xfffff000u; }
// The size counts in MiB. For 0x90000009 the base is 0x90000000, and bits 1 to 11 hold 4, which
// the shift turns into 0x400000; the flag in bit 0 lands on bit 19 and is masked off.
uint32_t desc_size(uint32_t d) { return (d << 19) & 0x7ff00000u; }

// [a, a + la) and [b, b + lb) in 32 bits; an end past 4 GiB counts as an
// overlap.
bool overlaps(uint32_t a, uint32_t la, uint32_t b, uint32_t lb) {
  uint32_t ea, eb;
  // An end of exactly 4 GiB wraps to 0 and takes this path too.
  if (__builtin_add_overflow(a, la, &ea) || __builtin_add_overflow(b, lb, &eb)) {
    KLOG("the calculation overflows\n");
    return true;
  }
  // The ends are exclusive, so [0x1000, 0x2000) and [0x2000, 0x3000) are apart. An empty range
  // strictly inside another one still counts as overlapping.
  return a < eb && b < ea;
}

bool region_enabled(volatile uint32_t *win) { return rd(win, kCtrl) & kRegionEnabled; }

void set_access(volatile uint32_t *win, uint32_t v) {
  wr(win, kAccess0, v);
  wr(win, kAccess1, v);
}

int uasc_region_init(volatile uint32_t *win, uint32_t start, uint32_t end) {
  if (start & 0xfff) {
    KLOG("Base address of UASC region should be page-aligned\n");
    return ERR_INVALID_ARGS;
  }
  // The end is inclusive: 0x2e7fff passes because 0x2e8000 is page-aligned. 0xffffffff wraps to 0
  // and passes as well, which lets P1 cover the whole 32-bit space.
  if ((end + 1) & 0xfff) {
    KLOG("Top address of UASC region should located at the end of a page\n");
    return ERR_INVALID_ARGS;
  }
  if (rd(win, kOwner0) != kOwnerClaim0) wr(win, kOwner0, kOwnerClaim0);
  if (rd(win, kOwner1) != kOwnerClaim1) wr(win, kOwner1, kOwnerClaim1);
  // The claim is read back because a write alone does not show that ownership was granted; the
  // bounds are not touched without it.
  if (rd(win, kOwner0) != kOwnerClaim0 || rd(win, kOwner1) != kOwnerClaim1) {
    KLOG("Failed to acquire the region owner\n");
    return ERR_BAD_STATE;
  }
  wr(win, kStartLo, start);
  wr(win, kStartHi, 0);
  wr(win, kEndLo, end);
  wr(win, kEndHi, 0);
  set_access(win, kAccessOpen);
  // Enabling comes last, once bounds and access are set, so the region does not go live with stale
  // values. The other control bits are preserved.
  wr(win, kCtrl, rd(win, kCtrl) | kRegionEnabled);
  if (!region_enabled(win)) {
    KLOG("Failed to enable the region\n");
    return ERR_BAD_STATE;
  }
  return 0;
}

void ssmt_enable_both(bool on) {
  if (on) {
    ssmt_enable(ssmt);
    // The second instance lies 0x10000 bytes further on. The pointer form needs the division by 4,
    // while wr takes the byte offset.
    ssmt_enable(ssmt + 0x10000 / 4);
  } else {
    wr(ssmt, 4, 0);
    wr(ssmt, 0x10000 + 4, 0);
  }
}

int lock_p1_region() {
  // Access is closed first, then the interrupt registers are saved and zeroed, and only then is
  // the MCU's state read. If that state is not the required one, the registers and the access are
  // put back.
  set_access(p1, kAccessLocked);
  if (!region_enabled(p1)) {
    KLOG("The region is not enabled\n");
    KLOG("Failed to lock UASC P1 region\n");
    return ERR_BAD_STATE;
  }
  static const uint32_t kSaved[] = {kIrqCtrl, kIrqMask0, kIrqMask1};
  uint32_t keep[3];
  for (int i = 0; i < 3; i++) {
    keep[i] = rd(regs, kSaved[i]);
    wr(regs, kSaved[i], 0);
  }
  const uint32_t psm = rd(regs, kMcuPsm) & 0xf;
  // On success the interrupt registers stay zero; the saved values serve only the rollback below.
  if (psm == kPsmRunning) return 0;
  for (int i = 0; i < 3; i++) wr(regs, kSaved[i], keep[i]);
  set_access(p1, kAccessOpen);
  if (!region_enabled(p1)) KLOG("The region is not enabled\n");
  KLOG("Invalid MCU PSM state: %u\n", psm);
  return ERR_BAD_STATE;
}

// Part 0's three protected regions: the read-only firmware region and two
// more, pairwise apart; zero-size ones are skipped by the allocation.
int claim_regions(const dsp_part_config &c) {
  const uint32_t d[3] = {c.ro_region, c.region1, c.region2};
  for (int i = 0; i < 3; i++) regions[i] = {desc_base(d[i]), desc_size(d[i]), 1, 0};
  // All pairs are compared before anything is allocated, so a refused layout holds no protection.
  for (int i = 0; i < 3; i++)
    for (int j = i + 1; j < 3; j++)
      if (overlaps(regions[i].base, regions[i].size, regions[j].base, regions[j].size)) {
        KLOG("Protected memory regions overlap\n");
        return ERR_INVALID_ARGS;
      }
  int rc = allocate_memory_protection(regions, 3);
  if (rc < 0) KLOG("Failed (%d) to alloc UASC region\n", rc);
  return rc;
}

}  // namespace

int dsp_mgr_init(void) {
  regs = fw_map_io(DSP_REGS_IO_ID, DSP_REGS_SIZE);
  if (!regs) {
    KLOG("DSP REGS mmap failed\n");
    return -1;
  }
  ssmt = fw_map_io(DSP_SSMT_IO_ID, DSP_SSMT_SIZE);
  if (!ssmt) {
    KLOG("DSP SSMT mmap failed\n");
    return -1;
  }
  dsp_set_dvfs_opp(DSP_OPP_OFF);
  p0 = fw_map_io(DSP_UASC_P0_IO_ID, DSP_UASC_SIZE);
  // P1 is mapped only if P0 was, so the single test below covers both mappings.
  p1 = p0 ? fw_map_io(DSP_UASC_P1_IO_ID, DSP_UASC_SIZE) : nullptr;
  if (!p1) {
    KLOG("DSP SSMT mmap failed\n");
    return -1;
  }
  state = DSP_STATE_NONE;
  return 0;
}

int dsp_fw_load(const uint8_t *hdr, uint32_t addr_lo, uint32_t addr_hi) {
  if (state >= DSP_STATE_LOADED) {
    KLOG("DSP fw is already loaded\n");
    return ERR_BUSY;
  }
  const uint8_t *raw = img_cfg(hdr);
  if (!raw) return ERR_NOT_SUPPORTED;  // no configuration in this generation
  dsp_part_config c;
  memcpy(&c, raw, sizeof c);
  // Parts must arrive as 0, 1, 2 and so on. A part that was checked but not completed may be
  // offered again, since the count has not moved.
  if (c.part != parts) {
    KLOG("Firmware version doesn't match\n");
    return ERR_NOT_VALID;
  }
  if (!c.present) return ERR_NOT_VALID;
  int rc = fw_check_load_addr(KLOG_TAG, c.load_addr, addr_lo, addr_hi);
  if (rc) return rc;
  const uint32_t len = img_word(hdr, IMG_BODY_LEN);
  part_len[parts] = len;

  // Part 0 brings the region layout itself; later parts are measured against the one saved from
  // part 0.
  const dsp_part_config &layout = parts == 0 ? c : saved[0];
  if (parts == 0) {
    // Bit 0 must be clear here, so the read-only region takes the modified protection value at
    // completion, not the plain one.
    if (c.ro_region & 1) return ERR_INVALID_ARGS;
    // The level selects the MCU's attributes at start and the regions'
    // protection at completion; only 0..2 have one.
    if (fw_prot_level(c.prot_level) == 0) {
      KLOG("Unsupported prot level: 0x%x\n", c.prot_level);
      return ERR_NOT_SUPPORTED;
    }
  } else {
    for (uint32_t i = 0; i < parts; i++)
      if (overlaps(addr_lo, len, saved[i].load_addr, part_len[i])) {
        KLOG("Firmware memories overlap\n");
        return ERR_INVALID_ARGS;
      }
  }
  // 64-bit sums keep a region that ends at 4 GiB usable: 0xfff00000 plus 1 MiB is 0x100000000
  // instead of 0.
  const uint64_t ro = desc_base(layout.ro_region), ro_end = ro + desc_size(layout.ro_region);
  if (!(ro <= addr_lo && (uint64_t)addr_lo + len <= ro_end)) {
    KLOG("Firmware isn't within RO region\n");
    return ERR_INVALID_ARGS;
  }
  // Claiming is the last step, so a part 0 that fails an earlier check leaves no regions
  // allocated.
  return parts == 0 ? claim_regions(c) : 0;
}

int dsp_fw_load_complete(const uint8_t *hdr) {
  // Saved at the old count before it is incremented; the overlap checks rely on every entry below
  // parts being filled.
  memcpy(&saved[parts], img_cfg(hdr), sizeof saved[parts]);
  parts++;
  if (parts < DSP_PARTS) {
    state = DSP_STATE_PARTIAL;
    return 0;
  }
  state = DSP_STATE_LOADED;
  const uint32_t prot = fw_prot_level(saved[0].prot_level);
  const uint32_t d[3] = {saved[0].ro_region, saved[0].region1, saved[0].region2};
  for (int i = 0; i < 3; i++) {
    if (regions[i].id == 0) continue;
    // With bit 0 set the region gets the level's value as it is; otherwise the low three bits are
    // kept and bit 3 is added, so 5 would become 13.
    int rc = update_memory_protection(&regions[i], (d[i] & 1) ? prot : ((prot & 7) | 8));
    KASSERT(rc >= 0);
  }
  return 0;
}

void dsp_fw_release(void) {
  // Refused while the DSP is started or locked, so its memory keeps its protection until dsp_stop
  // has returned it to loaded.
  if (state > DSP_STATE_LOADED) return;
  parts = 0;
  memset(&cfgs, 0, sizeof cfgs);
  memset(part_len, 0, sizeof part_len);
  release_memory_protection(regions, 3);
  state = DSP_STATE_NONE;
}

int dsp_get_state(void) { return (int)state; }

int dsp_start(void) {
  if (state == DSP_STATE_STARTED) {
    KLOG("DSP is already running\n");
    return (int)state;
  }
  if (state != DSP_STATE_LOADED) {
    KLOG("FW is not loaded\n");
    return ERR_BAD_STATE;
  }
  dsp_set_dvfs_opp(DSP_OPP_ON);
  int rc = uasc_region_init(p0, kP0Start, kP0End);
  if (rc) {
    KLOG("Failed to init UASC P0 region\n");
  } else if ((rc = uasc_region_init(p1, 0, 0xffffffffu)) != 0) {
    KLOG("Failed to init UASC P1 region\n");
  } else {
    // P0 is locked as soon as both regions are up. P1 stays open until dsp_resume or dsp_stop
    // locks it.
    set_access(p0, kAccessLocked);
    if (!region_enabled(p0)) {
      KLOG("The region is not enabled\n");
      KLOG("Failed to lock UASC P0 region\n");
      rc = ERR_BAD_STATE;
    }
  }
  if (rc) {
    dsp_set_dvfs_opp(DSP_OPP_OFF);
    return rc;
  }
  const uint32_t level = saved[0].prot_level;
  // Level 1 gives 0xc00, level 0 gives 0x800 and level 2 gives 0; other levels were rejected when
  // part 0 was loaded.
  const uint32_t attr = level == 1 ? 0xc00 : level == 0 ? 0x800 : 0;
  wr(regs, kBootAddr, kMcuBase);
  wr(regs, kRemapStart, kMcuBase);
  wr(regs, kRemapEnd, kMcuTop);
  // The target equals the start, so addresses are not moved, and the window takes its attributes
  // from the next write. It is enabled after all its values are set.
  wr(regs, kRemapTarget, kMcuBase);
  wr(regs, kRemapAttr, attr);
  wr(regs, kBootAttr, attr);
  wr(regs, kRemapEnable, 1);
  ssmt_enable_both(true);
  wr(regs, kIrqMask0, 0xffffffff);
  wr(regs, kIrqMask1, 0xffffffff);
  wr(regs, kIrqCtrl, rd(regs, kIrqCtrl) | (1u << 3));
  // The run bit is written last, when boot address, remap, SSMT and interrupt masks are in place.
  wr(regs, kMcuRun, 1);
  state = DSP_STATE_STARTED;
  return (int)state;
}

int dsp_resume(void) {
  // In any other state this only reports the state, so a repeated call after locking changes
  // nothing.
  if (state != DSP_STATE_STARTED) return (int)state;
  int rc = lock_p1_region();
  if (rc) return rc;
  state = DSP_STATE_LOCKED;
  return (int)state;
}

int dsp_stop(void) {
  // A DSP that was not resumed is locked here first and then falls into the teardown below. If
  // locking fails, the state stays started and the stop can be tried again.
  if (state == DSP_STATE_STARTED) {
    int rc = lock_p1_region();
    if (rc) return rc;
    state = DSP_STATE_LOCKED;
  }
  if (state == DSP_STATE_LOCKED) {
    ssmt_enable_both(false);
    set_access(p0, kAccessOpen);
    if (!region_enabled(p0)) {
      KLOG("The region is not enabled\n");
      // Undoes the SSMT shutdown so that the hardware still matches the locked state that is kept.
      ssmt_enable_both(true);
      KLOG("Failed to unlock UASC P0 region\n");
      return ERR_BAD_STATE;
    }
    dsp_set_dvfs_opp(DSP_OPP_OFF);
    // Back to loaded, not to none: the images and their protection remain, so dsp_start can run
    // again without a reload.
    state = DSP_STATE_LOADED;
  }
  return (int)state;
}

int dsp_get_img_config(uint8_t *buf, size_t sz) {
  if (state < DSP_STATE_LOADED) {
    KLOG("Firmware are not all loaded\n");
    return ERR_BAD_STATE;
  }
  KASSERT(sz >= sizeof(dsp_img_config));
  memcpy(buf, &cfgs, sizeof cfgs);
  // Success returns the byte count, covering all parts in part order, while errors are negative.
  return (int)sizeof cfgs;
}

// Without extern, a const object at namespace scope would be local to this source file.
extern const fw_mgr_ops dsp_fw_ops = {dsp_fw_load, dsp_fw_load_complete, dsp_fw_release};
