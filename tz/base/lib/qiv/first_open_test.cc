// The app's first chip call cannot reach the relay port: the record keeps
// its closed proxy and no later call tries again. (Its own process: the
// record is made once per app.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_keslin.h"
#include "kipc/err.h"
#include "qiv/qiv.h"

using ::testing::MatchesRegex;

TEST(QivFirstOpen, FailedOpenIsNeverRetried) {
  kfake::reset();
  kfake::script("connect", ERR_NOT_FOUND);
  bool production = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qiv_check_production_state(&production), -1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("PellixProxy: [0-9]+: Failed to open QIV Proxy: -2\n"
                           "PellixProxy: [0-9]+: Proxy not open\n"
                           "libqiv: [0-9]+: Failed to access state: 4\n"));
  EXPECT_TRUE(production);

  const uint8_t key[32] = {1};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qiv_provision_kak(key, sizeof(key)), -1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("PellixProxy: [0-9]+: Proxy not open\n"
                           "libqiv: [0-9]+: Failed to set KAK \\(app status\\): 4\n"));
  EXPECT_EQ(kfake::count_calls("connect"), 1);
  EXPECT_EQ(kfake::count_calls("send_msg"), 0);
}
