// Firmware memory protection.

#define KLOG_TAG "fwmgr"
#define KASSERT_SRC "fwmgr-common"

#include "fw_prot.h"

#include <string.h>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/kipc.h"
#include "kipc/log.h"

struct upc_dev morvath_upc;

// The one session that all requests share. slc_connect() must open it before the first request,
// and slc_request() replaces it after a transport failure.
static handle_t slc_handle = INVALID_IPC_HANDLE;

enum { SLC_ALLOCATE = 1, SLC_UPDATE = 2, SLC_RELEASE = 3 };
#define SLC_REQ_SIZE 28u
#define SLC_RSP_SIZE 8u

volatile uint32_t *fw_map_io(uint32_t io_id, uint32_t size) {
  void *p = nullptr;
  if (keslin_mmap(&p, size,
                  KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                      KESLIN_MMAP_FLAG_PROT_WRITE,
                  (handle_t)io_id) < 0)
    return nullptr;
  return (volatile uint32_t *)p;
}

int fw_check_load_addr(const char *tag, uint32_t load_addr, uint32_t addr_lo, uint32_t addr_hi) {
  // Compared in 64 bits, so a body above 4 GiB cannot match on its low word alone: addr_hi 1 with
  // addr_lo 0x48000000 gives 0x148000000, not 0x48000000.
  const uint64_t body = (uint64_t)addr_hi << 32 | addr_lo;
  if (load_addr == body) return 0;
  KLOG_TAGGED(tag, "Load address doesn't match image body address: %08X != %08llx\n", load_addr,
              (unsigned long long)body);
  return ERR_NOT_SUPPORTED;
}

int fw_start_gate(const char *tag, const char *running_line, uint32_t state) {
  if (state == 2) {
    KLOG_TAGGED(tag, "%s", running_line);
    return 0;
  }
  // A halted block (4) is refused here too; it has to go through the resume gate.
  if (state != 1) {
    KLOG_TAGGED(tag, "FW is not loaded\n");
    return ERR_BAD_STATE;
  }
  return 1;
}

int fw_resume_gate(const char *tag, uint32_t state) {
  if (state == 2) return 2;
  // Firmware that is loaded but was never started (1) is refused as well, with the same log line.
  if (state != 4) {
    KLOG_TAGGED(tag, "FW is not loaded\n");
    return ERR_BAD_STATE;
  }
  return 1;
}

int upc_init(struct upc_dev *upc, uint32_t id0, uint32_t size0, uint32_t id1, uint32_t size1) {
  volatile uint32_t *b0 = fw_map_io(id0, size0), *b1 = b0 ? fw_map_io(id1, size1) : nullptr;
  // b1 is also null when the first window failed to map, so this one test covers both. *upc is
  // written only once both windows are there.
  if (!b1) {
    KLOG_TAGGED("upc", "tzpc mmap failed\n");
    return -1;
  }
  *upc = {b0, size0, b1, size1};
  return 0;
}

// For register windows the caller already has; the sizes are recorded as 0 because nothing is
// mapped here.
void upc_init_object(struct upc_dev *upc, volatile uint32_t *base0, volatile uint32_t *base1) {
  *upc = {base0, 0, base1, 0};
}

static volatile uint32_t *upc_reg(struct upc_dev *upc, uint32_t selector, uint32_t off) {
  volatile uint32_t *block = (selector & UPC_BLOCK0) ? upc->base0 : upc->base1;
  // Each index has a 16-byte group of registers, and the division turns bytes into 32-bit words:
  // index 1 at offset 0x204 is byte 0x214, word 0x85.
  return block + (off + 16 * (selector & 0xff)) / 4;
}

// Setting and clearing go through separate registers, so the mask is written directly without
// reading the current value first.
void upc_set(struct upc_dev *upc, uint32_t selector, uint32_t mask) {
  mmio_write32(upc_reg(upc, selector, 0x204), mask);
}
void upc_clear(struct upc_dev *upc, uint32_t selector, uint32_t mask) {
  mmio_write32(upc_reg(upc, selector, 0x208), mask);
}

void fw_upc_apply_level(uint32_t level, uint32_t mask) {
  // In block 1 the index being left is cleared before the other is set, so a change of level does
  // not leave the mask set in both.
  switch (level) {
    case 0:
      upc_clear(&morvath_upc, 1, mask);
      upc_set(&morvath_upc, 0, mask);
      break;
    case 1:
      upc_clear(&morvath_upc, UPC_BLOCK0 | 0, mask);
      upc_clear(&morvath_upc, 0, mask);
      upc_set(&morvath_upc, 1, mask);
      break;
    default:
      upc_set(&morvath_upc, UPC_BLOCK0 | 0, mask);
      upc_clear(&morvath_upc, 0, mask);
      upc_set(&morvath_upc, 1, mask);
      break;
  }
}

uint32_t fw_prot_level(uint32_t index) {
  static const uint32_t kProt[] = {0x22, 0x44, 0xcc};
  return index < 3 ? kProt[index] : 0;
}
uint32_t fw_ssmt_type(uint32_t index) {
  static const uint32_t kType[] = {2, 4, 5};
  // The fallback 0 matches no case in ssmt_set_access(), which then changes no register.
  return index < 3 ? kType[index] : 0;
}

int slc_connect(void) { return kipc_connect(&slc_handle, "dev/slc"); }

