// Fuzz target: the krb5.conf reader, its value parsers and the domain_realm look-up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "krb5/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vexa::krb5::parseConfigDuration(text);
  (void)vexa::krb5::parseConfigBool(text);
  (void)vexa::krb5::parseKdcAddress(text);
  // Include lines are left unread: a fuzz input must not open files.
  (void)vexa::krb5::parseConfig(text, "EXAMPLE.COM", vexa::krb5::ConfigIncludes::kSkip);
  auto cfg = vexa::krb5::parseConfig(text, std::nullopt, vexa::krb5::ConfigIncludes::kSkip);
  if (!cfg) return 0;
  (void)cfg->realmForHost("www.example.com", "FALLBACK");
  for (const auto& r : cfg->realms) {
    for (const auto& k : r.kdcs) (void)k.text();
    if (r.kdcs.empty() && !r.kdcProxies.empty()) (void)vexa::krb5::kdcProxyError(r);
    (void)cfg->findRealm(r.name);
  }
  return 0;
}
