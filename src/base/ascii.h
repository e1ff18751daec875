// ASCII character helpers for protocol text (header names, host names, keywords): only the 26
// letters A-Z and a-z have a case here; every other byte, including UTF-8 bytes of 0x80 and
// above, is its own lower and upper case.
#pragma once

#include <string>
#include <string_view>

namespace vexa {

constexpr char toLowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char toUpperAscii(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text with A-Z lower-cased; every other byte kept.
std::string toLowerAscii(std::string_view s);

// True when a and b are equal once A-Z are lower-cased on both sides.
bool equalFold(std::string_view a, std::string_view b) noexcept;

// A "tchar" of an RFC 9110 token (header names, cookie names): a letter, a digit or one of
// !#$%&'*+-.^_`|~
bool isTokenChar(unsigned char c) noexcept;

}  // namespace vexa
