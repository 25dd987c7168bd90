#pragma once

// kennary's log writer: one line per call, formatted into a 128-byte buffer
// and written to descriptor 1 with one write. A line that does not fit is
// cut, never split.
//
//   "<marker><tag>:<line>: <message>"
//
// The marker is empty at level 0, "C| " at level 1 and "E| " at any other
// level. The message carries its own "\n".

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

constexpr size_t ULOG_LINE_SIZE = 128;
constexpr int ULOG_NORMAL = 0;
constexpr int ULOG_ERROR = 2;

// The line buffer and its text writer. Appending copies as many bytes as
// still fit and silently drops the rest (a character is cut after the bytes
// that fit).
struct UlogBuf {
  char bytes[ULOG_LINE_SIZE];
  size_t fill;
};
void ulog_buf_put_str(UlogBuf *b, const char *s);
// Appends one Unicode code point, UTF-8 encoded (1 to 4 bytes).
void ulog_buf_put_char(UlogBuf *b, uint32_t code_point);
// Appends formatted arguments; returns 0 or the formatting error.
int ulog_buf_put_fmt(UlogBuf *b, const char *fmt, va_list ap);

// Formats and writes one line under `tag`; returns the write's result, 0
// when the prefix alone leaves no room (nothing is written), or the
// formatting error.
int ulog_write_tagged(const char *tag, int line, int level, const char *fmt, va_list ap);
// The same with the app's tag, "kennary".
int ulog_write(int line, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Logs with the caller's source line.
#define ULOG(level, fmt, ...) ulog_write(__LINE__, (level), fmt __VA_OPT__(, ) __VA_ARGS__)

// Logs the message at error level and stops the app (exit status 127).
#define ULOG_FATAL(fmt, ...)                                       \
  do {                                                             \
    ulog_write(__LINE__, ULOG_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__); \
    ulog_abort();                                                  \
  } while (0)
__attribute__((noreturn)) void ulog_abort();
