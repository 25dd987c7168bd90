// Accelerator block control on the kru, rux and DSP ports (normal world),
// and the kru and DSP wake locks: state changes over the mailbox, with the
// protection, mappings and stream security each image configuration asks
// for.

#define KLOG_TAG "morvath-proxy-srv"

#include <string.h>

#include "blk.h"
#include "clients/zel_blk_cmds.h"
#include "keslin/syscalls.h"
#include "kipc/err.h"
#include "kipc/kipc.h"
#include "kipc/log.h"
#include "sysmmu.h"
#include "zelproxy.h"

// Control sub-operations.
#define SUB_QUERY 0u
#define SUB_START 1u
#define SUB_STOP 4u
#define SUB_RESUME 5u      // kru and rux: halted to running
#define SUB_HALT 6u        // kru and rux
// The number 5 resumes the kru and rux but halts the DSP, so a sub-operation is only meaningful
// together with the block's own control command.
#define SUB_DSP_HALT 5u

// Block states as the coprocessor reports them.
#define KRU_STOPPED 1u
#define KRU_RUNNING 2u
#define KRU_HALTED 4u
// The DSP counts its states differently: 2 is running for the kru but stopped for the DSP. The rux
// paths compare against the KRU_ values.
#define DSP_STOPPED 2u
#define DSP_RUNNING 3u
#define DSP_HALTED 4u

#define KRU_CFG_SIZE 256u
#define RUX_CFG_SIZE 256u
#define DSP_CFG_SIZE 1024u
#define CFG_PART_SIZE 256u
#define BLK_MSG_MIN 264u

#define RSP_BIT 0x80000000u

// Holds the incoming request, then the fetched configuration, then the reply body, each
// overwriting the one before. Anything still needed from a request must be read out before a
// fetch.
static struct zelproxy_svc_buf blk_buf;

// What the app remembers of the blocks.
static bool prot_on[4];
// The configuration of the last start that ran to its end, or zeros when there is none. A start
// compares against it to decide whether the mappings must be rebuilt.
static uint8_t kru_last_cfg[KRU_CFG_SIZE];
static uint8_t dsp_last_cfg[DSP_CFG_SIZE];
static bool kru_wakelock, dsp_wakelock;

static const struct dma_cmd_lines cfg_lines = {
    KLOG_TAG, "finish_dma failed\n", "mbox_send_zel_cmd failed(", ")", "mbox cmd err"};

// Copies instead of casting, so p needs no alignment. There is no byte swap: the result is
// little-endian only because the CPU is.
static uint32_t le32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Checks the reply of `cmd`: -1 (logged) for a wrong command word, a failure
// status or, with `want_argc` >= 0, another value count.
static int check_reply(uint32_t cmd, const struct mbox_rsp *rsp, int want_argc) {
  if (rsp->cmd != (cmd | RSP_BIT)) {
    KLOG("Bad response cmd = 0x%x\n", rsp->cmd);
    return -1;
  }
  if (rsp->status != 0) {
    KLOG("mbox cmd err = %u\n", rsp->status);
    return -1;
  }
  if (want_argc >= 0 && rsp->argc != (uint32_t)want_argc) {
    KLOG("Bad response argc = %u\n", rsp->argc);
    return -1;
  }
  return 0;
}

// Passes a mailbox failure on with its own code, while a reply that arrives but is refused by
// check_reply becomes -1.
static int send_cmd(const struct mbox_req *req, struct mbox_rsp *rsp, int want_argc) {
  int rc = mbox_send_zel_cmd(&zel_mbox, req, rsp);
  if (rc < 0) {
    KLOG("mbox_send_zel_cmd failed(%d)\n", rc);
    return rc;
  }
  return check_reply(req->cmd, rsp, want_argc);
}

