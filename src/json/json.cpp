#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace vexa::json {

namespace {

// Every double of at least this magnitude is an integer, and not every integer beyond it is a
// double: from here on adding 1 needs decimal arithmetic to stay exact.
constexpr double kTwo53 = 9007199254740992.0;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHex[] = "0123456789abcdef";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Numbers

// The shortest decimal digits that read back to a finite, non-zero double: the value is
// 0.digits * 10^n.
struct Shortest {
  bool negative = false;
  std::string digits;
  int n = 0;
};

Shortest shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-d.ddde+XX"
  Shortest out;
  if (sci.front() == '-') {
    out.negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  for (const char c : sci.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::string_view expText = sci.substr(e + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  out.n = exp + 1;
  return out;
}

// The integer that the written form of a double stands for, in plain digits:
// "18446744073709552000" for 2^64, whose exact value is 18446744073709551616. Empty when the
// written form is not an integer.
std::string writtenInteger(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const Shortest s = shortest(v);
  const int k = static_cast<int>(s.digits.size());
  if (s.n < k) return {};
  std::string out = s.negative ? "-" : "";
  out += s.digits;
  out.append(static_cast<std::size_t>(s.n - k), '0');
  return out;
}

// Whether writing the double read from an integer literal gives back the literal's integer.
// Up to 15 digits (below 2^53) it always does. Beyond, the double may not hold the integer
// (9007199254740993), or hold it and still be written with other digits (2^60 + 256 is written
// 1152921504606847200); either way the literal's digits have to be kept.
bool writtenAsLiteral(std::string_view literal, double v) {
  const std::size_t digits = literal.size() - (literal.front() == '-' ? 1 : 0);
  if (digits <= 15) return true;
  return writtenInteger(v) == literal;
}

// The decimal integer text plus one: "-9007199254740993" gives "-9007199254740992", "999"
// gives "1000". The text is "-"? followed by digits without leading zeros.
std::string decimalPlusOne(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string m(negative ? text.substr(1) : text);
  if (m.find_first_not_of('0') == std::string::npos) return "1";  // 0 and -0
  std::size_t i = m.size();
  if (!negative) {
    while (i > 0 && m[i - 1] == '9') m[--i] = '0';
    if (i == 0) {
      m.insert(m.begin(), '1');
    } else {
      ++m[i - 1];
    }
    return m;
  }
  // -m + 1 = -(m - 1), and m is at least 1.
  while (i > 0 && m[i - 1] == '0') m[--i] = '9';
  --m[i - 1];
  const std::size_t first = m.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  std::string out;
  out.reserve(m.size() - first + 1);
  out.push_back('-');
  out.append(m, first, std::string::npos);
  return out;
}

// The number of an integer text, keeping its digits when the double would be written otherwise.
Number integerNumber(std::string digits) {
  double v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec == std::errc::result_out_of_range || std::isinf(v)) {
    // Only one past a value that itself rounded to the largest double can get here.
    v = digits.front() == '-' ? -std::numeric_limits<double>::max()
                              : std::numeric_limits<double>::max();
  }
  if (writtenAsLiteral(digits, v)) return Number{v, {}};
  return Number{v, std::move(digits)};
}

// Whether a well-formed JSON number that the conversion found out of range is too large (as
// opposed to too small, which reads as zero): its decimal magnitude is positive.
bool magnitudeAboveOne(std::string_view literal) {
  if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
  std::size_t i = 0;
  while (i < literal.size() && isDigit(literal[i])) ++i;
  const std::string_view intPart = literal.substr(0, i);
  std::string_view fraction;
  if (i < literal.size() && literal[i] == '.') {
    const std::size_t start = ++i;
    while (i < literal.size() && isDigit(literal[i])) ++i;
    fraction = literal.substr(start, i - start);
  }
  std::int64_t exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-'))
      negative = literal[i++] == '-';
    for (; i < literal.size() && isDigit(literal[i]); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  std::int64_t magnitude;
  if (intPart.find_first_not_of('0') != std::string_view::npos) {
    magnitude = static_cast<std::int64_t>(intPart.size()) + exponent;
  } else {
    const std::size_t zeros = fraction.find_first_not_of('0');
    if (zeros == std::string_view::npos) return false;  // the value is zero
    magnitude = exponent - static_cast<std::int64_t>(zeros);
  }
  return magnitude > 0;
}

// ECMAScript Number-to-String of a finite double, except that negative zero is "-0".
template <class Out>
void appendNumber(Out& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  const Shortest s = shortest(v);
  const std::string& digits = s.digits;
  const int k = static_cast<int>(digits.size());
  const int n = s.n;
  if (s.negative) out += '-';
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits.front();
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
}

std::string nonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// ---------------------------------------------------------------------------------------------
// Writer

// Takes what the writer appends and only counts it: the text's exact size, so that the text is
// then written into one buffer of that size (a buffer that grows would hold a big document
// twice each time it moves).
struct Counter {
  std::size_t size = 0;
  Counter& operator+=(char) {
    ++size;
    return *this;
  }
  Counter& operator+=(std::string_view s) {
    size += s.size();
    return *this;
  }
  void append(std::string_view s) { size += s.size(); }
  void append(std::string_view s, std::size_t pos, std::size_t n = std::string_view::npos) {
    size += std::min(n, s.size() - pos);
  }
  void append(std::size_t n, char) { size += n; }
};

// Appends s as a JSON string literal to out (a std::string, a Counter, or a Secret for a
// password).
template <class Out>
void appendStringTo(Out& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t len;
    const auto cp = decodeUtf8(s, i, len);
    if (cp && *cp != 0x2028 && *cp != 0x2029) {
      i += len;
      continue;
    }
    out.append(s.substr(start, i - start));
    out += !cp ? "\\ufffd" : *cp == 0x2028 ? "\\u2028" : "\\u2029";
    i += len;
    start = i;
  }
  out.append(s.substr(start));
  out += '"';
}

// Writes a tree with an explicit stack of open containers.
template <class Out>
class Writer {
 public:
  Out out;
  std::optional<double> nonFinite;  // the first number that could not be written

  void write(const Value& v) {
    open(v);
    drain();
  }
  void write(const Object& o) {
    openObject(o);
    drain();
  }

 private:
  struct Frame {
    const Array* array = nullptr;    // either this
    const Object* object = nullptr;  // or this
    std::size_t index = 0;
    Object::const_iterator next{};
  };
  std::vector<Frame> stack_;

  void openObject(const Object& o) {
    out += '{';
    stack_.push_back(Frame{nullptr, &o, 0, o.begin()});
  }

  // Writes a scalar whole, or the opening of a container and remembers it.
  void open(const Value& v) {
    if (v.isNull()) {
      out += "null";
    } else if (const bool* b = v.asBool()) {
      out += *b ? "true" : "false";
    } else if (const Number* n = v.asNumber()) {
      if (!n->exactInteger.empty()) {
        out += n->exactInteger;
      } else if (std::isfinite(n->value)) {
        appendNumber(out, n->value);
      } else {
        if (!nonFinite) nonFinite = n->value;
        out += "null";
      }
    } else if (const std::string* s = v.asString()) {
      appendStringTo(out, *s);
    } else if (const Array* a = v.asArray()) {
      out += '[';
      stack_.push_back(Frame{a, nullptr, 0, {}});
    } else if (const Object* o = v.asObject()) {
      openObject(*o);
    }
  }

  void drain() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const Value* child;
      if (f.array != nullptr) {
        if (f.index == f.array->size()) {
          out += ']';
          stack_.pop_back();
          continue;
        }
        if (f.index > 0) out += ',';
        child = &(*f.array)[f.index++];
      } else {
        if (f.next == f.object->end()) {
          out += '}';
          stack_.pop_back();
          continue;
        }
        if (f.next != f.object->begin()) out += ',';
        appendStringTo(out, f.next->first);
        out += ':';
        child = &f.next->second;
        ++f.next;
      }
      open(*child);  // may grow the stack: f is not used after this
    }
  }
};

