// The SSS hash engine: SHA-256/384/512 by FIFO, by single-region DMA and by
// descriptor DMA; HMAC-SHA-256 with raw or key-manager keys; HMAC-SHA-512 and
// the HKDF-SHA-512 expand step on the key the engine holds; key clearing.

#include <string.h>

#include "dlog.h"
#include "sss.h"
#include "sss_regs.h"

// Drives one hash engine through its registers in a fixed order: set the source, length and mode,
// feed the message, then wait for the digest and read it out. A message arrives by CPU writes to a
// FIFO, by a DMA of one physical range, or by a DMA that walks a descriptor table built here. HMAC
// takes the FIFO path with a key already placed in the engine, so key loading must come before the
// run and key clearing after it. The engine, its key and the single descriptor table are shared
// state, so calls must not interleave.
#define LOG_TAG "sss-hash"

using namespace sss;

static_assert(sizeof(sss_dma_region) == 16, "DMA records are 16 bytes");

namespace {

// The values index kMode, kChunk and kDigestWords, so a new code needs an entry at the same
// position in all three tables.
enum hash_code : uint32_t {
  HASH_SHA256 = 0,
  HASH_HMAC_SHA256 = 1,
  HASH_SHA384 = 2,
  HASH_SHA512 = 3,
  HASH_HMAC_SHA512 = 4,
};

constexpr uint32_t kMode[] = {HASH_MODE_SHA256, HASH_MODE_HMAC_SHA256, HASH_MODE_SHA384,
                              HASH_MODE_SHA512, HASH_MODE_HMAC_SHA512};
// Most bytes written to the FIFO per ready wait; equal to the block size of the hash, 64 for
// SHA-256 and 128 for SHA-384 and SHA-512.
constexpr uint32_t kChunk[] = {64, 64, 128, 128, 128};
// Digest length in 32-bit words: the 12 of SHA-384 give 48 bytes.
constexpr uint32_t kDigestWords[] = {8, 8, 12, 16, 16};

constexpr size_t kHmac256Block = 64;
constexpr size_t kHmac512Block = 128;

// One record as the DMA engine reads it, with the high address word ahead of the low one. The size
// check below keeps table_len equal to what the device walks.
struct ddma_desc {
  uint32_t ctrl;
  uint32_t addr_hi;
  uint32_t addr_lo;
  uint32_t len;
};
static_assert(sizeof(ddma_desc) == 16);

// The descriptor table; 128-byte aligned so that it never crosses a page.
alignas(128) ddma_desc ddma_table[SSS_DDMA_MAX_REGIONS];

// The length is in bytes and its high word is zero, so one run covers less than 4 GiB. The mode
// goes in last, once source and length are set.
void write_hash_setup(uint32_t src, uint32_t len, hash_code code) {
  sss_write(HASH_CFG, HASH_CFG_VALUE);
  sss_write(HASH_SRC, src);
  sss_write(HASH_MSG_LEN_LO, len);
  sss_write(HASH_MSG_LEN_HI, 0);
  sss_write(HASH_UNNAMED_1030, 0);
  sss_write(HASH_UNNAMED_1034, 0);
  sss_write(HASH_CTRL, kMode[code]);
}

// Acknowledges the ready bit before reading, so that the wait of a later run is for its own
// digest. The caller's buffer must hold the full digest of the code.
void read_digest(uint8_t *out, hash_code code) {
  sss_hash_status_wait_for_any_bit(HASH_ST_DIGEST_READY);
  sss_write(HASH_STATUS, HASH_ST_DIGEST_READY);
  for (uint32_t i = 0; i < kDigestWords[code]; i++) {
    uint32_t w = sss_read(HASH_RESULT + 4 * i);
    // Copied as bytes because out need not be word aligned; word 1 lands in bytes 4 to 7.
    memcpy(out + 4 * i, &w, 4);
  }
}

// The digest is read after the last message byte has been fed, so out may be the message buffer
// itself; sss_hkdf_sha512_expand relies on this. An empty message skips the loop and goes straight
// to the digest.
void sss_hash_fifo_run(uint8_t *out, const void *msg, size_t len, hash_code code) {
  write_hash_setup(HASH_SRC_FIFO, (uint32_t)len, code);
  const uint8_t *p = (const uint8_t *)msg;
  for (size_t done = 0; done < len;) {
    // A 100-byte message under SHA-256 goes in as 64 bytes and then 36.
    size_t n = len - done < kChunk[code] ? len - done : kChunk[code];
    sss_hash_status_wait_for_any_bit(HASH_ST_FIFO_READY);
    sss_write_fifo(sss_reg(HASH_FIFO_IN), p + done, n);
    done += n;
  }
  read_digest(out, code);
}

int sss_hash_dma_run(uint8_t *out, uint32_t addr_lo, uint32_t addr_hi, uint32_t len,
                     hash_code code) {
  sss_write(DMA_ROUTE, DMA_ROUTE_HASH);
  write_hash_setup(HASH_SRC_DMA, len, code);
  sss_write(DMA_HASH_ADDR_LO, addr_lo);
  sss_write(DMA_HASH_ADDR_HI, addr_hi);
  sss_write(DMA_HASH_CTRL, 0);
  // Drops completions left from an earlier transfer before the length is written, since a stale
  // one would end the wait below too early.
  sss_write(DMA_INTR_PENDING, 0xffffffffu);
  sss_write(DMA_HASH_LEN, len);
  int rc = sss_wait_for_feeder_dma(DMA_INTR_HASH_DONE);
  // On failure out is left untouched.
  if (rc < 0) return rc;
  sss_write(DMA_INTR_PENDING, DMA_INTR_HASH_DONE);
  read_digest(out, code);
  return 0;
}

size_t digest_size(hash_code code) { return kDigestWords[code] * 4; }

// The size must match exactly: 48 for SHA-384, and a larger buffer is refused. Success returns the
// digest length, not 0.
int hash_fifo(uint8_t *out, size_t out_size, const void *msg, size_t msg_len, hash_code code) {
  if (out_size != digest_size(code)) return ERR_INVALID_ARGS;
  sss_hash_fifo_run(out, msg, msg_len, code);
  return (int)out_size;
}

int hash_phys(uint8_t *out, size_t out_size, uint32_t addr_lo, uint32_t addr_hi, uint32_t len,
              hash_code code) {
  if (out_size != digest_size(code)) return ERR_INVALID_ARGS;
  int rc = sss_hash_dma_run(out, addr_lo, addr_hi, len, code);
  return rc < 0 ? rc : (int)out_size;
}

// Hashes the regions as one message in array order. The table is handed to the device before the
// transfer and taken back after it, on success and on failure alike.
int hash_ddma(uint8_t *out, size_t out_size, const sss_dma_region *regions, uint32_t count,
              uint32_t ctrl_word, hash_code code) {
  if (count > SSS_DDMA_MAX_REGIONS) return ERR_INVALID_ARGS;
  memset(ddma_table, 0, sizeof(ddma_table));
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t lo = (uint32_t)regions[i].paddr;
    // Testing the low word is enough for 16-byte alignment, because the high word adds multiples
    // of 2^32.
    if (lo % 16) return ERR_INVALID_ARGS;
    ddma_table[i] = {ctrl_word, (uint32_t)(regions[i].paddr >> 32), lo, regions[i].size};
    total += regions[i].size;
  }
  size_t table_len = count * sizeof(ddma_desc);
  struct keslin_dma_pmem pmem = {};
  // One pmem entry is passed, so the table has to be a single physical piece; its alignment
  // provides that.
  long rc = keslin_prepare_dma(ddma_table, table_len, KESLIN_DMA_FLAG_TO_DEVICE, &pmem, 1);
  if (rc < 0) return (int)rc;
  int result = ERR_INVALID_ARGS;
  // A wrong size is found after the table was prepared, so it falls through to keslin_finish_dma
  // with the preset error instead of returning here.
  if (out_size == digest_size(code)) {
    sss_write(DMA_ROUTE, DMA_ROUTE_HASH);
    write_hash_setup(HASH_SRC_DMA, total, code);
    sss_write(DDMA_CTRL, 0);
    sss_write(DDMA_TABLE_ADDR_HI, (uint32_t)(pmem.paddr >> 32));
    sss_write(DDMA_TABLE_ADDR_LO, (uint32_t)pmem.paddr);
    sss_write(DMA_INTR_PENDING, 0xffffffffu);
    sss_write(DDMA_TABLE_LEN, (uint32_t)table_len);
    result = sss_wait_for_feeder_dma(DMA_INTR_HASH_DONE);
    if (result == 0) {
      sss_write(DMA_INTR_PENDING, DMA_INTR_HASH_DONE);
      read_digest(out, code);
      result = (int)out_size;
    }
  }
  // A failure here is logged and does not change the result, as the digest has already been read.
  if (keslin_finish_dma(ddma_table, table_len, KESLIN_DMA_FLAG_TO_DEVICE) < 0)
    DLOG("Failed to finish_dma for ddma op\n");
  return result;
}

