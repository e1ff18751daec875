/*
 * Base64 with the standard alphabet and required padding, UTF-8 to UTF-16LE and back, and Unicode
 * upper-casing. The encoder, the base64 decoder and the UTF-16LE encoder are templates over their
 * output. The same code fills a Bytes or std::string and a Secret. The decoder names the input
 * byte offset of the first bad character. Code points are read and written through decodeUtf8 and
 * appendUtf8, and upper-casing uses libunistring's uc_toupper.
 */
#include "base/encoding.h"

#include <unicase.h>

#include "base/text.h"

namespace vexa {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet; '=' and any other byte, white space included, give -1.
int decodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the encoding to out (a std::string or a Secret).
template <class Out>
void encodeInto(Out& out, const std::uint8_t* p, std::size_t n) {
  // Every started group of three bytes becomes four characters: n = 4 reserves (4 + 2) / 3 * 4 =
  // 8.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left yields two characters and "==": "M" (0x4D) gives indices 19 and 16, so "TQ==".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

std::string encode(const std::uint8_t* p, std::size_t n) {
  std::string out;
  encodeInto(out, p, n);
  return out;
}

// Decodes into Out (Bytes or a Secret).
template <class Out>
Result<Out> decode(std::string_view text);

}  // namespace

std::string base64Encode(std::string_view data) {
  return encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::string base64Encode(const Bytes& data) {
  return encode(data.data(), data.size());
}

void base64EncodeInto(Secret& out, std::string_view data) {
  encodeInto(out, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

Result<Bytes> base64Decode(std::string_view text) {
  return decode<Bytes>(text);
}

Result<Secret> base64DecodeSecret(std::string_view text) {
  return decode<Secret>(text);
}

namespace {

// The decoder reads one four-character quantum per pass. A quantum may end in padding, but only if
// it is the last one.
template <class Out>
Result<Out> decode(std::string_view text) {
  using Unit = typename Out::value_type;
  auto bad = [](std::size_t at) { return Error(cat("illegal base64 data at input byte ", at)); };
  Out out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  while (i < text.size()) {
    int vals[4];
    std::size_t got = 0;
    std::size_t pads = 0;
    for (; got < 4; ++got) {
      // Input whose length is not a multiple of four fails here, with the offset set to the text's
      // length.
      if (i + got >= text.size()) {
        // A quantum cut short without padding.
        return bad(text.size());
      }
      const auto c = static_cast<unsigned char>(text[i + got]);
      if (c == '=') {
        // Padding may start only after two data characters, so at most two of the four are '='.
        if (got < 2) return bad(i + got);
        // Padding: the rest of the quantum must be '=' and nothing may follow.
        pads = 4 - got;
        for (std::size_t k = got; k < 4; ++k) {
          if (i + k >= text.size()) return bad(text.size());
          if (text[i + k] != '=') return bad(i + k);
        }
        // Padding ends the input: "TQ==TQ==" is refused at byte 4.
        if (i + 4 != text.size()) return bad(i + 4);
        break;
      }
      const int v = decodeChar(c);
      if (v < 0) return bad(i + got);
      vals[got] = v;
    }
    const std::size_t n = 4 - pads;
    std::uint32_t acc = 0;
    // The n six-bit values fill the top of a 24-bit word. For "TQ==", 19 << 18 | 16 << 12 gives
    // acc >> 16 = 0x4D.
    for (std::size_t k = 0; k < n; ++k) acc |= static_cast<std::uint32_t>(vals[k]) << (18 - 6 * k);
    out.push_back(static_cast<Unit>(acc >> 16));
    // Two data characters give one byte, three give two and four give three.
    if (n >= 3) out.push_back(static_cast<Unit>(acc >> 8));
    if (n == 4) out.push_back(static_cast<Unit>(acc));
    i += 4;
  }
  return out;
}

}  // namespace

namespace {

// UTF-8 to UTF-16LE into Out (Bytes or a Secret); room for the whole result is made first (two
// bytes per input byte at most), so a Secret never grows on the way.
template <class Out>
Out toUtf16le(std::string_view utf8) {
  using Unit = typename Out::value_type;
  Out out;
  out.reserve(utf8.size() * 2);
  auto put = [&out](std::uint32_t u) {
    out.push_back(static_cast<Unit>(u & 0xFF));
    out.push_back(static_cast<Unit>(u >> 8));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t len;
    // A sequence that does not decode is written as U+FFFD.
    const char32_t cp = decodeUtf8(utf8, i, len).value_or(0xFFFD);
    // Code points past the BMP become a surrogate pair: U+1F600 gives 0xF600, so 0xD83D then
    // 0xDE00.
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      put(0xD800 | (v >> 10));
      put(0xDC00 | (v & 0x3FF));
    } else {
      put(cp);
    }
    i += len;
  }
  return out;
}

}  // namespace

Bytes utf16le(std::string_view utf8) {
  return toUtf16le<Bytes>(utf8);
}

Secret utf16leSecret(std::string_view utf8) {
  return toUtf16le<Secret>(utf8);
}

std::string fromUtf16le(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Only whole two-byte units are read, so an odd last byte adds nothing.
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    char32_t u = data[i] | (data[i + 1] << 8);
    // A high surrogate joins with a following low one: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < size) {
      const char32_t lo = data[i + 2] | (data[i + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate left unpaired, high or low, becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    appendUtf8(out, u);
  }
  return out;
}

// uc_toupper maps one code point to one code point, so mappings that would lengthen the text are
// not applied.
std::string unicodeUpper(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t len;
    const auto cp = decodeUtf8(utf8, i, len);
    if (!cp) {
      // The first byte of a sequence that does not decode is copied unchanged, not replaced.
      out.push_back(utf8[i]);
    } else {
      appendUtf8(out, static_cast<char32_t>(uc_toupper(static_cast<ucs4_t>(*cp))));
    }
    i += len;
  }
  return out;
}

}  // namespace vexa
