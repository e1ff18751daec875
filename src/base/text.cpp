#include "base/text.h"

#include <unictype.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/ascii.h"

namespace vexa {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation and symbols that Unicode 15.0 added. Debian 12's
// libunistring has Unicode 14.0 tables and reports them as unassigned, while Go's tables (Go 1.21
// on) know them; with these ranges quote() keeps them as they are. Every entry stays right under
// newer tables, so nothing here needs removing when the library catches up.
struct CodeRange {
  char32_t first, last;
};
constexpr CodeRange kPrintableSinceUnicode15[] = {
    {0x0CF3, 0x0CF3},   {0x0ECE, 0x0ECE},   {0x10EFD, 0x10EFF}, {0x1123F, 0x11241},
    {0x11B00, 0x11B09}, {0x11F00, 0x11F10}, {0x11F12, 0x11F3A}, {0x11F3E, 0x11F59},
    {0x1342F, 0x1342F}, {0x13440, 0x13455}, {0x1B132, 0x1B132}, {0x1B155, 0x1B155},
    {0x1D2C0, 0x1D2D3}, {0x1DF25, 0x1DF2A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F},
    {0x1E4D0, 0x1E4F9}, {0x1F6DC, 0x1F6DC}, {0x1F774, 0x1F776}, {0x1F77B, 0x1F77F},
    {0x1F7D9, 0x1F7D9}, {0x1FA75, 0x1FA77}, {0x1FA87, 0x1FA88}, {0x1FAAD, 0x1FAAF},
    {0x1FABB, 0x1FABD}, {0x1FABF, 0x1FABF}, {0x1FACE, 0x1FACF}, {0x1FADA, 0x1FADB},
    {0x1FAE8, 0x1FAE8}, {0x1FAF7, 0x1FAF8}, {0x2B739, 0x2B739}, {0x31350, 0x323AF},
};

bool printableSinceUnicode15(char32_t cp) {
  const auto* end = std::end(kPrintableSinceUnicode15);
  const auto* it = std::upper_bound(std::begin(kPrintableSinceUnicode15), end, cp,
                                    [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(kPrintableSinceUnicode15) && cp <= (it - 1)->last;
}

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t cp) {
  if (cp == U' ') return true;
  static const uc_general_category_t kPrintable = uc_general_category_or(
      uc_general_category_or(uc_general_category_or(UC_CATEGORY_L, UC_CATEGORY_M),
                             uc_general_category_or(UC_CATEGORY_N, UC_CATEGORY_P)),
      UC_CATEGORY_S);
  return uc_is_general_category(static_cast<ucs4_t>(cp), kPrintable) || printableSinceUnicode15(cp);
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
  len = 1;
  if (i >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return static_cast<char32_t>(b0);
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else
    return std::nullopt;
  if (s.size() - i - 1 < need) return std::nullopt;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  len = need + 1;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The characters of s as %q writes them; the double quote and the backslash are escaped only
// when escapeQuotes is set, the line feed and the tab not when keepLines is.
void appendEscaped(std::string& out, std::string_view s, bool escapeQuotes,
                   bool keepLines = false) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const auto cp = decodeUtf8(s, i, len);
    if (!cp) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t c = *cp;
    if (escapeQuotes && (c == U'"' || c == U'\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c) || (keepLines && (c == U'\n' || c == U'\t'))) {
      out.append(s.substr(i, len));
    } else {
      switch (c) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    i += len;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

std::string printableLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false, true);
  return out;
}

std::string octal(std::uint64_t v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v != 0);
  if (digits[0] != '0') digits.insert(digits.begin(), '0');
  return digits;
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return toLowerAscii(text);
}

std::string fileErrorText(std::string_view op, std::string_view path, int err) {
  return cat(op, " ", path, ": ", errnoText(err));
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    const auto cp = decodeUtf8(s, start, len);
    if (!cp || !isUnicodeSpace(*cp)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t back = 1;
    while (back < 4 && back < end - start &&
           (static_cast<unsigned char>(s[end - back]) & 0xC0) == 0x80) {
      ++back;
    }
    std::size_t len;
    const auto cp = decodeUtf8(s, end - back, len);
    if (!cp || len != back || !isUnicodeSpace(*cp)) break;
    end -= back;
  }
  return s.substr(start, end - start);
}

}  // namespace vexa
