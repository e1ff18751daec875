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
//
// The tree is compact, since an answer can be as large as the body cap allows: a value takes 16
// bytes, holding a number, a boolean or a string of up to 15 bytes in place; an object is a
// vector of its members in byte order of their names, 32 bytes each; the reader sizes every
// array and object once, when it is complete. The reader also counts what the tree takes and
// refuses a tree beyond kMaxTreeBytes.
#pragma once

#include <compare>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace vexa::json {

// A string of the tree (a member name, or a string value's text): up to 15 bytes held in place,
// a longer one in a heap block of its exact size.
class String {
 public:
  String() noexcept { raw_[kLast] = 0; }
  String(std::string_view s);                                    // NOLINT
  String(const char* s) : String(std::string_view(s)) {}         // NOLINT
  String(const std::string& s) : String(std::string_view(s)) {}  // NOLINT
  // n bytes of c, to be written through data().
  explicit String(std::size_t n, char c);
  String(const String& o) : String(o.view()) {}
  String(String&& o) noexcept;
  String& operator=(const String& o);
  String& operator=(String&& o) noexcept;
  ~String();

  std::string_view view() const;
  char* data();
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }

  friend bool operator==(const String& a, const String& b) { return a.view() == b.view(); }
  friend bool operator==(const String& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const String& a, const String& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const String& a, std::string_view b) {
    return a.view() <=> b;
  }

  // The heap bytes that a string of n bytes takes besides its 16 (0 when it is held in place).
  static std::size_t heapBytes(std::size_t n) { return n <= kInline ? 0 : n; }

 private:
  friend class Value;
  // Bytes 0 to 14 hold the text in place and byte 15 its length; or bytes 0 to 7 point to the
  // heap block, bytes 8 to 14 give its length and byte 15 is kHeap. Value uses the other values
  // of byte 15 for its kinds that are not strings.
  static constexpr std::size_t kLast = 15;
  static constexpr std::size_t kInline = 15;
  static constexpr unsigned char kHeap = 0xFF;
  alignas(8) unsigned char raw_[16] = {};

  bool onHeap() const { return raw_[kLast] == kHeap; }
  void release() noexcept;
  void setHeap(char* p, std::size_t n);
};

class Value;
struct Member;
using Array = std::vector<Value>;
class Object;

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

// One JSON value in 16 bytes: null, a boolean, a number (its digits on the heap when it keeps
// them), a string (String's layout), or a pointer to its array or object.
class Value {
 public:
  Value() noexcept { setKind(kNull); }
  Value(std::nullptr_t) noexcept : Value() {}                  // NOLINT
  Value(bool b) noexcept;                                      // NOLINT
  Value(double d) noexcept;                                    // NOLINT
  Value(int i) noexcept : Value(static_cast<double>(i)) {}     // NOLINT
  Value(Number n);                                             // NOLINT
  Value(std::string_view s);                                   // NOLINT
  Value(const std::string& s) : Value(std::string_view(s)) {}  // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}         // NOLINT
  Value(String s) noexcept;                                    // NOLINT
  Value(Array a);                                              // NOLINT
  Value(Object o);                                             // NOLINT

  // Copying, comparing and destroying walk the tree with a heap-allocated work list instead of
  // recursion, so a tree as deep as the reader allows cannot exhaust the stack.
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();

  bool isNull() const { return kind() == kNull; }
  bool isBool() const { return kind() == kBool; }
  bool isNumber() const { return kind() == kNumber || kind() == kExactNumber; }
  bool isString() const { return kind() <= String::kInline || kind() == String::kHeap; }
  bool isArray() const { return kind() == kArray; }
  bool isObject() const { return kind() == kObject; }

  // The held value, or nothing (nullptr) when the value is of another kind. Numbers and strings
  // are given by value (a string as a view of the text held here).
  std::optional<bool> asBool() const;
  std::optional<Number> asNumber() const;
  std::optional<std::string_view> asString() const;
  const Array* asArray() const { return isArray() ? pointer<Array>() : nullptr; }
  Array* asArray() { return isArray() ? pointer<Array>() : nullptr; }
  const Object* asObject() const { return isObject() ? pointer<Object>() : nullptr; }
  Object* asObject() { return isObject() ? pointer<Object>() : nullptr; }

