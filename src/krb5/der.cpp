/*
 * Encodes and decodes the strict DER that Kerberos messages use. Reader::parse splits one
 * tag-length-value off a Cursor and refuses every form that is not the shortest. read checks the
 * tag and moves the reader only when the read succeeds. The typed read methods hand the contents
 * to decode functions, and a decode error is recorded through take in the failure slot that a
 * reader shares with its copies and its entered sub-readers. enter builds a sub-reader over one
 * element's contents, one level deeper. Writer appends the tag and length through appendTag and
 * appendLength before the contents, so a nested element is complete before its header is written.
 */
#include "krb5/der.h"

#include <algorithm>
#include <array>

#include "base/calendar.h"
#include "base/text.h"

namespace vexa::krb5::der {

namespace {

// Every decoding error is built here, so each message starts with "malformed DER: ", which the
// tests search for.
Error malformed(std::string_view what) {
  return Error(cat("malformed DER: ", what));
}

bool isLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, because kDays[m - 1] has no bound check of its own; decodeGeneralizedTime
// checks the month before calling.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kMinTime = -62135596800;
constexpr std::int64_t kMaxTime = 253402300799;

// The short form is used below 0x80. Larger values get 0x80 ORed with the count of big-endian
// length octets, with no leading zero octet. Example: 256 needs two octets and gives 82 01 00,
// while 127 gives the single octet 7F.
void appendLength(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::size_t octets = 0;
  for (std::size_t v = n; v != 0; v >>= 8) ++octets;
  out.push_back(static_cast<std::uint8_t>(0x80 | octets));
  for (std::size_t i = octets; i-- > 0;) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

// The first octet holds the class bits, 0x20 when constructed, and the number when it is below 31.
// Larger numbers put 0x1F there and follow it with base-128 groups, most significant first, with
// 0x80 set on every group but the last. Example: constructed context 200 gives BF 81 48, since 200
// = 1*128 + 72.
void appendTag(Bytes& out, const Tag& tag) {
  const auto first = static_cast<std::uint8_t>(static_cast<std::uint8_t>(tag.cls) |
                                               (tag.constructed ? 0x20 : 0x00));
  if (tag.number < 31) {
    out.push_back(static_cast<std::uint8_t>(first | tag.number));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(first | 0x1F));
  unsigned groups = 1;
  // Counts only the groups needed, with no leading zero group, matching the shortest form that
  // parse demands.
  for (std::uint32_t v = tag.number >> 7; v != 0; v >>= 7) ++groups;
  for (unsigned i = groups; i-- > 0;) {
    const auto b = static_cast<std::uint8_t>((tag.number >> (7 * i)) & 0x7F);
    out.push_back(static_cast<std::uint8_t>(i != 0 ? (b | 0x80) : b));
  }
}

}  // namespace

// A universal tag is named by its type whatever its constructed bit. The other classes show their
// number in brackets.
std::string tagText(const Tag& tag) {
  switch (tag.cls) {
    case TagClass::kApplication:
      return cat("[APPLICATION ", tag.number, "]");
    case TagClass::kContext:
      return cat("[", tag.number, "]");
    case TagClass::kPrivate:
      return cat("[PRIVATE ", tag.number, "]");
    case TagClass::kUniversal:
      break;
  }
  switch (tag.number) {
    case kInteger:
      return "INTEGER";
    case kBitString:
      return "BIT STRING";
    case kOctetString:
      return "OCTET STRING";
    case kObjectIdentifier:
      return "OBJECT IDENTIFIER";
    case kSequence:
      return "SEQUENCE";
    case kGeneralizedTime:
      return "GeneralizedTime";
    case kGeneralString:
      return "GeneralString";
    default:
      return cat("UNIVERSAL ", tag.number);
  }
}

Result<Element> Reader::parse(Cursor& in) {
  // start keeps the bytes from the element's first octet, so the whole encoding can be cut out
  // once the contents are consumed.
  const std::span<const std::uint8_t> start = in.rest();
  if (in.atEnd()) return malformed("unexpected end of data, an element was expected");
  const std::uint8_t first = in.u8();
  // The class sits in the top two bits, so masking with 0xC0 yields the TagClass enumerator values
  // directly.
  Tag tag{static_cast<TagClass>(first & 0xC0), (first & 0x20) != 0, first & 0x1Fu};
  if (tag.number == 0x1F) {
    // High tag number form: base-128 groups, shortest form, numbers of 31 and up only.
    std::uint32_t n = 0;
    unsigned groups = 0;
    while (true) {
      // A read past the end marks the cursor as failed, which is tested before the value is used.
      const std::uint8_t b = in.u8();
      if (!in) return malformed("tag runs past the end of the data");
      // A first group of 0x80 only puts a zero group in front of the number.
      if (groups == 0 && b == 0x80) return malformed("tag number not in its shortest form");
      // Four groups hold at most 28 bits, so n cannot overflow. Example: 81 48 gives (1 << 7) |
      // 0x48 = 200.
      if (++groups > 4) return malformed("tag number too large");
      n = (n << 7) | (b & 0x7Fu);
      if ((b & 0x80) == 0) break;
    }
    // Numbers below 31 fit in the first octet, so the high form for them is refused, as in BF 05.
    if (n < 31) return malformed("tag number not in its shortest form");
    tag.number = n;
  }
  const std::uint8_t lb = in.u8();
  if (!in) return malformed("length runs past the end of the data");
  std::size_t length = 0;
  if (lb < 0x80) {
    length = lb;
  } else if (lb == 0x80) {
    return malformed("indefinite length");
  } else {
    // The low seven bits count the length octets. At most 4 are accepted, so the length fits 32
    // bits; FF asks for 127 and is refused.
    const std::size_t octets = lb & 0x7Fu;
    if (octets > 4) return malformed(cat("length of ", octets, " octets is too large"));
    const auto lengthOctets = in.bytes(octets);
    if (!in) return malformed("length runs past the end of the data");
    // octets is at least 1 here because 0x80 was handled above, so the first length octet exists.
    // A zero there means a shorter encoding was possible.
    if (lengthOctets[0] == 0) return malformed("length not in its shortest form");
    for (const std::uint8_t b : lengthOctets) length = (length << 8) | b;
    // A value below 0x80 should have used the short form, so 81 01 is refused.
    if (length < 0x80) return malformed("length not in its shortest form");
  }
  // Taken before bytes() moves the cursor, so the error can report how many bytes were left.
  const std::size_t left = in.remaining();
  const auto contents = in.bytes(length);
  if (!in) {
    return malformed(cat("element ", tagText(tag), " of ", length,
                         " bytes runs past the end of the data (", left, " bytes left)"));
  }
  // The encoding runs from start to where the cursor now stands: the header plus the contents.
  return Element{tag, contents, start.first(start.size() - in.remaining())};
}

Reader::Reader(std::span<const std::uint8_t> data)
    : in_(data), failure_(std::make_shared<std::optional<Error>>()) {}

// The sub-reader sees only the element's contents and keeps its full encoding for encoding(). It
// shares the parent's failure slot, so a fault inside also fails the parent and its copies.
Reader::Reader(const Reader& parent, const Element& element)
    : in_(element.contents),
      encoding_(element.encoding),
      depth_(parent.depth_ + 1),
      failure_(parent.failure_) {}

Status Reader::status() const {
  if (*failure_) return **failure_;
  return {};
}

// Only the first error is kept; later calls leave it unchanged.
void Reader::fail(Error error) {
  if (!*failure_) *failure_ = std::move(error);
}

// Parses a copy of the cursor, so neither the position nor the shared failure changes; a parse
// fault is only returned.
Result<Tag> Reader::peekTag() const {
  if (!ok()) return **failure_;
  Cursor in = in_;
  auto e = parse(in);
  if (!e) return std::move(e).error();
  return e->tag;
}

bool Reader::nextIs(const Tag& tag) const {
  if (!more()) return false;
  auto t = peekTag();
  return t.ok() && *t == tag;
}

Element Reader::readElement() {
  return read(nullptr);
}

Element Reader::readElement(const Tag& tag) {
  return read(&tag);
}

// On any fault the returned Element is empty, with empty contents and encoding, so callers that
// skip ok() get empty values.
Element Reader::read(const Tag* want) {
  if (!ok()) return {};
  Cursor in = in_;
  auto e = parse(in);
  if (!e) {
    fail(std::move(e).error());
    return {};
  }
  if (want != nullptr && !(e->tag == *want)) {
    const Tag& tag = *want;
    // When only the constructed bit differs, the suffix names the form found. Example: 22 03 ...
    // read as INTEGER gives "INTEGER expected, found INTEGER (constructed)".
    fail(malformed(cat(tagText(tag), " expected, found ", tagText(e->tag),
                       e->tag.constructed != tag.constructed && e->tag.number == tag.number
                           ? (tag.constructed ? " (primitive)" : " (constructed)")
                           : "")));
    return {};
  }
  // The cursor advances only after the tag matched.
  in_ = in;
  return *e;
}

Reader Reader::enter(const Tag& tag) {
  // The depth is checked before the element is read; after this failure readElement returns an
  // empty Element, and the sub-reader built from it shares the failure. A root reader is at depth
  // 0, so twelve nested entries succeed and a thirteenth is refused.
  if (depth_ + 1 > kMaxDepth) fail(malformed(cat("nesting deeper than ", kMaxDepth, " levels")));
  return Reader(*this, readElement(tag));
}

std::optional<Reader> Reader::enterOptionalContext(std::uint32_t n) {
  // A malformed next element also gives nullopt; the next read reports the fault.
  if (!nextIs(Tag::context(n))) return std::nullopt;
  return enter(Tag::context(n));
}

Result<std::int64_t> decodeInteger(std::span<const std::uint8_t> c) {
  if (c.empty()) return malformed("INTEGER without content octets");
  if (c.size() > 8) return malformed("INTEGER out of range");
  // An octet 00 followed by a clear top bit, or FF followed by a set top bit, only repeats the
  // sign, so 00 01 and FF 80 are refused.
  if (c.size() > 1 &&
      ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0))) {
    return malformed("INTEGER not in its shortest form");
  }
  // Starting from all ones when the first octet is negative sign-extends the value. Example: FF 7F
  // gives ...FFFF and then ...FF7F, which is -129.
  std::uint64_t v = (c[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : c) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

std::int64_t Reader::readInteger() {
  const Element e = readElement(Tag::universal(kInteger));
  // A failed read returns 0 without decoding empty contents.
  if (!ok()) return 0;
  return take(decodeInteger(e.contents));
}

std::int32_t Reader::readInt32() {
  const std::int64_t v = readInteger();
  if (!ok()) return 0;
  if (v < INT32_MIN || v > INT32_MAX) {
    fail(malformed(cat("INTEGER ", v, " outside the 32-bit range")));
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

std::uint32_t Reader::readUInt32() {
  const std::int64_t v = readInteger();
  if (!ok()) return 0;
  // The lower bound is INT32_MIN, so negative 32-bit values pass and the cast keeps their bits: -1
  // becomes 0xFFFFFFFF.
  if (v < INT32_MIN || v > std::int64_t{UINT32_MAX}) {
    fail(malformed(cat("INTEGER ", v, " outside the unsigned 32-bit range")));
    return 0;
  }
  return static_cast<std::uint32_t>(v);
}

std::string Reader::readGeneralString() {
  const Element e = readElement(Tag::universal(kGeneralString));
  // A failed read leaves empty contents, giving an empty string.
  return std::string(e.contents.begin(), e.contents.end());
}

Result<std::int64_t> decodeGeneralizedTime(std::span<const std::uint8_t> c) {
  // Only exactly 15 octets, 14 digits and an uppercase Z are accepted, with no fraction and no
  // offset.
  if (c.size() != 15 || c[14] != 'Z')
    return malformed("GeneralizedTime not of the form YYYYMMDDHHMMSSZ");
  for (std::size_t i = 0; i < 14; ++i) {
    if (c[i] < '0' || c[i] > '9')
      return malformed("GeneralizedTime not of the form YYYYMMDDHHMMSSZ");
  }
  auto num = [&](std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (c[i] - '0');
    return v;
  };
  const unsigned year = num(0, 4), month = num(4, 2), day = num(6, 2);
  const unsigned hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
  // The month is range-checked before daysInMonth runs, because || stops at the first true term
  // and daysInMonth indexes by month. Example: 20230229 is refused because 2023 is not a leap
  // year.
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return malformed("GeneralizedTime with a field out of range");
  }
  // Example: 20240229120000Z gives 1709208000, and 19700101000000Z gives 0.
  return daysFromCivil(year, month, day) * 86400 + std::int64_t{hour} * 3600 +
         std::int64_t{minute} * 60 + second;
}

std::string generalizedTimeText(std::int64_t t) {
  // Clamping keeps the year within four digits, 0001 to 9999.
  t = std::clamp(t, kMinTime, kMaxTime);
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  // C++ division truncates toward zero, and this turns it into floor division. Example: t = -1
  // gives days 0 and secs -1, adjusted to day -1 and 86399, which is 19691231235959Z.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const CivilDate c = civilFromDays(days);
  std::string out(15, '0');
  auto put = [&](std::size_t at, std::size_t n, std::int64_t v) {
    // Writes n digits from right to left; positions not reached keep their initial '0'.
    for (std::size_t i = at + n; i-- > at; v /= 10) out[i] = static_cast<char>('0' + v % 10);
  };
  put(0, 4, c.year);
  put(4, 2, c.month);
  put(6, 2, c.day);
  put(8, 2, secs / 3600);
  put(10, 2, secs / 60 % 60);
  put(12, 2, secs % 60);
  out[14] = 'Z';
  return out;
}

std::int64_t Reader::readGeneralizedTime() {
  const Element e = readElement(Tag::universal(kGeneralizedTime));
  if (!ok()) return 0;
  return take(decodeGeneralizedTime(e.contents));
}

Bytes Reader::readOctetString() {
  const Element e = readElement(Tag::universal(kOctetString));
  return Bytes(e.contents.begin(), e.contents.end());
}

namespace {

Result<std::uint32_t> decodeKerberosFlags(std::span<const std::uint8_t> c) {
  if (c.empty()) return malformed("BIT STRING without content octets");
  // The first content octet counts the unused low bits of the last octet. A lone count octet
  // carries no bits, so its count must be 0.
  const unsigned unused = c[0];
  if (unused > 7 || (c.size() == 1 && unused != 0))
    return malformed("BIT STRING with a bad unused-bit count");
  // Unused bits must be zero: with a count of 1, a last octet 01 is refused.
  if (unused != 0 && (c.back() & ((1u << unused) - 1)) != 0) {
    return malformed("BIT STRING with unused bits set");
  }
  std::uint32_t v = 0;
  // Packs the first four data octets big-endian, reading missing octets as zero and ignoring any
  // octets past four. Example: 00 80 gives 0x80000000.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | (i + 1 < c.size() ? c[i + 1] : 0u);
  return v;
}

Result<Bytes> decodeObjectIdentifier(std::span<const std::uint8_t> c) {
  // A set top bit on the last octet means the final arc is cut off.
  if (c.empty() || (c.back() & 0x80) != 0) return malformed("bad OBJECT IDENTIFIER");
  for (std::size_t i = 0; i < c.size(); ++i) {
    // An arc starts at the first octet or after an octet with a clear top bit, and 0x80 at such a
    // start is a leading zero group, as in 80 01.
    if (c[i] == 0x80 && (i == 0 || (c[i - 1] & 0x80) == 0))
      return malformed("OBJECT IDENTIFIER arc not in its shortest form");
  }
  return Bytes(c.begin(), c.end());
}

}  // namespace

std::uint32_t Reader::readKerberosFlags() {
  const Element e = readElement(Tag::universal(kBitString));
  if (!ok()) return 0;
  return take(decodeKerberosFlags(e.contents));
}

Bytes Reader::readObjectIdentifierContents() {
  const Element e = readElement(Tag::universal(kObjectIdentifier));
  if (!ok()) return {};
  return take(decodeObjectIdentifier(e.contents));
}

void Reader::expectEnd() {
  // remaining() is 0 once the reader has failed, so an earlier fault adds no second one here.
  if (more()) fail(malformed(cat(remaining(), " unexpected bytes after the last element")));
}

// Example: context 3 with 65536 content octets gives A3 83 01 00 00.
Bytes encodeHeader(const Tag& tag, std::size_t contentLength) {
  Bytes out;
  appendTag(out, tag);
  appendLength(out, contentLength);
  return out;
}

void Writer::element(const Tag& tag, std::span<const std::uint8_t> contents) {
  appendTag(out_, tag);
  appendLength(out_, contents.size());
  out_.insert(out_.end(), contents.begin(), contents.end());
}

// The bytes are neither checked nor re-encoded.
void Writer::raw(std::span<const std::uint8_t> encoded) {
  out_.insert(out_.end(), encoded.begin(), encoded.end());
}

void Writer::integer(std::int64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (std::size_t i = 0; i < 8; ++i)
    b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (56 - 8 * i));
  std::size_t start = 0;
  // start stops at 7, so at least one octet remains. Example: 128 stops at 00 80, because dropping
  // the 00 would leave 80, which reads as negative.
  while (start < 7 && ((b[start] == 0x00 && (b[start + 1] & 0x80) == 0) ||
                       (b[start] == 0xFF && (b[start + 1] & 0x80) != 0))) {
    ++start;
  }
  element(Tag::universal(kInteger), std::span<const std::uint8_t>(b).subspan(start));
}

void Writer::generalString(std::string_view s) {
  element(Tag::universal(kGeneralString),
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

void Writer::generalizedTime(std::int64_t unixSeconds) {
  const std::string s = generalizedTimeText(unixSeconds);
  element(Tag::universal(kGeneralizedTime),
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

void Writer::octetString(std::span<const std::uint8_t> s) {
  element(Tag::universal(kOctetString), s);
}

void Writer::kerberosFlags(std::uint32_t flags) {
  // The leading 0 is the unused-bit count. All 32 bits are always written, so the contents are 5
  // octets.
  const std::array<std::uint8_t, 5> c{
      0, static_cast<std::uint8_t>(flags >> 24), static_cast<std::uint8_t>(flags >> 16),
      static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  element(Tag::universal(kBitString), c);
}

void Writer::objectIdentifier(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::uint64_t cur = 0;
  // Each run of digits builds one arc and a dot ends it; the characters are not checked.
  for (char ch : dotted) {
    if (ch == '.') {
      arcs.push_back(cur);
      cur = 0;
    } else {
      cur = cur * 10 + static_cast<unsigned>(ch - '0');
    }
  }
  arcs.push_back(cur);
  Bytes c;
  // Writes v in base 128, most significant group first, with the continuation bit on all groups
  // but the last. Example: 840 becomes 86 48.
  auto put = [&](std::uint64_t v) {
    unsigned groups = 1;
    for (std::uint64_t t = v >> 7; t != 0; t >>= 7) ++groups;
    for (unsigned i = groups; i-- > 0;) {
      const auto b = static_cast<std::uint8_t>((v >> (7 * i)) & 0x7F);
      c.push_back(static_cast<std::uint8_t>(i != 0 ? (b | 0x80) : b));
    }
  };
  // The first two arcs share one value, 40 times the first plus the second: 1.2 gives 42, which is
  // 0x2A.
  put(arcs.size() >= 2 ? arcs[0] * 40 + arcs[1] : arcs[0] * 40);
  for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  element(Tag::universal(kObjectIdentifier), c);
}

}  // namespace vexa::krb5::der