// Sends one sub-operation and stores the single value of the reply, the block's state. On failure
// *state keeps its old value.
static int blk_ctrl_cmd(uint32_t *state, uint32_t cmd, uint32_t subop) {
  struct mbox_req req = {cmd, 1, {subop}};
  struct mbox_rsp rsp = {};
  int rc = send_cmd(&req, &rsp, 1);
  if (rc < 0) return rc;
  *state = rsp.values[0];
  return 0;
}

static int blk_fetch_img_config(uint32_t cmd, uint8_t *buf, uint32_t size) {
  return zelproxy_send_dma_cmd(&cfg_lines, cmd, buf, size, KESLIN_DMA_FLAG_FROM_DEVICE, 0, 3);
}

static int smc3(uint64_t fid, uint64_t a1, uint64_t a2, uint64_t a3) {
  struct smc_msg m = {{fid, a1, a2, a3}};
  return sysmmu_smc_request(&m);
}

// The block's whole configuration into the zeroed shared buffer: 0, or the
// fetch's code; a shorter configuration is -1, since a start on a part of it
// would apply settings the block's image never asked for.
static int fetch_whole(uint32_t cmd, uint32_t size, const char *what) {
  memset(blk_buf.buf, 0, size);
  int n = blk_fetch_img_config(cmd, blk_buf.buf, size);
  if (n == (int)size) return 0;
  if (what) KLOG("%s: Failed to get image config from ZEL (%d)\n", what, n);
  return n < 0 ? n : -1;
}

// Returns from the enclosing function on a negative code and undoes none of the steps before it.
// The do/while form lets it stand as the single statement of an if or a for.
#define TRY(x)             \
  do {                     \
    int rc_ = (x);         \
    if (rc_ < 0) return rc_; \
  } while (0)

// Brings a stopped block up: fetch, start, protection, mappings and streams, then resume. The
// resume comes last so that the block is let go only after the settings its configuration asks for
// have been made.
static int kru_start_seq(uint32_t *st) {
  TRY(fetch_whole(ZEL_MB_CMD_KRU_GET_IMG_CFG, KRU_CFG_SIZE, "KRU"));
  const uint8_t *cfg = blk_buf.buf;
  const bool changed = memcmp(cfg, kru_last_cfg, KRU_CFG_SIZE) != 0;
  // Forgotten before the first step that can fail halfway. If a later step fails, the zeros stay,
  // and the next start sees any configuration with a nonzero byte as changed and maps it again.
  memset(kru_last_cfg, 0, sizeof(kru_last_cfg));
  int rc = blk_ctrl_cmd(st, ZEL_MB_CMD_KRU_CTRL, SUB_START);
  if (rc < 0) {
    KLOG("KRU: ZEL failed to set HW state (%d)\n", rc);
    return rc;
  }
  // With an unchanged configuration the mappings of the previous start are kept, so neither this
  // reset nor kru_map_regions runs.
  if (changed) TRY(smc3(SMC_SIP_KRU_MAP_RESET, 0, 0, 0));
  // The word at 0x1c switches the protection settings on, and the level at 0x20 picks them: 1
  // gives protection, mappings and stream security, 0 stream security alone, and 2 or more none of
  // them.
  if (le32(cfg + 0x1c) == 1) {
    const uint32_t level = le32(cfg + 0x20);
    if (level == 1) {
      TRY(smc3(SMC_SIP_SET_PROTECTION, 0, PROT_ID_KRU, 1));
      prot_on[BLOCK_KRU] = true;
      if (changed) TRY(kru_map_regions(cfg));
    }
    if (level <= 1) kru_ssmt_program();
  }
  TRY(blk_ctrl_cmd(st, ZEL_MB_CMD_KRU_CTRL, SUB_RESUME));
  memcpy(kru_last_cfg, cfg, KRU_CFG_SIZE);
  return 0;
}

