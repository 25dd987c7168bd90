// GCM mode (SP 800-38D) over AES: key set-up and the per-message steps.
// Whole blocks go through the kernels; only a message's partial first block
// and its tail are handled byte by byte.

#include <cstring>

#include "crypto/gcm.h"
#include "internal/armv8.h"
#include "internal/constant_time.h"
#include "internal/fatal.h"

namespace {

// Encrypts or decrypts a message in pieces of any size while hashing its ciphertext. A key is set
// up once and then only read; the running state is in gcm_context, which gcm_set_iv resets before
// each message. AAD goes in first, then payload, then gcm_tag closes the hash. Bytes of an
// unfinished block are XORed straight into ghash_acc, and partial_aad or partial_msg records how
// many, so the multiplication by H waits until the block is full or its part of the message ends.
constexpr size_t kChunk = 3072;  // bytes per CTR + GHASH step of the split path

// Adds modulo 2^32 to the last four bytes only: 0xffffffff plus 1 gives 0, with no carry into the
// first twelve bytes.
void advance_counter(uint8_t counter[16], uint32_t blocks) {
  flx_store_be32(counter + 12, flx_load_be32(counter + 12) + blocks);
}

// Whole blocks of payload; returns the bytes done. The ciphertext (out when
// encrypting, in when decrypting) is hashed.
size_t bulk(const gcm_key *key, gcm_context *ctx, const uint8_t *in, uint8_t *out, size_t len,
            bool encrypt) {
  const size_t whole = len & ~(size_t)15;
  if (whole == 0) return 0;
  // The fused kernels hash and advance counter_block themselves; a kernel value of 0 selects the
  // split path below.
  if (key->kernel != 0) {
    return encrypt ? aes_gcm_armv8_encrypt_kernel(in, (uint64_t)whole * 8, out, ctx->ghash_acc,
                                                  ctx->counter_block, &key->key,
                                                  key->ghash_table)
                   : aes_gcm_armv8_decrypt_kernel(in, (uint64_t)whole * 8, out, ctx->ghash_acc,
                                                  ctx->counter_block, &key->key,
                                                  key->ghash_table);
  }
  size_t done = 0;
  while (done < whole) {
    // Both operands are multiples of 16, so n is too: 7000 bytes give whole = 6992, done as 3072,
    // 3072 and 848.
    size_t n = whole - done < kChunk ? whole - done : kChunk;
    // Decryption must hash before the CTR step, which destroys the ciphertext when in and out are
    // the same buffer.
    if (!encrypt) key->ghash_fn(ctx->ghash_acc, key->ghash_table, in + done, n);
    key->ctr_fn(in + done, out + done, n / 16, &key->key, ctx->counter_block);
    advance_counter(ctx->counter_block, (uint32_t)(n / 16));
    if (encrypt) key->ghash_fn(ctx->ghash_acc, key->ghash_table, out + done, n);
    done += n;
  }
  return whole;
}

int crypt(const gcm_key *key, gcm_context *ctx, const uint8_t *in, uint8_t *out, size_t len,
          bool encrypt) {
  // Checked before anything changes, so a refused call leaves the context and the output as they
  // were. The first comparison catches 64-bit wrap-around.
  uint64_t total = ctx->msg_len + len;
  if (total < ctx->msg_len || total > GCM_MAX_MSG_LEN) return 0;
  ctx->msg_len = total;

  // The first payload call closes the AAD; its last block counts as zero-padded because the
  // missing bytes were never XORed in.
  if (ctx->partial_aad != 0) {
    key->gmult_fn(ctx->ghash_acc, key->ghash_table);
    ctx->partial_aad = 0;
  }

  // Uses up the keystream left from the last call. With 5 bytes pending and 20 new ones, 11
  // complete the block and 9 go on to the tail code.
  unsigned n = ctx->partial_msg;
  if (n != 0) {
    while (n != 0 && len != 0) {
      uint8_t c_in = *in++;
      uint8_t c_out = (uint8_t)(c_in ^ ctx->keystream_block[n]);
      *out++ = c_out;
      ctx->ghash_acc[n] ^= encrypt ? c_out : c_in;
      len--;
      n = (n + 1) % 16;
    }
    if (n != 0) {
      ctx->partial_msg = n;
      return 1;
    }
    key->gmult_fn(ctx->ghash_acc, key->ghash_table);
    ctx->partial_msg = 0;
  }

  size_t done = bulk(key, ctx, in, out, len, encrypt);
  in += done;
  out += done;
  len -= done;

  if (len != 0) {
    // The whole keystream block is kept and the counter moves on at once, so a later call
    // continues at index partial_msg.
    key->block_fn(ctx->counter_block, ctx->keystream_block, &key->key);
    advance_counter(ctx->counter_block, 1);
    for (size_t i = 0; i < len; i++) {
      uint8_t c_in = in[i];
      uint8_t c_out = (uint8_t)(c_in ^ ctx->keystream_block[i]);
      out[i] = c_out;
      ctx->ghash_acc[i] ^= encrypt ? c_out : c_in;
    }
    ctx->partial_msg = (uint32_t)len;
  }
  return 1;
}

}  // namespace

