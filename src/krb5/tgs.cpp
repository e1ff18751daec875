#include "krb5/tgs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "krb5/der.h"
#include "krb5/errors.h"
#include "krb5/etypes.h"

namespace vexa::krb5 {

namespace {

constexpr std::string_view kTgsErrKdc = "TGS Exchange Error: kerberos error response from KDC";
constexpr std::string_view kTgsErrSend = "TGS Exchange Error: failed sending TGS_REQ to KDC";
constexpr std::string_view kTgsErrBuild = "TGS Exchange Error: failed to build the TGS_REQ";
constexpr std::string_view kTgsErrProcess = "TGS Exchange Error: failed to process the TGS_REP";
constexpr std::string_view kTgsErrInvalid = "TGS Exchange Error: TGS_REP is not valid";
constexpr std::string_view kCrossRealmErr = "error getting cross realm TGT";
constexpr std::string_view kReferralErr = "error following a server referral";

bool isKrbtgt(const PrincipalName& n) {
  return n.components.size() == 2 && n.components[0] == "krbtgt";
}

// Names from a reply, for messages: control characters escaped.
std::string principalText(const PrincipalName& n, std::string_view realm) {
  return printable(cat(n.text(), "@", realm));
}

KdcReqBody tgsReqBody(const Client& client, const TgsRequest& request, std::uint32_t nonce,
                      KerberosTime now) {
  const LibDefaults& d = client.config().libdefaults;
  KdcReqBody body;
  body.kdcOptions = d.kdcDefaultOptions;
  if (d.forwardable) body.kdcOptions |= kKdcOptForwardable;
  if (d.proxiable) body.kdcOptions |= kKdcOptProxiable;
  if (d.canonicalize) body.kdcOptions |= kKdcOptCanonicalize;
  if (request.renew) body.kdcOptions |= kKdcOptRenew;
  body.realm = request.kdcRealm;
  body.sname = request.sname;
  body.till = now + d.ticketLifetime;
  if (d.renewLifetime > 0) {
    body.kdcOptions |= kKdcOptRenewable;
    body.rtime = now + d.renewLifetime;
  }
  body.nonce = nonce;
  body.etypes = d.defaultTgsEnctypes;
  return body;
}

// The reply's tests: it answers this request for this client.
Status checkReply(const Client& client, const KdcRep& rep, const EncKdcRepPart& part,
                  const Credential& presented, const TgsRequest& request, const KdcReqBody& body,
                  KerberosTime now) {
  const std::uint32_t nonce = body.nonce;
  if (part.nonce != nonce) {
    return Error(
        cat("the reply's nonce does not match the request's: ", part.nonce, ", not ", nonce));
  }
  if (rep.crealm != presented.crealm || !sameName(rep.cname, presented.cname)) {
    return Error(cat("the reply is for client ", principalText(rep.cname, rep.crealm), ", not ",
                     principalText(presented.cname, presented.crealm)));
  }
  // RFC 6806 section 8: asked to canonicalize, a KDC that does not hold a service answers with
  // a ticket-granting ticket of the realm that does (or of one on the way there), a referral.
  const bool canonicalize = (body.kdcOptions & kKdcOptCanonicalize) != 0;
  const bool krbtgtAllowed = isKrbtgt(request.sname) || canonicalize;
  const bool serverOk = part.srealm == request.kdcRealm &&
                        (sameName(part.sname, request.sname) ||
                         (krbtgtAllowed && isKrbtgt(part.sname) && !request.renew));
  if (!serverOk) {
    return Error(cat("the reply is for server ", principalText(part.sname, part.srealm), ", not ",
                     principalText(request.sname, request.kdcRealm)));
  }
  if (rep.ticket.realm != part.srealm || !sameName(rep.ticket.sname, part.sname)) {
    return Error(cat("the ticket is for server ", principalText(rep.ticket.sname, rep.ticket.realm),
                     " while the reply names ", principalText(part.sname, part.srealm)));
  }
  // The KDC picks the session key's type from the types the request offered.
  if (std::find(body.etypes.begin(), body.etypes.end(), part.key.type) == body.etypes.end()) {
    return Error(cat("the reply's session key is of encryption type ", part.key.type,
                     ", not one of the requested ", encTypeListText(body.etypes)));
  }
  // RFC 4120 section 3.3.4: the reply's times are checked as an AS reply's are.
  return checkReplyTimes(part, body, now, client.config().libdefaults.clockskew);
  return {};
}

}  // namespace

Result<Credential> tgsExchange(const Client& client, const Credential& ticket,
                               const TgsRequest& request) {
  const auto nonce = randomNonce();
  if (!nonce) return chainError(ErrorKind::kEncrypting, kTgsErrBuild, nonce.error());
  const KerberosTime now = client.now();
  const KdcReqBody body = tgsReqBody(client, request, *nonce, now);
  auto message = buildTgsReq(body, ticket.ticket, ticket.sessionKey, ticket.crealm, ticket.cname,
                             now, client.nowMicros());
  if (!message) return chainError(ErrorKind::kEncrypting, kTgsErrBuild, message.error());

  auto reply = client.send(request.kdcRealm, *message);
  if (!reply) return chainError(ErrorKind::kNetworking, kTgsErrSend, reply.error());

  auto type = messageType(*reply);
  if (!type) return chainError(ErrorKind::kEncoding, kTgsErrProcess, type.error());
  if (*type == kMsgKrbError) {
    auto krbError = decodeKrbError(*reply);
    if (!krbError) return chainError(ErrorKind::kEncoding, kTgsErrProcess, krbError.error());
    return chainError(ErrorKind::kKdc, kTgsErrKdc, Error(krbErrorText(*krbError)));
  }
  if (*type != kMsgTgsRep) {
    return chainError(ErrorKind::kEncoding, kTgsErrProcess,
                      Error(cat("the KDC answered with message type ", *type,
                                " where a TGS_REP (13) was expected")));
  }
  auto rep = decodeKdcRep(*reply, kMsgTgsRep);
  if (!rep) return chainError(ErrorKind::kEncoding, kTgsErrProcess, rep.error());
  if (rep->encPart.etype != ticket.sessionKey.type) {
    return chainError(ErrorKind::kDecrypting, kTgsErrProcess,
                      Error(cat("the reply is encrypted with type ", rep->encPart.etype,
                                " but the session key is of type ", ticket.sessionKey.type)));
  }
  auto plain = decrypt(ticket.sessionKey, kUsageTgsRepEncPart, rep->encPart.cipher);
  if (!plain) return chainError(ErrorKind::kDecrypting, kTgsErrProcess, plain.error());
  auto part = decodeEncKdcRepPart(*plain);
  std::fill(plain->begin(), plain->end(), std::uint8_t{0});
  if (!part) return chainError(ErrorKind::kEncoding, kTgsErrProcess, part.error());
  if (auto st = checkReply(client, *rep, *part, ticket, request, body, client.now()); !st) {
    return chainError(ErrorKind::kMessageHandling, kTgsErrInvalid, st.error());
  }

  Credential cred;
  cred.crealm = rep->crealm;
  cred.cname = rep->cname;
  cred.srealm = part->srealm;
  cred.sname = part->sname;
  cred.ticket = std::move(rep->ticket);
  cred.sessionKey = std::move(part->key);
  cred.flags = part->flags;
  cred.authTime = part->authTime;
  cred.startTime = part->startTime.value_or(part->authTime);
  cred.endTime = part->endTime;
  cred.renewTill = part->renewTill;
  return cred;
}

Result<const Credential*> realmTgt(Client& client, const std::string& realm) {
  const std::string& home = client.tgtRealm();
  const Credential* own = client.tgt(home);
  if (own == nullptr) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("no ticket-granting ticket held for realm ", printable(home)));
  }
  if (realm == home) return own;
  // Ask the home realm for krbtgt/REALM; a KDC without a direct trust answers with the TGT of a
  // realm on the way, whose KDC is asked next. Each ticket is held under the realm that issued
  // it and the realm it is for, so a realm on the way can neither replace the home realm's
  // ticket-granting ticket nor a ticket that another realm issued; a walk that comes back to a
  // realm it has passed is refused.
  const Credential* current = own;
  std::string currentRealm = home;
  std::vector<std::string> visited{home};
  for (int hop = 0; hop < kMaxRealmHops; ++hop) {
    if (const Credential* held = client.crossRealmTgt(currentRealm, realm);
        held != nullptr && held->validAt(client.now())) {
      return held;
    }
    TgsRequest request{currentRealm, PrincipalName{kNtSrvInst, {"krbtgt", realm}}, false};
    auto cred = tgsExchange(client, *current, request);
    if (!cred) return chainError(ErrorKind::kMessageHandling, kCrossRealmErr, cred.error());
    const std::string next = cred->sname.components[1];
    if (std::find(visited.begin(), visited.end(), next) != visited.end()) {
      return chainError(ErrorKind::kMessageHandling, kCrossRealmErr,
                        Error(cat("the KDC of realm ", printable(currentRealm),
                                  " answered with a ticket for realm ", printable(next),
                                  ", which the path has passed")));
    }
    if (auto st = client.storeCrossRealmTgt(std::move(*cred)); !st) {
      return chainError(ErrorKind::kMessageHandling, kCrossRealmErr, st.error());
    }
    current = client.crossRealmTgt(currentRealm, next);
    if (next == realm) return current;
    visited.push_back(next);
    currentRealm = next;
  }
  return chainError(ErrorKind::kMessageHandling, kCrossRealmErr,
                    Error(cat("no path from realm ", printable(home), " to realm ",
                              printable(realm), " within ", kMaxRealmHops, " hops")));
}

