// Strict DER for the Kerberos ASN.1 types (RFC 4120 section 5, X.690 DER rules).
//
// Reader: definite lengths in their shortest form only (no indefinite form, no long form for a
// length below 128, no leading zero length octets), tags in their shortest form, nesting capped
// at kMaxDepth, every read bounded by the element that holds it (the byte cursor of the base
// layer). A constructed element is read through a sub-reader that sees only its contents.
//
// A reader fails the way the byte cursor does: the first fault is kept, and every read after
// it yields an empty or zero value. A reader, its copies and the sub-readers entered from them
// share that one failure, so a decoder reads a whole message, nested parts and all, and checks
// once at the end.
//
// Writer: appends TLVs to a byte buffer; a constructed element is written by a callback into a
// nested writer, so each length is known before its header is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cursor.h"
#include "base/encoding.h"
#include "base/result.h"

namespace vexa::krb5::der {

// Deepest nesting of constructed elements that a reader accepts (the deepest Kerberos reply
// the client reads nests 9 levels).
inline constexpr unsigned kMaxDepth = 12;

enum class TagClass : std::uint8_t {
  kUniversal = 0x00,
  kApplication = 0x40,
  kContext = 0x80,
  kPrivate = 0xC0
};

// Universal tag numbers used by Kerberos.
inline constexpr std::uint32_t kInteger = 2;
inline constexpr std::uint32_t kBitString = 3;
inline constexpr std::uint32_t kOctetString = 4;
inline constexpr std::uint32_t kObjectIdentifier = 6;
inline constexpr std::uint32_t kSequence = 16;
inline constexpr std::uint32_t kGeneralizedTime = 24;
inline constexpr std::uint32_t kGeneralString = 27;

struct Tag {
  TagClass cls = TagClass::kUniversal;
  bool constructed = false;
  std::uint32_t number = 0;

  friend bool operator==(const Tag&, const Tag&) = default;

  static constexpr Tag universal(std::uint32_t n, bool constructed = false) {
    return Tag{TagClass::kUniversal, constructed, n};
  }
  static constexpr Tag sequence() { return Tag{TagClass::kUniversal, true, kSequence}; }
  // [n] EXPLICIT: always constructed.
  static constexpr Tag context(std::uint32_t n) { return Tag{TagClass::kContext, true, n}; }
  // [APPLICATION n] as Kerberos uses it: always constructed.
  static constexpr Tag application(std::uint32_t n) { return Tag{TagClass::kApplication, true, n}; }
};

// Text for errors: "[APPLICATION 11]", "[3]", "SEQUENCE", "INTEGER", "UNIVERSAL 9".
std::string tagText(const Tag& tag);

// One element as read: its tag, its contents, and the whole encoding (header and contents).
struct Element {
  Tag tag;
  std::span<const std::uint8_t> contents;
  std::span<const std::uint8_t> encoding;
};

class Reader {
 public:
  // A reader of the given bytes at nesting depth 0, with a failure of its own.
  explicit Reader(std::span<const std::uint8_t> data);

  // False once any read of this reader, a copy of it or a reader entered from either failed.
  bool ok() const noexcept { return !failure_->has_value(); }
  // The first failure, or success.
  Status status() const;
  // Records a fault found by the caller (a value out of place); the first failure stands.
  void fail(Error error);

  // Bytes not yet read; none once failed.
  std::size_t remaining() const noexcept { return ok() ? in_.remaining() : 0; }
  // True while the reader is sound and has bytes left: the test of a loop over elements.
  bool more() const noexcept { return remaining() != 0; }
  unsigned depth() const noexcept { return depth_; }
  // The bytes not yet read.
  std::span<const std::uint8_t> rest() const noexcept {
    return ok() ? in_.rest() : std::span<const std::uint8_t>{};
  }
  // The whole element (header and contents) this reader was entered from; empty for a reader
  // made from bytes.
  std::span<const std::uint8_t> encoding() const noexcept { return encoding_; }

  // The tag of the next element, without consuming it and without failing the reader.
  Result<Tag> peekTag() const;
  // True when another element follows and its tag is `tag` (false on malformed input too; the
  // following read reports the fault).
  bool nextIs(const Tag& tag) const;

  // Reads any one element.
  Element readElement();
  // Reads one element that must carry `tag`.
  Element readElement(const Tag& tag);