// A halted block is only resumed, without fetching its configuration again. The full start
// sequence is for a stopped one.
static int kru_on(uint32_t *st) {
  TRY(blk_ctrl_cmd(st, ZEL_MB_CMD_KRU_CTRL, SUB_QUERY));
  switch (*st) {
    case KRU_RUNNING: return 0;
    case KRU_HALTED: return blk_ctrl_cmd(st, ZEL_MB_CMD_KRU_CTRL, SUB_RESUME);
    case KRU_STOPPED: return kru_start_seq(st);
    default: return ERR_BAD_STATE;
  }
}

static int kru_off(uint32_t *st) {
  TRY(blk_ctrl_cmd(st, ZEL_MB_CMD_KRU_CTRL, SUB_HALT));
  // The halt has already been sent here, so a held wake lock leaves the block halted but still
  // protected and not stopped. dsp_off checks its lock before the halt instead.
  if (kru_wakelock) {
    KLOG("KRU: wakelock held\n");
    return ERR_BUSY;
  }
  // Protection is lifted only after the halt succeeded. The flag is cleared after the monitor
  // call, so a failed call is tried again by the next "off".
  if (prot_on[BLOCK_KRU]) {
    TRY(smc3(SMC_SIP_SET_PROTECTION, 0, PROT_ID_KRU, 0));
    prot_on[BLOCK_KRU] = false;
  }
  return blk_ctrl_cmd(st, ZEL_MB_CMD_KRU_CTRL, SUB_STOP);
}

static int rux_start_seq(uint32_t *st) {
  TRY(fetch_whole(ZEL_MB_CMD_RUX_GET_IMG_CFG, RUX_CFG_SIZE, NULL));
  const uint8_t *cfg = blk_buf.buf;
  TRY(blk_ctrl_cmd(st, ZEL_MB_CMD_RUX_CTRL, SUB_START));
  // No earlier rux configuration is remembered, so the mappings are reset at every start and, when
  // the word at 0x0c is 1, built anew.
  TRY(smc3(SMC_SIP_RUX_MAP_RESET, 0, 0, 0));
  if (le32(cfg + 0x0c) == 1) {
    TRY(smc3(SMC_SIP_SET_PROTECTION, 0, PROT_ID_RUX, 1));
    prot_on[BLOCK_RUX] = true;
    rux_ssmt_program();
    TRY(rux_sysmmu_map(cfg));
  }
  return blk_ctrl_cmd(st, ZEL_MB_CMD_RUX_CTRL, SUB_RESUME);
}

// Unlike kru_on, this does not resume a halted block: state 4 ends in ERR_BAD_STATE.
static int rux_on(uint32_t *st) {
  TRY(blk_ctrl_cmd(st, ZEL_MB_CMD_RUX_CTRL, SUB_QUERY));
  switch (*st) {
    case KRU_RUNNING: return 0;
    case KRU_STOPPED: return rux_start_seq(st);
    default: return ERR_BAD_STATE;
  }
}

static int rux_off(uint32_t *st) {
  TRY(blk_ctrl_cmd(st, ZEL_MB_CMD_RUX_CTRL, SUB_HALT));
  TRY(smc3(SMC_SIP_RUX_MAP_RESET, 0, 0, 0));
  if (prot_on[BLOCK_RUX]) {
    TRY(smc3(SMC_SIP_SET_PROTECTION, 0, PROT_ID_RUX, 0));
    prot_on[BLOCK_RUX] = false;
  }
  return blk_ctrl_cmd(st, ZEL_MB_CMD_RUX_CTRL, SUB_STOP);
}