// The text of v (a Value or an Object), in a buffer of its exact size.
template <class T>
Writer<std::string> written(const T& v) {
  Writer<Counter> count;
  count.write(v);
  Writer<std::string> w;
  w.out.reserve(count.out.size);
  w.write(v);
  return w;
}

// What the writer appends, taken into a Secret (whose own interface is kept small).
struct SecretOut {
  Secret text;
  SecretOut& operator+=(char c) {
    text.push_back(c);
    return *this;
  }
  SecretOut& operator+=(std::string_view s) {
    text.append(s);
    return *this;
  }
  void append(std::string_view s) { text.append(s); }
  void append(std::string_view s, std::size_t pos, std::size_t n = std::string_view::npos) {
    text.append(s.substr(pos, n));
  }
  void append(std::size_t n, char c) { text.resize(text.size() + n, c); }
};

Result<std::string> checked(Writer<std::string>& w) {
  if (w.nonFinite) return Error(cat("json: unsupported value: ", nonFiniteText(*w.nonFinite)));
  return std::move(w.out);
}

// ---------------------------------------------------------------------------------------------
// Reader

// The offending byte as the error texts show it: in single quotes, printable characters as they
// are, others escaped (a byte of 0x80 and above stands for the code point of that number).
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  appendUtf8(utf8, c);
  const std::string q = quote(utf8);
  return cat("'", std::string_view(q).substr(1, q.size() - 2), "'");
}

