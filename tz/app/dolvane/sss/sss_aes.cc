// The AES engine: the four entry points, the control word, key and IV
// loading, and the descriptor-table DMA through which the feeder moves AAD,
// input and output.

#include <string.h>

#include "keslin/syscalls.h"
#include "kipc/assert.h"
#include "kipc/err.h"
#include "kipc/log.h"
#include "sss_internal.h"
#include "sss_regs.h"

// Runs one AES message at a time through the engine. An entry point checks start-up and hands over
// to sss_aes_run_cbc or sss_aes_run_gcm, which checks that the engine is idle, writes the control
// word, loads key and IV, runs the DMA and clears the key. run_aes_dma_desc turns the buffers into
// two chains in the global sss_dma_table and polls the feeder until it is done or the read limit
// is reached. The table and the engine registers are shared by all runs and no lock is taken, so
// calls must not overlap.
#define KLOG_TAG "sss_aes"

using namespace sss_reg;

struct sss_dma_table sss_dma_table;

namespace {

constexpr uint32_t kDmaBufFlags = KESLIN_DMA_FLAG_BIDIRECTIONAL | KESLIN_DMA_FLAG_MULTI_RANGE;
// No multi-range flag here: the feeder is given a single base address for the table, so it must
// lie in one physical range.
constexpr uint32_t kDmaTableFlags = KESLIN_DMA_FLAG_BIDIRECTIONAL;
constexpr size_t kMaxPages = 256;  // one buffer spans fewer pages than this

// The engine must be idle and the feeder's AES interrupt bits clear before a
// run; stale bits are cleared once.
int aes_engine_ready(bool cbc) {
  if (sss_read(AES_STATUS) & AES_STATUS_BUSY) {
    KLOG("AES is busy\n");
    if (cbc) KLOG("AES is busy for some reason.\n");
    return ERR_BUSY;
  }
  uint32_t pending = sss_read(FEEDER_INT_STAT) & FEEDER_INT_AES_MASK;
  if (pending) {
    // Writing the pending bits back clears them; the second read catches a bit that stays set,
    // which would otherwise look like the completion of the coming run.
    sss_write(FEEDER_INT_STAT, pending);
    if (sss_read(FEEDER_INT_STAT) & FEEDER_INT_AES_MASK) {
      KLOG("Fail to clear pending interrupts\n");
      return ERR_BAD_STATE;
    }
  }
  return 0;
}

// A failure is only logged, so the clean-up cannot change the result of the run.
void finish_buf(const uint8_t *buf, size_t len) {
  long rc = keslin_finish_dma((void *)buf, len, kDmaBufFlags);
  if (rc < 0) KLOG("Failed to destroy dma descr: rc(%d)\n", (int)rc);
}

}  // namespace

int sss_aes_config_mode(size_t key_len, uint32_t key_type, uint32_t mode, int encrypt,
                        uint32_t *ctrl) {
  uint32_t v;
  if (key_type == SSS_KEY_PLAIN) {
    switch (key_len) {
      case 16: v = AES_CTRL_KEY_128; break;
      case 24: v = AES_CTRL_KEY_192; break;
      case 32: v = AES_CTRL_KEY_256; break;
      default:
        KLOG("Bad key len %ld\n", (long)key_len);
        return ERR_INVALID_ARGS;
    }
  } else if (key_type == SSS_KEY_KM_BLACK) {
    if (key_len != SSS_BLACK_KEY_LEN) return ERR_INVALID_ARGS;
    // The 48 bytes are the wrapped form; the key inside is 32 bytes long, so the engine runs as
    // AES-256.
    v = AES_CTRL_KEY_256;
  } else {
    KLOG("Bad key type %d\n", (int)key_type);
    return ERR_INVALID_ARGS;
  }
  switch (mode) {
    case SSS_AES_MODE_ECB: break;
    case SSS_AES_MODE_CBC: v |= AES_CTRL_MODE_CBC; break;
    case SSS_AES_MODE_GCM: v |= AES_CTRL_MODE_GCM; break;
    default:
      KLOG("Bad mode %d\n", (int)mode);
      return ERR_INVALID_ARGS;
  }
  if (!encrypt) v |= AES_CTRL_DECRYPT;
  sss_write(AES_CTRL, v);
  if (ctrl) *ctrl = v;
  return 0;
}