// Unlike the kru and rux, the DSP gets its protection, streams and mappings before SUB_START, and
// no resume follows. Whatever must be in place when it runs has to come before that command.
static int dsp_start_seq(uint32_t *st) {
  TRY(fetch_whole(ZEL_MB_CMD_DSP_GET_IMG_CFG, DSP_CFG_SIZE, NULL));
  const uint8_t *cfg = blk_buf.buf;
  // A nonzero word here refuses the image before any mapping, protection or remembered
  // configuration is touched.
  if (le32(cfg + 0x0c) != 0) {
    KLOG("DSP: Can't fetch MCU firmware image config\n");
    return -1;
  }
  const bool changed = memcmp(cfg, dsp_last_cfg, DSP_CFG_SIZE) != 0;
  memset(dsp_last_cfg, 0, sizeof(dsp_last_cfg));
  if (changed) TRY(smc3(SMC_SIP_DSP_MAP_RESET, 0, 0, 0));
  if (le32(cfg + 0x20) == 1) {
    // Protection can still be on from a start that failed after this step; it is then not
    // requested a second time.
    if (!prot_on[BLOCK_DSP]) {
      TRY(smc3(SMC_SIP_SET_PROTECTION, 0, PROT_ID_DSP, 1));
      prot_on[BLOCK_DSP] = true;
    }
    dsp_ssmt_program();
  }
  // The 1024 bytes are four parts of 256, at offsets 0, 256, 512 and 768. They are mapped whether
  // or not the word at 0x20 asked for protection.
  if (changed)
    for (uint32_t q = 0; q < DSP_CFG_SIZE / CFG_PART_SIZE; q++)
      TRY(dsp_map_regions(cfg + CFG_PART_SIZE * q));
  TRY(blk_ctrl_cmd(st, ZEL_MB_CMD_DSP_CTRL, SUB_START));
  // Remembered only once the start command has succeeded, so a failed start is followed by a full
  // remapping.
  memcpy(dsp_last_cfg, cfg, DSP_CFG_SIZE);
  return 0;
}

static int dsp_on(uint32_t *st) {
  TRY(blk_ctrl_cmd(st, ZEL_MB_CMD_DSP_CTRL, SUB_QUERY));
  switch (*st) {
    case DSP_RUNNING: return 0;
    case DSP_STOPPED: return dsp_start_seq(st);
    default: return ERR_BAD_STATE;
  }
}

static int dsp_off(uint32_t *st) {
  if (dsp_wakelock) {
    KLOG("DSP: wakelock held\n");
    return ERR_BUSY;
  }
  TRY(blk_ctrl_cmd(st, ZEL_MB_CMD_DSP_CTRL, SUB_DSP_HALT));
  if (prot_on[BLOCK_DSP]) {
    TRY(smc3(SMC_SIP_SET_PROTECTION, 0, PROT_ID_DSP, 0));
    prot_on[BLOCK_DSP] = false;
  }
  return blk_ctrl_cmd(st, ZEL_MB_CMD_DSP_CTRL, SUB_STOP);
}

struct blk_ops {
  uint32_t ctrl, unload, cfg;
  int (*on)(uint32_t *st);
  int (*off)(uint32_t *st);
  const bool *wakelock;  // null: the block has none
};

// Indexed directly by block id, 1 to 3. Entry 0 is a filler with null handlers, and callers must
// keep id 0 from reaching it.
static const struct blk_ops blocks[4] = {
    {0, 0, 0, NULL, NULL, NULL},
    {ZEL_MB_CMD_KRU_CTRL, ZEL_MB_CMD_KRU_UNLOAD, ZEL_MB_CMD_KRU_GET_IMG_CFG, kru_on, kru_off,
     &kru_wakelock},
    {ZEL_MB_CMD_RUX_CTRL, ZEL_MB_CMD_RUX_UNLOAD, ZEL_MB_CMD_RUX_GET_IMG_CFG, rux_on, rux_off, NULL},
    {ZEL_MB_CMD_DSP_CTRL, ZEL_MB_CMD_DSP_UNLOAD, ZEL_MB_CMD_DSP_GET_IMG_CFG, dsp_on, dsp_off,
     &dsp_wakelock},
};

static int set_state(const struct blk_ops *b, uint32_t requested, uint32_t *st) {
  switch (requested) {
    case BLK_STATE_QUERY: return blk_ctrl_cmd(st, b->ctrl, SUB_QUERY);
    case BLK_STATE_ON: return b->on(st);
    case BLK_STATE_OFF: return b->off(st);
    default: return ERR_INVALID_ARGS;
  }
}

