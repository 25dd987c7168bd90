#include "internal/fatal.h"

#include <cstdio>
#include <cstdlib>

void flx_assert_fail(const char *expr, const char *file, int line) {
  std::fprintf(stderr, "ASSERT FAILED at (%s:%d): %s\n", file, line, expr);
  std::fflush(stderr);
  std::_Exit(127);
}
