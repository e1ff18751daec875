// Fuzz target: the strict DER reader. Walks every element of the input, entering constructed
// ones through sub-readers and reading primitive ones with each typed reader, so every length,
// tag and content check meets arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "krb5/der.h"

namespace {

using vexa::krb5::der::Reader;

void walk(Reader r) {
  while (!r.empty()) {
    auto tag = r.peekTag();
    if (!tag) return;
    if (tag->constructed) {
      auto inner = r.enter(*tag);
      if (!inner) return;
      walk(*inner);
      continue;
    }
    Reader probe = r;
    (void)Reader(r).readInteger();
    (void)Reader(r).readInt32();
    (void)Reader(r).readUInt32();
    (void)Reader(r).readGeneralString();
    (void)Reader(r).readGeneralizedTime();
    (void)Reader(r).readOctetString();
    (void)Reader(r).readKerberosFlags();
    (void)Reader(r).readObjectIdentifierContents();
    auto e = probe.readElement();
    if (!e) return;
    // A decoded time is written back to the same text.
    if (e->tag.number == vexa::krb5::der::kGeneralizedTime) {
      auto t = vexa::krb5::der::decodeGeneralizedTime(e->contents);
      if (t && vexa::krb5::der::generalizedTimeText(*t) !=
                   std::string(e->contents.begin(), e->contents.end())) {
        __builtin_trap();
      }
    }
    if (!r.readElement()) return;
  }
  (void)r.expectEnd();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  walk(Reader(std::span<const std::uint8_t>(data, size)));
  return 0;
}
