// Small helpers of the client: URL parsing, and the two pieces of the Kerberos login that need
// no network (the principal's split and the Kerberos configuration's path).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "http/url.h"

namespace vexa {

// Parses an absolute URL (RFC 3986). The error reads `parse "TEXT": cause`.
Result<http::Url> parseURL(std::string_view text);

// A Kerberos principal written name@REALM, split at its last "@".
struct PrincipalParts {
  std::string user;   // the text before the last "@" ("service/host", "a@b")
  std::string realm;  // the text after it, unchanged
};

// Errors: "в секции [kerberos] не задан principal" for an empty text;
// "principal \"TEXT\" должен быть вида service/host@REALM" when there is no "@" or the last one
// is the first or the last character.
Result<PrincipalParts> splitPrincipal(std::string_view principal);

// KRB5_CONFIG when it is set and not empty, else "/etc/krb5.conf".
std::string krb5ConfigPath();

}  // namespace vexa
