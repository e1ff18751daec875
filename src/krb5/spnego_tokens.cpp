/*
 * Builds a Negotiate token from the inside out. buildNegotiateToken fills an Authenticator
 * carrying the GSS checksum and has buildApReq encrypt it into an AP-REQ. That AP-REQ is wrapped
 * in the Kerberos initial context token, which is then placed as the mechToken of a SPNEGO
 * NegTokenInit. Each wrapper is a DER application-0 element whose lengths the Writer derives from
 * the nested content.
 */
#include "krb5/spnego_tokens.h"

#include <array>
#include <string_view>

#include "krb5/etypes.h"
#include "krb5/message_codec.h"

namespace vexa::krb5 {

using namespace codec;

namespace {

constexpr std::string_view kKrb5MechOid = "1.2.840.113554.1.2.2";
constexpr std::string_view kSpnegoOid = "1.3.6.1.5.5.2";

}  // namespace

Bytes gssChecksumValue(std::uint32_t flags) {
  Bytes v(24, 0);
  v[0] = 16;  // length of the channel-binding hash, little-endian
  // Octets 4 to 19 stay zero, and the flags go little-endian into octets 20 to 23. For example,
  // conf|integ = 0x30 gives 30 00 00 00, as the test expects.
  for (std::size_t i = 0; i < 4; ++i) v[20 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
  return v;
}

Bytes krb5InitialContextToken(ByteSpan apReq) {
  return written([&](Writer& w) {
    w.constructed(Tag::application(0), [&](Writer& t) {
      t.objectIdentifier(kKrb5MechOid);
      // The token ID and the AP-REQ are raw octets after the OID, inside the same application
      // element, not DER fields of their own.
      const std::array<std::uint8_t, 2> tokenId{0x01, 0x00};  // KRB_AP_REQ
      t.raw(tokenId);
      t.raw(apReq);
    });
  });
}

Bytes spnegoInitToken(ByteSpan mechToken) {
  return written([&](Writer& w) {
    w.constructed(Tag::application(0), [&](Writer& t) {
      t.objectIdentifier(kSpnegoOid);
      t.context(0, [&](Writer& choice) {  // NegotiationToken: negTokenInit
        choice.sequence([&](Writer& init) {
          init.context(0, [&](Writer& x) {  // mechTypes
            x.sequence([&](Writer& list) { list.objectIdentifier(kKrb5MechOid); });
          });
          init.context(2, [&](Writer& x) { x.octetString(mechToken); });  // mechToken
        });
      });
    });
  });
}

Result<Bytes> buildNegotiateToken(const Ticket& serviceTicket, KeyView sessionKey,
                                  const std::string& crealm, const PrincipalName& cname,
                                  KerberosTime now, std::int32_t usec, ByteSpan confounder) {
  Authenticator auth;
  auth.crealm = crealm;
  auth.cname = cname;
  auth.cksum = Checksum{kCksumGssApi, gssChecksumValue(kGssFlagConf | kGssFlagInteg)};
  auth.cusec = usec;
  auth.ctime = now;
  // No AP options are set. An error from building the AP-REQ is passed on unchanged, and no token
  // is produced.
  auto apReq = buildApReq(serviceTicket, sessionKey, auth, 0, kUsageApReqAuthenticator, confounder);
  if (!apReq) return std::move(apReq).error();
  return spnegoInitToken(krb5InitialContextToken(*apReq));
}

}  // namespace vexa::krb5