Error invalidCharacter(char c, std::string_view where) {
  return Error(cat("invalid character ", quoteChar(static_cast<unsigned char>(c)), " ", where));
}

Error unexpectedEof() {
  return Error("unexpected EOF");
}

// Reads one value with an explicit stack of the containers still open, so nesting costs heap,
// not stack. Syntax errors end the reading at once; a number out of range is remembered and
// reported once the value is known to be well-formed.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<Value> read();
  std::size_t position() const { return pos_; }
  const std::optional<Error>& rangeError() const { return rangeError_; }

 private:
  struct Frame {
    bool isObject;
    Array array;
    Object members;
    std::string key;  // the member whose value is being read
  };

  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<Error> rangeError_;
  std::vector<Frame> stack_;

  bool atEnd() const { return pos_ >= s_.size(); }
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  Status open(bool isObject);
  Value close();
  Status readKey();
  Status readString(std::string& out);
  Status readHex4(char32_t& out);
  bool peekEscapeU(std::size_t at, char32_t& out) const;
  Status readNumber(Value& out);
  Status readLiteral(std::string_view word, Value value, Value& out);
};

Status Reader::open(bool isObject) {
  if (stack_.size() >= kMaxDepth) return invalidCharacter(s_[pos_], "exceeded max depth");
  ++pos_;
  stack_.push_back(Frame{isObject, {}, {}, {}});
  return {};
}

Value Reader::close() {
  Frame& f = stack_.back();
  Value v = f.isObject ? Value(std::move(f.members)) : Value(std::move(f.array));
  stack_.pop_back();
  return v;
}

// At the first byte of a member name (white space skipped): reads the name and the colon.
Status Reader::readKey() {
  if (atEnd()) return unexpectedEof();
  if (s_[pos_] != '"')
    return invalidCharacter(s_[pos_], "looking for beginning of object key string");
  Frame& f = stack_.back();
  f.key.clear();
  if (auto st = readString(f.key); !st) return st;
  skipSpace();
  if (atEnd()) return unexpectedEof();
  if (s_[pos_] != ':') return invalidCharacter(s_[pos_], "after object key");
  ++pos_;
  return {};
}

