/*
 * Formats a log line and flushes it to stderr at once, so the text is out before a FATAL level
 * aborts. Fatal goes through LogMessage and shares that path.
 */
#include "quilpack/log.h"

#include <cstdio>
#include <cstdlib>

namespace quilpack {
namespace internal {
namespace {

// Indexed by level, so the order must follow LogLevel's values 0 to 3.
const char* const kLevelNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

void DefaultLogHandler(int32_t level, const char* file, int line, const std::string& text) {
  if (level < 0) return;
  if (level > LOGLEVEL_FATAL) abort();  // no such level: a programming error
  fprintf(stderr, "[libquilpack %s %s:%d] %s\n", kLevelNames[level], file, line, text.c_str());
  fflush(stderr);
}

using LogHandler = void (*)(int32_t, const char*, int, const std::string&);
const LogHandler log_handler = DefaultLogHandler;

}  // namespace

void LogMessage(int32_t level, const char* file, int line, const std::string& text) {
  log_handler(level, file, line, text);
  if (level == LOGLEVEL_FATAL) abort();
}

void Fatal(const char* file, int line, const std::string& text) {
  LogMessage(LOGLEVEL_FATAL, file, line, text);
  // Keeps the noreturn promise, since LogMessage is not declared noreturn.
  abort();
}

}  // namespace internal
}  // namespace quilpack
