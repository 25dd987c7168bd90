// The secure-JTAG service and the start-up debug policy.

#define KLOG_TAG "morvath-sjtag-srv"
#define KASSERT_SRC "sjtag-srv"

#include "sjtag_srv.h"

#include <string.h>

#include "keslin/mmio.h"
#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/log.h"
#include "lcs.h"
#include "mbox.h"
#include "morvath_config.h"
#include "otp_user.h"
#include "qiv/client.h"
#include "sjtag.h"

// Both the longest length a client may name and the size its memory is mapped with, so 4096 passes
// and 4097 is refused.
#define SJTAG_DATA_MAX 4096u
#define QIV_APP_ID 0u
#define QIV_SJTAG_PARAMS 19u

// UASC entry registers.
#define UASC_OWNER 0x014u
// The owner is a two-bit field at bits 14-15: the mask is 0xC000 and the coprocessor's value, 1,
// is 0x4000.
#define UASC_OWNER_MASK (3u << 14)
#define UASC_OWNER_ZEL (1u << 14)
#define UASC_ENABLE 0x01Cu
#define UASC_ENABLE_BIT (1u << 24)
#define UASC_START_LO 0x3E0u
#define UASC_START_HI 0x3E4u
#define UASC_END_LO 0x3E8u
#define UASC_END_HI 0x3ECu
#define UASC_ACCESS0 0x3F0u
#define UASC_ACCESS1 0x3FCu
#define APM_DBG_LOCK 0x4B0u
#define APM_DBG_LOCK_WORDS 8u
#define PMU_S2D_CTRL 0xB70u

namespace {

const uuid_t kSjtagClient = MORVATH_SJTAG_CLIENT_UUID;
morvath_port sjtag_port;

// Set by the start-up policy before the port exists, and the gate for commands 102-106. Status and
// chip id are served regardless.
bool sjtag_allowed;
// Result of the last data command or end that got past its argument checks: 0 or a negative error,
// never a byte count. The status command rebuilds the class bits from it.
int32_t last_rc;

// Mapped only while the service initialises. The other three windows stay mapped afterwards only
// if the policy allows an exchange.
volatile uint32_t *pmu_s2d_io_base;
volatile uint32_t *apm_sysregs_base;
volatile uint32_t *apm_uasc_base;
volatile uint32_t *dbg_uasc_base;

// Offsets are in bytes but the base points to 32-bit words, hence the division: 0x3FC is word 255.
void wr(volatile uint32_t *base, uint32_t off, uint32_t v) { mmio_write32(base + off / 4, v); }
uint32_t rd(volatile uint32_t *base, uint32_t off) { return mmio_read32(base + off / 4); }

volatile uint32_t *map_rw(uint32_t id) {
  void *p = nullptr;
  long rc = keslin_mmap(&p, SJTAG_WINDOW_SIZE,
                        KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                            KESLIN_MMAP_FLAG_PROT_WRITE,
                        (handle_t)id);
  if (rc < 0) return nullptr;
  return (volatile uint32_t *)p;
}

// Clears the pointer even if the unmapping fails, so a later use trips its KASSERT instead of
// reaching a stale mapping.
void unmap(volatile uint32_t **base) {
  if (!*base) return;
  long rc = keslin_munmap((void *)*base, SJTAG_WINDOW_SIZE);
  if (rc < 0) KLOG("munmap() failed: %d\n", (int)rc);
  *base = nullptr;
}

// The state word with its top four bits naming how the last step ended.
uint32_t status_word(int32_t rc) {
  // Errors other than ERR_BAD_STATE share the failed class: state 0x00030040 after a time-out
  // reads 0x20030040.
  uint32_t cls = rc == 0 ? 0 : rc == ERR_BAD_STATE ? SJTAG_CLASS_BAD_STATE : SJTAG_CLASS_FAILED;
  return (sjtag_get_state() & 0x0FFFFFFFu) | cls;
}

}  // namespace

void pmu_s2d_lock(void) {
  KASSERT(pmu_s2d_io_base);
  wr(pmu_s2d_io_base, PMU_S2D_CTRL, 0);
}

void apm_sysregs_lock_dbg(volatile uint32_t *io_base, bool lock) {
  KASSERT(io_base);
  // Covers the eight words from 0x4B0 to 0x4CC; all ones lock, zero opens.
  for (uint32_t i = 0; i < APM_DBG_LOCK_WORDS; i++)
    wr(io_base, APM_DBG_LOCK + 4 * i, lock ? 0xFFFFFFFFu : 0);
}