Result<Value> Reader::read() {
  skipSpace();
  if (atEnd()) return Error("EOF");
  for (;;) {
    // At the beginning of a value.
    skipSpace();
    if (atEnd()) return unexpectedEof();
    Value current;
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      const bool isObject = c == '{';
      if (auto st = open(isObject); !st) return std::move(st).error();
      skipSpace();
      if (atEnd()) return unexpectedEof();
      if (s_[pos_] != (isObject ? '}' : ']')) {
        if (isObject) {
          if (auto st = readKey(); !st) return std::move(st).error();
        }
        continue;  // the first element or member value
      }
      ++pos_;
      current = close();
    } else if (c == '"') {
      std::string s;
      if (auto st = readString(s); !st) return std::move(st).error();
      current = std::move(s);
    } else if (c == '-' || isDigit(c)) {
      if (auto st = readNumber(current); !st) return std::move(st).error();
    } else if (c == 't') {
      if (auto st = readLiteral("true", true, current); !st) return std::move(st).error();
    } else if (c == 'f') {
      if (auto st = readLiteral("false", false, current); !st) return std::move(st).error();
    } else if (c == 'n') {
      if (auto st = readLiteral("null", nullptr, current); !st) return std::move(st).error();
    } else {
      return invalidCharacter(c, "looking for beginning of value");
    }

    // A value is complete: hand it to the innermost open container, closing containers as long
    // as their closing brackets follow, until another value has to be read.
    for (;;) {
      if (stack_.empty()) return current;
      Frame& f = stack_.back();
      if (f.isObject) {
        f.members.insert_or_assign(std::move(f.key), std::move(current));  // the last one wins
      } else {
        f.array.push_back(std::move(current));
      }
      skipSpace();
      if (atEnd()) return unexpectedEof();
      const char next = s_[pos_];
      if (next == ',') {
        ++pos_;
        if (f.isObject) {
          skipSpace();
          if (auto st = readKey(); !st) return std::move(st).error();
        }
        break;
      }
      if (next == (f.isObject ? '}' : ']')) {
        ++pos_;
        current = close();
        continue;
      }
      return invalidCharacter(next,
                              f.isObject ? "after object key:value pair" : "after array element");
    }
  }
}

Status Reader::readHex4(char32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (atEnd()) return unexpectedEof();
    const int h = hexValue(s_[pos_]);
    if (h < 0) return invalidCharacter(s_[pos_], "in \\u hexadecimal character escape");
    out = (out << 4) | static_cast<char32_t>(h);
    ++pos_;
  }
  return {};
}

// Whether a complete \uXXXX escape stands at `at`, and its value.
bool Reader::peekEscapeU(std::size_t at, char32_t& out) const {
  if (!(at <= s_.size() && 6 <= s_.size() - at)) return false;
  if (s_[at] != '\\' || s_[at + 1] != 'u') return false;
  out = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int h = hexValue(s_[i]);
    if (h < 0) return false;
    out = (out << 4) | static_cast<char32_t>(h);
  }
  return true;
}

// At the opening quote: reads the string literal and decodes it into out. Bytes that are not
// UTF-8 and surrogate escapes that do not form a pair become U+FFFD.
Status Reader::readString(std::string& out) {
  ++pos_;
  std::size_t run = pos_;  // first byte not yet copied to out
  for (;;) {
    if (atEnd()) return unexpectedEof();
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      out.append(s_, run, pos_ - run);
      ++pos_;
      return {};
    }
    if (c == '\\') {
      out.append(s_, run, pos_ - run);
      ++pos_;
      if (atEnd()) return unexpectedEof();
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t u;
          if (auto st = readHex4(u); !st) return st;
          if (u >= 0xD800 && u < 0xDC00) {
            char32_t low;
            if (peekEscapeU(pos_, low) && low >= 0xDC00 && low < 0xE000) {
              pos_ += 6;
              u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else {
              u = 0xFFFD;  // the escape after it, if any, is read on its own
            }
          } else if (u >= 0xDC00 && u < 0xE000) {
            u = 0xFFFD;
          }
          appendUtf8(out, u);
          break;
        }
        default:
          return invalidCharacter(e, "in string escape code");
      }
      run = pos_;
      continue;
    }
    if (c < 0x20) return invalidCharacter(static_cast<char>(c), "in string literal");
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    // Continuation bytes are never quotes, backslashes or control bytes, so a valid sequence
    // cannot reach past the closing quote.
    std::size_t len;
    if (decodeUtf8(s_, pos_, len)) {
      pos_ += len;
      continue;
    }
    out.append(s_, run, pos_ - run);
    out += kReplacement;
    run = ++pos_;
  }
}

