// The SHA-256 block function on the x86 SHA extensions, for x86-64
// processors that have them. It has the shape of the ARMv8 one
// (sha256_armv8.cc): four rounds per step, each SHA256H/SHA256H2 pair two
// SHA256RNDS2, SHA256SU0 as SHA256MSG1 and SHA256SU1 as the added words
// 9-12 and SHA256MSG2. SHA256RNDS2 keeps the state as ABEF and CDGH (A in
// the top lane), so the lane order is converted at the ends.

#include <immintrin.h>

#include "crypto/sha256.h"
#include "internal/sha256_k.h"
#include "internal/x86_target.h"

#if defined(__x86_64__)

FLX_X86_TARGET_BEGIN

void sha256_block_x86(uint32_t h[8], const uint8_t *data, size_t blocks) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  const __m128i badc = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)h), 0xb1);
  const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)(h + 4)), 0x1b);
  __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xf0);
  for (; blocks != 0; blocks--, data += 64) {
    const __m128i save_abef = abef, save_cdgh = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; i++)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * i)), bswap);
#pragma GCC unroll 16
    for (int r = 0; r < 16; r++) {
      __m128i wk = _mm_add_epi32(m[r % 4], _mm_load_si128((const __m128i *)(kSha256K + 4 * r)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
      if (r < 12) {
        __m128i t = _mm_sha256msg1_epu32(m[r % 4], m[(r + 1) % 4]);
        t = _mm_add_epi32(t, _mm_alignr_epi8(m[(r + 3) % 4], m[(r + 2) % 4], 4));
        m[r % 4] = _mm_sha256msg2_epu32(t, m[(r + 3) % 4]);
      }
    }
    abef = _mm_add_epi32(abef, save_abef);
    cdgh = _mm_add_epi32(cdgh, save_cdgh);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128((__m128i *)h, _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128((__m128i *)(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

FLX_X86_TARGET_END

#endif
