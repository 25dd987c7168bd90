#pragma once

// Assertions of the apps and libraries.
//
// KASSERT(expr): when expr is false, prints
//   "Assert fail: <expr> (<source>: <function>: <line>)\n"
// to the standard error stream and aborts the app (exit status 127, see
// kipc/log.h). <source> is the file's KASSERT_SRC when the file defines one
// before its first assertion (for a module name that differs from the file
// name, e.g. "dolvane-srv"), else the file's base name without directory and
// extension ("lib/kipc/kipc.cc" gives "kipc"). KASSERT_SRC must be defined
// before this header is included.

#include <stdio.h>
#include <string.h>

#include "kipc/log.h"

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn)) static inline void kipc_assert_fail(const char *expr,
                                                             const char *src,
                                                             const char *func,
                                                             int line) {
  const char *base = strrchr(src, '/');
  base = base ? base + 1 : src;
  const char *dot = strchr(base, '.');
  int len = dot ? (int)(dot - base) : (int)strlen(base);
  fprintf(stderr, "Assert fail: %s (%.*s: %s: %d)\n", expr, len, base, func,
          line);
  kipc_abort();
}

#ifdef __cplusplus
}
#endif

#ifdef KASSERT_SRC
#define KASSERT_SRC_ KASSERT_SRC
#else
#define KASSERT_SRC_ __FILE__
#endif

#define KASSERT(expr)                                              \
  do {                                                             \
    if (!(expr)) kipc_assert_fail(#expr, KASSERT_SRC_, __func__, __LINE__); \
  } while (0)
