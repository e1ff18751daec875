// The field readers and writers of the Kerberos message codecs, shared by messages.cpp, the GSS
// token framing (spnego_tokens.cpp) and the KDC-side codecs of the tests (testing/). Not for
// other callers: use the encode and decode functions of messages.h.
//
// Readers share one failure (der.h), so these read on after a fault (getting empty values) and
// the decoder checks once, at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/text.h"
#include "crypto/secret_bytes.h"
#include "krb5/der.h"
#include "krb5/messages.h"

namespace vexa::krb5::codec {

using der::Reader;
using der::Tag;
using der::Writer;
using ByteSpan = std::span<const std::uint8_t>;

inline Error malformed(std::string_view what) {
  return Error(cat("malformed message: ", what));
}

// ---- field helpers: [n] EXPLICIT around one value, the whole of the tag's contents ----

template <class F>
auto field(Reader& r, std::uint32_t n, F&& read) -> decltype(read(r)) {
  Reader inner = r.enterContext(n);
  auto v = read(inner);
  inner.expectEnd();
  return v;
}

template <class F>
auto optionalField(Reader& r, std::uint32_t n, F&& read) -> std::optional<decltype(read(r))> {
  if (!r.nextIs(Tag::context(n))) return std::nullopt;
  return field(r, n, std::forward<F>(read));
}

inline constexpr auto readInt32 = [](Reader& r) { return r.readInt32(); };
inline constexpr auto readUInt32 = [](Reader& r) { return r.readUInt32(); };
inline constexpr auto readString = [](Reader& r) { return r.readGeneralString(); };
inline constexpr auto readTime = [](Reader& r) { return r.readGeneralizedTime(); };
inline constexpr auto readOctets = [](Reader& r) { return r.readOctetString(); };
inline constexpr auto readFlags = [](Reader& r) { return r.readKerberosFlags(); };

void expectValue(Reader& r, std::uint32_t n, std::int64_t want, std::string_view what);

// SEQUENCE OF with a cap on the number of items.
template <class F>
auto sequenceOf(Reader& r, std::size_t cap, std::string_view what, F&& readItem)
    -> std::vector<decltype(readItem(r))> {
  Reader seq = r.enterSequence();
  std::vector<decltype(readItem(r))> out;
  while (seq.more()) {
    if (out.size() == cap) {
      seq.fail(malformed(cat("more than ", cap, " ", what)));
      break;
    }
    out.push_back(readItem(seq));
  }
  return out;
}

// Moves the value of a present OPTIONAL SEQUENCE OF into `out`, which stays empty otherwise.
template <class T>
void assignPresent(std::vector<T>& out, std::optional<std::vector<T>>&& v) {
  if (v) out = std::move(*v);
}

// ---- field tables: a SEQUENCE of [n] EXPLICIT fields, written down once for both ways ----
//
// A table is a std::tuple of Fields in the order of the SEQUENCE, under the ASN.1 it stands for:
//   // EncryptionKey ::= SEQUENCE { keytype [0] Int32, keyvalue [1] OCTET STRING }
//   constexpr std::tuple kEncryptionKeyFields{Field{0, &EncryptionKey::type, kInt32},
//                                             Field{1, &EncryptionKey::value, kSecretOctets}};
// readFields(r, kEncryptionKeyFields) reads an EncryptionKey, and writeFields(w, key,
// kEncryptionKeyFields) writes one.

// How one kind of value is read and written.
template <class Read, class Write>
struct Codec {
  Read read;
  Write write;
};
template <class Read, class Write>
Codec(Read, Write) -> Codec<Read, Write>;

inline constexpr Codec kInt32{readInt32, [](Writer& w, std::int32_t v) { w.integer(v); }};
inline constexpr Codec kUInt32{readUInt32, [](Writer& w, std::uint32_t v) { w.integer(v); }};
inline constexpr Codec kString{readString,
                               [](Writer& w, std::string_view v) { w.generalString(v); }};
inline constexpr Codec kTime{readTime, [](Writer& w, KerberosTime v) { w.generalizedTime(v); }};
inline constexpr Codec kOctets{readOctets, [](Writer& w, ByteSpan v) { w.octetString(v); }};
// An OCTET STRING that holds a secret (a key): read straight from the message into a
// SecretBytes, with no plain copy on the way.
inline constexpr Codec kSecretOctets{
    [](Reader& r) {
      return crypto::SecretBytes(r.readElement(Tag::universal(der::kOctetString)).contents);
    },
    [](Writer& w, ByteSpan v) { w.octetString(v); }};

// One field: its context tag, the member of T that holds it and its codec. A std::optional
// member makes the field OPTIONAL: left out when empty, empty when absent.
template <class T, class M, class C>
struct Field {
  using Value = T;
  std::uint32_t tag;
  M T::*member;
  C codec;
};
template <class T, class M, class C>
Field(std::uint32_t, M T::*, C) -> Field<T, M, C>;

template <class M>
inline constexpr bool kIsOptional = false;
template <class M>
inline constexpr bool kIsOptional<std::optional<M>> = true;

template <class T, class M, class C>
void readField(Reader& r, T& out, const Field<T, M, C>& f) {
  if constexpr (kIsOptional<M>) {
    out.*f.member = optionalField(r, f.tag, f.codec.read);
  } else {
    out.*f.member = field(r, f.tag, f.codec.read);
  }
}

template <class T, class M, class C>
void writeField(Writer& w, const T& in, const Field<T, M, C>& f) {
  const M& v = in.*f.member;
  if constexpr (kIsOptional<M>) {
    if (v) w.context(f.tag, [&](Writer& x) { f.codec.write(x, *v); });
  } else {
    w.context(f.tag, [&](Writer& x) { f.codec.write(x, v); });
  }
}

// The SEQUENCE that a table describes, read into a value of the table's type.
template <class Table>
auto readFields(Reader& r, const Table& table) {
  Reader seq = r.enterSequence();
  typename std::tuple_element_t<0, Table>::Value out;
  std::apply([&](const auto&... f) { (readField(seq, out, f), ...); }, table);
  seq.expectEnd();
  return out;
}

template <class T, class Table>
void writeFields(Writer& w, const T& in, const Table& table) {
  w.sequence([&](Writer& s) {
    std::apply([&](const auto&... f) { (writeField(s, in, f), ...); }, table);
  });
}

// SEQUENCE OF items, each written by the table.
template <class Items, class Table>
void writeSequenceOf(Writer& w, const Items& items, const Table& table) {
  w.sequence([&](Writer& s) {
    for (const auto& item : items) writeFields(s, item, table);
  });
}

// ---- readers ----

PrincipalName readPrincipalName(Reader& r);
EncryptedData readEncryptedData(Reader& r);
EncryptionKey readEncryptionKey(Reader& r);
Checksum readChecksum(Reader& r);
std::vector<HostAddress> readHostAddresses(Reader& r);
std::vector<PaData> readMethodData(Reader& r);
Ticket readTicket(Reader& r);

// Opens [APPLICATION app] SEQUENCE and returns the reader of the SEQUENCE's contents; the
// application element must hold nothing else.
Reader enterMessage(Reader& r, std::int32_t app);

// The APPLICATION number of the next element, as messageType reads it; 0 with r failed when
// there is none.
std::int32_t nextMessageType(Reader& r);

// Runs a top-level decoder over the whole input and names the message in its error.
template <class F>
auto decodeWhole(ByteSpan data, std::string_view name, bool trailingAllowed, F&& decode)
    -> Result<decltype(decode(std::declval<Reader&>()))> {
  Reader r(data);
  auto v = decode(r);
  if (!trailingAllowed) r.expectEnd();
  if (!r.ok()) return Error::wrap(cat(name, ": "), r.status().error());
  return v;
}

// ---- writers ----

void writePrincipalName(Writer& w, const PrincipalName& p);
void writeEncryptedData(Writer& w, const EncryptedData& ed);
void writeMethodData(Writer& w, std::span<const PaData> padata);
void writeTicket(Writer& w, const Ticket& t);

// Writes [APPLICATION app] SEQUENCE { fill }: the frame that enterMessage opens.
template <class F>
void writeMessage(Writer& w, std::int32_t app, F&& fill) {
  w.application(static_cast<std::uint32_t>(app),
                [&](Writer& a) { a.sequence(std::forward<F>(fill)); });
}

template <class F>
Bytes written(F&& fill) {
  Writer w;
  fill(w);
  return std::move(w).take();
}

}  // namespace vexa::krb5::codec
