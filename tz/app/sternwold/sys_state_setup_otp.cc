// The system-state flags: start-up mapping of the fuse windows and the ROM
// heap, and the four flags, computed afresh at every query.

#include <stdio.h>

// Turns raw fuse bits and bootloader bytes into the answers of the system-state port. setup must
// return 0 before any query, since the flag functions read straight through the three window
// pointers it fills. Only the windows and the summary marker are kept between queries, so a
// changed fuse or ROM-heap byte shows in the next answer. An unset secure-boot fuse or a non-zero
// debug byte at 0xa83 puts flags 2 and 3 at fixed values.
#define KLOG_TAG "sternwold"
#include "clients/cdt.h"
#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "sternwold_config.h"
#include "sys_state.h"

volatile uint32_t *fuses1_vaddr;
volatile uint32_t *fuses2_vaddr;
volatile const uint8_t *rom_heap_vaddr;

namespace {

// ROM-heap bytes left by the bootloader.
constexpr uint32_t kRomRollbackBase = 0x2d6;
constexpr uint32_t kRomKeslinDebug = 0xa83;
constexpr uint32_t kRomAppState = 0xa8a;
constexpr uint32_t kRomProvisionOverride = 0xa8b;
constexpr uint32_t kRomRollbackDebug = 0xa90;
constexpr uint32_t kRomRollbackHold = 0xa91;

constexpr uint32_t kSecureBootBit = 1u << 16;
constexpr uint32_t kReadyForProvisionBit = 1u << 6;
constexpr uint32_t kProvisionedBit = 1u << 8;

uint8_t summary_logged;

long map_ro(uint32_t id, void **va) {
  return keslin_mmap(va, STERNWOLD_WINDOW_SIZE,
                     KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ, (handle_t)id);
}

bool secure_boot_fuse() {
  KASSERT(fuses1_vaddr);
  return mmio_read32(fuses1_vaddr) & kSecureBootBit;
}

uint32_t provisioning_status() {
  KASSERT(fuses2_vaddr);
  // The two status words are ORed, so a bit set in either one counts. Offsets are bytes, divided
  // by 4 to index 32-bit words.
  return mmio_read32(fuses2_vaddr + 0x8 / 4) | mmio_read32(fuses2_vaddr + 0x48 / 4);
}

uint8_t rom(uint32_t offset) { return rom_heap_vaddr[offset]; }

// Kernel flag 13; the app cannot answer without it.
bool has_ready_for_provision_fuse() {
  uint64_t v = 0;
  if (cdt_service_get_flag(CDT_FLAG_HAS_READY_FOR_PROVISION_FUSE, &v) != 0) {
    KLOG("Failed to get whether device has ready-for-provision fuse!");
    fflush(stderr);
    // Ends the whole app, so callers never see a failed lookup as a flag value.
    keslin_exit(1);
  }
  return v != 0;
}

uint64_t app_flag() {
  if (!secure_boot_fuse() || rom(kRomKeslinDebug)) return 1;
  // The raw byte is passed on, not reduced to 0 or 1: 7 is reported as 7.
  return rom(kRomAppState);
}

uint64_t rollback_flag() {
  if (!secure_boot_fuse() || rom(kRomKeslinDebug) || rom(kRomAppState) || rom(kRomRollbackDebug))
    return 2;
  // Hold wins over the base byte; without it only the base's lowest bit is flipped, so 0 gives 1
  // and 1 gives 0.
  if (rom(kRomRollbackHold)) return 1;
  return rom(kRomRollbackBase) ^ 1u;
}

void log_summary() {
  const bool sb = secure_boot_fuse();
  const uint32_t ps = provisioning_status();
  KLOG("keslin=%d/%d/%d prov=%d/%d/%d/%d/%d app=%d/%d roll=%d/%d/%d/%d\n",
       (!sb || rom(kRomKeslinDebug)) ? 1 : 0, sb ? 0 : 1, rom(kRomKeslinDebug),
       sys_state_provisioning_allowed(), rom(kRomProvisionOverride), sys_state_ready_for_provision(),
       (ps & kProvisionedBit) ? 0 : 1, 0, (int)app_flag(), rom(kRomAppState), (int)rollback_flag(),
       rom(kRomRollbackBase) ^ 1, rom(kRomRollbackDebug), rom(kRomRollbackHold));
}

}  // namespace

int setup(void) {
  void *va = nullptr;
  if (map_ro(STERNWOLD_FUSES1_ID, &va) < 0) {
    KLOG("Failed to map fuses1.\n");
    return 1;
  }
  fuses1_vaddr = static_cast<volatile uint32_t *>(va);
  if (map_ro(STERNWOLD_FUSES2_ID, &va) < 0) {
    KLOG("Failed to map fuses2.\n");
    return 1;
  }
  fuses2_vaddr = static_cast<volatile uint32_t *>(va);
  if (map_ro(STERNWOLD_ROM_HEAP_ID, &va) < 0) {
    KLOG("Failed to map rom heap.\n");
    return 1;
  }
  rom_heap_vaddr = static_cast<volatile const uint8_t *>(va);
  return 0;
}

int sys_state_ready_for_provision(void) {
  if (!has_ready_for_provision_fuse()) return 1;
  return (provisioning_status() & kReadyForProvisionBit) ? 1 : 0;
}

int sys_state_provisioning_allowed(void) {
  // This gate comes first, so neither the debug byte nor the override can allow provisioning while
  // the ready bit is clear. Past it, status 0x263 has bit 8 clear and gives 1, while 0x363 gives 0
  // unless line-up overrides below apply.
  if (has_ready_for_provision_fuse() && !(provisioning_status() & kReadyForProvisionBit)) return 0;
  if (!secure_boot_fuse() || rom(kRomKeslinDebug) || rom(kRomProvisionOverride)) return 1;
  return (provisioning_status() & kProvisionedBit) ? 0 : 1;
}

int sys_state_get_flag(uint32_t flag, uint64_t *value) {
  // The first query logs the summary even for an unknown flag, and that reads kernel flag 13, so a
  // failed lookup exits here whichever flag was asked for.
  if (!summary_logged) {
    log_summary();
    summary_logged = 1;
  }
  switch (flag) {
    case sys_flag_prov: *value = (uint64_t)sys_state_provisioning_allowed(); return 0;
    case sys_flag_app: *value = app_flag(); return 0;
    case sys_flag_roll: *value = rollback_flag(); return 0;
    case sys_flag_provisioned: *value = (provisioning_status() & kProvisionedBit) ? 1 : 0; return 0;
    // *value is left untouched.
    default: return ERR_INVALID_ARGS;
  }
}