int sss_aes_load_key(const uint8_t *key, size_t key_len, uint32_t key_type) {
  if (key_len > SSS_BLACK_KEY_LEN) {
    KLOG("Wrong key len size\n");
    return ERR_INVALID_ARGS;
  }
  // Key bytes may come at any alignment and in three lengths, so they are copied into a local
  // buffer first. Past this point the function has one exit, which wipes the copy.
  uint8_t buf[SSS_BLACK_KEY_LEN] = {};
  memcpy(buf, key, key_len);
  int rc = 0;
  if (key_type == SSS_KEY_KM_BLACK) {
    rc = sss_km_import_black_key(buf, key_len, SSS_KM_KEY_LEN);
  } else if (key_type == SSS_KEY_PLAIN) {
    if (key_len == 16 || key_len == 24 || key_len == 32) {
      // Right-aligned: the key's last word lands in the last key register.
      uint32_t first = (uint32_t)(32 - key_len) / 4;
      // A 16-byte key gives first = 4 and fills words 4 to 7, a 24-byte key starts at word 2, and
      // a 32-byte key fills words 0 to 7.
      for (uint32_t i = 0; i < key_len / 4; i++)
        sss_write(AES_KEY + 4 * (first + i), sss_le32(buf + 4 * i));
    } else {
      rc = ERR_INVALID_ARGS;
    }
  } else {
    KLOG("Unsupported key type %x\n", (unsigned)key_type);
    rc = ERR_INVALID_ARGS;
  }
  sss_wipe(buf, sizeof buf);
  return rc;
}

// Each chaining mode takes exactly one IV length and has its own registers: four words for CBC,
// three for GCM. ECB succeeds without looking at iv.
int sss_aes_load_iv(const uint8_t *iv, size_t iv_len, uint32_t mode) {
  uint32_t reg, words;
  if (mode == SSS_AES_MODE_ECB) return 0;
  if (mode == SSS_AES_MODE_CBC) {
    if (iv_len != SSS_CBC_IV_LEN) return ERR_BAD_LEN;
    reg = AES_IV;
    words = 4;
  } else if (mode == SSS_AES_MODE_GCM) {
    if (iv_len != SSS_GCM_IV_LEN) return ERR_BAD_LEN;
    reg = AES_GCM_IV;
    words = 3;
  } else {
    return ERR_INVALID_ARGS;
  }
  uint8_t buf[16] = {};
  memcpy(buf, iv, iv_len);
  for (uint32_t i = 0; i < words; i++) sss_write(reg + 4 * i, sss_le32(buf + 4 * i));
  sss_wipe(buf, sizeof buf);
  return 0;
}

void sss_aes_clear_key(uint32_t key_type) {
  if (key_type == SSS_KEY_PLAIN) {
    // Clears the eight words whatever the key length was, so the caller need not pass it.
    for (uint32_t i = 0; i < 8; i++) sss_write(AES_KEY + 4 * i, 0);
  } else if (key_type == SSS_KEY_KM_BLACK) {
    (void)sss_km_destroy_key();
  }
}

// Returns the index after the last record written, so a second buffer can continue the same chain:
// run_aes_dma_desc puts the AAD at record 0 and starts the input at the returned index. On -1 the
// buffer may already be prepared, and the caller has to finish it.
int sss_dma_prepare_descr(const uint8_t *buf, size_t len, enum sss_dma_half half, int start) {
  // The division rounds down: 255 pages and 16 bytes give 255 and pass, 256 whole pages are
  // refused before anything is prepared.
  if (len / SSS_PAGE_SIZE >= kMaxPages) {
    KLOG("message length exceeds the limitation\n");
    return -1;
  }
  struct keslin_dma_pmem ranges[kMaxPages];
  memset(ranges, 0, sizeof ranges);
  long rc = keslin_prepare_dma((void *)buf, len, kDmaBufFlags, ranges, kMaxPages);
  if (rc < 0) {
    KLOG("Fail to prepare dma\n");
    return -1;
  }
  size_t written = 0;
  int rec = start;
  for (size_t i = 0; i < kMaxPages; i++) {
    if (rec >= SSS_DMA_MAX_RECORDS) return -1;
    struct sss_dma_desc *d =
        half == SSS_DMA_IN ? &sss_dma_table.rec[rec].in : &sss_dma_table.rec[rec].out;
    d->flags = SSS_DMA_DESC_FLAGS;
    d->addr_hi = (uint32_t)(ranges[i].paddr >> 32);
    d->addr_lo = (uint32_t)ranges[i].paddr;
    d->len = ranges[i].size;
    written += ranges[i].size;
    rec++;
    // The chain ends when the ranges cover len. A 5000-byte buffer that starts 904 bytes before a
    // page end gives 904 + 4096 = 5000, two records.
    if (written >= len) return rec;
  }
  return -1;
}

