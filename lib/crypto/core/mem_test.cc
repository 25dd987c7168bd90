// Allocator, error queue, stacks and extra data.

#include <climits>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "crypto/err.h"
#include "crypto/ex_data.h"
#include "crypto/mem.h"
#include "crypto/stack.h"
#include "internal/constant_time.h"
#include "internal/mem_testing.h"

namespace {

// Drives the allocator and the containers into their refusal paths by limiting how many heap
// requests may succeed, then checks the result and the code left on the error queue. Both the heap
// budget and the queue are process-wide, so the fixture resets them around its tests, even when an
// assertion ends one early. Reading a code removes it, oldest first, so the order of the checks
// matters. The constant-time tests at the end use neither and compare masks with plain operators.
class CoreMem : public ::testing::Test {
 protected:
  void SetUp() override { error_queue_clear(); }
  void TearDown() override {
    flx_mem_testing_fail_after(-1);
    error_queue_clear();
  }
};

// Reads the size stored in the 8 bytes before the block; memcpy avoids any alignment or aliasing
// assumption.
uint64_t header_of(const void *p) {
  uint64_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(p) - 8, 8);
  return v;
}

TEST_F(CoreMem, MallocStoresSizeAndRefusesHugeSizes) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{37}, size_t{4096}}) {
    SCOPED_TRACE(n);
    void *p = FLX_malloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(header_of(p), n);
    std::memset(p, 0xa5, n);
    crypto_free(p);
  }
  EXPECT_EQ(error_queue_get(), 0u);

  // Refused without asking the heap: with one heap request allowed, it is
  // still there afterwards.
  for (size_t n : {SIZE_MAX, SIZE_MAX - 7}) {
    // SIZE_MAX - 7 is the smallest refused size: adding the 8-byte header would wrap it to 0.
    flx_mem_testing_fail_after(1);
    EXPECT_EQ(FLX_malloc(n), nullptr);
    EXPECT_EQ(error_queue_get(), 0x0e000041u);
    // Succeeds only if the refused call left the single allowed request unspent.
    void *p = FLX_malloc(16);
    EXPECT_NE(p, nullptr);
    crypto_free(p);
    flx_mem_testing_fail_after(-1);
  }
  EXPECT_EQ(error_queue_get(), 0u);
}

TEST_F(CoreMem, CallocZeroesAndChecksOverflow) {
  // The product is 2^64, which wraps to 0 and would otherwise pass as a valid empty request.
  EXPECT_EQ(crypto_calloc(size_t{1} << 33, size_t{1} << 31), nullptr);
  EXPECT_EQ(error_queue_get(), 0x0e000045u);

  // A zero total still yields a real block holding just the header, so it is non-null and must be
  // freed.
  void *empty = crypto_calloc(0, 1000);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(header_of(empty), 0u);
  crypto_free(empty);

  auto *p = static_cast<uint8_t *>(crypto_calloc(7, 9));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(header_of(p), 63u);
  for (int i = 0; i < 63; i++) EXPECT_EQ(p[i], 0);
  crypto_free(p);
  EXPECT_EQ(error_queue_get(), 0u);
}

