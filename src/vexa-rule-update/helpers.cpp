#include "helpers.h"

#include <cstdlib>

#include "base/text.h"

namespace vexa {

Result<http::Url> parseURL(std::string_view text) {
  return http::Url::parse(text);
}

Result<PrincipalParts> splitPrincipal(std::string_view principal) {
  if (principal.empty()) return Error("в секции [kerberos] не задан principal");
  const auto at = principal.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == principal.size() - 1) {
    return Error(cat("principal ", quote(principal), " должен быть вида service/host@REALM"));
  }
  return PrincipalParts{std::string(principal.substr(0, at)),
                        std::string(principal.substr(at + 1))};
}

std::string krb5ConfigPath() {
  const char* env = std::getenv("KRB5_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/krb5.conf";
}

}  // namespace vexa
