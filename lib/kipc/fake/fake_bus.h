#pragma once

// A recording register bus and OS clock for driver unit tests: mmio writes
// are logged as (window id, offset, value); reads are answered by a test
// hook; the clock advances by a fixed step on every reading.

#include <cstdint>
#include <functional>
#include <vector>

namespace fakebus {

struct Access {
  uint32_t window;
  uint32_t offset;
  uint32_t value;
  bool operator==(const Access&) const = default;
};

struct State {
  std::vector<Access> writes;
  std::vector<Access> reads;
  // Value of a read of (window, offset); unset: 0.
  std::function<uint32_t(uint32_t window, uint32_t offset)> read;
  // Called after every write.
  std::function<void(uint32_t window, uint32_t offset, uint32_t value)> on_write;
  int64_t now_ns = 1000;
  int64_t clock_step_ns = 0;
  int clock_reads = 0;
};

State& state();
void reset();
// Base address at which window `id` appears mapped.
uintptr_t base_of(uint32_t id);
// Writes to one window, in order.
std::vector<Access> writes_to(uint32_t window);

}  // namespace fakebus
