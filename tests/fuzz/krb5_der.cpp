// Fuzz target: the strict DER reader. Walks every element of the input up to the first fault,
// entering constructed ones through sub-readers and reading primitive ones with each typed
// reader, so every length, tag and content check meets arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "krb5/der.h"

namespace {

using vexa::krb5::der::Element;
using vexa::krb5::der::Reader;

void walk(Reader r) {
  while (r.more()) {
    auto tag = r.peekTag();
    if (!tag) return;
    if (tag->constructed) {
      walk(r.enter(*tag));
      continue;
    }
    const Element e = r.readElement();
    if (!r.ok()) return;
    // Each typed reader over the element alone.
    (void)Reader(e.encoding).readInteger();
    (void)Reader(e.encoding).readInt32();
    (void)Reader(e.encoding).readUInt32();
    (void)Reader(e.encoding).readGeneralString();
    (void)Reader(e.encoding).readGeneralizedTime();
    (void)Reader(e.encoding).readOctetString();
    (void)Reader(e.encoding).readKerberosFlags();
    (void)Reader(e.encoding).readObjectIdentifierContents();
    // A decoded time is written back to the same text.
    if (e.tag.number == vexa::krb5::der::kGeneralizedTime) {
      auto t = vexa::krb5::der::decodeGeneralizedTime(e.contents);
      if (t && vexa::krb5::der::generalizedTimeText(*t) !=
                   std::string(e.contents.begin(), e.contents.end())) {
        __builtin_trap();
      }
    }
  }
  r.expectEnd();
  // A failed reader gives nothing more.
  if (!r.ok() && (r.more() || !r.rest().empty() || r.readInteger() != 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  walk(Reader(std::span<const std::uint8_t>(data, size)));
  return 0;
}
