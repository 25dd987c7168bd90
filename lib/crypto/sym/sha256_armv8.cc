// The SHA-256 block function on the ARMv8 SHA-256 instructions (SHA256H,
// SHA256H2, SHA256SU0, SHA256SU1), four rounds per step. Built where the
// processor has them.

#include "crypto/sha256.h"

#if defined(__ARM_FEATURE_SHA2)

#include <arm_neon.h>

#include "internal/sha256_k.h"

void sha256_block_armv8(uint32_t h[8], const uint8_t *data, size_t blocks) {
  uint32x4_t abcd = vld1q_u32(h);
  uint32x4_t efgh = vld1q_u32(h + 4);
  for (; blocks != 0; blocks--, data += 64) {
    const uint32x4_t save_abcd = abcd, save_efgh = efgh;
    uint32x4_t m[4];
    for (int i = 0; i < 4; i++) m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
    for (int r = 0; r < 16; r++) {
      const uint32x4_t wk = vaddq_u32(m[r % 4], vld1q_u32(kSha256K + 4 * r));
      const uint32x4_t prev = abcd;
      abcd = vsha256hq_u32(abcd, efgh, wk);
      efgh = vsha256h2q_u32(efgh, prev, wk);
      if (r < 12) {
        m[r % 4] = vsha256su1q_u32(vsha256su0q_u32(m[r % 4], m[(r + 1) % 4]), m[(r + 2) % 4],
                                   m[(r + 3) % 4]);
      }
    }
    abcd = vaddq_u32(abcd, save_abcd);
    efgh = vaddq_u32(efgh, save_efgh);
  }
  vst1q_u32(h, abcd);
  vst1q_u32(h + 4, efgh);
}

#endif