int run_aes_dma_desc(const uint8_t *in, size_t in_len, uint8_t *output, size_t out_len,
                     const uint8_t *aad, size_t aad_len) {
  // An empty CBC message passes the block check of sss_aes_run_cbc and is refused here; the key is
  // loaded by then and the caller clears it.
  if (in_len == 0 || out_len == 0) {
    KLOG("input or output len invalid\n");
    return ERR_INVALID_ARGS;
  }
  KASSERT(output);
  // All 100 records, so no descriptor of an earlier, longer run survives.
  memset(sss_dma_table.rec, 0, sizeof sss_dma_table.rec);

  int result = 0;
  // How far the clean-up goes back: 3 output, input and AAD; 2 input and
  // AAD; 1 the AAD only.
  int prepared = 0;
  // Record indexes: a is the end of the AAD and the start of the input, i the end of the input
  // chain, o the end of the output chain.
  int a = 0, i = 0, o = 0;
  if (aad_len) {
    if (!aad) {
      KLOG("Fail to read aad\n");
      return ERR_INVALID_ARGS;
    }
    // Raised before the call, because the helper can fail after the kernel has prepared the
    // buffer, for example when the records run out. The same holds for the input and the output
    // below.
    prepared = 1;
    a = sss_dma_prepare_descr(aad, aad_len, SSS_DMA_IN, 0);
    if (a < 0) {
      KLOG("Fail to prepare dma descr for aad\n");
      result = ERR_BAD_STATE;
      goto clean;
    }
  }
  prepared = 2;
  i = sss_dma_prepare_descr(in, in_len, SSS_DMA_IN, a);
  if (i < 0) {
    KLOG("Fail to prepare dma descr for input\n");
    result = ERR_BAD_STATE;
    goto clean;
  }
  // The buffer is prepared once, as input, and so must be finished once; prepared stays at 2. With
  // two AAD and four text records, a = 2 and i = 6, so records 2 to 5 of the input chain are
  // copied to output records 0 to 3 and o = 4.
  if (output == in) {
    // In place: the output chain is the input ranges, from record 0.
    for (int k = 0; k < i - a; k++) {
      sss_dma_table.rec[k].out = sss_dma_table.rec[a + k].in;
      sss_dma_table.rec[k].out.flags = SSS_DMA_DESC_FLAGS;
    }
    o = i - a;
  } else {
    prepared = 3;
    o = sss_dma_prepare_descr(output, out_len, SSS_DMA_OUT, 0);
    if (o < 0) {
      KLOG("Fail to prepare dma descr for output\n");
      result = ERR_BAD_STATE;
      goto clean;
    }
  }
  {
    // The longer chain sets the table length. A record is 32 bytes, so i = 6 and o = 4 give 192
    // bytes; the shorter chain's spare descriptors are zero from the memset above.
    const uint32_t table_len = (uint32_t)(i > o ? i : o) * sizeof(struct sss_dma_record);
    struct keslin_dma_pmem table = {};
    long rc = keslin_prepare_dma(&sss_dma_table, table_len, kDmaTableFlags, &table, 1);
    if (rc < 0) {
      KLOG("Fail to prepare dma descr\n");
      // The kernel's own code is passed on here, while a buffer that cannot be prepared gives
      // ERR_BAD_STATE.
      result = (int)rc;
      goto clean;
    }
    // Read-modify-write, so that the other control bits survive.
    sss_write(FEEDER_CTRL, sss_read(FEEDER_CTRL) & ~FEEDER_CTRL_ROUTE);
    sss_write(FEEDER_DESC_CFG, FEEDER_DESC_CFG_VALUE);
    sss_write(FEEDER_DESC_ADDR_LO, (uint32_t)table.paddr);
    sss_write(FEEDER_DESC_ADDR_HI, (uint32_t)(table.paddr >> 32));
    sss_write(FEEDER_DESC_LEN, table_len);

    bool done = false;
    for (uint32_t left = SSS_AES_POLL_READS; left; left--) {
      // The run counts as done when all bits of FEEDER_INT_DONE are set together, not at the first
      // of them.
      if ((sss_read(FEEDER_INT_STAT) & FEEDER_INT_DONE) == FEEDER_INT_DONE) {
        done = true;
        break;
      }
    }
    if (done) {
      // After a timeout the bits are left as they are; aes_engine_ready clears stale ones before
      // the next run.
      sss_write(FEEDER_INT_STAT, FEEDER_INT_AES_MASK);
    } else {
      KLOG("AES timed out\n");
      result = ERR_TIMED_OUT;
    }
    if (keslin_finish_dma(&sss_dma_table, table_len, kDmaTableFlags) < 0)
      KLOG("Failed to finish_dma descr\n");
  }
clean:
  if (prepared >= 3) finish_buf(output, out_len);
  if (prepared >= 2) finish_buf(in, in_len);
  // prepared reaches 2 even without AAD, hence the second condition.
  if (prepared >= 1 && aad_len) finish_buf(aad, aad_len);
  return result;
}

