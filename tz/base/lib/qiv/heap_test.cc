// After provisioning, no freed heap block holds the key: every block the
// program frees during the call is searched for it before it goes back to the
// allocator. (Host: the block size comes from malloc_usable_size.)

#include <malloc.h>
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "fake_keslin.h"
#include "qiv/qiv.h"
#include "test_util.h"

namespace {

std::atomic<bool> g_scanning{false};
uint8_t g_key[32];
std::atomic<int> g_found{0};
std::atomic<int> g_freed{0};

void scan_and_free(void* p) {
  if (p && g_scanning.load()) {
    size_t n = malloc_usable_size(p);
    g_freed++;
    // Any half of the key counts (clearing a string zeroes its first byte).
    for (size_t at : {0, 8, 16}) {
      if (n >= 16 && memmem(p, n, g_key + at, 16) != nullptr) {
        g_found++;
        break;
      }
    }
  }
  free(p);
}

}  // namespace

void* operator new(size_t n) {
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void operator delete(void* p) noexcept { scan_and_free(p); }
void operator delete[](void* p) noexcept { scan_and_free(p); }
void operator delete(void* p, size_t) noexcept { scan_and_free(p); }
void operator delete[](void* p, size_t) noexcept { scan_and_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { scan_and_free(p); }

TEST(QivHeap, NoFreedBlockHoldsTheKey) {
  for (int i = 0; i < 32; i++) g_key[i] = (uint8_t)(0x91 ^ (i * 37));
  kfake::reset();
  // Success, and a refusal by the app: both paths free their buffers.
  kfake::queue_msg(10, qiv_test::reply_frame(0, 0));
  kfake::queue_msg(10, qiv_test::reply_frame(0, 0, {0x08, 0x02}));
  g_scanning = true;
  int first = qiv_provision_kak(g_key, sizeof(g_key));
  int second = qiv_provision_kak(g_key, sizeof(g_key));
  g_scanning = false;
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, -1);
  EXPECT_GT(g_freed.load(), 0) << "the scan saw the call's buffers";
  EXPECT_EQ(g_found.load(), 0);
  // The key did go out: the fake kernel keeps what was sent.
  ASSERT_EQ(kfake::state().sent[10].size(), 2u);
  EXPECT_EQ(memcmp(kfake::state().sent[10][0].data() + 18, g_key, 32), 0);
}
