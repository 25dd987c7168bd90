// The rux image manager.

#define KLOG_TAG "rux-mgr"
#define KASSERT_SRC "rux-image"

#include "rux_mgr.h"

#include <string.h>

#include "fw_auth.h"
#include "fw_prot.h"
#include "keslin/mmio.h"
#include "kipc/assert.h"
#include "kipc/log.h"
#include "kru_mgr.h"

namespace {

// Set means the A32 runs. release_core ORs the bit into the PCU word, while halting and stopping
// write the whole word as 0.
constexpr uint32_t kA32OutOfReset = 1u << 0;
constexpr uint32_t kUpcMask = 0x10001000;

// The fields take 16 + 4 + 236 = 256 bytes, and the assert below ties that to IMG_CFG_SIZE, so a
// new field must come out of rsvd. bl_offset counts from the start of this struct: the bootloader
// lies inside the configuration itself.
struct rux_img_config {
  uint32_t version, load_addr, fw_size, prot_level;
  uint16_t bl_offset, bl_len;
  uint8_t rsvd[236];
};
static_assert(sizeof(rux_img_config) == IMG_CFG_SIZE, "rux configuration");

volatile uint32_t *pcu, *sram, *ssmt;
// Moves from NONE to LOADED in rux_fw_load_complete, then to HALTED or RUNNING in rux_start.
// rux_stop leads back to LOADED, from where rux_fw_release returns to NONE.
uint32_t state;
fw_mem_region region;
// Filled only once loading completes; rux_start takes the bootloader and protection level from
// here, since it gets no header.
rux_img_config saved;

// Takes the A32 core out of reset.
void release_core() {
  uint32_t v = mmio_read32(pcu);
  if (v & kA32OutOfReset) KLOG("A32 is not in reset state: 0x%x\n", v);
  mmio_write32(pcu, v | kA32OutOfReset);
  state = FW_STATE_RUNNING;
}

// The bootloader goes to the start of SRAM word by word; a last partial word
// keeps the SRAM bytes after the bootloader.
void copy_bootloader() {
  const uint8_t *bl = (const uint8_t *)&saved + saved.bl_offset;
  for (uint32_t off = 0; off < saved.bl_len; off += 4) {
    uint32_t n = saved.bl_len - off < 4 ? saved.bl_len - off : 4, w = 0;
    // With bl_len 10 the last pass has off 8 and n 2: the SRAM word is read first, so memcpy
    // replaces two of its bytes and the other two are written back unchanged.
    if (n < 4) w = mmio_read32(sram + off / 4);
    memcpy(&w, bl + off, n);
    mmio_write32(sram + off / 4, w);
  }
}

}  // namespace

int rux_mgr_init(void) {
  pcu = fw_map_io(RUX_PCU_IO_ID, RUX_WINDOW_SIZE);
  if (!pcu) {
    KLOG("RUX PCU mmap failed\n");
    return -1;
  }
  sram = fw_map_io(RUX_SRAM_IO_ID, RUX_WINDOW_SIZE);
  if (!sram) {
    KLOG("RUX SRAM mmap failed\n");
    return -1;
  }
  ssmt = fw_map_io(RUX_SSMT_IO_ID, RUX_WINDOW_SIZE);
  if (!ssmt) {
    KLOG("RUX SSSMT mmap failed\n");
    return -1;
  }
  state = FW_STATE_NONE;
  return 0;
}

