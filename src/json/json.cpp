#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>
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
    } else if (const auto b = v.asBool()) {
      out += *b ? "true" : "false";
    } else if (const auto n = v.asNumber()) {
      if (!n->exactInteger.empty()) {
        out += n->exactInteger;
      } else if (std::isfinite(n->value)) {
        appendNumber(out, n->value);
      } else {
        if (!nonFinite) nonFinite = n->value;
        out += "null";
      }
    } else if (const auto s = v.asString()) {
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

// Where decoded string text goes: first into a Counter for its exact size, then into the
// string of that size.
struct TextCounter {
  std::size_t size = 0;
  void add(std::string_view s) { size += s.size(); }
  void add(char) { ++size; }
  void addCodePoint(char32_t cp) { size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }
};

struct TextFiller {
  char* at;
  void add(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  void add(char c) { *at++ = c; }
  void addCodePoint(char32_t cp) {
    std::string utf8;
    appendUtf8(utf8, cp);
    add(std::string_view(utf8));
  }
};

// Reads one value with an explicit stack of the containers still open, so nesting costs heap,
// not stack. Syntax errors end the reading at once; a number out of range is remembered and
// reported once the value is known to be well-formed.
//
// The elements of the open arrays wait in one list and the members of the open objects in
// another (lists of chunks, which never move what they hold); a container is made at its
// closing bracket, in storage of its exact size. What the tree and these lists take is counted
// in `bytes_` and may not pass the budget.
class Reader {
 public:
  Reader(std::string_view text, std::size_t maxTreeBytes) : s_(text), budget_(maxTreeBytes) {}

  Result<Value> read();
  std::size_t position() const { return pos_; }
  const std::optional<Error>& rangeError() const { return rangeError_; }

 private:
  struct Frame {
    bool isObject;
    std::size_t first;  // where its elements or members start in their list
  };

  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<Error> rangeError_;
  std::vector<Frame> stack_;
  std::deque<Value> elements_;
  std::deque<Member> members_;
  std::size_t budget_;
  std::size_t bytes_ = 0;

  bool atEnd() const { return pos_ >= s_.size(); }
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  // Counts n more bytes of tree; past the budget, the error names the byte at `at`.
  Status spend(std::size_t n, std::size_t at);
  Status open(bool isObject);
  Result<Value> close();
  Status readKey();
  Result<String> readString();
  template <class Sink>
  Status decodeString(Sink& out);
  Status readHex4(char32_t& out);
  bool peekEscapeU(std::size_t at, char32_t& out) const;
  Status readNumber(Value& out);
  Status readLiteral(std::string_view word, Value value, Value& out);
};

Status Reader::spend(std::size_t n, std::size_t at) {
  if (n > budget_ - bytes_) {
    return invalidCharacter(s_[std::min(at, s_.size() - 1)],
                            cat("exceeded max tree size of ", budget_, " bytes"));
  }
  bytes_ += n;
  return {};
}

Status Reader::open(bool isObject) {
  if (stack_.size() >= kMaxDepth) return invalidCharacter(s_[pos_], "exceeded max depth");
  ++pos_;
  stack_.push_back(Frame{isObject, isObject ? members_.size() : elements_.size()});
  return {};
}

// At the closing bracket: makes the innermost open container of what waits for it.
Result<Value> Reader::close() {
  const Frame f = stack_.back();
  stack_.pop_back();
  if (!f.isObject) {
    const std::size_t n = elements_.size() - f.first;
    if (auto st = spend(sizeof(Array) + n * sizeof(Value), pos_); !st) return std::move(st).error();
    Array a;
    a.reserve(n);
    for (std::size_t i = f.first; i < elements_.size(); ++i) a.push_back(std::move(elements_[i]));
    elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(f.first), elements_.end());
    bytes_ -= n * sizeof(Value);
    return Value(std::move(a));
  }
  // Members in byte order of their names; of a name given twice the last one counts. The order
  // is sorted as positions, which takes 4 bytes a member rather than a second list.
  const std::size_t n = members_.size() - f.first;
  if (auto st = spend(n * sizeof(std::uint32_t), pos_); !st) return std::move(st).error();
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  const auto at = [&](std::uint32_t i) -> Member& { return members_[f.first + i]; };
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const int c = at(x).first.view().compare(at(y).first.view());
    return c < 0 || (c == 0 && x < y);
  });
  const auto lastOfName = [&](std::size_t i) {
    return i + 1 == n || at(order[i]).first != at(order[i + 1]).first;
  };
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < n; ++i) distinct += lastOfName(i) ? 1 : 0;
  if (auto st = spend(sizeof(Object) + distinct * sizeof(Member), pos_); !st)
    return std::move(st).error();
  std::vector<Member> sorted;
  sorted.reserve(distinct);
  for (std::size_t i = 0; i < n; ++i) {
    if (lastOfName(i)) sorted.push_back(std::move(at(order[i])));
  }
  order = {};
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(f.first), members_.end());
  bytes_ -= n * sizeof(std::uint32_t) + n * sizeof(Member);
  return Value(Object::fromOrdered(std::move(sorted)));
}