// Claims the entry, then programs it closed. The S2D window must still be mapped, because a
// refused claim falls back to locking that.
void uasc_entry_init(volatile uint32_t *base) {
  uint32_t v = rd(base, UASC_OWNER);
  wr(base, UASC_OWNER, (v & ~UASC_OWNER_MASK) | UASC_OWNER_ZEL);
  // The claim can be refused without any error, so only reading the owner back tells. The range
  // and access words are then left alone.
  if ((rd(base, UASC_OWNER) & UASC_OWNER_MASK) != UASC_OWNER_ZEL) {
    pmu_s2d_lock();
    KLOG("Failed to grab ZEL ownership for UASC region\n");
    return;
  }
  // The end address is inclusive: 0x15A00000 to 0x15A3FFFF is 256 KiB.
  wr(base, UASC_START_LO, SJTAG_UASC_START);
  wr(base, UASC_START_HI, 0);
  wr(base, UASC_END_LO, SJTAG_UASC_END);
  wr(base, UASC_END_HI, 0);
  wr(base, UASC_ACCESS0, UASC_ACCESS_LOCKED);
  wr(base, UASC_ACCESS1, UASC_ACCESS_LOCKED);
  // Enabled last, once range and access are written, so the entry never becomes active with old
  // settings. The other bits of the register are kept.
  wr(base, UASC_ENABLE, rd(base, UASC_ENABLE) | UASC_ENABLE_BIT);
}

// Writes both access words of both entries. The windows must be mapped, which callers in this
// service ensure by checking sjtag_allowed first; the entries need not have been set up by
// uasc_entry_init.
static void uasc_entry_access(uint32_t access) {
  volatile uint32_t *const bases[] = {apm_uasc_base, dbg_uasc_base};
  for (volatile uint32_t *base : bases) {
    KASSERT(base);
    wr(base, UASC_ACCESS0, access);
    wr(base, UASC_ACCESS1, access);
  }
}

void uasc_entry_lock(void) { uasc_entry_access(UASC_ACCESS_LOCKED); }
void uasc_entry_unlock(void) { uasc_entry_access(UASC_ACCESS_UNLOCKED); }

// Asks the discrete chip whether this device may be debugged.
static bool qiv_allows_debug(void) {
  handle_t h = INVALID_IPC_HANDLE;
  int rc = kipc_connect(&h, "com.ostrell.zel.qiv");
  if (rc < 0) {
    KLOG("Failed (%d) to connect to qivproxy\n", rc);
    return false;
  }
  uint8_t byte = 0;
  // Preset to a non-zero status, so a reply that leaves it unwritten counts as a refusal.
  uint32_t len = 1, status = 0xDEADBEEF;
  rc = qiv_call(h, QIV_APP_ID, QIV_SJTAG_PARAMS, nullptr, 0, &byte, &len, &status);
  keslin_close(h);
  // Every failure here answers false, so a chip that is absent or does not reply properly keeps
  // debug locked.
  if (rc < 0 || status != 0) {
    KLOG("Failed (%d) to make qiv call: status=0x%x\n", rc, status);
    return false;
  }
  if (len != 1) {
    KLOG("Unexpected reply len: %d\n", (int)len);
    return false;
  }
  return byte != 0;
}

// The start-up policy: who may run an exchange, and what stays locked.
static void sjtag_apply_policy(void) {
  // Both conditions are needed to lock: alive bit 1 with a life-cycle state other than production
  // still takes this branch, and no protection register is touched.
  if (!(sjtag_alive_status_bit4() == 1 && get_lcs() == LCS_PRODUCTION)) {
    sjtag_allowed = true;
    KLOG("SJTAG: allowed: (!PROD)\n");
    return;
  }
  // Everything is locked before the chip is asked, so debug is not open while the query runs.
  apm_sysregs_lock_dbg(apm_sysregs_base, true);
  uasc_entry_init(dbg_uasc_base);
  uasc_entry_init(apm_uasc_base);
  if (qiv_allows_debug()) {
    sjtag_allowed = true;
    // Only the debug lock words reopen here. The UASC entries stay locked until the block accepts
    // a response.
    apm_sysregs_lock_dbg(apm_sysregs_base, false);
    KLOG("SJTAG: allowed: (QIV)\n");
    return;
  }
  sjtag_allowed = false;
  // Works because the S2D window is unmapped only after the policy returns. The entry windows can
  // go too, since a false sjtag_allowed keeps the commands from reaching them.
  pmu_s2d_lock();
  unmap(&dbg_uasc_base);
  unmap(&apm_uasc_base);
  unmap(&apm_sysregs_base);
}

