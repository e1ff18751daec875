/*
 * Checks the text and the root kind of chainError() results. A fresh chain ends in its cause after
 * ": ", while nested chains join with " < " and keep the innermost kind. Text alone never makes a
 * chain, and every ErrorKind reads back as the root. Error::root() must still reach the original
 * plain cause.
 */
#include "krb5/errors.h"

#include <gtest/gtest.h>

namespace vexa::krb5 {
namespace {

TEST(KrbErrorChain, NewChainEndsInTheCause) {
  const Error e = chainError(ErrorKind::kKdc, "AS Exchange Error: kerberos error response from KDC",
                             Error("KRB Error: (24) KDC_ERR_PREAUTH_FAILED Pre-authentication "
                                   "information was invalid"));
  // The cause is a plain Error, so the second branch runs: body "KDC_Error: ...: KRB Error: ..."
  // gets its own kind as the root prefix.
  EXPECT_EQ(e.message(),
            "[Root cause: KDC_Error] KDC_Error: AS Exchange Error: kerberos error response from "
            "KDC: KRB Error: (24) KDC_ERR_PREAUTH_FAILED Pre-authentication information was "
            "invalid");
  EXPECT_EQ(chainRootKind(e), ErrorKind::kKdc);
  EXPECT_EQ(e.root().message(),
            "KRB Error: (24) KDC_ERR_PREAUTH_FAILED Pre-authentication information was invalid");
}

TEST(KrbErrorChain, OuterStepsGoInFrontAndKeepTheRootKind) {
  const Error inner = chainError(ErrorKind::kEncrypting, "error getting key from credentials",
                                 Error("matching key not found in keytab"));
  const Error outer = chainError(ErrorKind::kMessageHandling, "AS Exchange Error: step", inner);
  EXPECT_EQ(outer.message(),
            "[Root cause: Encrypting_Error] KRBMessage_Handling_Error: AS Exchange Error: step < "
            "Encrypting_Error: error getting key from credentials: matching key not found in "
            "keytab");
  EXPECT_EQ(chainRootKind(outer), ErrorKind::kEncrypting);
  // The links run outer message, outer body, inner body, original cause, and root() ends at the
  // last.
  EXPECT_EQ(outer.root().message(), "matching key not found in keytab");

  // A third step, as the TGS exchange or a caller adds one.
  const Error third = chainError(ErrorKind::kNetworking, "outer", outer);
  // The third step goes in front of outer's body, not its prefixed message, so one "[Root cause:
  // ...]" remains and it stays Encrypting_Error.
  EXPECT_EQ(third.message(),
            "[Root cause: Encrypting_Error] Networking_Error: outer < KRBMessage_Handling_Error: "
            "AS Exchange Error: step < Encrypting_Error: error getting key from credentials: "
            "matching key not found in keytab");
}

// An inner step with no cause is still a chain, because its message is its prefixed body. The
// outer step therefore joins with " < " and takes the inner kind as root.
TEST(KrbErrorChain, StepWithoutCause) {
  const Error inner = chainError(ErrorKind::kMessageHandling,
                                 "clock skew with KDC too large. Greater than 300 seconds");
  const Error outer = chainError(
      ErrorKind::kMessageHandling,
      "AS Exchange Error: AS_REP is not valid or client password/keytab incorrect", inner);
  EXPECT_EQ(outer.message(),
            "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: AS Exchange "
            "Error: AS_REP is not valid or client password/keytab incorrect < "
            "KRBMessage_Handling_Error: clock skew with KDC too large. Greater than 300 seconds");
}

TEST(KrbErrorChain, TextThatOnlyLooksLikeAChainIsACause) {
  // A plain error whose text happens to start like a chain is not taken apart.
  const Error look("[Root cause: KDC_Error] KDC_Error: fake");
  EXPECT_FALSE(chainRootKind(look).has_value());
  const Error e = chainError(ErrorKind::kNetworking, "step", look);
  // Since look is no chain, it is appended after ": " as plain text and the root becomes
  // Networking_Error.
  EXPECT_EQ(e.message(),
            "[Root cause: Networking_Error] Networking_Error: step: [Root cause: KDC_Error] "
            "KDC_Error: fake");
  // A wrapped chain (as "kerberos login failed: %w" makes one) is a cause like any other.
  const Error wrapped = Error::wrap("prefix: ", e);
  EXPECT_FALSE(chainRootKind(wrapped).has_value());
}

TEST(KrbErrorChain, EveryKindIsReadBackAsTheRoot) {
  const ErrorKind kinds[] = {ErrorKind::kKdc,        ErrorKind::kNetworking,
                             ErrorKind::kEncrypting, ErrorKind::kDecrypting,
                             ErrorKind::kEncoding,   ErrorKind::kMessageHandling};
  for (const ErrorKind kind : kinds) {
    SCOPED_TRACE(errorKindName(kind));
    // Each kind is tested alone and nested under a Networking_Error step, covering every row the
    // recognition loop tries.
    EXPECT_EQ(chainRootKind(chainError(kind, "step")), kind);
    EXPECT_EQ(chainRootKind(chainError(ErrorKind::kNetworking, "outer", chainError(kind, "step"))),
              kind);
  }
}

}  // namespace
}  // namespace vexa::krb5