void aes_ctr_set_key(gcm_key *gkey, const uint8_t *key, size_t key_bytes) {
  FLX_ASSERT(key_bytes == 128 / 8 || key_bytes == 192 / 8 || key_bytes == 256 / 8);
  aes_armv8_set_encrypt_key(key, (int)(key_bytes * 8), &gkey->key);
  gkey->block_fn = aes_armv8_encrypt_block;
  gkey->ctr_fn = aes_armv8_ctr32_encrypt_blocks;
  uint8_t h[16] = {0};
  // H is the encryption of the zero block, so the key schedule and block_fn must be set before
  // this.
  gkey->block_fn(h, h, &gkey->key);
  ghash_armv8_init(gkey->ghash_table, flx_load_be64(h), flx_load_be64(h + 8));
  constant_time_wipe(h, sizeof(h));
  gkey->gmult_fn = ghash_armv8_gmult;
  gkey->ghash_fn = ghash_armv8_ghash;
  gkey->kernel = 4;
}

void gcm_set_iv(const gcm_key *key, gcm_context *ctx, const uint8_t *iv, size_t iv_len) {
  std::memset(ctx->counter_block, 0, sizeof(ctx->counter_block));
  ctx->aad_len = 0;
  ctx->msg_len = 0;
  std::memset(ctx->ghash_acc, 0, sizeof(ctx->ghash_acc));
  ctx->partial_msg = 0;
  ctx->partial_aad = 0;

  uint32_t next;
  if (iv_len == 12) {
    std::memcpy(ctx->counter_block, iv, 12);
    ctx->counter_block[15] = 1;
    next = 2;
  } else {
    // Taken before the loop consumes iv_len. A 13-byte IV is hashed as one zero-padded block, then
    // a block whose last eight bytes hold 104.
    const uint64_t iv_bits = (uint64_t)iv_len * 8;
    while (iv_len >= 16) {
      for (int i = 0; i < 16; i++) ctx->counter_block[i] ^= iv[i];
      key->gmult_fn(ctx->counter_block, key->ghash_table);
      iv += 16;
      iv_len -= 16;
    }
    if (iv_len != 0) {
      for (size_t i = 0; i < iv_len; i++) ctx->counter_block[i] ^= iv[i];
      key->gmult_fn(ctx->counter_block, key->ghash_table);
    }
    uint8_t len_block[8];
    flx_store_be64(len_block, iv_bits);
    for (int i = 0; i < 8; i++) ctx->counter_block[8 + i] ^= len_block[i];
    key->gmult_fn(ctx->counter_block, key->ghash_table);
    next = flx_load_be32(ctx->counter_block + 12) + 1;
  }
  // The tag mask needs the initial counter block, so it is made before the word for the first
  // payload block is stored.
  key->block_fn(ctx->counter_block, ctx->tag_mask, &key->key);
  flx_store_be32(ctx->counter_block + 12, next);
}

int gcm_aad(const gcm_key *key, gcm_context *ctx, const uint8_t *aad, size_t len) {
  if (ctx->msg_len != 0) return 0;
  uint64_t total = ctx->aad_len + len;
  if (total < ctx->aad_len || total > GCM_MAX_AAD_LEN) return 0;
  ctx->aad_len = total;

  unsigned n = ctx->partial_aad;
  if (n != 0) {
    while (n != 0 && len != 0) {
      ctx->ghash_acc[n] ^= *aad++;
      len--;
      n = (n + 1) % 16;
    }
    if (n != 0) {
      ctx->partial_aad = n;
      return 1;
    }
    key->gmult_fn(ctx->ghash_acc, key->ghash_table);
    ctx->partial_aad = 0;
  }

  size_t whole = len & ~(size_t)15;
  if (whole != 0) {
    key->ghash_fn(ctx->ghash_acc, key->ghash_table, aad, whole);
    aad += whole;
    len -= whole;
  }
  for (size_t i = 0; i < len; i++) ctx->ghash_acc[i] ^= aad[i];
  ctx->partial_aad = (uint32_t)len;
  return 1;
}

int gcm_crypt(const gcm_key *key, gcm_context *ctx, const uint8_t *in, uint8_t *out,
              size_t len) {
  return crypt(key, ctx, in, out, len, true);
}

int gcm_decrypt(const gcm_key *key, gcm_context *ctx, const uint8_t *in, uint8_t *out,
                size_t len) {
  return crypt(key, ctx, in, out, len, false);
}

// Computes the tag but compares nothing; that is left to the caller. The accumulator is used up,
// so a second call would give a different value.
void gcm_tag(const gcm_key *key, gcm_context *ctx, uint8_t tag[16]) {
  if (ctx->partial_msg != 0 || ctx->partial_aad != 0) {
    key->gmult_fn(ctx->ghash_acc, key->ghash_table);
  }
  uint8_t lens[16];
  flx_store_be64(lens, ctx->aad_len * 8);
  flx_store_be64(lens + 8, ctx->msg_len * 8);
  for (int i = 0; i < 16; i++) ctx->ghash_acc[i] ^= lens[i];
  key->gmult_fn(ctx->ghash_acc, key->ghash_table);
  for (int i = 0; i < 16; i++) tag[i] = ctx->ghash_acc[i] ^ ctx->tag_mask[i];
}
