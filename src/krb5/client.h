// The Kerberos client: credentials (a client name, its realm and a keytab), the krb5.conf
// settings, the ticket-granting tickets it has obtained (one per realm) and, for the service
// tickets that the SPNEGO layer asks for, a cache keyed by service principal text.
//
// Usage (what a keytab login does):
//
//   auto keytab = vexa::krb5::loadKeytab(keytabPath);             // Result<Keytab>
//   auto config = vexa::krb5::loadConfig(krb5ConfPath);           // Result<Config>
//   vexa::krb5::ClientSettings settings;                          // PA-FX-FAST negotiation off
//   auto client = vexa::krb5::Client::withKeytab(userName, realm, std::move(*keytab),
//                                                std::move(*config), settings);
//   vexa::Status st = client->login();                            // the AS exchange
//   const vexa::krb5::Credential* tgt = client->tgt(realm);       // held afterwards
//
// login() errors: the standalone texts "client has neither a keytab nor a password set and no
// session", "client krb5 config does not have any defined KDCs for the default realm" and, for
// a realm that lists only KDC proxies, kdcProxyError() of config.h; otherwise a chain of errors.h
// ("[Root cause: KIND] KIND: text < KIND: text: cause").
//
// Nothing here is thread-safe; a client belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/result.h"
#include "krb5/config.h"
#include "krb5/kdc_transport.h"
#include "krb5/keytab.h"
#include "krb5/messages.h"

namespace vexa::krb5 {

// Sends one message to a KDC of realm and returns the reply bytes (a KRB-ERROR included), or
// the error of Reaching the KDC. The default is sendToKdc() of kdc_transport.h.
using KdcSender =
    std::function<Result<Bytes>(std::string_view realm, std::span<const std::uint8_t> message)>;

struct ClientSettings {
  // PA-FX-FAST negotiation (a PA-REQ-ENC-PA-REP element in every AS-REQ). The program keeps it
  // off; when on, the element is only sent, the AS-REP is not examined for the answer.
  bool disablePaFxFast = true;
  TransportSettings transport;
  // Replaces the network for tests: every message to a KDC goes through it when set.
  KdcSender sender;
  // The local clock (timestamps, the skew check, ticket validity); the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// A ticket with its session key and times, as the client holds it after an AS or TGS exchange.
struct Credential {
  std::string crealm;
  PrincipalName cname;
  std::string srealm;
  PrincipalName sname;
  Ticket ticket;             // ticket.encoding keeps the DER as the KDC sent it
  EncryptionKey sessionKey;  // wiped when the credential goes
  std::uint32_t flags = 0;   // TicketFlags
  KerberosTime authTime = 0;
  KerberosTime startTime = 0;  // authTime when the reply had no start time
  KerberosTime endTime = 0;
  std::optional<KerberosTime> renewTill;

  // A copy, the session key's included (a credential is otherwise moved, not copied).
  Credential clone() const;

  // After its start time and before its end time.
  bool validAt(KerberosTime now) const { return startTime <= now && now < endTime; }
  // Renewable up to renewTill.
  bool renewableAt(KerberosTime now) const { return renewTill && now < *renewTill; }
};

// A request nonce: 31 random bits (MIT refuses nonces of 2^31 and above). A nonce someone could
// guess would let a replayed reply pass, so without the secure random source this is an error.
Result<std::uint32_t> randomNonce();

class Client {
 public:
  // A client with a keytab. userName is the principal's name part ("svc/host": each
  // "/"-separated piece is one component, name type NT-PRINCIPAL); realm is used unchanged.
  // Nothing is sent.
  static std::unique_ptr<Client> withKeytab(std::string userName, std::string realm, Keytab keytab,
                                            Config config, ClientSettings settings = {});

  // The AS exchange for krbtgt/REALM@REALM with a key from the keytab. Afterwards
  // tgt(tgtRealm()) holds the ticket-granting ticket, and clientPrincipal() and clientRealm() are
  // those of the reply. Every call makes a new exchange, starting from the configured name.
  Status login();

