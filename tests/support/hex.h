// Hexadecimal text for tests: byte strings written as "00 1a ff" in test tables, and bytes
// shown as hex text in expectations and URLs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace vexa::testing {

// "001aff", "00 1a ff" or "00 1A FF" to bytes; blanks and line breaks between the digits are
// skipped. Any other character, or an odd number of digits, is a mistake in the test and ends
// the program with a message naming the text.
Bytes hex(std::string_view text);

// Bytes as lower-case hex digits, without blanks.
std::string toHex(std::span<const std::uint8_t> bytes);
std::string toHex(std::string_view bytes);

}  // namespace vexa::testing