Result<const Credential*> serviceTicket(Client& client, const PrincipalName& sname) {
  const std::string key = sname.text();
  if (const Credential* cached = client.cachedServiceTicket(key)) {
    const KerberosTime now = client.now();
    if (cached->validAt(now)) return cached;
    if (cached->renewableAt(now)) {
      auto renewed = tgsExchange(client, *cached, TgsRequest{cached->srealm, cached->sname, true});
      if (renewed) {
        client.storeServiceTicket(key, std::move(*renewed));
        return client.cachedServiceTicket(key);
      }
      // A ticket the KDC will not renew is replaced by a new one, as if it had expired.
    }
  }
  const std::string host = sname.components.empty() ? std::string() : sname.components.back();
  const std::string realm = client.config().realmForHost(host, client.tgtRealm());
  auto tgt = realmTgt(client, realm);
  if (!tgt) return std::move(tgt).error();
  // KDCs refer only host-based names (MIT's refers only NT-SRV-HST), so a request that asks to
  // canonicalize names a service/host principal as one.
  const bool canonicalize = client.config().libdefaults.canonicalize;
  PrincipalName asked = sname;
  if (canonicalize && asked.components.size() == 2) asked.type = kNtSrvHst;
  // Each referral's ticket-granting ticket is held like one of the krbtgt walk, and the next
  // realm is asked for the same service; a referral back to a realm asked before, or to the
  // realm that was just asked, is refused, and so is a chain longer than the walk's limit.
  const Credential* current = *tgt;
  std::string askedRealm = realm;
  std::vector<std::string> visited{realm};
  for (int hop = 0; hop <= kMaxRealmHops; ++hop) {
    auto cred = tgsExchange(client, *current, TgsRequest{askedRealm, asked, false});
    if (!cred) return std::move(cred).error();
    if (!isKrbtgt(cred->sname) || isKrbtgt(sname)) {
      client.storeServiceTicket(key, std::move(*cred));
      return client.cachedServiceTicket(key);
    }
    const std::string next = cred->sname.components[1];
    if (next == askedRealm) {
      return chainError(
          ErrorKind::kMessageHandling, kReferralErr,
          Error(cat("the KDC of realm ", printable(askedRealm), " referred the service ",
                    printable(sname.text()), " to its own realm")));
    }
    if (std::find(visited.begin(), visited.end(), next) != visited.end()) {
      return chainError(ErrorKind::kMessageHandling, kReferralErr,
                        Error(cat("the KDC of realm ", printable(askedRealm),
                                  " referred the service ", printable(sname.text()), " to realm ",
                                  printable(next), ", which the referrals have passed")));
    }
    if (hop == kMaxRealmHops) break;
    if (auto st = client.storeCrossRealmTgt(std::move(*cred)); !st) {
      return chainError(ErrorKind::kMessageHandling, kReferralErr, st.error());
    }
    current = client.crossRealmTgt(askedRealm, next);
    visited.push_back(next);
    askedRealm = next;
  }
  return chainError(ErrorKind::kMessageHandling, kReferralErr,
                    Error(cat("the service ", printable(sname.text()), " was referred more than ",
                              kMaxRealmHops, " times")));
}

}  // namespace vexa::krb5