TEST_F(CoreMem, ReallocKeepsPrefixAndSurvivesFailure) {
  crypto_free(nullptr);
  auto *p = static_cast<uint8_t *>(crypto_realloc(nullptr, 16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; i++) p[i] = (uint8_t)i;

  auto *small = static_cast<uint8_t *>(crypto_realloc(p, 5));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(header_of(small), 5u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(small[i], i);

  // Only the 5 old bytes are copied; the other 95 are indeterminate, so the checks stop at the
  // prefix.
  auto *big = static_cast<uint8_t *>(crypto_realloc(small, 100));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(header_of(big), 100u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(big[i], i);

  // The new block is requested before the old one is released, so on failure the caller still owns
  // big.
  flx_mem_testing_fail_after(0);
  EXPECT_EQ(crypto_realloc(big, 200), nullptr);
  flx_mem_testing_fail_after(-1);
  EXPECT_EQ(error_queue_get(), 0x0e000041u);
  // The old block is still valid and unchanged.
  EXPECT_EQ(header_of(big), 100u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(big[i], i);
  crypto_free(big);
}

TEST_F(CoreMem, ErrorRingKeepsNewestFifteen) {
  EXPECT_EQ(error_queue_peek_last(), 0u);
  EXPECT_EQ(error_queue_get(), 0u);
  // The first 15 entries fill slots 1 to 15. The sixteenth wraps top to 0, where it meets bottom,
  // so bottom moves to 1 and code 1 is lost.
  for (uint32_t i = 1; i <= 16; i++) error_queue_put(3, i, __FILE__, __LINE__);
  EXPECT_EQ(error_queue_peek_last(), FLX_ERR_PACK(3, 16));
  for (uint32_t i = 2; i <= 16; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(error_queue_get(), FLX_ERR_PACK(3, i));
  }
  EXPECT_EQ(error_queue_get(), 0u);
  EXPECT_EQ(error_queue_peek_last(), 0u);
}

TEST_F(CoreMem, ErrorCodePacking) {
  struct {
    uint32_t lib, reason, packed;
  } cases[] = {
      {3, 116, 0x03000074u},
      {15, 0x1234, 0x0f000234u},  // reason masked to 12 bits
      {31, 100, 0x1f000064u},
      {255, 0xfff, 0xff000fffu},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.packed);
    error_queue_put(c.lib, c.reason, "f.cc", 70000);
    EXPECT_EQ(error_queue_peek_last(), c.packed);
    EXPECT_EQ(error_queue_get(), c.packed);
    EXPECT_EQ(FLX_ERR_LIB(c.packed), c.lib);
    EXPECT_EQ(FLX_ERR_REASON(c.packed), c.reason & 0xfff);
  }
}

TEST_F(CoreMem, ClearEmptiesQueueAndRingRestarts) {
  // Twenty entries wrap the ring, leaving top at 4 and bottom at 5, so the clear has to reset both
  // indices and not just the entries.
  for (int i = 0; i < 20; i++) FLX_PUT_ERROR(FLX_LIB_EC, 100 + i);
  error_queue_clear();
  EXPECT_EQ(error_queue_peek_last(), 0u);
  EXPECT_EQ(error_queue_get(), 0u);
  FLX_PUT_ERROR(FLX_LIB_EC, 7);
  FLX_PUT_ERROR(FLX_LIB_BN, 8);
  EXPECT_EQ(error_queue_peek_last(), FLX_ERR_PACK(3, 8));
  EXPECT_EQ(error_queue_get(), FLX_ERR_PACK(15, 7));
  EXPECT_EQ(error_queue_get(), FLX_ERR_PACK(3, 8));
  EXPECT_EQ(error_queue_get(), 0u);
}

int g_released[16];
int g_release_calls;
// The count carries over between tests, so a test that reads g_released must zero it first.
void record_release(void *p) { g_released[g_release_calls++] = *static_cast<int *>(p); }

TEST_F(CoreMem, StackGrowsByDoublingAndReleasesInOrder) {
  flx_stack *st = stack_new();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->count, 0u);
  EXPECT_EQ(st->capacity, 4u);
  int vals[10];
  for (int i = 0; i < 3; i++) {
    vals[i] = i;
    EXPECT_EQ(stack_push(st, &vals[i]), (size_t)i + 1);
  }
  EXPECT_EQ(st->capacity, 4u);
  vals[3] = 3;
  // Set by hand so that the check below can see the push clear it.
  st->sorted = 1;
  EXPECT_EQ(stack_push(st, &vals[3]), 4u);  // 3 elements, capacity 4: grows first
  EXPECT_EQ(st->capacity, 8u);
  EXPECT_EQ(st->sorted, 0);
  EXPECT_EQ(stack_push(st, nullptr), 5u);  // null elements are skipped on release
  for (int i = 5; i < 10; i++) {
    vals[i] = i;
    stack_push(st, &vals[i]);
  }
  // By the same rule the eighth push, with 7 elements in 8 slots, doubles the capacity again.
  EXPECT_EQ(st->capacity, 16u);

  g_release_calls = 0;
  stack_pop_free(st, record_release);
  // Ten elements less the null one; index 4 is therefore missing from the expected values.
  ASSERT_EQ(g_release_calls, 9);
  const int expected[9] = {0, 1, 2, 3, 5, 6, 7, 8, 9};
  for (int i = 0; i < 9; i++) EXPECT_EQ(g_released[i], expected[i]);
  stack_pop_free(nullptr, record_release);
  EXPECT_EQ(error_queue_get(), 0u);
}

TEST_F(CoreMem, StackPushRefusals) {
  flx_stack *st = stack_new();
  ASSERT_NE(st, nullptr);
  int v = 0;
  // Three elements leave the stack one push away from growing, so the next push needs the heap.
  for (int i = 0; i < 3; i++) stack_push(st, &v);

  // Growth fails: the stack is unchanged.
  flx_mem_testing_fail_after(0);
  EXPECT_EQ(stack_push(st, &v), 0u);
  flx_mem_testing_fail_after(-1);
  EXPECT_EQ(error_queue_get(), 0x0e000041u);
  EXPECT_EQ(st->count, 3u);
  EXPECT_EQ(st->capacity, 4u);

  // A full stack refuses without touching its array.
  st->count = (size_t)INT_MAX;
  EXPECT_EQ(stack_push(st, &v), 0u);
  EXPECT_EQ(error_queue_get(), 0x0e000045u);
  EXPECT_EQ(st->count, (size_t)INT_MAX);
  // The true count must be back before the release, which would otherwise walk far past the three
  // real elements.
  st->count = 3;
  stack_pop_free(st, record_release);
}

TEST_F(CoreMem, StackNewFailsCleanly) {
  // Failing with one request allowed as well as with none shows that stack_new needs more than
  // one, and covers a refusal after the first has succeeded.
  for (long allowed : {0L, 1L}) {
    SCOPED_TRACE(allowed);
    flx_mem_testing_fail_after(allowed);
    EXPECT_EQ(stack_new(), nullptr);
    flx_mem_testing_fail_after(-1);
    EXPECT_EQ(error_queue_get(), 0x0e000041u);
  }
}

TEST_F(CoreMem, FreeExData) {
  ex_data_class cls = {};
  ex_data_handle handle = nullptr;
  CRYPTO_free_ex_data(&cls, nullptr, &handle);
  EXPECT_EQ(handle, nullptr);

  handle = stack_new();
  ASSERT_NE(handle, nullptr);
  // A local variable, so any attempt to free the slot value would hit memory the heap does not
  // own.
  int slot_value = 42;
  stack_push(handle, &slot_value);  // slot values are not released
  CRYPTO_free_ex_data(&cls, nullptr, &handle);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(slot_value, 42);
}

TEST(CoreMemDeath, ExDataCountCheckIsFatal) {
  ex_data_class cls = {};
  // With one reserved slot the limit is INT_MAX - 1, so this count exceeds it by exactly one.
  cls.num_funcs = INT_MAX;
  cls.num_reserved = 1;
  ex_data_handle handle = stack_new();
  // The call runs in a child process that exits with 127 from the assertion handler. The parent's
  // handle is untouched and still has to be released.
  EXPECT_EXIT(CRYPTO_free_ex_data(&cls, nullptr, &handle), ::testing::ExitedWithCode(127),
              "num_funcs <= \\(size_t\\)\\(INT_MAX - ex_data_class->num_reserved\\)");
  stack_pop_free(handle, record_release);
}

TEST(ConstantTime, MasksAndSelects) {
  // The values sit around zero and the top bit, where judging order by the sign of a difference
  // fails: 2^63 - 0 has its top bit set although 2^63 is the larger.
  const uint64_t vals[] = {0, 1, 2, 0x7fffffffffffffffull, 0x8000000000000000ull,
                           0xfffffffffffffffeull, 0xffffffffffffffffull};
  for (uint64_t a : vals) {
    EXPECT_EQ(constant_time_is_zero_w(a), a == 0 ? ~0ull : 0ull);
    EXPECT_EQ(constant_time_msb_w(a), (a >> 63) ? ~0ull : 0ull);
    for (uint64_t b : vals) {
      SCOPED_TRACE(testing::Message() << a << " " << b);
      EXPECT_EQ(constant_time_lt_w(a, b), a < b ? ~0ull : 0ull);
      EXPECT_EQ(constant_time_ge_w(a, b), a >= b ? ~0ull : 0ull);
      EXPECT_EQ(constant_time_eq_w(a, b), a == b ? ~0ull : 0ull);
      EXPECT_EQ(constant_time_lt_8(a, b), a < b ? 0xff : 0);
      // The mask picks a when a < b, so the result is the minimum.
      EXPECT_EQ(constant_time_select_w(constant_time_lt_w(a, b), a, b), a < b ? a : b);
    }
  }
  EXPECT_EQ(constant_time_select_8(0xff, 1, 2), 1);
  EXPECT_EQ(constant_time_select_8(0, 1, 2), 2);
  EXPECT_EQ(constant_time_select_int(constant_time_eq_int(-1, -1), -5, 7), -5);
}

TEST(ConstantTime, WordArraysAndCompare) {
  uint64_t a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, r[3];
  constant_time_select_words(~0ull, r, a, b, 3);
  EXPECT_EQ(r[2], 3u);
  constant_time_select_words(0, r, a, b, 3);
  EXPECT_EQ(r[0], 4u);
  constant_time_conditional_swap_words(0, a, b, 3);
  EXPECT_EQ(a[0], 1u);
  // After this swap a is {4, 5, 6} and b is {1, 2, 3}; the copies below start from these values.
  constant_time_conditional_swap_words(~0ull, a, b, 3);
  EXPECT_EQ(a[0], 4u);
  EXPECT_EQ(b[2], 3u);
  constant_time_conditional_copy_words(a, b, 3, 0);
  EXPECT_EQ(a[1], 5u);
  constant_time_conditional_copy_words(a, b, 3, ~0ull);
  EXPECT_EQ(a[1], 2u);

  // Four rows of two words; row i holds 10(i + 1) and the number after it, so a wrong row or
  // column shows in the output.
  const uint64_t table[4 * 2] = {10, 11, 20, 21, 30, 31, 40, 41};
  for (size_t i = 0; i < 4; i++) {
    uint64_t out[2];
    constant_time_table_select_words(out, table, 2, 4, i);
    EXPECT_EQ(out[0], 10 * (i + 1));
    EXPECT_EQ(out[1], 10 * (i + 1) + 1);
  }

  uint8_t x[5] = {1, 2, 3, 4, 5}, y[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(constant_time_memcmp(x, y, 5), 0);
  EXPECT_EQ(constant_time_memeq_mask(x, y, 5), ~0ull);
  // Changes only the top bit of the last byte, 5 to 0x85, so a comparison that drops high bits or
  // ends early would miss it. Over 4 bytes the arrays still match.
  y[4] ^= 0x80;
  EXPECT_NE(constant_time_memcmp(x, y, 5), 0);
  EXPECT_EQ(constant_time_memeq_mask(x, y, 5), 0u);
  EXPECT_EQ(constant_time_memcmp(x, y, 4), 0);
  constant_time_conditional_memcpy(x, y, 5, 0);
  EXPECT_EQ(x[4], 5);
  constant_time_conditional_memcpy(x, y, 5, ~0ull);
  EXPECT_EQ(x[4], 0x85);
  constant_time_wipe(x, 5);
  for (uint8_t v : x) EXPECT_EQ(v, 0);
}

}  // namespace
