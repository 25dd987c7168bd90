// CKDF over the crypto library's AES-CMAC.

#define KASSERT_SRC "hwkey_ckdf"

#include "hwkey_ckdf.h"

#include <string.h>

#include "crypto/cipher.h"
#include "crypto/cmac.h"
#include "dolvane_util.h"
#include "kipc/assert.h"

// Fills out_key block by block, so when a later round fails the earlier blocks are already written
// and the caller must discard them. An out_len of 0 succeeds without computing a MAC.
int CKDF(uint8_t *out_key, size_t out_len, const uint8_t *secret, size_t secret_len,
         const uint8_t *fixed_input, size_t fixed_input_len) {
  KASSERT(out_key);
  KASSERT(secret);
  KASSERT(fixed_input);
  const cipher_method *cipher = secret_len == 16   ? aes_128_cbc_method()
                                : secret_len == 32 ? aes_256_cbc_method()
                                                   : nullptr;
  if (!cipher) return 1;
  cmac_ctx *ctx = cmac_ctx_new();
  if (!ctx) return 1;

  int rc = 0;
  uint8_t block[16];
  // The counter starts at 1 and goes in front of the fixed input. For out_len 40 the loop runs
  // three times and copies 16, 16 and 8 bytes.
  for (uint32_t i = 1; out_len > 0; i++) {
    const uint8_t counter[4] = {(uint8_t)(i >> 24), (uint8_t)(i >> 16), (uint8_t)(i >> 8),
                                (uint8_t)i};
    KASSERT(cipher->block_size <= sizeof(block));
    if (!cmac_start(ctx, secret, secret_len, cipher) ||
        !CMAC_Update(ctx, counter, sizeof(counter)) ||
        !CMAC_Update(ctx, fixed_input, fixed_input_len) || !CMAC_Final(ctx, block)) {
      rc = 1;
      break;
    }
    const size_t n = out_len < sizeof(block) ? out_len : sizeof(block);
    memcpy(out_key, block, n);
    dolvane_wipe(block, sizeof(block));
    out_key += n;
    out_len -= n;
  }
  // Needed for the break above, which skips the wipe inside the loop.
  dolvane_wipe(block, sizeof(block));
  cmac_ctx_release(ctx);
  return rc;
}
