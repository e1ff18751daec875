// Errors of the Kerberos client.
//
// A failed exchange reports the chain of steps that failed, outermost first, with the kind of
// the innermost failure in front:
//
//   [Root cause: KDC_Error] KDC_Error: AS Exchange Error: kerberos error response from KDC: KRB
//   Error: (24) ... [Root cause: Encrypting_Error] KRBMessage_Handling_Error: AS Exchange Error:
//   failed setting
//       AS_REQ PAData for pre-authentication required < Encrypting_Error: error getting key from
//       credentials: matching key not found in keytab. ...
//
// chainError() adds one step. When the cause is itself a chain, the new step goes in front of
// its steps and the root kind stays; otherwise a new chain starts whose only step ends in
// ": " and the cause's text. The result is a plain vexa::Error whose message is the whole line,
// so it can be wrapped further (the TGS exchange and the SPNEGO client wrap it the same way).
//
// Representation: a chain error C has the message "[Root cause: K] " + body and a cause B whose
// message is body ("K1: t1 < K2: t2: cause"); B's cause is the body of the next inner chain
// step, and at the innermost step the original cause (if any). Error::root() therefore still
// reaches the original cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa::krb5 {

enum class ErrorKind {
  kKdc,              // "KDC_Error": the KDC answered with a KRB-ERROR
  kNetworking,       // "Networking_Error": no answer could be had from any KDC
  kEncrypting,       // "Encrypting_Error"
  kDecrypting,       // "Decrypting_Error"
  kEncoding,         // "Encoding_Error": a message could not be encoded or decoded
  kMessageHandling,  // "KRBMessage_Handling_Error": a message was refused or could not be built
};

std::string_view errorKindName(ErrorKind kind);

// One failed step in front of cause (see the file comment).
Error chainError(ErrorKind kind, std::string_view text, const Error& cause);
// The innermost step of a new chain, with no cause.
Error chainError(ErrorKind kind, std::string_view text);

// The root kind when err is a chain made by chainError, else nullopt.
std::optional<ErrorKind> chainRootKind(const Error& err);

}  // namespace vexa::krb5
