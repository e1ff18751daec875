#include "krb5/client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <algorithm>
#include <array>

#include "base/text.h"
#include "crypto/random.h"
#include "krb5/der.h"
#include "krb5/errors.h"
#include "krb5/etypes.h"

namespace vexa::krb5 {

namespace {

constexpr int kMaxReferrals = 6;

// Names and realms in messages come from the network: printable() keeps control characters
// out of the terminal.
std::string nameText(const PrincipalName& n) {
  return printable(n.text());
}

// The addresses of this host's interfaces, for an AS-REQ when noaddresses is false: IPv4 and
// IPv6, without loopback and IPv6 link-local addresses.
std::vector<HostAddress> localAddresses() {
  std::vector<HostAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr && out.size() < kMaxSequenceItems; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
      if (b[0] == 127) continue;
      out.push_back(HostAddress{kAddrInet, Bytes(b, b + 4)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      const auto* b = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
      out.push_back(HostAddress{kAddrInet6, Bytes(b, b + 16)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool sameAddresses(const std::vector<HostAddress>& a, const std::vector<HostAddress>& b) {
  auto contains = [](const std::vector<HostAddress>& set, const HostAddress& x) {
    return std::any_of(set.begin(), set.end(), [&](const HostAddress& y) {
      return y.type == x.type && y.address == x.address;
    });
  };
  return std::all_of(a.begin(), a.end(), [&](const HostAddress& x) { return contains(b, x); }) &&
         std::all_of(b.begin(), b.end(), [&](const HostAddress& x) { return contains(a, x); });
}

// An address list as the errors show it: "192.0.2.1, 2001:db8::1", or "none".
std::string addressesText(const std::vector<HostAddress>& list) {
  if (list.empty()) return "none";
  std::string out;
  for (const HostAddress& a : list) {
    if (!out.empty()) out += ", ";
    const int family = a.type == kAddrInet && a.address.size() == 4     ? AF_INET
                       : a.type == kAddrInet6 && a.address.size() == 16 ? AF_INET6
                                                                        : AF_UNSPEC;
    char text[INET6_ADDRSTRLEN] = {};
    if (family != AF_UNSPEC &&
        ::inet_ntop(family, a.address.data(), text, sizeof text) != nullptr) {
      out += text;
    } else {
      out += cat("type ", a.type, " of ", a.address.size(), " bytes");
    }
  }
  return out;
}

bool offered(std::span<const std::int32_t> etypes, std::int32_t etype) {
  return std::find(etypes.begin(), etypes.end(), etype) != etypes.end();
}

// The encryption type for PA-ENC-TIMESTAMP from a KDC's PREAUTH_REQUIRED / PREAUTH_FAILED: the
// first entry of PA-ETYPE-INFO2 whose type the AS-REQ offered, else the first such entry of
// PA-ETYPE-INFO. The KRB-ERROR travels unauthenticated, so a type the request did not offer is
// never used: a forged error naming rc4-hmac would otherwise have the timestamp encrypted with
// the NT hash of the account (a cheap target for offline guessing) when the keytab holds one.
Result<std::int32_t> preauthEtype(const KrbError& e, std::span<const std::int32_t> etypes,
                                  const PrincipalName& cname, std::string_view realm) {
  if (!e.eData || e.eData->empty()) {
    return Error("the KDC's error carries no e-data naming an encryption type");
  }
  auto methods = decodeMethodData(*e.eData);
  if (!methods) return Error::wrap("the KDC's error data is not METHOD-DATA: ", methods.error());
  std::vector<std::int32_t> named;
  for (const auto& pa : *methods) {
    if (pa.type != kPaEtypeInfo2) continue;
    auto info = decodeETypeInfo2(pa.value);
    if (!info) return Error::wrap("PA-ETYPE-INFO2 of the KDC's error: ", info.error());
    for (const auto& entry : *info) {
      if (offered(etypes, entry.etype)) return entry.etype;
      if (!offered(named, entry.etype)) named.push_back(entry.etype);
    }
  }
  for (const auto& pa : *methods) {
    if (pa.type != kPaEtypeInfo) continue;
    auto info = decodeETypeInfo(pa.value);
    if (!info) return Error::wrap("PA-ETYPE-INFO of the KDC's error: ", info.error());
    for (const auto& entry : *info) {
      if (offered(etypes, entry.etype)) return entry.etype;
      if (!offered(named, entry.etype)) named.push_back(entry.etype);
    }
  }
  if (named.empty()) {
    return Error(
        "the KDC's error data names no encryption type (no PA-ETYPE-INFO2 or PA-ETYPE-INFO)");
  }
  return Error(cat("no encryption type named by the KDC was offered. Looking for ",
                   quote(cname.text()), " realm: ", printable(realm), " offered etypes: ",
                   encTypeListText(etypes), " KDC etypes: ", encTypeListText(named)));
}

// The AS-REQ's types: the configured ones, those for which the keytab holds a key of the client
// first, each group in configured order. A KDC names in its ETYPE-INFO2, and so asks the
// pre-authentication for, the first requested type of which it holds a key of the client; a
// keytab with a subset of the account's keys (aes128 only, or RC4 only) would otherwise be
// asked for a key it does not have.
std::vector<std::int32_t> keytabTypesFirst(std::span<const std::int32_t> configured,
                                           const Keytab& keytab, const PrincipalName& cname,
                                           std::string_view realm) {
  std::vector<std::int32_t> held;
  std::vector<std::int32_t> rest;
  for (const std::int32_t etype : configured) {
    const bool has =
        std::any_of(keytab.entries().begin(), keytab.entries().end(), [&](const KeytabEntry& e) {
          return e.keyType == etype && e.realm == realm && e.components == cname.components;
        });
    (has ? held : rest).push_back(etype);
  }
  held.insert(held.end(), rest.begin(), rest.end());
  return held;
}

}  // namespace

Result<std::uint32_t> randomNonce() {
  std::array<std::uint8_t, 4> b{};
  if (auto st = crypto::randomBytes(b); !st) {
    return Error::wrap("cannot draw a random nonce: ", std::move(st).error());
  }
  return ((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
          std::uint32_t{b[3]}) &
         0x7fffffffu;
}

// RFC 4120 sections 3.1.5 and 3.3.4: the client checks the times of a reply against its
// request, for the AS and the TGS exchange alike.
Status checkReplyTimes(const EncKdcRepPart& part, const KdcReqBody& request, KerberosTime now,
                       std::int64_t clockskew) {
  const KerberosTime start = part.startTime.value_or(part.authTime);
  if (now - start > clockskew || start - now > clockskew) {
    return Error(cat("clock skew with KDC too large. Greater than ", clockskew,
                     " seconds. KDC time: ", der::generalizedTimeText(start),
                     "; local time: ", der::generalizedTimeText(now)));
  }
  // The ticket's times must be those the request allows: it ends after it starts and no later
  // than `till`, and it is renewable only as far as asked for (up to rtime with RENEWABLE, up to
  // till with RENEWABLE-OK alone, not at all without either).
  if (part.endTime <= start) {
    return Error(cat("EndTime in response is not later than its StartTime. StartTime: ",
                     der::generalizedTimeText(start),
                     "; EndTime: ", der::generalizedTimeText(part.endTime)));
  }
  if (request.till != 0 && part.endTime > request.till) {
    return Error(cat("EndTime in response is later than requested. Requested: ",
                     der::generalizedTimeText(request.till),
                     "; Reply: ", der::generalizedTimeText(part.endTime)));
  }
  if (part.renewTill) {
    std::optional<KerberosTime> limit;
    if ((request.kdcOptions & kKdcOptRenewable) != 0 && request.rtime) {
      limit = *request.rtime;
    } else if ((request.kdcOptions & kKdcOptRenewableOk) != 0 && request.till != 0) {
      limit = request.till;
    }
    if (!limit) {
      return Error(cat("RenewTill in response was not requested. Requested: none; Reply: ",
                       der::generalizedTimeText(*part.renewTill)));
    }
    if (*part.renewTill > *limit) {
      return Error(cat("RenewTill in response is later than requested. Requested: ",
                       der::generalizedTimeText(*limit),
                       "; Reply: ", der::generalizedTimeText(*part.renewTill)));
    }
  }
  return {};
}

Credential Credential::clone() const {
  Credential c;
  c.crealm = crealm;
  c.cname = cname;
  c.srealm = srealm;
  c.sname = sname;
  c.ticket = ticket;
  c.sessionKey = sessionKey.clone();
  c.flags = flags;
  c.authTime = authTime;
  c.startTime = startTime;
  c.endTime = endTime;
  c.renewTill = renewTill;
  return c;
}

PrincipalName clientName(std::string_view userName) {
  PrincipalName n;
  n.type = kNtPrincipal;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = userName.find('/', start);
    n.components.emplace_back(userName.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return n;
}

Client::Client(std::string userName, std::string realm, Keytab keytab, Config config,
               ClientSettings settings)
    : userName_(std::move(userName)),
      realm_(std::move(realm)),
      cname_(clientName(userName_)),
      clientPrincipal_(cname_),
      clientRealm_(realm_),
      tgtRealm_(realm_),
      keytab_(std::move(keytab)),
      config_(std::move(config)),
      settings_(std::move(settings)) {}

std::unique_ptr<Client> Client::withKeytab(std::string userName, std::string realm, Keytab keytab,
                                           Config config, ClientSettings settings) {
  return std::unique_ptr<Client>(new Client(std::move(userName), std::move(realm),
                                            std::move(keytab), std::move(config),
                                            std::move(settings)));
}

KerberosTime Client::now() const {
  const auto t = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int32_t Client::nowMicros() const {
  const auto t = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  return static_cast<std::int32_t>(us.count() % 1000000);
}

Result<Bytes> Client::send(std::string_view realm, std::span<const std::uint8_t> message) const {
  if (settings_.sender) return settings_.sender(realm, message);
  return sendToKdc(config_, realm, message, settings_.transport);
}

const Credential* Client::tgt(std::string_view realm) const {
  const auto it = tgts_.find(realm);
  return it == tgts_.end() ? nullptr : &it->second;
}

void Client::storeTgt(std::string realm, Credential credential) {
  tgts_.insert_or_assign(std::move(realm), std::move(credential));
}

const Credential* Client::crossRealmTgt(std::string_view from, std::string_view to) const {
  const auto it = crossRealmTgts_.find({std::string(from), std::string(to)});
  return it == crossRealmTgts_.end() ? nullptr : &it->second;
}

Status Client::storeCrossRealmTgt(Credential credential) {
  const PrincipalName& s = credential.sname;
  if (s.components.size() != 2 || s.components[0] != "krbtgt" ||
      s.components[1] == credential.srealm) {
    return Error(cat("not a cross-realm ticket-granting ticket: ", printable(s.text()), "@",
                     printable(credential.srealm)));
  }
  std::pair<std::string, std::string> key{credential.srealm, s.components[1]};
  crossRealmTgts_.insert_or_assign(std::move(key), std::move(credential));
  return {};
}

const Credential* Client::cachedServiceTicket(std::string_view spn) const {
  const auto it = serviceTickets_.find(spn);
  return it == serviceTickets_.end() ? nullptr : &it->second;
}

void Client::storeServiceTicket(std::string spn, Credential credential) {
  serviceTickets_.insert_or_assign(std::move(spn), std::move(credential));
}

Result<KdcReq> Client::newAsReq() const {
  auto nonce = randomNonce();
  if (!nonce) {
    return chainError(ErrorKind::kEncrypting, "AS Exchange Error: failed to build the AS_REQ",
                      nonce.error());
  }
  const LibDefaults& d = config_.libdefaults;
  const KerberosTime t = now();
  KdcReq req;
  req.msgType = kMsgAsReq;
  KdcReqBody& b = req.body;
  b.kdcOptions = d.kdcDefaultOptions;
  if (d.forwardable) b.kdcOptions |= kKdcOptForwardable;
  if (d.proxiable) b.kdcOptions |= kKdcOptProxiable;
  if (d.canonicalize) b.kdcOptions |= kKdcOptCanonicalize;
  if (d.renewLifetime > 0) {
    b.kdcOptions |= kKdcOptRenewable;
    b.rtime = t + d.renewLifetime;
  }
  b.cname = cname_;
  b.realm = realm_;
  b.sname = PrincipalName{kNtSrvInst, {"krbtgt", realm_}};
  b.till = t + d.ticketLifetime;
  b.nonce = *nonce;
  b.etypes = keytabTypesFirst(d.defaultTktEnctypes, keytab_, cname_, realm_);
  if (!d.noaddresses) b.addresses = localAddresses();
  if (!settings_.disablePaFxFast) req.padata.push_back(PaData{kPaReqEncPaRep, {}});
  return req;
}

Status Client::login() {
  if (keytab_.empty())
    return Error("client has neither a keytab nor a password set and no session");
  if (const RealmConfig* r = config_.findRealm(realm_);
      r != nullptr && r->kdcs.empty() && !r->kdcProxies.empty()) {
    return Error(kdcProxyError(*r));  // the proxy would be used in place of DNS too
  }
  if (!config_.libdefaults.dnsLookupKdc) {
    const RealmConfig* r = config_.findRealm(realm_);
    if (r != nullptr && r->kdcs.empty()) {
      return Error("client krb5 config does not have any defined KDCs for the default realm");
    }
  }
  auto req = newAsReq();
  if (!req) return std::move(req).error();
  auto cred = asExchange(*req, 0);
  if (!cred) return std::move(cred).error();
  // The reply's names (with canonicalize possibly not the configured ones) are the client's for
  // the rest of the run: the TGS requests and authenticators present this ticket with them.
  clientPrincipal_ = cred->cname;
  clientRealm_ = cred->crealm;
  tgtRealm_ = cred->srealm;
  storeTgt(tgtRealm_, std::move(*cred));
  return {};
}

Result<Credential> Client::asExchange(KdcReq& req, int referrals) {
  const std::string realm = req.body.realm;
  auto reply = send(realm, encodeKdcReq(req));
  if (!reply) return chainError(ErrorKind::kNetworking, kAsErrSend, reply.error());
  auto type = messageType(*reply);
  if (type && *type == kMsgKrbError) {
    auto e = decodeKrbError(*reply);
    if (!e) {
      return chainError(ErrorKind::kEncoding, "AS Exchange Error: failed to process the KRB_ERROR",
                        e.error());
    }
    switch (e->errorCode) {
      case kKdcErrPreauthRequired:
      case kKdcErrPreauthFailed: {
        if (auto st = setPaEncTimestamp(*e, req); !st) {
          return chainError(ErrorKind::kMessageHandling, kAsErrPaData, st.error());
        }
        reply = send(realm, encodeKdcReq(req));
        if (!reply) return chainError(ErrorKind::kNetworking, kAsErrSend, reply.error());
        type = messageType(*reply);
        if (type && *type == kMsgKrbError) {
          auto e2 = decodeKrbError(*reply);
          if (!e2) {
            return chainError(ErrorKind::kEncoding,
                              "AS Exchange Error: failed to process the KRB_ERROR", e2.error());
          }
          return chainError(ErrorKind::kKdc, kAsErrKdc, Error(krbErrorText(*e2)));
        }
        break;
      }
      case kKdcErrWrongRealm: {
        const Error kdcError(krbErrorText(*e));
        // RFC 6806 section 7: a client referral answers a request for canonicalization. Without
        // the option the error, which nothing authenticates, ends the login like any other:
        // following it would send the request (and then an encrypted timestamp) to whichever
        // realm's KDCs a forged error names.
        if ((req.body.kdcOptions & kKdcOptCanonicalize) == 0) {
          return chainError(ErrorKind::kKdc, kAsErrKdc, kdcError);
        }
        if (referrals >= kMaxReferrals) {
          return chainError(ErrorKind::kMessageHandling,
                            "maximum number of client referrals exceeded", kdcError);
        }
        if (!e->crealm || e->crealm->empty()) {
          return chainError(ErrorKind::kMessageHandling,
                            "AS Exchange Error: referral names no realm", kdcError);
        }
        // The request goes to the referred realm for that realm's ticket-granting ticket,
        // without the pre-authentication of an earlier realm.
        req.body.realm = *e->crealm;
        req.body.sname = PrincipalName{kNtSrvInst, {"krbtgt", *e->crealm}};
        std::erase_if(req.padata, [](const PaData& p) { return p.type == kPaEncTimestamp; });
        return asExchange(req, referrals + 1);
      }
      default:
        return chainError(ErrorKind::kKdc, kAsErrKdc, Error(krbErrorText(*e)));
    }
  }
  auto rep = decodeKdcRep(*reply, kMsgAsRep);
  if (!rep) {
    return chainError(ErrorKind::kEncoding, "AS Exchange Error: failed to process the AS_REP",
                      rep.error());
  }
  auto cred = verifyAsRep(*rep, req);
  if (!cred) return chainError(ErrorKind::kMessageHandling, kAsErrInvalid, cred.error());
  return cred;
}

Status Client::setPaEncTimestamp(const KrbError& krbError, KdcReq& req) const {
  auto etype = preauthEtype(krbError, req.body.etypes, *req.body.cname, req.body.realm);
  if (!etype) {
    return chainError(ErrorKind::kEncrypting, "error getting etype for pre-auth encryption",
                      etype.error());
  }
  if (!isSupportedEncType(*etype)) {
    return chainError(ErrorKind::kEncrypting, "error getting etype for pre-auth encryption",
                      Error(cat("encryption type ", *etype, " is not supported")));
  }
  auto entry = clientKey(nullptr, {}, req, 0, *etype);
  if (!entry) {
    return chainError(ErrorKind::kEncrypting, "error getting key from credentials", entry.error());
  }
  // The key is read where the keytab holds it.
  const KeyView key{*etype, (*entry)->key.bytes()};
  auto pa = makePaEncTimestamp(key, (*entry)->kvno, now(), nowMicros());
  if (!pa) {
    return chainError(ErrorKind::kEncrypting, "error encrypting pre-authentication timestamp",
                      pa.error());
  }
  std::erase_if(req.padata, [](const PaData& p) { return p.type == kPaEncTimestamp; });
  req.padata.push_back(std::move(*pa));
  return {};
}

// The client's key of a type and key version: for the reply's client name and realm when
// given, else (and when the keytab has none for them) for the request's, else for the
// configured ones. All are the client's own long-term keys; a canonical name or a referred
// realm may differ from the name the keytab was written for.
Result<const KeytabEntry*> Client::clientKey(const PrincipalName* replyName,
                                             std::string_view replyRealm, const KdcReq& req,
                                             std::uint32_t kvno, std::int32_t etype) const {
  std::vector<std::pair<const PrincipalName*, std::string_view>> names;
  if (replyName != nullptr) names.emplace_back(replyName, replyRealm);
  names.emplace_back(&*req.body.cname, req.body.realm);
  names.emplace_back(&cname_, realm_);
  std::optional<Result<const KeytabEntry*>> first;
  for (const auto& [name, realm] : names) {
    auto entry = keytab_.findKey(name->components, realm, kvno, etype);
    if (entry) return entry;
    if (!first) first = std::move(entry);
  }
  return std::move(*first);
}

Result<Credential> Client::verifyAsRep(const KdcRep& rep, const KdcReq& req) const {
  const KdcReqBody& want = req.body;
  // The names in the clear must be the ones asked for, unless canonicalization was asked for:
  // then the KDC may answer with the name and realm it holds for the client (RFC 6806 section
  // 5), and the reply is only accepted once it decrypts with the client's own key.
  const bool canonicalize = (want.kdcOptions & kKdcOptCanonicalize) != 0;
  if (!canonicalize && !sameName(rep.cname, *want.cname)) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("CName in response does not match what was requested. Requested: ",
                          nameText(*want.cname), "; Reply: ", nameText(rep.cname)));
  }
  if (!canonicalize && rep.crealm != want.realm) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("CRealm in response does not match what was requested. Requested: ",
                          printable(want.realm), "; Reply: ", printable(rep.crealm)));
  }
  if (std::find(want.etypes.begin(), want.etypes.end(), rep.encPart.etype) == want.etypes.end()) {
    return chainError(ErrorKind::kDecrypting, cat("AS_REP encrypted part uses encryption type ",
                                                  rep.encPart.etype, ", which was not requested"));
  }
  // The reply key: chosen by the reply's client name and realm, encryption type and key version.
  auto entry =
      clientKey(&rep.cname, rep.crealm, req, rep.encPart.kvno.value_or(0), rep.encPart.etype);
  if (!entry) {
    return chainError(ErrorKind::kDecrypting, "error decrypting AS_REP encrypted part",
                      entry.error());
  }
  const KeyView key{rep.encPart.etype, (*entry)->key.bytes()};
  auto plain = decrypt(key, kUsageAsRepEncPart, rep.encPart.cipher);
  if (!plain) {
    return chainError(ErrorKind::kDecrypting, "error decrypting AS_REP encrypted part",
                      plain.error());
  }
  auto part = decodeEncKdcRepPart(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!part) {
    return chainError(ErrorKind::kEncoding, "error unmarshaling decrypted encpart of AS_REP",
                      part.error());
  }
  if (part->nonce != want.nonce) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("possible replay attack, nonce in response does not match that in "
                          "request. Requested: ",
                          want.nonce, "; Reply: ", part->nonce));
  }
  if (!sameName(part->sname, *want.sname)) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("SName in response does not match what was requested. Requested: ",
                          nameText(*want.sname), "; Reply: ", nameText(part->sname)));
  }
  if (part->srealm != want.realm) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("SRealm in response does not match what was requested. Requested: ",
                          printable(want.realm), "; Reply: ", printable(part->srealm)));
  }
  // The ticket's names travel in the clear; they must agree with the encrypted part.
  if (rep.ticket.realm != part->srealm || !sameName(rep.ticket.sname, part->sname)) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("ticket in response is for ", nameText(rep.ticket.sname), "@",
                          printable(rep.ticket.realm), " but its encrypted part names ",
                          nameText(part->sname), "@", printable(part->srealm)));
  }
  if (!want.addresses.empty() && !sameAddresses(part->caddr, want.addresses)) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("addresses listed in the AS_REP does not match those listed in the "
                          "AS_REQ. Requested: ",
                          addressesText(want.addresses), "; Reply: ", addressesText(part->caddr)));
  }
  if (!isSupportedEncType(part->key.type)) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("session key of unsupported encryption type ", part->key.type));
  }
  // The KDC picks the session key's type from the types the request offered.
  if (!offered(want.etypes, part->key.type)) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("session key in response is of encryption type ", part->key.type,
                          ", which was not requested. Requested: ", encTypeListText(want.etypes),
                          "; Reply: ", part->key.type));
  }
  if (auto st = checkReplyTimes(*part, want, now(), config_.libdefaults.clockskew); !st) {
    return chainError(ErrorKind::kMessageHandling, st.error().message());
  }
  const KerberosTime start = part->startTime.value_or(part->authTime);
  Credential c;
  c.crealm = rep.crealm;
  c.cname = rep.cname;
  c.srealm = part->srealm;
  c.sname = part->sname;
  c.ticket = rep.ticket;
  c.sessionKey = std::move(part->key);
  c.flags = part->flags;
  c.authTime = part->authTime;
  c.startTime = start;
  c.endTime = part->endTime;
  c.renewTill = part->renewTill;
  return c;
}

}  // namespace vexa::krb5