// Commands 102-105: the step's result travels in the status word.
static int sjtag_handle_data_cmd(const struct mbox_req *req, struct mbox_rsp *rsp, handle_t mem) {
  if (!sjtag_allowed) {
    KLOG("SJTAG session is not allowed\n");
    return ERR_NOT_ALLOWED;
  }
  const uint32_t len = req->args[3];
  const size_t mref_sz = SJTAG_DATA_MAX;
  void *buf = nullptr;
  // Mapping comes last in the condition, so a request refused for its arguments leaves nothing to
  // unmap. The whole page is mapped whatever length was given.
  if (req->argc != 4 || len > SJTAG_DATA_MAX || mem == INVALID_IPC_HANDLE ||
      keslin_mmap(&buf, mref_sz, KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE, mem) <
          0)
    return ERR_INVALID_ARGS;

  // Inputs are copied out first: the client's page may change under us.
  uint8_t data[SJTAG_RESPONSE_SIZE];
  // A negative error, 0, or the number of bytes written to the client's page.
  int g;
  switch (req->cmd) {
    case ZEL_MB_CMD_SJTAG_GET_KEY_HASH:
      g = otp_get_sjtag_pub_key_hash((uint8_t *)buf, mref_sz);
      break;
    case ZEL_MB_CMD_SJTAG_START:
      if (len != SJTAG_START_INPUT_SIZE) {
        g = ERR_INVALID_ARGS;
        break;
      }
      memcpy(data, buf, SJTAG_START_INPUT_SIZE);
      g = sjtag_start_session(data);
      break;
    case ZEL_MB_CMD_SJTAG_GET_CHALLENGE:
      g = sjtag_get_challenge((uint8_t *)buf, mref_sz);
      break;
    default:  // ZEL_MB_CMD_SJTAG_RESPONSE
      if (len != SJTAG_RESPONSE_SIZE) {
        g = ERR_INVALID_ARGS;
        break;
      }
      memcpy(data, buf, SJTAG_RESPONSE_SIZE);
      g = sjtag_send_response(data);
      // The entries open only after the block has accepted the response; on an error they are left
      // as they were.
      if (g == 0) uasc_entry_unlock();
      break;
  }
  KASSERT(g <= (int)mref_sz);
  // Byte counts fold to 0 here: a challenge returning 72 gives class 0 and vals[1] = 72, while a
  // wrong input length gives the failed class and vals[1] = 0.
  last_rc = g < 0 ? g : 0;
  rsp->valc = 2;
  rsp->vals[0] = status_word(last_rc);
  rsp->vals[1] = g > 0 ? (uint32_t)g : 0;
  long rc = keslin_munmap(buf, mref_sz);
  if (rc < 0) KLOG("munmap() failed: %d\n", (int)rc);
  return 0;
}

int morvath_sjtag_dispatch(uint32_t, const struct mbox_req *req, struct mbox_rsp *rsp,
                           handle_t *mem) {
  switch (req->cmd) {
    case ZEL_MB_CMD_SJTAG_STATUS:
      rsp->valc = 3;
      rsp->vals[0] = sjtag_allowed ? 1 : 0;
      rsp->vals[1] = status_word(last_rc);
      rsp->vals[2] = sjtag_get_aux_status();
      return 0;
    case ZEL_MB_CMD_SJTAG_GET_CHIP_ID:
      rsp->valc = SJTAG_CHIP_ID_WCNT;
      sjtag_get_chip_id(rsp->vals, SJTAG_CHIP_ID_WCNT);
      return 0;
    case ZEL_MB_CMD_SJTAG_GET_KEY_HASH:
    case ZEL_MB_CMD_SJTAG_START:
    case ZEL_MB_CMD_SJTAG_GET_CHALLENGE:
    case ZEL_MB_CMD_SJTAG_RESPONSE:
      return sjtag_handle_data_cmd(req, rsp, *mem);
    case ZEL_MB_CMD_SJTAG_END: {
      if (!sjtag_allowed) {
        KLOG("SJTAG session is not allowed\n");
        return ERR_NOT_ALLOWED;
      }
      // Locked before the block is asked to end, so the entries close even when it refuses, for
      // instance because no response was accepted.
      uasc_entry_lock();
      int rc = sjtag_end_session();
      last_rc = rc;
      rsp->valc = 1;
      rsp->vals[0] = status_word(rc);
      // Unlike the data commands, a failed end is reported twice: in the status word and as the
      // command's own result.
      return rc;
    }
    default:
      return ERR_INVALID_ARGS;
  }
}

int morvath_sjtag_srv_init(struct kipc_hset *hset) {
  static const char *const kWhat[] = {"pmu s2d", "apm sysregs", "apm uasc", "dbg uasc"};
  static const uint32_t kIds[] = {PMU_S2D_IO_ID, APM_SYSREGS_IO_ID, APM_UASC_IO_ID,
                                  DBG_UASC_IO_ID};
  volatile uint32_t **const bases[] = {&pmu_s2d_io_base, &apm_sysregs_base, &apm_uasc_base,
                                       &dbg_uasc_base};
  for (uint32_t i = 0; i < 4; i++) {
    *bases[i] = map_rw(kIds[i]);
    if (!*bases[i]) {
      KLOG("mmap failed\n");
      KLOG("Failed (%d) to init %s\n", -1, kWhat[i]);
      return -1;
    }
  }
  // Needs all four windows, and must finish before the port is added so that no client meets an
  // undecided sjtag_allowed.
  sjtag_apply_policy();
  unmap(&pmu_s2d_io_base);
  int rc = morvath_port_add(hset, &sjtag_port, "com.ostrell.zel.sjtag", &kSjtagClient,
                            "morvath-sjtag-srv", "sjtag", morvath_sjtag_dispatch);
  if (rc < 0) {
    KLOG("Failed (%d) to add sjtag service\n", rc);
    return rc;
  }
  return 0;
}