// Writes a zero-padded raw HMAC key of `block` bytes into the engine.
void write_hmac_key(const void *key, size_t key_len, size_t block) {
  alignas(4) uint8_t buf[kHmac512Block] = {};
  // Callers make sure that key_len is at most block. The test keeps a null pointer with length 0
  // away from memcpy.
  if (key_len) memcpy(buf, key, key_len);
  sss_write_fifo(sss_reg(HASH_HMAC_KEY), buf, block);
  secure_wipe(buf, sizeof(buf));
}

// Two waits are needed: one until the engine accepts the clear, one until the key is gone. The
// second bit is then acknowledged for the next clear.
void clear_raw_hash_key() {
  sss_hash_status_wait_for_any_bit(HASH_ST_KEY_CLEAR_READY);
  sss_write(HASH_CTRL, HASH_CTRL_KEY_CLEAR);
  sss_hash_status_wait_for_any_bit(HASH_ST_KEY_CLEARED);
  sss_write(HASH_STATUS, HASH_ST_KEY_CLEARED);
}

// Leaves no state of the previous computation in the engine.
void flush_engine() {
  alignas(4) static const uint8_t zeros[64] = {};
  alignas(4) uint8_t scratch[SSS_SHA512_SIZE];
  // A plain SHA-512 of zeros replaces the previous result with a digest that depends on no key or
  // message.
  sss_hash_fifo_run(scratch, zeros, sizeof(zeros), HASH_SHA512);
  secure_wipe(scratch, sizeof(scratch));
}

}  // namespace

