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

std::string nameText(const PrincipalName& n) {
  return n.text();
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

// The encryption type for PA-ENC-TIMESTAMP from a KDC's PREAUTH_REQUIRED / PREAUTH_FAILED: the
// first entry of PA-ETYPE-INFO2 when the e-data has one, else of PA-ETYPE-INFO.
Result<std::int32_t> preauthEtype(const KrbError& e) {
  if (!e.eData || e.eData->empty()) {
    return Error("the KDC's error carries no e-data naming an encryption type");
  }
  auto methods = decodeMethodData(*e.eData);
  if (!methods) return Error::wrap("the KDC's error data is not METHOD-DATA: ", methods.error());
  for (const auto& pa : *methods) {
    if (pa.type != kPaEtypeInfo2) continue;
    auto info = decodeETypeInfo2(pa.value);
    if (!info) return Error::wrap("PA-ETYPE-INFO2 of the KDC's error: ", info.error());
    if (!info->empty()) return info->front().etype;
  }
  for (const auto& pa : *methods) {
    if (pa.type != kPaEtypeInfo) continue;
    auto info = decodeETypeInfo(pa.value);
    if (!info) return Error::wrap("PA-ETYPE-INFO of the KDC's error: ", info.error());
    if (!info->empty()) return info->front().etype;
  }
  return Error(
      "the KDC's error data names no encryption type (no PA-ETYPE-INFO2 or PA-ETYPE-INFO)");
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

Credential::~Credential() {
  if (!sessionKey.value.empty()) OPENSSL_cleanse(sessionKey.value.data(), sessionKey.value.size());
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
  b.etypes = d.defaultTktEnctypes;
  if (!d.noaddresses) b.addresses = localAddresses();
  if (!settings_.disablePaFxFast) req.padata.push_back(PaData{kPaReqEncPaRep, {}});
  return req;
}

Status Client::login() {
  if (keytab_.empty())
    return Error("client has neither a keytab nor a password set and no session");
  if (!config_.libdefaults.dnsLookupKdc) {
    const RealmConfig* r = config_.findRealm(realm_);
    if (r != nullptr && r->kdcs.empty()) {
      return Error("client krb5 config does not have any defined KDCs for the default realm");
    }
  }
  auto req = newAsReq();
  if (!req) return std::move(req).error();
  auto cred = asExchange(realm_, *req, 0);
  if (!cred) return std::move(cred).error();
  storeTgt(realm_, std::move(*cred));
  return {};
}

Result<Credential> Client::asExchange(const std::string& realm, KdcReq& req, int referrals) {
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
        if (referrals >= kMaxReferrals) {
          return chainError(ErrorKind::kMessageHandling,
                            "maximum number of client referrals exceeded", kdcError);
        }
        if (!e->crealm || e->crealm->empty()) {
          return chainError(ErrorKind::kMessageHandling,
                            "AS Exchange Error: referral names no realm", kdcError);
        }
        return asExchange(*e->crealm, req, referrals + 1);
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
  auto etype = preauthEtype(krbError);
  if (!etype) {
    return chainError(ErrorKind::kEncrypting, "error getting etype for pre-auth encryption",
                      etype.error());
  }
  if (!isSupportedEncType(*etype)) {
    return chainError(ErrorKind::kEncrypting, "error getting etype for pre-auth encryption",
                      Error(cat("encryption type ", *etype, " is not supported")));
  }
  auto entry = keytab_.findKey(cname_.components, realm_, 0, *etype);
  if (!entry) {
    return chainError(ErrorKind::kEncrypting, "error getting key from credentials", entry.error());
  }
  const EncryptionKey key{*etype,
                          Bytes((*entry)->key.bytes().begin(), (*entry)->key.bytes().end())};
  auto pa = makePaEncTimestamp(key, (*entry)->kvno, now(), nowMicros());
  if (!pa) {
    return chainError(ErrorKind::kEncrypting, "error encrypting pre-authentication timestamp",
                      pa.error());
  }
  std::erase_if(req.padata, [](const PaData& p) { return p.type == kPaEncTimestamp; });
  req.padata.push_back(std::move(*pa));
  return {};
}

Result<Credential> Client::verifyAsRep(const KdcRep& rep, const KdcReq& req) const {
  const KdcReqBody& want = req.body;
  // The names in the clear must be the ones asked for.
  if (!sameName(rep.cname, *want.cname)) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("CName in response does not match what was requested. Requested: ",
                          nameText(*want.cname), "; Reply: ", nameText(rep.cname)));
  }
  if (rep.crealm != want.realm) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("CRealm in response does not match what was requested. Requested: ",
                          want.realm, "; Reply: ", rep.crealm));
  }
  if (std::find(want.etypes.begin(), want.etypes.end(), rep.encPart.etype) == want.etypes.end()) {
    return chainError(ErrorKind::kDecrypting, cat("AS_REP encrypted part uses encryption type ",
                                                  rep.encPart.etype, ", which was not requested"));
  }
  // The reply key: chosen by the reply's client name and realm, encryption type and key version.
  auto entry = keytab_.findKey(rep.cname.components, rep.crealm, rep.encPart.kvno.value_or(0),
                               rep.encPart.etype);
  if (!entry) {
    return chainError(ErrorKind::kDecrypting, "error decrypting AS_REP encrypted part",
                      entry.error());
  }
  const EncryptionKey key{rep.encPart.etype,
                          Bytes((*entry)->key.bytes().begin(), (*entry)->key.bytes().end())};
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
                          want.realm, "; Reply: ", part->srealm));
  }
  // The ticket's names travel in the clear; they must agree with the encrypted part.
  if (rep.ticket.realm != part->srealm || !sameName(rep.ticket.sname, part->sname)) {
    return chainError(
        ErrorKind::kMessageHandling,
        cat("ticket in response is for ", nameText(rep.ticket.sname), "@", rep.ticket.realm,
            " but its encrypted part names ", nameText(part->sname), "@", part->srealm));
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
  const KerberosTime start = part->startTime.value_or(part->authTime);
  const KerberosTime t = now();
  const std::int64_t skew = config_.libdefaults.clockskew;
  if (t - start > skew || start - t > skew) {
    return chainError(ErrorKind::kMessageHandling,
                      cat("clock skew with KDC too large. Greater than ", skew,
                          " seconds. KDC time: ", der::generalizedTimeText(start),
                          "; local time: ", der::generalizedTimeText(t)));
  }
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
