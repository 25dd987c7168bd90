#pragma once

// Logging and fatal checks of the message runtime. Every line goes to one
// handler that writes "[libquilpack LEVEL file:line] text" to stderr; a FATAL
// line ends the app.

#include <cstdint>
#include <string>

namespace quilpack {

enum LogLevel : int32_t {
  LOGLEVEL_INFO = 0,
  LOGLEVEL_WARNING = 1,
  LOGLEVEL_ERROR = 2,
  LOGLEVEL_FATAL = 3,
};

namespace internal {

// Logs one message; returns unless the level is FATAL (then the app aborts).
void LogMessage(int32_t level, const char* file, int line, const std::string& text);

// Logs "text" at FATAL and ends the app.
[[noreturn]] void Fatal(const char* file, int line, const std::string& text);

constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace internal
}  // namespace quilpack

#define QP_FILE (::quilpack::internal::BaseName(__FILE__))

#define QP_LOG(level, text) \
  ::quilpack::internal::LogMessage(::quilpack::LOGLEVEL_##level, QP_FILE, __LINE__, (text))

#define QP_CHECK_TEXT(cond, text)                                  \
  do {                                                             \
    if (!(cond)) ::quilpack::internal::Fatal(QP_FILE, __LINE__, (text)); \
  } while (0)

#define QP_CHECK(cond) QP_CHECK_TEXT(cond, "CHECK failed: " #cond ": ")
#define QP_CHECK_OP(op, a, b) \
  QP_CHECK_TEXT((a)op(b), "CHECK failed: (" #a ") " #op " (" #b "): ")
#define QP_CHECK_EQ(a, b) QP_CHECK_OP(==, a, b)
#define QP_CHECK_NE(a, b) QP_CHECK_OP(!=, a, b)
#define QP_CHECK_LT(a, b) QP_CHECK_OP(<, a, b)
#define QP_CHECK_LE(a, b) QP_CHECK_OP(<=, a, b)
#define QP_CHECK_GE(a, b) QP_CHECK_OP(>=, a, b)