  // Reads a constructed element with `tag` and returns a reader of its contents (one level
  // deeper; refused beyond kMaxDepth).
  Reader enter(const Tag& tag);
  Reader enterSequence() { return enter(Tag::sequence()); }
  Reader enterContext(std::uint32_t n) { return enter(Tag::context(n)); }
  Reader enterApplication(std::uint32_t n) { return enter(Tag::application(n)); }
  // An OPTIONAL [n] EXPLICIT field: nullopt when the next element is not [n].
  std::optional<Reader> enterOptionalContext(std::uint32_t n);

  // Universal primitives at the reader's position.
  std::int64_t readInteger();  // any INTEGER that fits 64 bits
  std::int32_t readInt32();    // Int32 of RFC 4120
  // UInt32 of RFC 4120 (nonce, kvno). Values written as negative 32-bit integers by older peers
  // are taken as their two's-complement bits; anything outside -2^31 .. 2^32-1 is refused.
  std::uint32_t readUInt32();
  std::string readGeneralString();     // GeneralString / KerberosString / Realm, bytes as read
  std::int64_t readGeneralizedTime();  // KerberosTime "YYYYMMDDHHMMSSZ", seconds since 1970
  Bytes readOctetString();
  // KerberosFlags: BIT STRING; bit 0 is the most significant bit of the result. Bits past 31
  // are ignored, missing bits read as 0.
  std::uint32_t readKerberosFlags();
  // OBJECT IDENTIFIER: its content octets (the encoded arcs).
  Bytes readObjectIdentifierContents();

  // Fails the reader unless every byte has been read.
  void expectEnd();

 private:
  Reader(const Reader& parent, const Element& element);
  // Parses one element at `in`, strictly, and moves `in` past the bytes it looked at.
  static Result<Element> parse(Cursor& in);
  // Reads one element, of tag *want unless want is null; this reader moves only on success.
  Element read(const Tag* want);
  // The value of a decoding step, or T() with its error recorded.
  template <class T>
  T take(Result<T> r) {
    if (r) return std::move(r).value();
    fail(std::move(r).error());
    return T();
  }

  Cursor in_;
  std::span<const std::uint8_t> encoding_;
  unsigned depth_ = 0;
  std::shared_ptr<std::optional<Error>> failure_;
};

// Decodes INTEGER contents (minimal two's complement, 1 to 8 octets).
Result<std::int64_t> decodeInteger(std::span<const std::uint8_t> contents);
// Decodes GeneralizedTime contents in the Kerberos form "YYYYMMDDHHMMSSZ".
Result<std::int64_t> decodeGeneralizedTime(std::span<const std::uint8_t> contents);
// Seconds since 1970 as "YYYYMMDDHHMMSSZ" (years 0001 to 9999).
std::string generalizedTimeText(std::int64_t unixSeconds);

class Writer {
 public:
  const Bytes& bytes() const& noexcept { return out_; }
  Bytes take() && { return std::move(out_); }
  std::size_t size() const noexcept { return out_.size(); }

  // A TLV with the given tag and contents.
  void element(const Tag& tag, std::span<const std::uint8_t> contents);
  // Bytes appended as they are (an element already encoded, such as a received ticket).
  void raw(std::span<const std::uint8_t> encoded);

  void integer(std::int64_t v);
  void generalString(std::string_view s);
  void generalizedTime(std::int64_t unixSeconds);
  void octetString(std::span<const std::uint8_t> s);
  void kerberosFlags(std::uint32_t flags);  // BIT STRING of 32 bits
  // OBJECT IDENTIFIER from its dotted text, such as "1.2.840.113554.1.2.2" (the text must be
  // well formed; it is a constant of the code).
  void objectIdentifier(std::string_view dotted);

  // Constructed elements: `fill` writes the contents into the nested writer it is given.
  template <class F>
  void constructed(const Tag& tag, F&& fill) {
    Writer inner;
    fill(inner);
    element(tag, inner.out_);
  }
  template <class F>
  void sequence(F&& fill) {
    constructed(Tag::sequence(), std::forward<F>(fill));
  }
  template <class F>
  void context(std::uint32_t n, F&& fill) {
    constructed(Tag::context(n), std::forward<F>(fill));
  }
  template <class F>
  void application(std::uint32_t n, F&& fill) {
    constructed(Tag::application(n), std::forward<F>(fill));
  }

 private:
  Bytes out_;
};

// The header octets (tag and length) of an element with `contentLength` content octets.
Bytes encodeHeader(const Tag& tag, std::size_t contentLength);

}  // namespace vexa::krb5::der