int sss_sha256(uint8_t *out, size_t out_size, const void *msg, size_t msg_len) {
  return hash_fifo(out, out_size, msg, msg_len, HASH_SHA256);
}
int sss_sha384(uint8_t *out, size_t out_size, const void *msg, size_t msg_len) {
  return hash_fifo(out, out_size, msg, msg_len, HASH_SHA384);
}
int sss_sha512(uint8_t *out, size_t out_size, const void *msg, size_t msg_len) {
  return hash_fifo(out, out_size, msg, msg_len, HASH_SHA512);
}

int sss_sha256_phys(uint8_t *out, size_t out_size, uint32_t lo, uint32_t hi, uint32_t len) {
  return hash_phys(out, out_size, lo, hi, len, HASH_SHA256);
}
int sss_sha384_phys(uint8_t *out, size_t out_size, uint32_t lo, uint32_t hi, uint32_t len) {
  return hash_phys(out, out_size, lo, hi, len, HASH_SHA384);
}
int sss_sha512_phys(uint8_t *out, size_t out_size, uint32_t lo, uint32_t hi, uint32_t len) {
  return hash_phys(out, out_size, lo, hi, len, HASH_SHA512);
}

int sss_sha256_ddma(uint8_t *out, size_t out_size, const sss_dma_region *regions,
                    uint32_t count, uint32_t ctrl_word) {
  return hash_ddma(out, out_size, regions, count, ctrl_word, HASH_SHA256);
}
int sss_sha384_ddma(uint8_t *out, size_t out_size, const sss_dma_region *regions,
                    uint32_t count, uint32_t ctrl_word) {
  return hash_ddma(out, out_size, regions, count, ctrl_word, HASH_SHA384);
}
int sss_sha512_ddma(uint8_t *out, size_t out_size, const sss_dma_region *regions,
                    uint32_t count, uint32_t ctrl_word) {
  return hash_ddma(out, out_size, regions, count, ctrl_word, HASH_SHA512);
}

