#pragma once

// The per-process error queue of the crypto library. A failing library call
// pushes one entry {file, packed code, line} and returns 0 or null; the
// caller pops the packed code (library << 24 | reason) with error_queue_get.
// The queue is a ring of 16 slots holding at most 15 entries; a push onto a
// full queue drops the oldest entry.

#include <cstdint>

// Library numbers.
#define FLX_LIB_BN 3
#define FLX_LIB_CRYPTO 14
#define FLX_LIB_EC 15
#define FLX_LIB_ECDSA 26
#define FLX_LIB_DIGEST 29
#define FLX_LIB_CIPHER 30
#define FLX_LIB_HKDF 31

// Reasons with the same meaning in every library.
#define FLX_R_ALLOC_FAILED 65    // allocation failed
#define FLX_R_BAD_STATE 66       // not allowed in the object's present state
#define FLX_R_MISSING_INPUT 67   // a required input or member is null
#define FLX_R_INTERNAL 68        // a consistency check of the library failed
#define FLX_R_OVERFLOW 69        // a size or count overflows

// Packed code helpers.
#define FLX_ERR_PACK(lib, reason) \
  ((uint32_t)(((uint32_t)(lib) << 24) | ((uint32_t)(reason) & 0xfffu)))
#define FLX_ERR_LIB(code) ((uint32_t)(code) >> 24)
#define FLX_ERR_REASON(code) ((uint32_t)(code) & 0xfffu)

// Pushes one entry; |line| is kept as 16 bits. Records nothing when the
// queue's state cannot be created.
void error_queue_put(uint32_t library, uint32_t reason, const char *file, unsigned line);

// Pops the oldest entry's packed code; 0 when the queue is empty.
uint32_t error_queue_get(void);

// The newest entry's packed code without removing it; 0 when empty.
uint32_t error_queue_peek_last(void);

// Empties the queue.
void error_queue_clear(void);

// Raises (lib, reason) at the current source position.
#define FLX_PUT_ERROR(lib, reason) error_queue_put((lib), (reason), __FILE__, __LINE__)