static int unload(const struct blk_ops *b) {
  // Unloading stops the block: a held wake lock refuses it as it refuses
  // "off", before anything reaches the coprocessor.
  if (b->wakelock && *b->wakelock) {
    KLOG("unload refused: wakelock held\n");
    return ERR_BUSY;
  }
  struct mbox_req req = {b->unload, 0, {0}};
  struct mbox_rsp rsp = {};
  // The -1 accepts any number of values in the reply, since none of them is used.
  return send_cmd(&req, &rsp, -1);
}

// Serves one request of a block port. An operation that fails is still answered, with its code in
// the status word; a negative return means the request was malformed or the receive or send
// failed.
int morvath_proxy_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)ctx;
  int len = kipc_recv1(chan, 4, blk_buf.buf, (uint32_t)blk_buf.size);
  if (len < 0) {
    KLOG("recv err: = %d\n", len);
    return len;
  }
  const uint32_t cmd = le32(blk_buf.buf);
  // These requests get no reply. Setting a state takes exactly 8 bytes, command and state; command
  // 4 is refused at any length, with ERR_INVALID_ARGS at 20 bytes and ERR_BAD_LEN otherwise.
  if ((cmd == BLK_CMD_SET_STATE && len != 8) || cmd == BLK_CMD_RESERVED_4) {
    int rc = cmd == BLK_CMD_RESERVED_4 && len == 20 ? ERR_INVALID_ARGS : ERR_BAD_LEN;
    KLOG("send err: = %d\n", rc);
    return rc;
  }
  const uint32_t id = (uint32_t)(uintptr_t)port->priv;
  const struct blk_ops *b = id >= BLOCK_KRU && id <= BLOCK_DSP ? &blocks[id] : NULL;

  // Command with the top bit set, status, state: command 1 is answered as 0x80000001. The third
  // word is sent only when a state request succeeded, making the header 12 bytes instead of 8.
  uint32_t hdr[3] = {cmd | RSP_BIT, 0, 0};
  uint32_t hdr_len = 8;
  const uint8_t *body = NULL;
  uint32_t body_len = 0;
  int32_t status;
  if (cmd < BLK_CMD_SET_STATE || cmd > BLK_CMD_GET_IMG_CONFIG) {
    status = ERR_INVALID_ARGS;
  } else if (!b) {
    status = ERR_INVALID_ARGS;
  } else if (cmd == BLK_CMD_UNLOAD) {
    status = unload(b);
  } else if (cmd == BLK_CMD_GET_IMG_CONFIG) {
    // Reads up to the whole buffer over the request and, unlike fetch_whole, accepts whatever
    // length arrives. The body sent below points into this same buffer.
    int n = blk_fetch_img_config(b->cfg, blk_buf.buf, (uint32_t)blk_buf.size);
    status = n < 0 ? n : 0;
    if (n >= 0) body = blk_buf.buf, body_len = (uint32_t)n;
  } else {
    uint32_t st = 0;
    // The requested state is read before the call, because a start zeroes the shared buffer.
    status = set_state(b, le32(blk_buf.buf + 4), &st);
    if (status == 0) hdr[2] = st, hdr_len = 12;
  }
  hdr[1] = (uint32_t)status;
  int rc = kipc_send2(chan, hdr, hdr_len, body, body_len);
  if (rc < 0) {
    KLOG("send err: = %d\n", rc);
    return rc;
  }
  return 0;
}

int morvath_proxy_add_block_service(struct kipc_hset *hset, const struct kipc_port *port,
                                    uint32_t max_chan, uint8_t *buf, size_t buf_size) {
  static const struct kipc_srv_ops ops = {NULL, morvath_proxy_on_message, NULL, NULL, NULL};
  if (!hset || !port || !buf || buf_size < BLK_MSG_MIN) return ERR_INVALID_ARGS;
  // The latest registration's buffer serves every block port, not just the one being added.
  blk_buf.buf = buf;
  blk_buf.size = buf_size;
  int rc = sysmmu_smc_connect();
  if (rc < 0) return rc;
  rc = kipc_add_service(hset, port, 1, max_chan, &ops);
  if (rc < 0) return rc;
  rc = sac_ssmt_init(port);
  if (rc < 0) {
    KLOG("Stream access control initialization failed for block %d (%d)\n",
         (int)(uintptr_t)port->priv, rc);
    return rc;
  }
  return 0;
}

