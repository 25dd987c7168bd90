#include "internal/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void flx_assert_fail(const char *expr, const char *file, const char *func, int line) {
  // The source is the file's base name without its extension.
  const char *base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  const char *dot = std::strchr(base, '.');
  int len = dot ? (int)(dot - base) : (int)std::strlen(base);
  std::fprintf(stderr, "Assert fail: %s (%.*s: %s: %d)\n", expr, len, base, func, line);
  std::fflush(stderr);
  std::_Exit(127);
}
