/*
 * Runs register and clock calls against one shared State, so driver code can be tested without
 * hardware. A window id maps to a made-up base address, and each mmio access splits its address
 * back into id and offset, logs it, and consults the test's hook. No memory backs these addresses,
 * so they work only through the mmio calls.
 */
#include "fake_bus.h"

#include "keslin/mmio.h"
#include "keslin/syscalls.h"

namespace fakebus {
namespace {
constexpr uintptr_t kStride = 0x100000;
constexpr uintptr_t kFirst = 0x40000000;
}  // namespace

State& state() {
  static State s;
  return s;
}

void reset() { state() = State{}; }

uintptr_t base_of(uint32_t id) { return kFirst + id * kStride; }

// Inverse of base_of: 0x40300010 less kFirst is 0x300010, which gives window 3, offset 0x10. An
// offset of kStride or more would count for a later window.
static Access decode(volatile uint32_t* addr, uint32_t value) {
  uintptr_t a = (uintptr_t)addr - kFirst;
  return {(uint32_t)(a / kStride), (uint32_t)(a % kStride), value};
}

std::vector<Access> writes_to(uint32_t window) {
  std::vector<Access> out;
  for (const Access& a : state().writes)
    if (a.window == window) out.push_back(a);
  return out;
}

}  // namespace fakebus

using namespace fakebus;

extern "C" uint32_t mmio_read32(volatile uint32_t* addr) {
  Access a = decode(addr, 0);
  a.value = state().read ? state().read(a.window, a.offset) : 0;
  state().reads.push_back(a);
  return a.value;
}

extern "C" void mmio_write32(volatile uint32_t* addr, uint32_t value) {
  Access a = decode(addr, value);
  state().writes.push_back(a);
  // Logged first, so the hook already finds this write in state().writes.
  if (state().on_write) state().on_write(a.window, a.offset, value);
}

extern "C" long keslin_gettime_ns(int64_t* t) {
  State& s = state();
  *t = s.now_ns;
  s.now_ns += s.clock_step_ns;
  s.clock_reads++;
  return 0;
}

extern "C" long keslin_mmap(void** addr_out, size_t, uint32_t flags, handle_t handle) {
  if (!(flags & KESLIN_MMAP_FLAG_IO_HANDLE)) return ERR_NOT_SUPPORTED;
  *addr_out = (void*)base_of((uint32_t)handle);
  return 0;
}

extern "C" long keslin_munmap(void*, size_t) { return 0; }

extern "C" long keslin_prepare_dma(void* addr, size_t size, uint32_t, struct keslin_dma_pmem* pmem,
                                   uint32_t) {
  pmem->paddr = (uint64_t)(uintptr_t)addr;
  pmem->size = (uint32_t)size;
  pmem->reserved = 0;
  return 1;
}

extern "C" long keslin_finish_dma(void*, size_t, uint32_t) { return 0; }
