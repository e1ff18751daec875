// The JSON value tree with its reader and writer.
//
// Reader: exactly one value is read and whatever follows it is left alone; errors read "EOF",
// "unexpected EOF" or "invalid character 'c' <where it stood>"; nesting is capped.
// Writer: compact, object members in byte order of their names, the escapes of RFC 8259 plus
// \u003c \u003e \u0026 \u2028 \u2029, U+FFFD for bytes that are not UTF-8, numbers in the
// shortest ECMAScript form (-0 stays -0).
//
// An integer literal whose double would be written back as another integer (9007199254740993,
// or 1152921504606847232, which a double holds but writes 1152921504606847200) keeps the digits
// it was read with, so a rule read, changed and stored back never has its large identifiers
// rounded. Every other number is written in the shortest form (3, 1e+21, -0).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace vexa::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // byte order of names

struct Number {
  double value = 0;
  // The literal's digits when it is an integer that writing `value` would not give back
  // exactly (a double cannot hold it, or holds it but its shortest digits differ); else empty.
  // A number without them stands for what the writer writes for `value`.
  std::string exactInteger;

  // value + 1: exact for integers kept by their digits and for every value at or beyond 2^53
  // (all integers; the sum keeps its digits when needed); a plain double sum below that.
  Number plusOne() const;
  bool operator==(const Number& o) const {
    return value == o.value && exactInteger == o.exactInteger;
  }
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, Number, std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}                    // NOLINT
  Value(bool b) : v_(b) {}                                  // NOLINT
  Value(double d) : v_(Number{d, {}}) {}                    // NOLINT
  Value(int i) : v_(Number{static_cast<double>(i), {}}) {}  // NOLINT
  Value(Number n) : v_(std::move(n)) {}                     // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                // NOLINT
  Value(const char* s) : v_(std::string(s)) {}              // NOLINT
  Value(Array a) : v_(std::move(a)) {}                      // NOLINT
  Value(Object o) : v_(std::move(o)) {}                     // NOLINT

  // Copying, comparing and destroying walk the tree with a heap-allocated work list instead of
  // recursion, so a tree as deep as the reader allows cannot exhaust the stack.
  Value(const Value& o);
  Value(Value&& o) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept = default;
  ~Value();

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNumber() const { return std::holds_alternative<Number>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }
  bool isObject() const { return std::holds_alternative<Object>(v_); }

  // Pointers to the held alternative, or nullptr when the value is of another kind.
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const Number* asNumber() const { return std::get_if<Number>(&v_); }
  Number* asNumber() { return std::get_if<Number>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  Array* asArray() { return std::get_if<Array>(&v_); }
  const Object* asObject() const { return std::get_if<Object>(&v_); }
  Object* asObject() { return std::get_if<Object>(&v_); }

  // "null", "bool", "number", "string", "array", "object".
  const char* kindName() const;

  const Storage& storage() const { return v_; }
  bool operator==(const Value& o) const;

 private:
  Storage v_;
};

// Reads one JSON value from the start of text; `consumed` (if given) receives how many bytes the
// value and the white space before it took.
Result<Value> readValue(std::string_view text, std::size_t* consumed = nullptr);

// Reads one value and asks for an object: a top-level null gives nullopt and no error; an array,
// string, number or boolean is an error naming what was found.
Result<std::optional<Object>> readObject(std::string_view text, std::size_t* consumed = nullptr);

// Objects and arrays nest at most this deep in what the reader accepts; one level more is refused
// with "invalid character '[' exceeded max depth".
inline constexpr std::size_t kMaxDepth = 10000;

std::string write(const Value& v);
std::string write(const Object& o);
// An absent object is written null.
std::string write(const std::optional<Object>& o);

// The same, but a number that is not finite (NaN, infinity: never produced by the reader) is an
// error, "json: unsupported value: NaN" (or +Inf, -Inf), where write() puts null in its place.
Result<std::string> writeChecked(const Value& v);
Result<std::string> writeChecked(const Object& o);

// The text of o written straight into a Secret of its exact size: a request body, which the HTTP
// layer holds as a Secret, made without a second copy of a big document.
Secret writeSecret(const Object& o);

// Appends s to out as the writer writes a string: for a body that holds a password, written
// straight into a Secret rather than through a tree and a std::string.
void appendString(Secret& out, std::string_view s);

}  // namespace vexa::json
