// The block commands of "image-manager-port": control sub-operations,
// unload and the saved image configuration.

#define KLOG_TAG "morvath-auth-srv"

#include "fw_ctrl.h"

#include "fw_auth.h"
#include "keslin/syscalls.h"
#include "kipc/log.h"
#include "dsp_mgr.h"
#include "kru_mgr.h"
#include "rux_mgr.h"
#include "mbox.h"

namespace {

// One row of the dispatch table: the three command codes that select a block and the manager
// functions that serve them. A negative return is treated as an error, and control() and
// get_config() pass other results on to the client.
struct block_ops {
  uint32_t ctrl, unload, cfg;
  int (*get_state)(void);
  int (*start)(void);
  int (*stop)(void);
  int (*resume)(void);
  int (*halt)(void);  // null: refused
  void (*release)(void);
  int (*get_img_config)(uint8_t *buf, size_t size);
  uint32_t cfg_size;  // bytes of its saved configuration
};

// Rows are filled by position, so each must follow the field order of block_ops.
const block_ops kBlocks[] = {
    {ZEL_MB_CMD_KRU_CTRL, ZEL_MB_CMD_KRU_UNLOAD, ZEL_MB_CMD_KRU_GET_IMG_CFG, kru_get_state,
     kru_start, kru_stop, kru_resume, kru_halt, kru_fw_release, kru_get_img_config, IMG_CFG_SIZE},
    {ZEL_MB_CMD_RUX_CTRL, ZEL_MB_CMD_RUX_UNLOAD, ZEL_MB_CMD_RUX_GET_IMG_CFG, rux_get_state,
     rux_start, rux_stop, rux_resume, rux_halt, rux_fw_release, rux_get_img_config, IMG_CFG_SIZE},
    {ZEL_MB_CMD_DSP_CTRL, ZEL_MB_CMD_DSP_UNLOAD, ZEL_MB_CMD_DSP_GET_IMG_CFG, dsp_get_state,
     dsp_start, dsp_stop, dsp_resume, nullptr, dsp_fw_release, dsp_get_img_config, DSP_CFG_SIZE},
};

int control(const block_ops &b, const mbox_req *req, mbox_rsp *rsp) {
  if (req->argc != 1) {
    KLOG("Invalid argument count\n");
    return ERR_INVALID_ARGS;
  }
  int rc;
  switch (req->args[0]) {
    case FW_CTRL_STATE: rc = b.get_state(); break;
    case FW_CTRL_START: rc = b.start(); break;
    case FW_CTRL_STOP: rc = b.stop(); break;
    case FW_CTRL_RESUME: rc = b.resume(); break;
    case FW_CTRL_HALT:
      if (!b.halt) return ERR_INVALID_ARGS;
      rc = b.halt();
      break;
    default: return ERR_INVALID_ARGS;
  }
  // An error leaves rsp untouched. Otherwise the result is the single reply value: a state of 2
  // reaches the client as vals[0] = 2.
  if (rc < 0) return rc;
  rsp->valc = 1;
  rsp->vals[0] = (uint32_t)rc;
  return 0;
}

// Answers the stop's error, else the release's outcome: a block that would
// not stop keeps its firmware and regions, and the client hears why.
int unload(const block_ops &b) {
  int rc = b.stop();
  if (rc < 0) return rc;
  b.release();
  // release() returns nothing, so the state read afterwards decides the outcome.
  return b.get_state() == 0 ? 0 : ERR_BAD_STATE;
}

// Of the three arguments only args[2], the buffer size, is read. mem is mapped and unmapped here
// but not closed, so closing it stays with the caller.
int get_config(const block_ops &b, const mbox_req *req, mbox_rsp *rsp, handle_t mem) {
  if (req->argc != 3) return ERR_INVALID_ARGS;
  const uint32_t size = req->args[2];
  // The buffer must hold a whole configuration and fit in one page.
  if (size < b.cfg_size || size > 4096) return ERR_INVALID_ARGS;
  if (mem == INVALID_IPC_HANDLE) return ERR_INVALID_ARGS;
  // Rounds up to whole pages: 256 + 4095 = 4351, masked to 4096. The upper limit checked above
  // keeps the sum from wrapping.
  const uint32_t mapped = (size + 4095u) & ~4095u;
  void *buf = nullptr;
  if (keslin_mmap(&buf, mapped, KESLIN_MMAP_FLAG_PROT_READ | KESLIN_MMAP_FLAG_PROT_WRITE, mem) < 0)
    return ERR_INVALID_ARGS;
  int rc = b.get_img_config((uint8_t *)buf, mapped);
  // Unmapped before rc is examined, so a failed read leaves no mapping behind. A failed unmap is
  // only logged and does not change the answer.
  long urc = keslin_munmap(buf, mapped);
  if (urc < 0) KLOG("munmap() failed: %d\n", (int)urc);
  if (rc < 0) return rc;
  rsp->valc = 1;
  rsp->vals[0] = (uint32_t)rc;
  return 0;
}

}  // namespace

int fw_ctrl_dispatch(const mbox_req *req, mbox_rsp *rsp, handle_t mem) {
  for (const block_ops &b : kBlocks) {
    if (req->cmd == b.ctrl) return control(b, req, rsp);
    if (req->cmd == b.unload) return unload(b);
    if (req->cmd == b.cfg) return get_config(b, req, rsp, mem);
  }
  return ERR_CMD_UNKNOWN;
}
