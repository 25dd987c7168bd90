#pragma once

// Small helpers shared by morvath's services.

#include <stddef.h>
#include <stdint.h>

// Zeroes a buffer byte by byte; the compiler may not drop it.
static inline void memwipe(void *buf, size_t len) {
  volatile uint8_t *p = (volatile uint8_t *)buf;
  while (len--) *p++ = 0;
}

// A four-character type code read as one little-endian word.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t)(uint8_t)s[0] | (uint32_t)(uint8_t)s[1] << 8 | (uint32_t)(uint8_t)s[2] << 16 |
         (uint32_t)(uint8_t)s[3] << 24;
}