// Wake locks.

static int acquire(bool *held, const char *name, uint32_t ctrl, uint32_t running,
                   uint32_t halted) {
  if (*held) {
    KLOG("%s: wakelock is already set\n", name);
    return ERR_BAD_STATE;
  }
  uint32_t st = 0;
  int rc = blk_ctrl_cmd(&st, ctrl, SUB_QUERY);
  if (rc < 0) {
    KLOG("%s: failed (%d) to get %s state\n", name, rc, name);
    return rc;
  }
  // The lock does not wake a block, it only holds one that is already up. For the kru states 2 and
  // 4 pass and 1 is refused; for the DSP 3 and 4 pass and 2 is refused.
  if (st != running && st != halted) {
    KLOG("%s: unexpected state (%u)\n", name, st);
    return ERR_BAD_STATE;
  }
  *held = true;
  return 0;
}

int blk_wakelock_acquire(uint32_t block) {
  switch (block) {
    case BLOCK_KRU: return acquire(&kru_wakelock, "KRU", ZEL_MB_CMD_KRU_CTRL, KRU_RUNNING, KRU_HALTED);
    case BLOCK_DSP: return acquire(&dsp_wakelock, "DSP", ZEL_MB_CMD_DSP_CTRL, DSP_RUNNING, DSP_HALTED);
    default:
      KLOG("%s: unsupported blk %u\n", "blk_wakelock_acquire", block);
      return ERR_NOT_SUPPORTED;
  }
}

// Only clears the flag; the coprocessor is not told, and the block stays in its state until an
// "off" or unload request.
int blk_wakelock_release(uint32_t block) {
  bool *held = block == BLOCK_KRU ? &kru_wakelock : block == BLOCK_DSP ? &dsp_wakelock : NULL;
  if (!held) {
    KLOG("%s: unsupported blk %u\n", "blk_wakelock_release", block);
    return ERR_NOT_SUPPORTED;
  }
  if (!*held) {
    KLOG("%s wakelock is not set\n", block == BLOCK_KRU ? "KRU" : "DSP");
    return ERR_BAD_STATE;
  }
  *held = false;
  return 0;
}

int blk_wakelock_on_message(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)ctx;
  uint32_t cmd = 0;
  int len = kipc_recv1(chan, sizeof(cmd), &cmd, sizeof(cmd));
  if (len < 0) {
    KLOG("recv err: = %d\n", len);
    return len;
  }
  const uint32_t block = (uint32_t)(uintptr_t)port->priv;
  int32_t status;
  if (cmd == BLK_WAKELOCK_ACQUIRE) status = blk_wakelock_acquire(block);
  else if (cmd == BLK_WAKELOCK_RELEASE) status = blk_wakelock_release(block);
  else status = ERR_INVALID_ARGS;
  uint32_t rsp[2] = {cmd | RSP_BIT, (uint32_t)status};
  return kipc_send1(chan, rsp, sizeof(rsp));
}

// Drops the lock of a client that left without releasing it, which would otherwise keep "off" and
// unload at ERR_BUSY. Clearing a flag that is not set does no harm.
void blk_wakelock_on_disconnect(const struct kipc_port *port, handle_t chan, void *ctx) {
  (void)chan;
  (void)ctx;
  switch ((uint32_t)(uintptr_t)port->priv) {
    case BLOCK_KRU: kru_wakelock = false; break;
    case BLOCK_DSP: dsp_wakelock = false; break;
    default: break;
  }
}
