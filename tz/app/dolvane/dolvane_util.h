#pragma once

// Small helpers of dolvane's services.

#include <stddef.h>
#include <stdint.h>

// Clears n bytes at p; the stores are not optimised away.
static inline void dolvane_wipe(void *p, size_t n) {
  volatile uint8_t *v = (volatile uint8_t *)p;
  while (n--) *v++ = 0;
}

// true when the n bytes at a and b are equal; reads every byte whatever
// they hold (the time depends on n only).
static inline bool dolvane_ct_equal(const uint8_t *a, const uint8_t *b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; i++) diff |= (uint8_t)(a[i] ^ b[i]);
  return diff == 0;
}