// Runs two key-manager commands, one to derive the key and one to load it into the hash engine.
// The key itself does not pass through this code.
int sss_km_load_hash_key(const void *deriv_data, size_t len) {
  sss_write(KM_UNNAMED_2800, 1);
  sss_write(KM_DEST_CFG, KM_DEST_CFG_VALUE);
  sss_write(KM_UNNAMED_2008, 1);
  if (len < 5 || len > KM_DERIV_DATA_SIZE || !deriv_data) return ERR_INVALID_ARGS;

  alignas(4) uint8_t block[KM_DERIV_DATA_SIZE] = {};
  memcpy(block, deriv_data, len);
  sss_km_status_wait_for_value(KM_ST_BUSY, 0);
  // The whole zero-padded block is written; the true length follows separately in KM_DERIV_LEN.
  sss_write_fifo(sss_reg(KM_DERIV_DATA), block, sizeof(block));
  sss_write(KM_DERIV_LEN, (uint32_t)len);
  sss_write(KM_CMD, KM_CMD_HASH_DERIVE);
  sss_km_status_wait_for_any_bit(KM_ST_DONE);
  // Acknowledged before the load command, or the second wait would see the completion of the
  // first.
  sss_write(KM_STATUS, KM_ST_DONE);
  secure_wipe(block, sizeof(block));

  sss_km_status_wait_for_value(KM_ST_BUSY, 0);
  sss_write(KM_CMD, KM_CMD_HASH_LOAD);
  sss_km_status_wait_for_any_bit(KM_ST_DONE);
  sss_write(KM_STATUS, KM_ST_DONE);
  // Done says that the command ended; this bit says whether a key is in place.
  return (sss_read(KM_STATUS) & KM_ST_HASH_KEY_LOADED) ? 0 : ERR_FAULT;
}

// An unknown key type is reported, but the engine is flushed all the same.
int sss_hash_clear_key(uint32_t key_type) {
  int rc = 0;
  if (key_type == SSS_KEY_TYPE_KM) {
    sss_km_status_wait_for_value(KM_ST_BUSY, 0);
    sss_write(KM_CMD, KM_CMD_HASH_CLEAR);
    sss_km_status_wait_for_any_bit(KM_ST_DONE);
    sss_write(KM_STATUS, KM_ST_DONE);
  } else if (key_type == SSS_KEY_TYPE_RAW) {
    clear_raw_hash_key();
  } else {
    rc = ERR_INVALID_ARGS;
  }
  flush_engine();
  return rc;
}

int sss_hmac_sha256(uint8_t *out, size_t out_size, const void *key, size_t key_len,
                    uint32_t key_type, const void *msg, size_t msg_len, bool clear_key) {
  if (key_type != SSS_KEY_TYPE_RAW && key_type != SSS_KEY_TYPE_KM) return ERR_INVALID_ARGS;

  alignas(4) uint8_t hashed[SSS_SHA256_SIZE];
  // HMAC replaces a key longer than its block by its digest: 100 bytes become 32, while a key of
  // exactly 64 is used as it is. For a key-manager key these bytes are derivation data and are not
  // hashed.
  if (key_type == SSS_KEY_TYPE_RAW && key_len > kHmac256Block) {
    int rc = sss_sha256(hashed, sizeof(hashed), key, key_len);
    if (rc < 0) return rc;
    key = hashed;
    key_len = sizeof(hashed);
  }
  if (out_size != SSS_SHA256_SIZE || (!key && key_len)) {
    secure_wipe(hashed, sizeof(hashed));
    return ERR_INVALID_ARGS;
  }

  int rc;
  if (key_type == SSS_KEY_TYPE_RAW) {
    write_hmac_key(key, key_len, kHmac256Block);
    rc = 0;
  } else {
    rc = sss_km_load_hash_key(key, key_len);
  }
  secure_wipe(hashed, sizeof(hashed));
  if (rc == 0) {
    sss_hash_fifo_run(out, msg, msg_len, HASH_HMAC_SHA256);
    rc = (int)SSS_SHA256_SIZE;
  }
  // Also runs when loading the key failed. A clearing error replaces the earlier result, so a
  // digest in out can come with a negative return.
  if (clear_key) {
    int crc = sss_hash_clear_key(key_type);
    if (crc) rc = crc;
  }
  return rc;
}