  // "null", "bool", "number", "string", "array", "object".
  const char* kindName() const;

  bool operator==(const Value& o) const;

 private:
  // Byte 15: a string's length or String::kHeap, else one of these.
  static constexpr unsigned char kNull = 0x10;
  static constexpr unsigned char kBool = 0x11;
  static constexpr unsigned char kNumber = 0x12;       // the double in bytes 0 to 7
  static constexpr unsigned char kExactNumber = 0x13;  // a Number on the heap
  static constexpr unsigned char kArray = 0x14;
  static constexpr unsigned char kObject = 0x15;

  alignas(8) unsigned char raw_[16] = {};

  unsigned char kind() const { return raw_[15]; }
  void setKind(unsigned char k) { raw_[15] = k; }
  // Bytes 0 to 7 hold the pointer.
  template <class T>
  T* pointer() const {
    void* p;
    std::memcpy(&p, raw_, sizeof p);
    return static_cast<T*>(p);
  }
  template <class T>
  void setPointer(T* p, unsigned char k) {
    void* const untyped = p;
    std::memcpy(raw_, &untyped, sizeof untyped);
    setKind(k);
  }
  const String& string() const;
  // Frees what the value owns (nested containers without recursion) and leaves it null.
  void reset() noexcept;
  // Frees the value's own heap block; nested containers must have been detached.
  void releaseShallow() noexcept;
  // 0 null, 1 bool, 2 number, 3 string, 4 array, 5 object.
  int kindIndex() const;
  // Moves every non-empty container held directly in this one into `pending`, leaving null.
  void detachChildren(std::vector<Value>& pending);
  bool hasNestedContainer() const;
  void copyScalar(const Value& o);
  bool sameScalar(const Value& o) const;
};

// A member of an object: its name and its value.
struct Member {
  String first;
  Value second;
};

// An object: its members in ascending byte order of their names, each name once, in one vector.
// The interface is the part of std::map's that the program uses.
class Object {
 public:
  using value_type = Member;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  // Members named twice: the first one counts (as std::map's constructor does).
  Object(std::initializer_list<Member> members);

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // The member's value; the member must be present (std::out_of_range otherwise).
  Value& at(std::string_view name);
  const Value& at(std::string_view name) const;
  // The member's value, a null member added first when there is none.
  Value& operator[](std::string_view name);
  std::pair<iterator, bool> insert_or_assign(String name, Value value);
  // Adds the member unless one of that name is present (which then stays as it is).
  std::pair<iterator, bool> emplace(String name, Value value);
  // Removes the member of that name; returns how many were removed (0 or 1).
  std::size_t erase(std::string_view name);

  bool operator==(const Object& o) const;

  // The object of these members, which must already be in byte order of their names, each name
  // once (the reader's sorted members).
  static Object fromOrdered(std::vector<Member> members);

 private:
  friend class Value;
  std::vector<Member> members_;
};

// The bytes that a tree read at once may take, as the reader counts them (16 per value, 32 per
// member, the heap bytes of strings, numbers and containers, and what the reading itself holds
// until a container is complete): two and a half times the 64 MiB cap on an answer body, so
// that a body of any shape is held, with the body itself, within four times its size, or
// refused. The value that goes past it is refused with "invalid character 'c' exceeded max tree
// size of 167772160 bytes", c being its first byte (or the closing bracket of a container).
inline constexpr std::size_t kMaxTreeBytes = 160u << 20;

// Reads one JSON value from the start of text; `consumed` (if given) receives how many bytes the
// value and the white space before it took. The tree may take maxTreeBytes.
Result<Value> readValue(std::string_view text, std::size_t* consumed = nullptr,
                        std::size_t maxTreeBytes = kMaxTreeBytes);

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