// Checks the header and reserves the protection region for the body. The state stays NONE;
// rux_fw_load_complete finishes the job.
int rux_fw_load(const uint8_t *hdr, uint32_t addr_lo, uint32_t addr_hi) {
  if (state != FW_STATE_NONE) {
    KLOG("RUX fw is already loaded\n");
    return ERR_BUSY;
  }
  const uint8_t *raw = img_cfg(hdr);
  if (!raw) return ERR_NOT_SUPPORTED;  // no configuration in this generation
  rux_img_config c;
  memcpy(&c, raw, sizeof c);
  if (c.version != 0) {
    KLOG("Unsupported img cfg version: 0x%x\n", c.version);
    return ERR_NOT_SUPPORTED;
  }
  if (fw_prot_level(c.prot_level) == 0) {
    KLOG("Unsupported protection level: 0x%x\n", c.prot_level);
    return ERR_NOT_SUPPORTED;
  }
  int rc = fw_check_load_addr(KLOG_TAG, c.load_addr, addr_lo, addr_hi);
  if (rc) return rc;
  const uint32_t body_len = img_word(hdr, IMG_BODY_LEN);
  if (body_len > c.fw_size) {
    KLOG("Invalid firmware length: %u > %u\n", body_len, c.fw_size);
    return ERR_INVALID_ARGS;
  }
  // copy_bootloader has no bounds check of its own and relies on this one. The sum is made in 32
  // bits, so two 16-bit values cannot wrap: offset 200 with length 56 passes, length 57 is
  // refused.
  if (c.bl_offset >= IMG_CFG_SIZE || (uint32_t)c.bl_offset + c.bl_len > IMG_CFG_SIZE) {
    KLOG("Invalid bootloader params: off=%u len=%u\n", c.bl_offset, c.bl_len);
    return ERR_INVALID_ARGS;
  }
  region = {addr_lo, c.fw_size, 1, 0};
  rc = allocate_memory_protection(&region, 1);
  if (rc < 0) {
    KLOG("Failed (%d) to alloc UASC region\n", rc);
    return rc;
  }
  return 0;
}

int rux_fw_load_complete(const uint8_t *hdr) {
  rux_img_config c;
  memcpy(&c, img_cfg(hdr), sizeof c);
  int rc = update_memory_protection(&region, fw_prot_level(c.prot_level) | 8);
  if (rc < 0) {
    KLOG("Failed (%d) to update uasc region\n", rc);
    return rc;
  }
  // Reached only after the protection update succeeded; a failure above leaves the state at NONE,
  // where rux_fw_release can still give the region back.
  saved = c;
  state = FW_STATE_LOADED;
  return 0;
}

void rux_fw_release(void) {
  // NONE is accepted too, for a load that got its region but never completed. A halted or running
  // core must go through rux_stop first, otherwise nothing is released.
  if (state != FW_STATE_LOADED && state != FW_STATE_NONE) return;
  release_memory_protection(&region, 1);
  memset(&saved, 0, sizeof saved);
  state = FW_STATE_NONE;
}

int rux_get_state(void) { return (int)state; }

int rux_start(void) {
  int gate = fw_start_gate(KLOG_TAG, "RUX is already running\n", state);
  if (gate != 1) return gate;
  // Access rights and the bootloader must be in place before the core leaves reset, because it
  // boots from that SRAM.
  ssmt_set_access(ssmt, 0, 0xffffffff, 3, fw_ssmt_type(saved.prot_level));
  fw_upc_apply_level(saved.prot_level, kUpcMask);
  copy_bootloader();
  state = FW_STATE_HALTED;
  // Only level 0 runs at once. Other levels stay HALTED until rux_resume, and the returned state
  // tells the caller which case it was.
  if (saved.prot_level == 0) release_core();
  return (int)state;
}

int rux_resume(void) {
  int gate = fw_resume_gate(KLOG_TAG, state);
  if (gate != 1) return gate;
  release_core();
  return (int)state;
}

int rux_halt(void) {
  if (state == FW_STATE_RUNNING) {
    mmio_write32(pcu, 0);
    state = FW_STATE_HALTED;
  }
  return (int)state;
}

// Unlike rux_halt, this ends in LOADED, so the image can be released afterwards. In NONE or LOADED
// it just reports the state.
int rux_stop(void) {
  if (state == FW_STATE_RUNNING) mmio_write32(pcu, 0);
  if (state == FW_STATE_RUNNING || state == FW_STATE_HALTED) state = FW_STATE_LOADED;
  return (int)state;
}

int rux_get_img_config(uint8_t *buf, size_t sz) {
  if (state == FW_STATE_NONE) {
    KLOG("FW is not loaded\n");
    return ERR_BAD_STATE;
  }
  KASSERT(sz >= sizeof(rux_img_config));
  memcpy(buf, &saved, sizeof saved);
  return (int)sizeof saved;
}

// A const object at namespace scope has internal linkage in C++; extern makes the table visible to
// other source files.
extern const fw_mgr_ops rux_fw_ops = {rux_fw_load, rux_fw_load_complete, rux_fw_release};
