// The library allocator: a size header in front of every block, and a wipe
// of the whole block when it is released.

#include "crypto/mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/err.h"
#include "internal/constant_time.h"
#include "internal/mem_testing.h"

namespace {

constexpr size_t kHeader = sizeof(uint64_t);

// Test hook: the number of heap requests still allowed to succeed, or -1
// when none is refused.
long g_heap_budget = -1;

void *heap_alloc(size_t n) {
  if (g_heap_budget == 0) return nullptr;
  if (g_heap_budget > 0) g_heap_budget--;
  return std::malloc(n);
}

}  // namespace

void flx_mem_testing_fail_after(long allowed) { g_heap_budget = allowed; }

void *FLX_malloc(size_t size) {
  if (size >= SIZE_MAX - kHeader + 1) {
    FLX_PUT_ERROR(FLX_LIB_CRYPTO, FLX_R_ALLOC_FAILED);
    return nullptr;
  }
  void *p = heap_alloc(size + kHeader);
  if (p == nullptr) {
    FLX_PUT_ERROR(FLX_LIB_CRYPTO, FLX_R_ALLOC_FAILED);
    return nullptr;
  }
  uint64_t sz = size;
  std::memcpy(p, &sz, kHeader);
  return static_cast<uint8_t *>(p) + kHeader;
}

void *crypto_calloc(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    FLX_PUT_ERROR(FLX_LIB_CRYPTO, FLX_R_OVERFLOW);
    return nullptr;
  }
  void *p = FLX_malloc(total);
  if (p != nullptr && total != 0) std::memset(p, 0, total);
  return p;
}

static size_t block_size(const void *ptr) {
  uint64_t sz;
  std::memcpy(&sz, static_cast<const uint8_t *>(ptr) - kHeader, kHeader);
  return (size_t)sz;
}

void crypto_free(void *ptr) {
  if (ptr == nullptr) return;
  uint8_t *base = static_cast<uint8_t *>(ptr) - kHeader;
  constant_time_wipe(base, block_size(ptr) + kHeader);
  std::free(base);
}

void *crypto_realloc(void *ptr, size_t new_size) {
  if (ptr == nullptr) return FLX_malloc(new_size);
  size_t old_size = block_size(ptr);
  void *fresh = FLX_malloc(new_size);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, ptr, old_size < new_size ? old_size : new_size);
  crypto_free(ptr);
  return fresh;
}
