// kennary's log writer.

#include "ulog.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kipc/log.h"

namespace {

constexpr char kTag[] = "kennary";
// Past this fill the prefix leaves no room for ": " and the message.
constexpr size_t kPrefixMax = 126;

void put_bytes(UlogBuf *b, const char *p, size_t n) {
  // Relies on fill never exceeding 128, since the unsigned subtraction would wrap. With fill 120
  // and n 10, room is 8, so 8 bytes are copied and fill ends at 128.
  size_t room = ULOG_LINE_SIZE - b->fill;
  if (n > room) n = room;
  memcpy(b->bytes + b->fill, p, n);
  b->fill += n;
}

const char *marker(int level) {
  if (level == 0) return "";
  return level == 1 ? "C| " : "E| ";
}

}  // namespace

void ulog_buf_put_str(UlogBuf *b, const char *s) { put_bytes(b, s, strlen(s)); }

void ulog_buf_put_char(UlogBuf *b, uint32_t c) {
  char u[4];
  size_t n;
  if (c < 0x80) {
    u[0] = (char)c;
    n = 1;
  } else if (c < 0x800) {
    u[0] = (char)(0xc0 | c >> 6);
    u[1] = (char)(0x80 | (c & 0x3f));
    n = 2;
  } else if (c < 0x10000) {
    // For 0x20ac the top four bits give 0xe2, the middle six 0x82 and the low six 0xac.
    u[0] = (char)(0xe0 | c >> 12);
    u[1] = (char)(0x80 | (c >> 6 & 0x3f));
    u[2] = (char)(0x80 | (c & 0x3f));
    n = 3;
  } else {
    u[0] = (char)(0xf0 | (c >> 18 & 0x07));
    u[1] = (char)(0x80 | (c >> 12 & 0x3f));
    u[2] = (char)(0x80 | (c >> 6 & 0x3f));
    u[3] = (char)(0x80 | (c & 0x3f));
    n = 4;
  }
  put_bytes(b, u, n);
}

int ulog_buf_put_fmt(UlogBuf *b, const char *fmt, va_list ap) {
  // Whatever is longer than the line could never be kept.
  char tmp[ULOG_LINE_SIZE + 1];
  int n = vsnprintf(tmp, sizeof(tmp), fmt, ap);
  if (n < 0) return n;
  // vsnprintf returns the untruncated length, 201 for a 201-character message, while tmp holds
  // only 128 characters, so the count is capped before copying.
  put_bytes(b, tmp, (size_t)n < ULOG_LINE_SIZE ? (size_t)n : ULOG_LINE_SIZE);
  return 0;
}

int ulog_write_tagged(const char *tag, int line, int level, const char *fmt, va_list ap) {
  UlogBuf b;
  b.fill = 0;
  ulog_buf_put_str(&b, marker(level));
  ulog_buf_put_str(&b, tag);
  char num[16];
  snprintf(num, sizeof(num), ":%d", line);
  ulog_buf_put_str(&b, num);
  // A prefix of 126 bytes still fits ": " exactly and is written without any message; at 127 the
  // call gives up.
  if (b.fill > kPrefixMax) return 0;
  ulog_buf_put_str(&b, ": ");
  int rc = ulog_buf_put_fmt(&b, fmt, ap);
  // Leaves before the write, so a formatting error never puts a bare prefix in the log.
  if (rc < 0) return rc;
  return (int)write(1, b.bytes, b.fill);
}

int ulog_write(int line, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = ulog_write_tagged(kTag, line, level, fmt, ap);
  va_end(ap);
  return rc;
}

void ulog_abort() { kipc_abort(); }
