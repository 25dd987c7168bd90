// Word transfers between memory and engine FIFO windows, the alignment
// predicates and the wipe every driver uses.

#include <string.h>

#include "dlog.h"
#include "sss.h"

// Moves buffers to and from memory-mapped FIFO windows as 32-bit words, with alignment checks and
// a wipe for leftovers. Word i uses address fifo + i, so the window is walked rather than one
// register repeated. Buffers must start on a word boundary, but len may be any byte count.
bool is_ptr_u32_aligned(const void *p) { return ((uintptr_t)p & 3u) == 0; }

bool is_buf_u32_aligned(const void *p, size_t len) {
  return is_ptr_u32_aligned(p) && (len & 3u) == 0;
}

void secure_wipe(void *buf, size_t len) {
  // Writing through volatile keeps the compiler from dropping stores to a buffer that is about to
  // go out of scope.
  volatile uint8_t *p = (volatile uint8_t *)buf;
  while (len--) *p++ = 0;
}

size_t sss_write_fifo(volatile uint32_t *fifo, const void *buf, size_t len) {
  DASSERT_TEXT(buf && is_ptr_u32_aligned(buf), "buf && is_ptr_u32_aligned(buf)", "fifo",
               "sss_write_fifo");
  const uint8_t *p = (const uint8_t *)buf;
  size_t words = len / 4;
  for (size_t i = 0; i < words; i++) {
    uint32_t w;
    memcpy(&w, p + 4 * i, 4);
    mmio_write32(fifo + i, w);
  }
  size_t rest = len & 3u;
  if (rest) {
    const uint8_t *b = (const uint8_t *)buf + words * 4;
    uint32_t tmp = 0;
    // The tail is packed low byte first and zero-padded: bytes 11 22 33 (hex) become 0x00332211.
    for (size_t i = 0; i < rest; i++) tmp |= (uint32_t)b[i] << (8 * i);
    mmio_write32(fifo + words, tmp);
    secure_wipe(&tmp, sizeof(tmp));
  }
  return len;
}

size_t sss_read_fifo(void *buf, size_t len, volatile uint32_t *fifo) {
  DASSERT_TEXT(buf && is_ptr_u32_aligned(buf), "buf && is_ptr_u32_aligned(buf)", "fifo",
               "sss_read_fifo");
  uint8_t *p = (uint8_t *)buf;
  size_t words = len / 4;
  for (size_t i = 0; i < words; i++) {
    uint32_t w = mmio_read32(fifo + i);
    memcpy(p + 4 * i, &w, 4);
  }
  size_t rest = len & 3u;
  if (rest) {
    uint8_t *b = (uint8_t *)buf + words * 4;
    uint32_t tmp = mmio_read32(fifo + words);
    // Unpacks in the same order as sss_write_fifo and stores only rest bytes, so memory past len
    // is left alone.
    for (size_t i = 0; i < rest; i++) b[i] = (uint8_t)(tmp >> (8 * i));
    secure_wipe(&tmp, sizeof(tmp));
  }
  return len;
}