int sss_aes_run_cbc(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                    const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len,
                    uint32_t mode, uint32_t key_type, int encrypt) {
  if (!key || !iv || !in || !out) {
    KLOG("Wrong input args\n");
    return ERR_INVALID_ARGS;
  }
  if (in_len % SSS_AES_BLOCK) {
    KLOG("Only support input with block aligned size\n");
    return ERR_INVALID_ARGS;
  }
  int rc = aes_engine_ready(true);
  if (rc) return rc;
  rc = sss_aes_config_mode(key_len, key_type, mode, encrypt, nullptr);
  if (rc) {
    KLOG("Fail to config aes mode\n");
    return rc;
  }
  rc = sss_aes_load_key(key, key_len, key_type);
  if (rc) {
    KLOG("Fail to load key\n");
    return rc;
  }
  // From here on the key is in the engine, so a failed IV load must not return early but fall
  // through to sss_aes_clear_key.
  int result = sss_aes_load_iv(iv, iv_len, mode);
  if (result) {
    KLOG("Fail to load IV\n");
  } else {
    rc = run_aes_dma_desc(in, in_len, out, out_len, nullptr, 0);
    // Success is reported as the byte count, so a caller has to test for a negative result, not
    // for non-zero.
    result = rc ? rc : (int)in_len;
  }
  sss_aes_clear_key(key_type);
  return result;
}

