#pragma once

// Decimal formatting and appending for the runtime's log texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace quilpack {

// Decimal digits of the value, converted two at a time.
std::string FormatDecimal(uint32_t value);
std::string FormatDecimal(uint64_t value);

// Appends piece to *dest; the piece must not lie inside *dest (fatal check).
void StrAppend(std::string* dest, std::string_view piece);

}  // namespace quilpack
