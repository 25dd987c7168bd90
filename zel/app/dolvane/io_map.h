#pragma once

// Maps an I/O window of the app readable and writable at an address the
// kernel chooses.

#include <stdint.h>

#include "keslin/syscalls.h"

static inline long dolvane_map_io(uint32_t io_id, uint32_t size, void **base) {
  *base = nullptr;
  return keslin_mmap(base, size,
                     KESLIN_MMAP_FLAG_IO_HANDLE | KESLIN_MMAP_FLAG_PROT_READ |
                         KESLIN_MMAP_FLAG_PROT_WRITE,
                     (handle_t)io_id);
}
