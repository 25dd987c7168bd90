// The log writer: exact bytes of each line, one write per line, the cut at
// 128 bytes and the prefix rule. Descriptor 1 is a SOCK_SEQPACKET socket
// while a test logs, so every write arrives as one record.

#include "ulog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The records written to descriptor 1 while `fn` runs.
std::vector<std::string> writes_of(const std::function<void()> &fn) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  // Empties stdio's buffer while descriptor 1 is still the real output; otherwise pending test
  // output could be flushed into the socket and counted as a record.
  fflush(stdout);
  int saved = dup(1);
  dup2(sv[0], 1);
  fn();
  dup2(saved, 1);
  close(saved);
  // With descriptor 1 restored, this closes the last writing end, and the records already queued
  // stay readable from sv[1].
  close(sv[0]);
  std::vector<std::string> out;
  // Larger than the 128-byte line limit, so a record is read whole and an overlong line would show
  // up as such.
  char buf[512];
  ssize_t n;
  while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.emplace_back(buf, (size_t)n);
  close(sv[1]);
  return out;
}

// ulog_write_tagged takes a va_list, so the tests need this variadic wrapper to pass a tag of
// their own.
int tagged(const char *tag, int line, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = ulog_write_tagged(tag, line, level, fmt, ap);
  va_end(ap);
  return rc;
}

TEST(Ulog, WritesOneLineWithItsLevelMarker) {
  // Levels 9 and -1 show that anything but 0 and 1 gets the "E| " marker, and line -3 that
  // negative numbers keep their sign.
  struct {
    int line, level;
    const char *want;
  } cases[] = {
      {51, 2, "E| kennary:51: Initialized KDN Driver!\n"},
      {51, 0, "kennary:51: Initialized KDN Driver!\n"},
      {7, 1, "C| kennary:7: Initialized KDN Driver!\n"},
      {7, 9, "E| kennary:7: Initialized KDN Driver!\n"},
      {-3, -1, "E| kennary:-3: Initialized KDN Driver!\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    int rc = 0;
    auto w = writes_of([&] { rc = ulog_write(c.line, c.level, "Initialized KDN Driver!\n"); });
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], c.want);
    EXPECT_EQ(rc, (int)strlen(c.want));
  }
  auto w = writes_of([] { ulog_write(12, 0, "KDN Error received (%s) %d\n", "Internal", 129); });
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "kennary:12: KDN Error received (Internal) 129\n");
}

TEST(Ulog, CutsALongLineAt128Bytes) {
  std::string msg(200, 'x');
  auto w = writes_of([&] { ulog_write(1234, 2, "%s\n", msg.c_str()); });
  ASSERT_EQ(w.size(), 1u);
  std::string prefix = "E| kennary:1234: ";
  // The prefix is 17 bytes, which leaves room for 111 of the 200 characters.
  EXPECT_EQ(w[0], prefix + std::string(128 - prefix.size(), 'x'));  // no final line feed
  // One byte short of the limit keeps the line feed.
  std::string fits(128 - prefix.size() - 1, 'y');
  w = writes_of([&] { ulog_write(1234, 2, "%s\n", fits.c_str()); });
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], prefix + fits + "\n");
}

TEST(Ulog, WritesNothingWhenThePrefixPasses126Bytes) {
  // The prefix is the tag and ":1".
  for (size_t tag_len : {123u, 124u, 125u}) {
    SCOPED_TRACE(tag_len);
    std::string tag(tag_len, 't');
    // A value the writer is not expected to return, so the 0 checked below must come from the
    // call.
    int rc = -99;
    auto w = writes_of([&] { rc = tagged(tag.c_str(), 1, 0, "abc\n"); });
    std::string prefix = tag + ":1";
    if (prefix.size() > 126) {
      EXPECT_TRUE(w.empty());
      EXPECT_EQ(rc, 0);
      continue;
    }
    ASSERT_EQ(w.size(), 1u);
    // Tag length 123 gives a 125-byte prefix, so only "a" of the message fits; 124 gives 126 and
    // the line ends after ": ".
    EXPECT_EQ(w[0], (prefix + ": abc\n").substr(0, 128));
  }
}

TEST(Ulog, AppendsCharactersAsUtf8AndCutsThemAtTheEnd) {
  struct {
    uint32_t c;
    std::string utf8;
  } cases[] = {{'A', "A"}, {0xe9, "\xc3\xa9"}, {0x20ac, "\xe2\x82\xac"}, {0x1f511, "\xf0\x9f\x94\x91"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.c);
    // Tries each possible cut: with room 2, 0x20ac keeps its first two bytes and fill reaches 128,
    // and with room 0 nothing is stored.
    for (size_t room = 0; room <= 4; room++) {
      UlogBuf b;
      memset(b.bytes, '.', sizeof b.bytes);
      b.fill = ULOG_LINE_SIZE - room;
      ulog_buf_put_char(&b, c.c);
      size_t kept = std::min(room, c.utf8.size());
      EXPECT_EQ(b.fill, ULOG_LINE_SIZE - room + kept);
      EXPECT_EQ(std::string(b.bytes + ULOG_LINE_SIZE - room, kept), c.utf8.substr(0, kept));
    }
  }
  // Starts 8 bytes short of the end, so "89" is dropped.
  UlogBuf b = {{}, 120};
  ulog_buf_put_str(&b, "0123456789");
  EXPECT_EQ(b.fill, 128u);
  EXPECT_EQ(std::string(b.bytes + 120, 8), "01234567");
}

}  // namespace
