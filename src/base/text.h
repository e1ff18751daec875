// Text helpers shared by every layer: building messages, Go-compatible %q quoting, %#o octal,
// the system's description of an errno, and UTF-8 decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexa {

namespace detail {
inline void appendOne(std::string& out, std::string_view s) {
  out.append(s);
}
inline void appendOne(std::string& out, const char* s) {
  out.append(s);
}
inline void appendOne(std::string& out, const std::string& s) {
  out.append(s);
}
inline void appendOne(std::string& out, char c) {
  out.push_back(c);
}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, char> &&
         !std::is_same_v<I, bool>) void appendOne(std::string& out, I v) {
  out.append(std::to_string(v));
}
}  // namespace detail

// Concatenates texts and integers (integers in decimal, "-" when negative).
template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::appendOne(out, args), ...);
  return out;
}

// Go's %q: the text in double quotes; \a \b \f \n \r \t \v \\ \" escaped; printable characters
// of every script kept as they are; \xNN for each byte that is not valid UTF-8; \uNNNN or
// \UNNNNNNNN for every other non-printable character.
std::string quote(std::string_view s);

// The text as quote() writes it between its double quotes, but with the double quote and the
// backslash left as they are: for text that came from the network (a KDC's error text, names
// from a reply) and goes into a message. Control characters (below U+0020, DEL, C1), other
// characters that cannot be printed and bytes that are not UTF-8 become escapes such as \x1b,
// so none of them reaches a terminal; printable characters of every script stay.
std::string printable(std::string_view s);

// The same, but line feeds and tabs stay as they are: for network text that a message shows as
// lines of their own (an answer body quoted in a status message). Every other control
// character, escape sequences among them, still becomes an escape.
std::string printableLines(std::string_view s);

// Go's %#o: octal with one leading 0 (none added when the text already starts with 0).
std::string octal(std::uint64_t v);

// The system's description of an errno, lower-cased: "no such file or directory".
std::string errnoText(int err);

// "op path: description" for a failed file operation.
std::string fileErrorText(std::string_view op, std::string_view path, int err);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets len to its length, or
// returns nullopt (len = 1) for an invalid or truncated sequence, an overlong form or a surrogate.
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t i, std::size_t& len);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t cp);

// Unicode White_Space property (as Go's unicode.IsSpace).
bool isUnicodeSpace(char32_t cp);

// Trims Unicode white space at both ends; invalid UTF-8 bytes are not white space.
std::string_view trimSpace(std::string_view s);

}  // namespace vexa
