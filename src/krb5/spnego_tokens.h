// The GSS-API tokens that carry a Kerberos AP-REQ to an HTTP server: the RFC 4121 initial context
// token inside an RFC 4178 NegTokenInit, both in the RFC 2743 framing. spnego.h puts the whole
// token into the "Authorization: Negotiate" header.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/result.h"
#include "krb5/etypes.h"
#include "krb5/messages.h"

namespace vexa::krb5 {

// GSS context flags of RFC 4121 section 4.1.1.1.
inline constexpr std::uint32_t kGssFlagDeleg = 1;
inline constexpr std::uint32_t kGssFlagMutual = 2;
inline constexpr std::uint32_t kGssFlagReplay = 4;
inline constexpr std::uint32_t kGssFlagSequence = 8;
inline constexpr std::uint32_t kGssFlagConf = 16;
inline constexpr std::uint32_t kGssFlagInteg = 32;

// The 24-octet value of the RFC 4121 authenticator checksum (type 0x8003): length 16
// (little-endian), 16 zero octets for absent channel bindings, the flags (little-endian).
Bytes gssChecksumValue(std::uint32_t flags);

// RFC 4121 section 4.1 initial context token: RFC 2743 framing with the Kerberos mechanism OID
// 1.2.840.113554.1.2.2, token ID 01 00, then the AP-REQ.
Bytes krb5InitialContextToken(std::span<const std::uint8_t> apReq);
// RFC 4178 NegTokenInit offering only the Kerberos mechanism, with `mechToken`, no reqFlags and
// no mechListMIC, framed per RFC 2743 with the SPNEGO OID 1.3.6.1.5.5.2.
Bytes spnegoInitToken(std::span<const std::uint8_t> mechToken);

// The whole "Negotiate" token for a service ticket: an AP-REQ with no AP options whose
// authenticator (crealm, cname, now, usec, no subkey, no sequence number) carries the 0x8003
// checksum with the flags conf|integ, in the Kerberos and SPNEGO framing above.
Result<Bytes> buildNegotiateToken(const Ticket& serviceTicket, KeyView sessionKey,
                                  const std::string& crealm, const PrincipalName& cname,
                                  KerberosTime now, std::int32_t usec,
                                  std::span<const std::uint8_t> confounder = {});

}  // namespace vexa::krb5
