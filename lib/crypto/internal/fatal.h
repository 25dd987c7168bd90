#pragma once

// Fatal assertions of the crypto library: a broken invariant or a caller's
// programming error prints the failed expression the way the system's
// assertion handler does, "Assert fail: <expression> (<source>: <function>:
// <line>)", and ends the app with status 127.

[[noreturn]] void flx_assert_fail(const char *expr, const char *file, const char *func, int line);

// Checks |expr| in every build; the printed text is the expression itself.
#define FLX_ASSERT(expr) \
  ((expr) ? (void)0 : flx_assert_fail(#expr, __FILE__, __func__, __LINE__))

// Checks |expr| and prints |text| instead (for checks whose readable form
// differs from the code).
#define FLX_ASSERT_TEXT(expr, text) \
  ((expr) ? (void)0 : flx_assert_fail(text, __FILE__, __func__, __LINE__))