// Differs from the SHA-256 form: raw keys alone, keys over 128 bytes refused instead of hashed, a
// larger out accepted, and 0 returned on success.
int sss_hmac_sha512(uint8_t *out, size_t out_size, const void *key, size_t key_len,
                    const void *msg, size_t msg_len, bool clear_key) {
  if (!out || out_size < SSS_SHA512_SIZE || key_len > kHmac512Block) return ERR_INVALID_ARGS;
  int rc = ERR_INVALID_ARGS;
  if (key || !key_len) {
    write_hmac_key(key, key_len, kHmac512Block);
    sss_hash_fifo_run(out, msg, msg_len, HASH_HMAC_SHA512);
    rc = 0;
  }
  if (clear_key) {
    clear_raw_hash_key();
    flush_engine();
  }
  return rc;
}

// Leaves the key in the engine for sss_hkdf_sha512_expand, which takes no key of its own.
int sss_hmac_sha512_load_key(const void *key, size_t key_len, uint32_t key_type) {
  if (key_type == SSS_KEY_TYPE_KM) return sss_km_load_hash_key(key, key_len);
  if (key_type != SSS_KEY_TYPE_RAW || key_len > kHmac512Block || (!key && key_len))
    return ERR_INVALID_ARGS;
  write_hmac_key(key, key_len, kHmac512Block);
  return 0;
}

int sss_hkdf_sha512_expand(uint8_t *out, size_t out_len, const void *info, size_t info_len,
                           uint32_t key_type, bool clear_key) {
  // The limits fit the buffer exactly: 64 bytes of T(i-1), 63 of info and the counter byte make
  // 128.
  constexpr size_t kMaxOut = 1024, kMaxInfo = 63, kHashLen = SSS_SHA512_SIZE;
  if (out_len > kMaxOut || info_len > kMaxInfo || (!info && info_len) ||
      (key_type != SSS_KEY_TYPE_RAW && key_type != SSS_KEY_TYPE_KM) || (!out && out_len))
    return ERR_INVALID_ARGS;

  alignas(4) uint8_t buf[kHmac512Block] = {};
  size_t done = 0;
  for (uint32_t i = 1; done < out_len; i++) {
    // T(1) = HMAC(info || 1); T(i) = HMAC(T(i-1) || info || i).
    size_t off = i == 1 ? 0 : kHashLen;
    // Copied again each round because the first digest overwrites the info at offset 0.
    if (info_len) memcpy(buf + off, info, info_len);
    // One byte is enough: 1024 bytes of output take 16 rounds.
    buf[off + info_len] = (uint8_t)i;
    sss_hash_fifo_run(buf, buf, off + info_len + 1, HASH_HMAC_SHA512);
    // An out_len of 100 takes 64 bytes from T(1) and 36 from T(2). With 0 the loop does not run.
    size_t n = out_len - done < kHashLen ? out_len - done : kHashLen;
    memcpy(out + done, buf, n);
    done += n;
  }
  secure_wipe(buf, sizeof(buf));
  if (clear_key) {
    int rc = sss_hash_clear_key(key_type);
    if (rc) return rc;
  }
  return (int)out_len;
}

int crypto_derive_and_load_tz_l1_ss_key(void) { return ERR_NOT_IMPLEMENTED; }