// At the first byte of a member name (white space skipped): reads the name and the colon, and
// adds the member, null until its value is read.
Status Reader::readKey() {
  if (atEnd()) return unexpectedEof();
  if (s_[pos_] != '"')
    return invalidCharacter(s_[pos_], "looking for beginning of object key string");
  const std::size_t start = pos_;
  auto name = readString();
  if (!name) return std::move(name).error();
  if (auto st = spend(sizeof(Member) + String::heapBytes(name->size()), start); !st) return st;
  members_.push_back(Member{std::move(*name), Value()});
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
    std::size_t start = pos_;  // the value's first byte, or the closing bracket of a container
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
      start = pos_;
      auto made = close();
      if (!made) return made;
      ++pos_;
      current = std::move(*made);
    } else if (c == '"') {
      auto s = readString();
      if (!s) return std::move(s).error();
      if (auto st = spend(String::heapBytes(s->size()), start); !st) return std::move(st).error();
      current = Value(std::move(*s));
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
      const Frame& f = stack_.back();
      const bool isObject = f.isObject;
      if (isObject) {
        members_.back().second = std::move(current);
      } else {
        if (auto st = spend(sizeof(Value), start); !st) return std::move(st).error();
        elements_.push_back(std::move(current));
      }
      skipSpace();
      if (atEnd()) return unexpectedEof();
      const char next = s_[pos_];
      if (next == ',') {
        ++pos_;
        if (isObject) {
          skipSpace();
          if (auto st = readKey(); !st) return std::move(st).error();
        }
        break;
      }
      if (next == (isObject ? '}' : ']')) {
        start = pos_;
        auto made = close();
        if (!made) return made;
        ++pos_;
        current = std::move(*made);
        continue;
      }
      return invalidCharacter(next,
                              isObject ? "after object key:value pair" : "after array element");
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

// At the opening quote: reads the string literal, decoded. Bytes that are not UTF-8 and
// surrogate escapes that do not form a pair become U+FFFD. The literal is read twice: for the
// decoded size, then into a string of that size.
Result<String> Reader::readString() {
  const std::size_t start = pos_;
  TextCounter count;
  if (auto st = decodeString(count); !st) return std::move(st).error();
  const std::size_t end = pos_;
  pos_ = start;
  String text(count.size, '\0');
  TextFiller fill{text.data()};
  (void)decodeString(fill);
  pos_ = end;
  return text;
}

// At the opening quote: decodes the string literal into out, and stands after it.
template <class Sink>
Status Reader::decodeString(Sink& out) {
  ++pos_;
  std::size_t run = pos_;  // first byte not yet copied to out
  for (;;) {
    if (atEnd()) return unexpectedEof();
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      out.add(s_.substr(run, pos_ - run));
      ++pos_;
      return {};
    }
    if (c == '\\') {
      out.add(s_.substr(run, pos_ - run));
      ++pos_;
      if (atEnd()) return unexpectedEof();
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out.add('"');
          break;
        case '\\':
          out.add('\\');
          break;
        case '/':
          out.add('/');
          break;
        case 'b':
          out.add('\b');
          break;
        case 'f':
          out.add('\f');
          break;
        case 'n':
          out.add('\n');
          break;
        case 'r':
          out.add('\r');
          break;
        case 't':
          out.add('\t');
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
          out.addCodePoint(u);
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
    out.add(s_.substr(run, pos_ - run));
    out.add(kReplacement);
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
  if (integer && !writtenAsLiteral(literal, v)) {
    if (auto st = spend(sizeof(Number) + literal.size(), start); !st) return st;
    n.exactInteger = std::string(literal);
  }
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Number, String, Value and Object

Number Number::plusOne() const {
  if (!exactInteger.empty()) return integerNumber(decimalPlusOne(exactInteger));
  if (std::isfinite(value) && std::fabs(value) >= kTwo53) {
    return integerNumber(decimalPlusOne(writtenInteger(value)));
  }
  return Number{value + 1, {}};
}

String::String(std::string_view s) : String(s.size(), '\0') {
  if (!s.empty()) std::memcpy(data(), s.data(), s.size());
}

String::String(std::size_t n, char c) {
  if (n <= kInline) {
    std::memset(raw_, c, kInline);
    raw_[kLast] = static_cast<unsigned char>(n);
    return;
  }
  char* p = new char[n];
  std::memset(p, c, n);
  setHeap(p, n);
}

void String::setHeap(char* p, std::size_t n) {
  std::memcpy(raw_, &p, sizeof p);
  for (std::size_t i = 0; i < 7; ++i) raw_[8 + i] = static_cast<unsigned char>(n >> (8 * i));
  raw_[kLast] = kHeap;
}

String::String(String&& o) noexcept {
  std::memcpy(raw_, o.raw_, sizeof raw_);
  o.raw_[kLast] = 0;
}

String& String::operator=(const String& o) {
  if (this != &o) *this = String(o);
  return *this;
}

String& String::operator=(String&& o) noexcept {
  if (this != &o) {
    release();
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.raw_[kLast] = 0;
  }
  return *this;
}

String::~String() {
  release();
}

void String::release() noexcept {
  if (onHeap()) delete[] data();
  raw_[kLast] = 0;
}

std::string_view String::view() const {
  if (!onHeap()) return {reinterpret_cast<const char*>(raw_), raw_[kLast]};
  const char* p;
  std::memcpy(&p, raw_, sizeof p);
  std::size_t n = 0;
  for (std::size_t i = 0; i < 7; ++i) n |= static_cast<std::size_t>(raw_[8 + i]) << (8 * i);
  return {p, n};
}

char* String::data() {
  if (!onHeap()) return reinterpret_cast<char*>(raw_);
  char* p;
  std::memcpy(&p, raw_, sizeof p);
  return p;
}

const String& Value::string() const {
  return *std::launder(reinterpret_cast<const String*>(raw_));
}

Value::Value(bool b) noexcept {
  raw_[0] = b ? 1 : 0;
  setKind(kBool);
}

Value::Value(double d) noexcept {
  std::memcpy(raw_, &d, sizeof d);
  setKind(kNumber);
}

Value::Value(Number n) {
  if (n.exactInteger.empty()) {
    std::memcpy(raw_, &n.value, sizeof n.value);
    setKind(kNumber);
  } else {
    setPointer(new Number(std::move(n)), kExactNumber);
  }
}

Value::Value(std::string_view s) : Value(String(s)) {}

Value::Value(String s) noexcept {
  new (raw_) String(std::move(s));
}

Value::Value(Array a) {
  setPointer(new Array(std::move(a)), kArray);
}

Value::Value(Object o) {
  setPointer(new Object(std::move(o)), kObject);
}

Value::Value(Value&& o) noexcept {
  std::memcpy(raw_, o.raw_, sizeof raw_);  // String's bytes move as they are, as it does itself
  o.setKind(kNull);
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // o may live inside this value's tree: take it over before freeing the tree.
    Value taken(std::move(o));
    reset();
    std::memcpy(raw_, taken.raw_, sizeof raw_);
    taken.setKind(kNull);
  }
  return *this;
}

void Value::copyScalar(const Value& o) {
  if (o.isString()) {
    new (raw_) String(o.string());
  } else if (o.kind() == kExactNumber) {
    setPointer(new Number(*o.pointer<Number>()), kExactNumber);
  } else {
    std::memcpy(raw_, o.raw_, sizeof raw_);
  }
}

Value::Value(const Value& o) {
  setKind(kNull);
  // Containers are created empty-shaped first and filled from a work list of (source, target).
  std::vector<std::pair<const Value*, Value*>> work{{&o, this}};
  while (!work.empty()) {
    const auto [src, dst] = work.back();
    work.pop_back();
    if (const Array* a = src->asArray()) {
      auto* d = new Array(a->size());
      dst->setPointer(d, kArray);
      for (std::size_t i = 0; i < a->size(); ++i) work.emplace_back(&(*a)[i], &(*d)[i]);
    } else if (const Object* m = src->asObject()) {
      auto* d = new Object;
      dst->setPointer(d, kObject);
      d->members_.reserve(m->size());
      for (const Member& member : *m) {
        d->members_.push_back(Member{member.first, Value()});
        work.emplace_back(&member.second, &d->members_.back().second);
      }
    } else {
      dst->copyScalar(*src);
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
  reset();
}

namespace {

bool isNonEmptyContainer(const Value& v) {
  if (const Array* a = v.asArray()) return !a->empty();
  if (const Object* o = v.asObject()) return !o->empty();
  return false;
}

}  // namespace

bool Value::hasNestedContainer() const {
  if (const Array* a = asArray()) return std::any_of(a->begin(), a->end(), isNonEmptyContainer);
  if (const Object* o = asObject()) {
    return std::any_of(o->begin(), o->end(),
                       [](const Member& m) { return isNonEmptyContainer(m.second); });
  }
  return false;
}

void Value::detachChildren(std::vector<Value>& pending) {
  auto take = [&pending](Value& child) {
    if (isNonEmptyContainer(child)) pending.push_back(std::move(child));
  };
  if (Array* a = asArray()) {
    for (Value& child : *a) take(child);
  } else if (Object* o = asObject()) {
    for (Member& member : o->members_) take(member.second);
  }
}

void Value::releaseShallow() noexcept {
  switch (kind()) {
    case kNull:
    case kBool:
    case kNumber:
      break;
    case kExactNumber:
      delete pointer<Number>();
      break;
    case kArray:
      delete pointer<Array>();
      break;
    case kObject:
      delete pointer<Object>();
      break;
    default:
      std::launder(reinterpret_cast<String*>(raw_))->~String();
  }
  setKind(kNull);
}

void Value::reset() noexcept {
  if (hasNestedContainer()) {
    // Take the tree apart level by level so that no destructor below this one recurses.
    std::vector<Value> pending;
    detachChildren(pending);
    while (!pending.empty()) {
      Value v = std::move(pending.back());
      pending.pop_back();
      v.detachChildren(pending);
    }
  }
  releaseShallow();
}

std::optional<bool> Value::asBool() const {
  if (!isBool()) return std::nullopt;
  return raw_[0] != 0;
}

std::optional<Number> Value::asNumber() const {
  if (kind() == kExactNumber) return *pointer<Number>();
  if (kind() != kNumber) return std::nullopt;
  Number n;
  std::memcpy(&n.value, raw_, sizeof n.value);
  return n;
}

std::optional<std::string_view> Value::asString() const {
  if (!isString()) return std::nullopt;
  return string().view();
}

int Value::kindIndex() const {
  switch (kind()) {
    case kNull:
      return 0;
    case kBool:
      return 1;
    case kNumber:
    case kExactNumber:
      return 2;
    case kArray:
      return 4;
    case kObject:
      return 5;
    default:
      return 3;
  }
}

bool Value::sameScalar(const Value& o) const {
  switch (kindIndex()) {
    case 0:
      return true;
    case 1:
      return raw_[0] == o.raw_[0];
    case 2:
      return asNumber() == o.asNumber();
    default:
      return string().view() == o.string().view();
  }
}

bool Value::operator==(const Value& o) const {
  std::vector<std::pair<const Value*, const Value*>> work{{this, &o}};
  while (!work.empty()) {
    const auto [a, b] = work.back();
    work.pop_back();
    if (a->kindIndex() != b->kindIndex()) return false;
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
    } else if (!a->sameScalar(*b)) {  // scalars only: no recursion
      return false;
    }
  }
  return true;
}

const char* Value::kindName() const {
  static constexpr const char* kNames[] = {"null", "bool", "number", "string", "array", "object"};
  return kNames[kindIndex()];
}

namespace {

bool nameBefore(const Member& m, std::string_view name) {
  return m.first.view() < name;
}

}  // namespace

Object::Object(std::initializer_list<Member> members) : members_(members) {
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  const auto last =
      std::unique(members_.begin(), members_.end(),
                  [](const Member& a, const Member& b) { return a.first == b.first; });
  members_.erase(last, members_.end());
}

Object Object::fromOrdered(std::vector<Member> members) {
  Object o;
  o.members_ = std::move(members);
  return o;
}

Object::iterator Object::find(std::string_view name) {
  const auto it = std::lower_bound(members_.begin(), members_.end(), name, nameBefore);
  return it != members_.end() && it->first == name ? it : members_.end();
}

Object::const_iterator Object::find(std::string_view name) const {
  const auto it = std::lower_bound(members_.begin(), members_.end(), name, nameBefore);
  return it != members_.end() && it->first == name ? it : members_.end();
}

Value& Object::at(std::string_view name) {
  const auto it = find(name);
  if (it == end()) throw std::out_of_range("json::Object::at");
  return it->second;
}

const Value& Object::at(std::string_view name) const {
  const auto it = find(name);
  if (it == end()) throw std::out_of_range("json::Object::at");
  return it->second;
}

Value& Object::operator[](std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, nameBefore);
  if (it == members_.end() || it->first != name) it = members_.insert(it, Member{name, Value()});
  return it->second;
}

std::pair<Object::iterator, bool> Object::insert_or_assign(String name, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name.view(), nameBefore);
  if (it != members_.end() && it->first == name) {
    it->second = std::move(value);
    return {it, false};
  }
  it = members_.insert(it, Member{std::move(name), std::move(value)});
  return {it, true};
}

std::pair<Object::iterator, bool> Object::emplace(String name, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name.view(), nameBefore);
  if (it != members_.end() && it->first == name) return {it, false};
  it = members_.insert(it, Member{std::move(name), std::move(value)});
  return {it, true};
}

std::size_t Object::erase(std::string_view name) {
  const auto it = find(name);
  if (it == end()) return 0;
  members_.erase(it);
  return 1;
}

bool Object::operator==(const Object& o) const {
  if (size() != o.size()) return false;
  for (auto i = begin(), j = o.begin(); i != end(); ++i, ++j) {
    if (i->first != j->first || !(i->second == j->second)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Entry points

Result<Value> readValue(std::string_view text, std::size_t* consumed, std::size_t maxTreeBytes) {
  Reader r(text, maxTreeBytes);
  auto v = r.read();
  if (!v) return v;
  if (r.rangeError()) return *r.rangeError();
  if (consumed != nullptr) *consumed = r.position();
  return v;
}

Result<std::optional<Object>> readObject(std::string_view text, std::size_t* consumed) {
  Reader r(text, kMaxTreeBytes);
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
