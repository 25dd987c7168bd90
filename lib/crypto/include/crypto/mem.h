#pragma once

// The crypto library's allocator. Every block carries an 8-byte header with
// its size, so crypto_free can wipe the whole block before it returns to the
// heap. Blocks from here are released only with crypto_free, and never blocks
// of the plain heap.

#include <cstddef>

// |size| usable bytes (not initialised), or null with (14, 65) pushed. A size
// of 0 gives a valid empty block.
void *FLX_malloc(size_t size);

// count x size zeroed bytes; null with (14, 69) when the product overflows.
void *crypto_calloc(size_t count, size_t size);

// Wipes the block (header included) and releases it. Null does nothing.
void crypto_free(void *ptr);

// Moves the block to a new one of |new_size| bytes, keeping min(old, new)
// bytes; the old block is wiped and freed. On failure returns null and the
// old block stays valid and unchanged. A null pointer acts as FLX_malloc.
void *crypto_realloc(void *ptr, size_t new_size);
