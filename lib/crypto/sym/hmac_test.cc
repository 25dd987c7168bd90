// HMAC-SHA-256 against RFC 4231 and HKDF-expand against RFC 5869, with the
// key-length boundary, restarts, output limits and failure paths.

#include <gtest/gtest.h>

#include "crypto/hmac.h"
#include "crypto/sha256.h"
#include "internal/mem_testing.h"
#include "sym/testdata/sym_vectors.h"
#include "sym/testdata/test_util.h"

namespace {

// Checks HMAC and HKDF-expand against published vectors and against themselves. hmac() runs one
// init, update, finish and wipe cycle on a fresh context, and its tag serves as the reference for
// restarted contexts and for keys that were hashed beforehand. expand() wraps the HKDF call and
// puts a guard byte behind the output. The failure tests clear the error queue first, limit
// allocations around a single call, lift the limit with -1 straight after it, and then read the
// queued errors.
bytes hmac(const bytes &key, const bytes &msg) {
  hmac_ctx ctx = {};
  EXPECT_EQ(HMAC_Init_ex(&ctx, key.data(), key.size(), sha256_digest_method()), 1);
  hmac_update(&ctx, msg.data(), msg.size());
  bytes tag(32);
  uint32_t len = 0;
  EXPECT_EQ(hmac_finish(&ctx, tag.data(), &len), 1);
  EXPECT_EQ(len, 32u);
  hmac_ctx_wipe(&ctx);
  return tag;
}

bytes sha256(const bytes &m) {
  sha256_state st;
  sha256_init(&st);
  sha256_update(&st, m.data(), m.size());
  bytes md(32);
  sha256_final_impl(md.data(), 32, &st);
  return md;
}

TEST(Hmac, Rfc4231Vectors) {
  for (const auto &v : kHmacSha256Vectors) {
    SCOPED_TRACE(v.mac);
    EXPECT_EQ(to_hex(hmac(hex(v.key), hex(v.msg))), v.mac);
  }
}

TEST(Hmac, KeysLongerThanABlockAreHashedFirst) {
  const bytes msg = pattern(40, 1);
  for (size_t n : {63, 64, 65, 200}) {
    SCOPED_TRACE(n);
    const bytes key = pattern(n, (uint32_t)n);
    if (n > 64) {
      EXPECT_EQ(hmac(key, msg), hmac(sha256(key), msg));
    } else {
      // Up to 64 bytes the key is used as it is, so swapping in its digest must change the tag.
      // Length 64 pins the boundary: hashing there already would be wrong.
      EXPECT_NE(hmac(key, msg), hmac(sha256(key), msg));
    }
  }
}

TEST(Hmac, RestartKeepsTheKey) {
  const bytes key = pattern(20, 2), m1 = pattern(30, 3), m2 = pattern(100, 4);
  hmac_ctx ctx = {};
  ASSERT_EQ(HMAC_Init_ex(&ctx, key.data(), key.size(), sha256_digest_method()), 1);
  hmac_update(&ctx, m1.data(), m1.size());
  bytes t1(32), t2(32);
  ASSERT_EQ(hmac_finish(&ctx, t1.data(), nullptr), 1);
  // A null key with a null method restarts under the key and method already set. Nothing of m1 may
  // leak into the second tag.
  ASSERT_EQ(HMAC_Init_ex(&ctx, nullptr, 0, nullptr), 1);
  hmac_update(&ctx, m2.data(), m2.size());
  ASSERT_EQ(hmac_finish(&ctx, t2.data(), nullptr), 1);
  EXPECT_EQ(t1, hmac(key, m1));
  EXPECT_EQ(t2, hmac(key, m2));
  hmac_ctx_wipe(&ctx);
  const hmac_ctx zero = {};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);
  // On a fresh context a null key with length 0 is the empty key.
  ASSERT_EQ(HMAC_Init_ex(&ctx, nullptr, 0, sha256_digest_method()), 1);
  hmac_update(&ctx, m1.data(), m1.size());
  ASSERT_EQ(hmac_finish(&ctx, t1.data(), nullptr), 1);
  EXPECT_EQ(t1, hmac(bytes(), m1));
  hmac_ctx_wipe(&ctx);
}

