// The fleet-key providers.

#define KLOG_TAG "fleet_keys_dorvel"
#define KASSERT_SRC "fleet_keys_dorvel"

#include <string.h>

#include "dolvane_util.h"
#include "fleet_keys.h"
#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/log.h"

namespace {

// Returns null when the mapping fails. The id travels in the handle argument, and
// KESLIN_MMAP_FLAG_IO_HANDLE marks it as an I/O id. A mapped region must go back through
// unmap_region.
volatile uint32_t *map_region(uint32_t id, uint32_t flags) {
  void *p = nullptr;
  long rc = keslin_mmap(&p, FLEET_REGION_SIZE, flags | KESLIN_MMAP_FLAG_IO_HANDLE, (handle_t)id);
  return rc < 0 ? nullptr : (volatile uint32_t *)p;
}

void unmap_region(volatile uint32_t *p) {
  // A failed unmap is only logged: the words have been read by then, so the provider still
  // succeeds.
  long rc = keslin_munmap((void *)p, FLEET_REGION_SIZE);
  if (rc) KLOG("munmap() failed: %d\n", (int)rc);
}

}  // namespace

uint32_t get_swk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen,
                     const struct hwkey_keyslot *slot) {
  uint32_t swk[8];
  KASSERT(kbuf);
  KASSERT(klen);
  KASSERT(slot);
  KASSERT(kbuf_len >= sizeof(swk));
  volatile uint32_t *rom = map_region(FLEET_ROM_HEAP_ID, KESLIN_MMAP_FLAG_PROT_READ);
  if (!rom) {
    KLOG("Failed to map ROM_HEAP.\n");
    return 1;
  }
  // The offset is in bytes and rom counts words: 0xa60 / 4 is 664, so words 664 to 671 are read.
  for (size_t i = 0; i < 8; i++) swk[i] = mmio_read32(rom + FLEET_ROM_HEAP_SWK_OFFSET / 4 + i);
  unmap_region(rom);
  memcpy(kbuf, swk, sizeof(swk));
  dolvane_wipe(swk, sizeof(swk));
  *klen = sizeof(swk);
  return 0;
}

uint32_t get_bk_key(uint8_t *kbuf, size_t kbuf_len, size_t *klen,
                    const struct hwkey_keyslot *slot) {
  // Words 0..7 come from the first region and 8..11 from the second: 48 bytes, which with the
  // 4-byte key type make the 52-byte descriptor.
  uint32_t bk[12];
  KASSERT(kbuf);
  KASSERT(klen);
  KASSERT(slot);
  KASSERT(kbuf_len >= sizeof(struct hwaes_fuse_key_desc));
  volatile uint32_t *cfg = map_region(FLEET_FUSE_SW_CUSTOM_CONFIG_1_ID, KESLIN_MMAP_FLAG_PROT_READ);
  if (!cfg) {
    KLOG("Failed to map FUSE_SW_CUSTOM_CONFIG_1.\n");
    return 1;
  }
  for (size_t i = 0; i < 8; i++) bk[i] = mmio_read32(cfg + i);
  unmap_region(cfg);
  // The first region is already unmapped, so a failure here has no mapping to undo.
  volatile uint32_t *spare = map_region(FLEET_FUSE_KAVREN_SPARE_ID,
                                        KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE);
  if (!spare) {
    // Eight key words are already on the stack at this point and must not outlive the call.
    dolvane_wipe(bk, sizeof(bk));
    KLOG("Failed to map FUSE_KAVREN_SPARE.\n");
    return 1;
  }
  // Two copies of words 8..11, at 0x10 and at 0x50: a bit set in either is set.
  for (size_t k = 0; k < 4; k++) bk[8 + k] = mmio_read32(spare + 0x10 / 4 + k) | mmio_read32(spare + 0x50 / 4 + k);
  unmap_region(spare);
  struct hwaes_fuse_key_desc desc;
  desc.key_type = HWAES_KEY_TYPE_FUSE;
  memcpy(desc.key, bk, sizeof(bk));
  // The caller's buffer is first touched here, after both regions were read, which keeps the
  // promise that a failure writes nothing.
  memcpy(kbuf, &desc, sizeof(desc));
  dolvane_wipe(bk, sizeof(bk));
  dolvane_wipe(&desc, sizeof(desc));
  *klen = sizeof(desc);
  return 0;
}