Status Reader::readNumber(Value& out) {
  const std::size_t start = pos_;
  bool integer = true;
  if (s_[pos_] == '-') {
    ++pos_;
    if (atEnd()) return unexpectedEof();
    if (!isDigit(s_[pos_])) return invalidCharacter(s_[pos_], "in numeric literal");
  }
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (!atEnd() && isDigit(s_[pos_])) ++pos_;
  }
  if (!atEnd() && s_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (atEnd()) return unexpectedEof();
    if (!isDigit(s_[pos_]))
      return invalidCharacter(s_[pos_], "after decimal point in numeric literal");
    while (!atEnd() && isDigit(s_[pos_])) ++pos_;
  }
  if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (atEnd()) return unexpectedEof();
    if (!isDigit(s_[pos_])) return invalidCharacter(s_[pos_], "in exponent of numeric literal");
    while (!atEnd() && isDigit(s_[pos_])) ++pos_;
  }

  const std::string_view literal = s_.substr(start, pos_ - start);
  double v = 0;
  const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (r.ec == std::errc::result_out_of_range || std::isinf(v)) {
    if (magnitudeAboveOne(literal)) {
      if (!rangeError_) {
        constexpr std::size_t kShown = 40;
        const std::string shown =
            literal.size() <= kShown ? std::string(literal) : cat(literal.substr(0, kShown), "...");
        rangeError_ = Error(cat("number ", shown, " is too large for a 64-bit float"));
      }
      v = 0;
    } else {
      v = literal.front() == '-' ? -0.0 : 0.0;  // below the smallest double
    }
    out = Number{v, {}};
    return {};
  }
  Number n{v, {}};
  if (integer && !writtenAsLiteral(literal, v)) n.exactInteger = std::string(literal);
  out = std::move(n);
  return {};
}

// At the first letter of true, false or null.
Status Reader::readLiteral(std::string_view word, Value value, Value& out) {
  ++pos_;
  for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (atEnd()) return unexpectedEof();
    if (s_[pos_] != word[i]) {
      return invalidCharacter(s_[pos_], cat("in literal ", word, " (expecting '", word[i], "')"));
    }
  }
  out = std::move(value);
  return {};
}

bool isNonEmptyContainer(const Value& v) {
  if (const Array* a = v.asArray()) return !a->empty();
  if (const Object* o = v.asObject()) return !o->empty();
  return false;
}

// Moves every non-empty container below v into `pending`, leaving null in its place.
void detachChildren(Value& v, std::vector<Value>& pending) {
  auto take = [&pending](Value& child) {
    if (isNonEmptyContainer(child)) {
      pending.push_back(std::move(child));
      child = nullptr;
    }
  };
  if (Array* a = v.asArray()) {
    for (Value& child : *a) take(child);
  } else if (Object* o = v.asObject()) {
    for (auto& member : *o) take(member.second);
  }
}

