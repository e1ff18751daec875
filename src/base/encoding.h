// Byte encodings used on the wire: standard Base64 (RFC 4648 section 4, with padding),
// UTF-16LE, and Unicode simple upper-casing of UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace vexa {

using Bytes = std::vector<std::uint8_t>;

std::string base64Encode(std::string_view data);
std::string base64Encode(const Bytes& data);
// Appends the encoding of data to out: for credentials, which never pass through a std::string.
void base64EncodeInto(Secret& out, std::string_view data);

// Strict decoding: padding required, no white space. The error reads
// "illegal base64 data at input byte N" (N counted from 0).
Result<Bytes> base64Decode(std::string_view text);
// The same, into a Secret: for credentials.
Result<Secret> base64DecodeSecret(std::string_view text);

// UTF-8 to UTF-16LE; invalid bytes become U+FFFD.
Bytes utf16le(std::string_view utf8);
// The same into a Secret: for a password.
Secret utf16leSecret(std::string_view utf8);

// UTF-16LE to UTF-8; unpaired surrogates become U+FFFD. The length must be even.
std::string fromUtf16le(const std::uint8_t* data, std::size_t size);

// Unicode simple upper-case mapping of every code point of UTF-8 text (invalid bytes kept).
std::string unicodeUpper(std::string_view utf8);

}  // namespace vexa
