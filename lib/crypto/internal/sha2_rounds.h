#pragma once

// Eight SHA-2 rounds R(a, b, c, d, e, f, g, h, round) from round i with the
// working variables renamed instead of shifted (a b c d e f g hh in the
// caller), so that they stay in registers; after eight rounds the names
// are back in place. SHA-256 and SHA-512 share it.
#define FLX_SHA2_ROUNDS8(R, i)           \
  R(a, b, c, d, e, f, g, hh, (i));       \
  R(hh, a, b, c, d, e, f, g, (i) + 1);   \
  R(g, hh, a, b, c, d, e, f, (i) + 2);   \
  R(f, g, hh, a, b, c, d, e, (i) + 3);   \
  R(e, f, g, hh, a, b, c, d, (i) + 4);   \
  R(d, e, f, g, hh, a, b, c, (i) + 5);   \
  R(c, d, e, f, g, hh, a, b, (i) + 6);   \
  R(b, c, d, e, f, g, hh, a, (i) + 7)
