/*
 * Formats unsigned integers as decimal text and appends text to a string. Digits are produced from
 * the right in a local buffer, two at a time from a table, and then copied out. StrAppend first
 * checks that the piece does not start inside the destination.
 */
#include "quilpack/strutil.h"

#include <functional>

#include "quilpack/log.h"

namespace quilpack {
namespace {

constexpr char kTwoDigits[201] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

// Writes the digits backwards from end; returns the first digit.
char* FormatBackwards(uint64_t value, char* end) {
  char* p = end;
  // For 4096 the loop writes "96" and leaves 40, which the next branch writes in front.
  while (value >= 100) {
    unsigned pair = static_cast<unsigned>(value % 100);
    value /= 100;
    p -= 2;
    p[0] = kTwoDigits[2 * pair];
    p[1] = kTwoDigits[2 * pair + 1];
  }
  if (value >= 10) {
    p -= 2;
    p[0] = kTwoDigits[2 * value];
    p[1] = kTwoDigits[2 * value + 1];
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return p;
}

}  // namespace

std::string FormatDecimal(uint32_t value) { return FormatDecimal(static_cast<uint64_t>(value)); }

std::string FormatDecimal(uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 characters are enough.
  char buf[24];
  char* end = buf + sizeof(buf);
  char* begin = FormatBackwards(value, end);
  return std::string(begin, end);
}

void StrAppend(std::string* dest, std::string_view piece) {
  if (!piece.empty()) {
    const char* lo = dest->data();
    const char* hi = lo + dest->size();
    // std::less gives a total order even for pointers into unrelated objects.
    bool inside = !std::less<const char*>()(piece.data(), lo) &&
                  std::less<const char*>()(piece.data(), hi);
    // Growing the destination could free the bytes that the piece refers to.
    QP_CHECK(!inside);
  }
  dest->append(piece.data(), piece.size());
}

}  // namespace quilpack