TEST(Hmac, RestartOfANeverSetUpContextFails) {
  error_queue_clear();
  hmac_ctx ctx = {};
  // Neither the call nor the zeroed context supplies a digest method, so there is nothing to
  // restart.
  EXPECT_EQ(HMAC_Init_ex(&ctx, nullptr, 0, nullptr), 0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(29, 100));
  hmac_ctx_wipe(&ctx);
}

TEST(Hmac, AllocationFailure) {
  error_queue_clear();
  hmac_ctx ctx = {};
  const bytes key = pattern(16, 5);
  // All three limits must make the init fail, so it has to need at least three allocations, and
  // each pass stops it at a later one.
  for (long allowed : {0, 1, 2}) {
    SCOPED_TRACE(allowed);
    flx_mem_testing_fail_after(allowed);
    EXPECT_EQ(HMAC_Init_ex(&ctx, key.data(), key.size(), sha256_digest_method()), 0);
    flx_mem_testing_fail_after(-1);
    EXPECT_EQ(FLX_ERR_REASON(take_last_error()), 65u);
    // The same context goes into the next pass, so the wipe has to cope with one that was only
    // partly set up.
    hmac_ctx_wipe(&ctx);
  }
}

bytes expand(const bytes &prk, const bytes &info, size_t len, int *ok) {
  // The extra byte also keeps the vector non-empty when len is 0.
  bytes out(len + 1, 0xee);
  *ok = HKDF_expand(out.data(), len, sha256_digest_method(), prk.data(), prk.size(), info.data(),
                    info.size());
  EXPECT_EQ(out[len], 0xee);  // nothing written past the output
  out.resize(len);
  return out;
}

TEST(Hkdf, Rfc5869Vectors) {
  for (const auto &v : kHkdfSha256Vectors) {
    SCOPED_TRACE(v.okm);
    int ok = 0;
    EXPECT_EQ(to_hex(expand(hex(v.prk), hex(v.info), v.len, &ok)), v.okm);
    EXPECT_EQ(ok, 1);
  }
}

TEST(Hkdf, OutputLengths) {
  error_queue_clear();
  const bytes prk = pattern(32, 6), info = pattern(10, 7);
  int ok = 0;
  // 255 * 32 = 8160 bytes is the HKDF limit for SHA-256, because the block counter is a single
  // byte that starts at 1.
  const bytes full = expand(prk, info, 255 * 32, &ok);
  EXPECT_EQ(ok, 1);
  // Each shorter output is a prefix of the longest.
  for (size_t n : {0, 1, 32, 33, 64, 100}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(expand(prk, info, n, &ok), bytes(full.begin(), full.begin() + (long)n));
    EXPECT_EQ(ok, 1);
  }
  // One byte over the limit would need a 256th block. The 0x42 fill must survive, which shows that
  // the length is refused before anything is written.
  bytes out(8161, 0x42);
  EXPECT_EQ(HKDF_expand(out.data(), out.size(), sha256_digest_method(), prk.data(), prk.size(),
                        info.data(), info.size()),
            0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(31, 100));
  EXPECT_EQ(out, bytes(8161, 0x42));
  // Rounding this length up to whole blocks by adding 31 would wrap to 20 and look tiny, so the
  // limit check must not depend on such a sum.
  EXPECT_EQ(HKDF_expand(out.data(), SIZE_MAX - 10, sha256_digest_method(), prk.data(),
                        prk.size(), info.data(), info.size()),
            0);
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(31, 100));
}

TEST(Hkdf, HmacFailureIsReported) {
  error_queue_clear();
  const bytes prk = pattern(32, 8);
  uint8_t out[40];
  flx_mem_testing_fail_after(0);
  EXPECT_EQ(HKDF_expand(out, sizeof(out), sha256_digest_method(), prk.data(), prk.size(),
                        nullptr, 0),
            0);
  flx_mem_testing_fail_after(-1);
  // The allocation error was queued first and HKDF adds its own on top, so the two are read in
  // that order.
  EXPECT_EQ(error_queue_get(), FLX_ERR_PACK(14, 65));
  EXPECT_EQ(take_last_error(), FLX_ERR_PACK(31, 28));
}

}  // namespace
