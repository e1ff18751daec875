// The TGS exchange (RFC 4120 section 3.3) and the service tickets built on it.
//
// serviceTicket() is what the SPNEGO layer asks for: a ticket for a service principal such as
// HTTP/host, taken from the client's cache while it is valid, renewed while its renew-till time
// allows, and otherwise fetched by a TGS exchange in the service's realm. That realm is the one
// domain_realm gives for the host (when none matches, the realm of the client's ticket-granting
// ticket: the principal's realm, or with canonicalize the realm a client referral led to); for
// another realm a cross-realm ticket-granting ticket krbtgt/SERVICE-REALM is obtained first
// from that realm (following the KDCs' answers through intermediate realms, a bounded number of
// hops) and kept under the realm that issued it and the realm it is for. With canonicalize, the
// service's name goes out as NT-SRV-HST, and a KDC that does not hold the service may answer
// with a server referral (RFC 6806 section 8): a ticket-granting ticket krbtgt/OTHER of its own
// realm, kept like a cross-realm one, with which OTHER is asked for the same service, within the
// same number of hops.
//
// Errors are chains of errors.h, with the step texts
//   "TGS Exchange Error: kerberos error response from KDC"  KDC_Error: "KRB Error: ..."
//   "TGS Exchange Error: failed sending TGS_REQ to KDC"     Networking_Error
//   "TGS Exchange Error: failed to build the TGS_REQ"       Encrypting_Error ...
//   "TGS Exchange Error: failed to process the TGS_REP"     Encoding_Error, Decrypting_Error
//   "TGS Exchange Error: TGS_REP is not valid"              KRBMessage_Handling_Error
//   "error getting cross realm TGT"                         in front of a cross-realm hop
//   "error following a server referral"                     a referral loop, or too many
// None of them shows a ticket, a key or any other byte of a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "krb5/client.h"
#include "krb5/messages.h"

namespace vexa::krb5 {

// Most realms walked through for one cross-realm ticket-granting ticket.
inline constexpr int kMaxRealmHops = 8;

// What one TGS-REQ asks for.
struct TgsRequest {
  std::string kdcRealm;  // the realm whose KDC is asked, and the request body's realm
  PrincipalName sname;   // the server the ticket is for
  bool renew = false;    // RENEW: `ticket` is the ticket to renew and sname its server
};

// One TGS exchange presenting `ticket` (a ticket-granting ticket, or the ticket to renew) with
// its session key. The reply must answer this request: the client's name and realm, the nonce,
// the server name (for a krbtgt request, and for any request with canonicalize, a krbtgt of the
// asked realm is accepted: the KDC may answer with a ticket for a realm nearer to the one asked
// for) and the times that checkReplyTimes() checks.
Result<Credential> tgsExchange(const Client& client, const Credential& ticket,
                               const TgsRequest& request);

// The ticket-granting ticket for `realm`: the AS exchange's own TGT when realm is its realm
// (Client::tgtRealm()), else a cross-realm TGT reached from there hop by hop, each hop's ticket
// taken from those held while valid or fetched and stored with storeCrossRealmTgt(). A path
// that comes back to a realm it has passed is refused. The AS exchange's TGT must be held, and
// nothing here replaces it.
Result<const Credential*> realmTgt(Client& client, const std::string& realm);

// The service ticket for sname (the cache key is sname.text(), such as "HTTP/host"), whose host
// (the last name component) picks the realm through domain_realm; with canonicalize, a server
// referral from there leads to the realm that issues it. The ticket is held in the
// client's cache; the pointer stays valid until the next call for the same principal.
// The principal's own TGT must be held (the caller logs in first when it is missing or expired).
Result<const Credential*> serviceTicket(Client& client, const PrincipalName& sname);

}  // namespace vexa::krb5