bool hasNestedContainer(const Value& v) {
  if (const Array* a = v.asArray()) {
    for (const Value& child : *a) {
      if (isNonEmptyContainer(child)) return true;
    }
  } else if (const Object* o = v.asObject()) {
    for (const auto& member : *o) {
      if (isNonEmptyContainer(member.second)) return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Number and Value

Number Number::plusOne() const {
  if (!exactInteger.empty()) return integerNumber(decimalPlusOne(exactInteger));
  if (std::isfinite(value) && std::fabs(value) >= kTwo53) {
    return integerNumber(decimalPlusOne(writtenInteger(value)));
  }
  return Number{value + 1, {}};
}

Value::Value(const Value& o) : v_(nullptr) {
  if (!o.isArray() && !o.isObject()) {
    v_ = o.v_;
    return;
  }
  // Containers are created empty-shaped first and filled from a work list of (source, target).
  std::vector<std::pair<const Value*, Value*>> work{{&o, this}};
  while (!work.empty()) {
    const auto [src, dst] = work.back();
    work.pop_back();
    if (const Array* a = src->asArray()) {
      dst->v_ = Array(a->size());
      Array& d = std::get<Array>(dst->v_);
      for (std::size_t i = 0; i < a->size(); ++i) work.emplace_back(&(*a)[i], &d[i]);
    } else if (const Object* m = src->asObject()) {
      dst->v_ = Object{};
      Object& d = std::get<Object>(dst->v_);
      for (const auto& [name, value] : *m) {
        const auto it = d.emplace_hint(d.end(), name, nullptr);
        work.emplace_back(&value, &it->second);
      }
    } else {
      dst->v_ = src->v_;
    }
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value::~Value() {
  if (!hasNestedContainer(*this)) return;
  // Take the tree apart level by level so that no destructor below this one recurses further.
  std::vector<Value> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detachChildren(v, pending);
  }
}

bool Value::operator==(const Value& o) const {
  std::vector<std::pair<const Value*, const Value*>> work{{this, &o}};
  while (!work.empty()) {
    const auto [a, b] = work.back();
    work.pop_back();
    if (a->v_.index() != b->v_.index()) return false;
    if (const Array* x = a->asArray()) {
      const Array* y = b->asArray();
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) work.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (const Object* xo = a->asObject()) {
      const Object* yo = b->asObject();
      if (xo->size() != yo->size()) return false;
      for (auto i = xo->begin(), j = yo->begin(); i != xo->end(); ++i, ++j) {
        if (i->first != j->first) return false;
        work.emplace_back(&i->second, &j->second);
      }
    } else if (!(a->v_ == b->v_)) {  // scalars only: no recursion
      return false;
    }
  }
  return true;
}

const char* Value::kindName() const {
  switch (v_.index()) {
    case 0:
      return "null";
    case 1:
      return "bool";
    case 2:
      return "number";
    case 3:
      return "string";
    case 4:
      return "array";
    default:
      return "object";
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

Result<Value> readValue(std::string_view text, std::size_t* consumed) {
  Reader r(text);
  auto v = r.read();
  if (!v) return v;
  if (r.rangeError()) return *r.rangeError();
  if (consumed != nullptr) *consumed = r.position();
  return v;
}

Result<std::optional<Object>> readObject(std::string_view text, std::size_t* consumed) {
  Reader r(text);
  auto v = r.read();
  if (!v) return std::move(v).error();
  if (v->isNull()) {
    if (consumed != nullptr) *consumed = r.position();
    return std::optional<Object>();
  }
  if (!v->isObject()) {
    return Error(cat("expected a JSON object, got ", v->isBool() ? "boolean" : v->kindName()));
  }
  if (r.rangeError()) return *r.rangeError();
  if (consumed != nullptr) *consumed = r.position();
  return std::optional<Object>(std::move(*v->asObject()));
}

std::string write(const Value& v) {
  return std::move(written(v).out);
}

std::string write(const Object& o) {
  return std::move(written(o).out);
}

std::string write(const std::optional<Object>& o) {
  return o ? write(*o) : std::string("null");
}

Result<std::string> writeChecked(const Value& v) {
  auto w = written(v);
  return checked(w);
}

Result<std::string> writeChecked(const Object& o) {
  auto w = written(o);
  return checked(w);
}

Secret writeSecret(const Object& o) {
  Writer<Counter> count;
  count.write(o);
  Writer<SecretOut> w;
  w.out.text.reserve(count.out.size);
  w.write(o);
  return std::move(w.out.text);
}

void appendString(Secret& out, std::string_view s) {
  appendStringTo(out, s);
}

}  // namespace vexa::json
