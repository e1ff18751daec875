// Fuzz target: the keytab reader and the key choice over whatever it accepted.
#include <cstddef>
#include <cstdint>
#include <span>

#include "krb5/keytab.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto kt = vexa::krb5::Keytab::parse(std::span<const std::uint8_t>(data, size));
  if (!kt) return 0;
  for (const auto& e : kt->entries()) {
    auto key = kt->findKey(e.components, e.realm, e.kvno, e.keyType);
    if (!key || (*key)->keyType != e.keyType) __builtin_trap();
    (void)e.principalText();
  }
  (void)kt->findKey({}, "", 0, 0);
  return 0;
}