int sss_aes_run_gcm(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                    const uint8_t *aad, size_t aad_len, const uint8_t *in, size_t in_len,
                    uint8_t *out, size_t out_len, uint32_t key_type, const uint8_t *tag_in,
                    size_t tag_in_len, uint8_t *tag_out, size_t tag_out_len, int encrypt) {
  // Picks the tag of the current direction, so that one check covers both. A null tag is accepted
  // when its length is 0.
  const uint8_t *tag = encrypt ? tag_out : tag_in;
  size_t tag_len = encrypt ? tag_out_len : tag_in_len;
  if (!key || !iv || !in || tag_len > SSS_GCM_TAG_MAX || (!tag && tag_len)) {
    KLOG("Wrong input args\n");
    return ERR_INVALID_ARGS;
  }
  int rc = aes_engine_ready(false);
  if (rc) return rc;
  rc = sss_aes_config_mode(key_len, key_type, SSS_AES_MODE_GCM, encrypt, nullptr);
  if (rc) {
    KLOG("Fail to config aes mode\n");
    return rc;
  }
  // Each length takes two registers, and the upper one is written as 0.
  sss_write(AES_AAD_LEN, (uint32_t)aad_len);
  sss_write(AES_AAD_LEN + 4, 0);
  sss_write(AES_TEXT_LEN, (uint32_t)in_len);
  sss_write(AES_TEXT_LEN + 4, 0);
  rc = sss_aes_load_key(key, key_len, key_type);
  if (rc) {
    KLOG("Fail to load key\n");
    return rc;
  }
  uint8_t engine_tag[SSS_GCM_TAG_MAX] = {};
  int result = sss_aes_load_iv(iv, iv_len, SSS_AES_MODE_GCM);
  if (result) {
    KLOG("Fail to load IV\n");
  } else {
    rc = run_aes_dma_desc(in, in_len, out, out_len, aad, aad_len);
    result = rc ? rc : (int)in_len;
    // The engine delivers 16 tag bytes into a zeroed 32-byte buffer; a caller that asks for 20
    // gets those 16 and four zeros.
    for (uint32_t w = 0; w < 4; w++) sss_put_le32(engine_tag + 4 * w, sss_read(AES_TAG_OUT + 4 * w));
    sss_write(AES_STATUS, AES_STATUS_OUT_READY);
    if (encrypt) {
      if (tag_out_len) memcpy(tag_out, engine_tag, tag_out_len);
    } else if (sss_ct_diff(tag_in, engine_tag, tag_in_len)) {
      KLOG("Tag hash mismatch\n");
      // Replaces whatever the run returned, ERR_TIMED_OUT included. The plaintext is already in
      // out at this point.
      result = ERR_FAULT;
    }
  }
  sss_wipe(engine_tag, sizeof engine_tag);
  sss_aes_clear_key(key_type);
  return result;
}

// --- Entry points --------------------------------------------------------------------

int crypto_aes_cbc_enc(uint8_t *ct, size_t ct_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t, const uint8_t *iv, size_t iv_len,
                       const uint8_t *pt, size_t pt_len) {
  // The CBC entry points assert their pointers before the start-up check; the GCM ones have no
  // asserts and leave null pointers to sss_aes_run_gcm, which returns ERR_INVALID_ARGS for a null
  // key, IV or input.
  KASSERT(key);
  KASSERT(iv);
  KASSERT(ct);
  KASSERT(pt);
  if (!SSS_CHECK_INIT(__func__)) return ERR_NOT_READY;
  return sss_aes_run_cbc(key, key_len, iv, iv_len, pt, pt_len, ct, ct_len, SSS_AES_MODE_CBC,
                         key_type, 1);
}

int crypto_aes_cbc_dec(uint8_t *pt, size_t pt_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t, const uint8_t *iv, size_t iv_len,
                       const uint8_t *ct, size_t ct_len) {
  KASSERT(key);
  KASSERT(iv);
  KASSERT(ct);
  KASSERT(pt);
  if (!SSS_CHECK_INIT(__func__)) return ERR_NOT_READY;
  return sss_aes_run_cbc(key, key_len, iv, iv_len, ct, ct_len, pt, pt_len, SSS_AES_MODE_CBC,
                         key_type, 0);
}

int crypto_aes_gcm_enc(uint8_t *tag, size_t tag_len, uint8_t *ct, size_t ct_len,
                       const uint8_t *key, size_t key_len, uint32_t key_type, uint32_t,
                       const uint8_t *iv, size_t iv_len, const uint8_t *aad, size_t aad_len,
                       const uint8_t *pt, size_t pt_len) {
  if (!SSS_CHECK_INIT(__func__)) return ERR_NOT_READY;
  return sss_aes_run_gcm(key, key_len, iv, iv_len, aad, aad_len, pt, pt_len, ct, ct_len,
                         key_type, nullptr, 0, tag, tag_len, 1);
}

int crypto_aes_gcm_dec(uint8_t *pt, size_t pt_len, const uint8_t *key, size_t key_len,
                       uint32_t key_type, uint32_t, const uint8_t *iv, size_t iv_len,
                       const uint8_t *aad, size_t aad_len, const uint8_t *tag, size_t tag_len,
                       const uint8_t *ct, size_t ct_len) {
  if (!SSS_CHECK_INIT(__func__)) return ERR_NOT_READY;
  return sss_aes_run_gcm(key, key_len, iv, iv_len, aad, aad_len, ct, ct_len, pt, pt_len,
                         key_type, tag, tag_len, nullptr, 0, 0);
}
