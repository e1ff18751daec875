// Strict DER for the Kerberos ASN.1 types (RFC 4120 section 5, X.690 DER rules).
//
// Reader: definite lengths in their shortest form only (no indefinite form, no long form for a
// length below 128, no leading zero length octets), tags in their shortest form, nesting capped
// at kMaxDepth, every read bounded by the element that holds it. A constructed element is read
// through a sub-reader that sees only its contents. Every failure is an error value; a failed
// reader is discarded by its caller.
//
// Writer: appends TLVs to a byte buffer; a constructed element is written by a callback into a
// nested writer, so each length is known before its header is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace vexa::krb5::der {

// Deepest nesting of constructed elements that a reader accepts (the deepest Kerberos reply
// the client reads nests 9 levels).
inline constexpr unsigned kMaxDepth = 12;

enum class TagClass : std::uint8_t { kUniversal = 0x00, kApplication = 0x40, kContext = 0x80, kPrivate = 0xC0 };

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
  // A reader of the given bytes at nesting depth 0.
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool empty() const noexcept { return pos_ == data_.size(); }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  unsigned depth() const noexcept { return depth_; }
  // The bytes not yet read.
  std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(pos_); }

  // The tag of the next element, without consuming it.
  Result<Tag> peekTag() const;
  // True when another element follows and its tag is `tag` (false on malformed input too; the
  // following read reports the fault).
  bool nextIs(const Tag& tag) const;

  // Reads any one element.
  Result<Element> readElement();
  // Reads one element that must carry `tag`.
  Result<Element> readElement(const Tag& tag);

  // Reads a constructed element with `tag` and returns a reader of its contents (one level deeper;
  // refused beyond kMaxDepth).
  Result<Reader> enter(const Tag& tag);
  Result<Reader> enterSequence() { return enter(Tag::sequence()); }
  Result<Reader> enterContext(std::uint32_t n) { return enter(Tag::context(n)); }
  Result<Reader> enterApplication(std::uint32_t n) { return enter(Tag::application(n)); }
  // An OPTIONAL [n] EXPLICIT field: nullopt when the next element is not [n].
  Result<std::optional<Reader>> enterOptionalContext(std::uint32_t n);

  // Universal primitives at the reader's position.
  Result<std::int64_t> readInteger();       // any INTEGER that fits 64 bits
  Result<std::int32_t> readInt32();         // Int32 of RFC 4120
  // UInt32 of RFC 4120 (nonce, kvno). Values written as negative 32-bit integers by older peers
  // are taken as their two's-complement bits; anything outside -2^31 .. 2^32-1 is refused.
  Result<std::uint32_t> readUInt32();
  Result<std::string> readGeneralString();  // GeneralString / KerberosString / Realm, bytes as read
  Result<std::int64_t> readGeneralizedTime();  // KerberosTime "YYYYMMDDHHMMSSZ", seconds since 1970
  Result<Bytes> readOctetString();
  // KerberosFlags: BIT STRING; bit 0 is the most significant bit of the result. Bits past 31
  // are ignored, missing bits read as 0.
  Result<std::uint32_t> readKerberosFlags();
  // OBJECT IDENTIFIER: its content octets (the encoded arcs).
  Result<Bytes> readObjectIdentifierContents();

  // Fails unless every byte has been read.
  Status expectEnd() const;

 private:
  Reader(std::span<const std::uint8_t> data, unsigned depth) : data_(data), depth_(depth) {}
  Result<Element> parse(std::size_t& next) const;

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  unsigned depth_ = 0;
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
  void sequence(F&& fill) { constructed(Tag::sequence(), std::forward<F>(fill)); }
  template <class F>
  void context(std::uint32_t n, F&& fill) { constructed(Tag::context(n), std::forward<F>(fill)); }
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
