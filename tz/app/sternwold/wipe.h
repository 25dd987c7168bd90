#pragma once

// Clears memory that held a key or a request, in a way the compiler keeps.

#include <stddef.h>
#include <stdint.h>

static inline void sternwold_wipe(void *p, size_t n) {
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  while (n--) *b++ = 0;
}