  // The ticket-granting ticket that the AS exchange obtained for realm's KDC, or nullptr.
  const Credential* tgt(std::string_view realm) const;
  // Holds the AS exchange's ticket-granting ticket for realm's KDC, replacing an earlier one.
  void storeTgt(std::string realm, Credential credential);
  // A cross-realm ticket-granting ticket krbtgt/TO@FROM, issued by realm `from` for realm `to`,
  // or nullptr. Cross-realm tickets are held apart from the AS exchange's ticket, keyed by both
  // realms, so no TGS reply can replace the client's own ticket-granting ticket.
  const Credential* crossRealmTgt(std::string_view from, std::string_view to) const;
  // Holds a cross-realm ticket-granting ticket under its issuing realm (credential.srealm) and
  // the realm it is for (the second component of credential.sname). A ticket that is no
  // krbtgt/TO@FROM with TO other than FROM is refused.
  Status storeCrossRealmTgt(Credential credential);

  // The configured client: the name and realm that every AS exchange starts from.
  const std::string& userName() const { return userName_; }
  const std::string& realm() const { return realm_; }
  const PrincipalName& cname() const { return cname_; }
  // The client as the last successful AS exchange established it: the configured name and
  // realm, or with canonicalize those of the KDC's reply. Before a login, the configured ones.
  const PrincipalName& clientPrincipal() const { return clientPrincipal_; }
  const std::string& clientRealm() const { return clientRealm_; }
  // The realm whose KDC issued the AS exchange's ticket-granting ticket: the configured realm,
  // or with canonicalize the realm a client referral led to.
  const std::string& tgtRealm() const { return tgtRealm_; }
  const Keytab& keytab() const { return keytab_; }
  const Config& config() const { return config_; }
  const ClientSettings& settings() const { return settings_; }

  // One message to a KDC of realm through the settings' sender or the network (for the TGS
  // exchange, which follows the same rules for reaching the KDC).
  Result<Bytes> send(std::string_view realm, std::span<const std::uint8_t> message) const;
  // Seconds since 1970 and microseconds by the client's clock.
  KerberosTime now() const;
  std::int32_t nowMicros() const;

  // ---- Service tickets (the TGS exchange of the SPNEGO layer builds on this) ----
  // Cached service tickets, keyed by the service principal's text ("HTTP/host").
  const Credential* cachedServiceTicket(std::string_view spn) const;
  void storeServiceTicket(std::string spn, Credential credential);

 private:
  Client(std::string userName, std::string realm, Keytab keytab, Config config,
         ClientSettings settings);

  Result<KdcReq> newAsReq() const;
  Result<Credential> asExchange(KdcReq& req, int referrals);
  Status setPaEncTimestamp(const KrbError& krbError, KdcReq& req) const;
  Result<const KeytabEntry*> clientKey(const PrincipalName* replyName, std::string_view replyRealm,
                                       const KdcReq& req, std::uint32_t kvno,
                                       std::int32_t etype) const;
  Result<Credential> verifyAsRep(const KdcRep& rep, const KdcReq& req) const;

  std::string userName_;
  std::string realm_;
  PrincipalName cname_;
  PrincipalName clientPrincipal_;
  std::string clientRealm_;
  std::string tgtRealm_;
  Keytab keytab_;
  Config config_;
  ClientSettings settings_;
  std::map<std::string, Credential, std::less<>> tgts_;
  // Keyed by (issuing realm, realm the ticket is for).
  std::map<std::pair<std::string, std::string>, Credential> crossRealmTgts_;
  std::map<std::string, Credential, std::less<>> serviceTickets_;
};

// The times of a KDC reply's encrypted part against the request it answers, as both exchanges
// check them: the start time lies within clockskew of now, the end time is after the start
// time and no later than `till`, and a renew-till time is there only when asked for (up to rtime
// with RENEWABLE, up to till with RENEWABLE-OK alone) and no later. Each refusal names the field
// and both values.
Status checkReplyTimes(const EncKdcRepPart& part, const KdcReqBody& request, KerberosTime now,
                       std::int64_t clockskew);

// The client name of a user name: NT-PRINCIPAL with one component per "/"-separated piece.
PrincipalName clientName(std::string_view userName);

// The step texts of the AS exchange's error chain.
inline constexpr std::string_view kAsErrKdc = "AS Exchange Error: kerberos error response from KDC";
inline constexpr std::string_view kAsErrSend = "AS Exchange Error: failed sending AS_REQ to KDC";
inline constexpr std::string_view kAsErrPaData =
    "AS Exchange Error: failed setting AS_REQ PAData for pre-authentication required";
inline constexpr std::string_view kAsErrInvalid =
    "AS Exchange Error: AS_REP is not valid or client password/keytab incorrect";

}  // namespace vexa::krb5
