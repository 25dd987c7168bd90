#pragma once

// Register access. Apps touch device registers only through these two calls.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t mmio_read32(volatile uint32_t *addr);
void mmio_write32(volatile uint32_t *addr, uint32_t value);

#ifdef __cplusplus
}
#endif
