/*
 * Builds Kerberos error chains and recognises them again. rooted() puts the root-kind prefix on a
 * step body, and chainError() builds each step on top of that. chainRootKind() recognises a chain
 * only by rebuilding its message from the Error's own cause, so the two-level shape is what links
 * the three.
 */
#include "krb5/errors.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace vexa::krb5 {

namespace {

constexpr std::array<std::pair<ErrorKind, std::string_view>, 6> kKindNames{{
    {ErrorKind::kKdc, "KDC_Error"},
    {ErrorKind::kNetworking, "Networking_Error"},
    {ErrorKind::kEncrypting, "Encrypting_Error"},
    {ErrorKind::kDecrypting, "Decrypting_Error"},
    {ErrorKind::kEncoding, "Encoding_Error"},
    {ErrorKind::kMessageHandling, "KRBMessage_Handling_Error"},
}};

constexpr std::string_view kRootPrefix = "[Root cause: ";

std::string rooted(ErrorKind root, std::string_view body) {
  return cat(kRootPrefix, errorKindName(root), "] ", body);
}

}  // namespace

std::string_view errorKindName(ErrorKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  // Reached only by an ErrorKind value that has no row in kKindNames.
  return "Unknown_Error";
}

std::optional<ErrorKind> chainRootKind(const Error& err) {
  const Error* body = err.cause();
  if (body == nullptr) return std::nullopt;
  for (const auto& [k, name] : kKindNames) {
    // The match must be exact: a plain error whose text merely starts with a prefix has no cause
    // and is refused, and so is a chain wrapped with extra text, whose message no longer equals
    // the rebuilt one.
    if (err.message() == rooted(k, body->message())) return k;
  }
  return std::nullopt;
}

Error chainError(ErrorKind kind, std::string_view text, const Error& cause) {
  if (const auto root = chainRootKind(cause)) {
    // chainRootKind gave a kind only when cause.cause() is non-null. The new body then links to
    // that inner body, leaving the old prefixed message out of the new chain.
    const Error& innerBody = *cause.cause();
    std::string body = cat(errorKindName(kind), ": ", text, " < ", innerBody.message());
    std::string message = rooted(*root, body);
    return Error::withCause(std::move(message), Error::withCause(std::move(body), innerBody));
  }
  std::string body = cat(errorKindName(kind), ": ", text, ": ", cause.message());
  std::string message = rooted(kind, body);
  return Error::withCause(std::move(message), Error::withCause(std::move(body), cause));
}

Error chainError(ErrorKind kind, std::string_view text) {
  std::string body = cat(errorKindName(kind), ": ", text);
  std::string message = rooted(kind, body);
  return Error::withCause(std::move(message), Error(std::move(body)));
}

}  // namespace vexa::krb5
