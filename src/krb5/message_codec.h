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
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/text.h"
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

// ---- readers ----

PrincipalName readPrincipalName(Reader& r);
EncryptedData readEncryptedData(Reader& r);
EncryptionKey readEncryptionKey(Reader& r);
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

template <class F>
Bytes written(F&& fill) {
  Writer w;
  fill(w);
  return std::move(w).take();
}

}  // namespace vexa::krb5::codec