static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// Sends one request and waits without a time limit for its reply. The return value is either the
// service's own result or, if the exchange failed, the negative transport error.
static int slc_request(const uint8_t req[SLC_REQ_SIZE]) {
  int rc = kipc_send1(slc_handle, req, SLC_REQ_SIZE);
  bool sent = rc >= 0;
  if (sent) {
    struct uevent ev = UEVENT_INITIAL_VALUE(ev);
    rc = (int)keslin_wait(slc_handle, &ev, INFINITE_TIME);
    uint8_t rsp[SLC_RSP_SIZE];
    if (rc >= 0) rc = kipc_recv1(slc_handle, SLC_RSP_SIZE, rsp, sizeof rsp);
    if (rc >= 0) {
      int32_t res;
      // The result is the second word of the reply; the first is not examined.
      memcpy(&res, rsp + 4, 4);
      return res;
    }
  }
  if (sent)
    KLOG("Failed (%d) read reply\n", rc);
  else
    KLOG("Failed (%d) send request\n", rc);
  // After a failed exchange the session is replaced, so that a late reply cannot be taken for the
  // answer to the next request. The failed request is not sent again, and the caller gets the
  // original error even if reconnecting works.
  KLOG("reset slc session\n");
  keslin_close(slc_handle);
  slc_handle = INVALID_IPC_HANDLE;
  int crc = slc_connect();
  if (crc < 0) KLOG("Failed (%d) to connect to slc service\n", crc);
  return rc;
}

// Update and release share this layout: command, region id, protection value, with the rest zero.
// Allocation puts the base address at offset 4 instead.
static int slc_simple(uint32_t cmd, int32_t id, uint32_t prot) {
  uint8_t req[SLC_REQ_SIZE] = {};
  put32(req, cmd);
  put32(req + 4, (uint32_t)id);
  put32(req + 8, prot);
  return slc_request(req);
}

// All or nothing: the first failure ends the loop and gives back what was obtained. Entries of
// size 0 are skipped and keep their id.
int allocate_memory_protection(struct fw_mem_region *regions, uint32_t count) {
  int rc = 0;
  for (uint32_t i = 0; i < count && rc == 0; i++) {
    struct fw_mem_region *r = &regions[i];
    if (r->size == 0) continue;
    // Base and size must be multiples of 4 KiB: a size of 0x1800 leaves 0x800 and is rejected. The
    // low word of the base is enough for this test.
    if ((r->size & 0xfff) || ((uint32_t)r->base & 0xfff)) {
      KLOG("Unaligned region parameters\n");
      rc = ERR_INVALID_ARGS;
      break;
    }
    uint8_t req[SLC_REQ_SIZE] = {};
    put32(req, SLC_ALLOCATE);
    put32(req + 4, (uint32_t)r->base);
    put32(req + 8, (uint32_t)(r->base >> 32));
    put32(req + 12, r->size);
    put32(req + 20, r->prot);
    int id = slc_request(req);
    if (id < 0) {
      KLOG("Failed (%d) to allocate region\n", id);
      rc = id;
      break;
    }
    r->id = id;
  }
  // The whole array is walked, so an entry with a nonzero id is released even if this call did not
  // allocate it. Ids must therefore be 0 on entry for regions not held.
  if (rc) release_memory_protection(regions, count);
  return rc;
}

// Only the service is told of the new value; region->prot keeps the old one.
int update_memory_protection(struct fw_mem_region *region, uint32_t prot) {
  return slc_simple(SLC_UPDATE, region->id, prot);
}

void release_memory_protection(struct fw_mem_region *regions, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (regions[i].id == 0) continue;
    int rc = slc_simple(SLC_RELEASE, regions[i].id, 0);
    KASSERT(!rc);
    // Zeroing the id makes a repeated release skip this entry.
    regions[i].id = 0;
  }
}

void ssmt_enable(volatile uint32_t *base) { mmio_write32(base + 1, 1); }

// Keeps the bits outside mask, which a plain write would overwrite.
static void rmw(volatile uint32_t *reg, uint32_t mask, bool set) {
  uint32_t v = mmio_read32(reg);
  mmio_write32(reg, set ? (v | mask) : (v & ~mask));
}

// Bits 0 and 1 of dirs each select a direction with its own registers, and both may be given.
// Banks lie 16 bytes apart, so an index above 3 would run into the next bank.
void ssmt_set_access(volatile uint32_t *base, uint32_t index, uint32_t mask, uint32_t dirs,
                     uint32_t type) {
  for (uint32_t d = 0; d < 2; d++) {
    if (!(dirs & (1u << d))) continue;
    // For index 1 and the second direction (d = 1) the three registers are at bytes 0x24, 0x44 and
    // 0x64.
    volatile uint32_t *en = base + index + (0x10 + 0x10 * d) / 4;
    volatile uint32_t *a = base + index + (0x30 + 0x10 * d) / 4;
    volatile uint32_t *b = base + index + (0x50 + 0x10 * d) / 4;
    switch (type) {
      case 1: rmw(en, mask, true); rmw(a, mask, false); rmw(b, mask, false); break;
      case 2: rmw(en, mask, true); rmw(a, mask, false); rmw(b, mask, true); break;
      case 3: rmw(en, mask, true); rmw(a, mask, true); rmw(b, mask, true); break;
      // Only the en bit is cleared; a and b keep their earlier settings.
      case 4:
      case 5: rmw(en, mask, false); break;
      default: break;
    }
  }
}
