/*
 * Tests serviceTicket() and the realm walks under it against FakeKdc, one KDC for every realm,
 * which decodes each TGS-REQ, records it and answers from its own records. newClient() wires a
 * Client to that KDC: sends go to FakeKdc::operator(), the clock reads kdc.now, and the home
 * ticket-granting ticket from FakeKdc::tgt() is stored first, so a test moves time by changing
 * kdc.now. Each ticket is named by its cipher bytes: "tgt", then "ticket-1", "ticket-2" and so on
 * in issue order. presentedTicket() reads that name back from a recorded request, which tells a
 * test which held ticket the client presented. FakeKdc's maps and hooks are set before the client
 * is built, to script referrals and faulty replies.
 */
#include "krb5/tgs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "krb5/errors.h"
#include "krb5/etypes.h"
#include "krb5/test_bytes.h"
#include "krb5/testing/kdc_codecs.h"

namespace vexa::krb5 {
namespace {

constexpr std::string_view kRealm = "EXAMPLE.TEST";
// Every reply FakeKdc builds names this client in this realm, so checkReply's client test passes
// unless a test changes the reply.
const PrincipalName kAlice{kNtPrincipal, {"alice"}};

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Service names as a caller passes them, typed NT-PRINCIPAL; with canonicalize, serviceTicket
// re-types a two-component name as NT-SRV-HST before sending it.
PrincipalName http(std::string host) {
  return PrincipalName{kNtPrincipal, {"HTTP", std::move(host)}};
}
// The name the cross-realm walk asks for, and the name FakeKdc hands out in place of a service for
// a server referral.
PrincipalName krbtgt(std::string realm) {
  return PrincipalName{kNtSrvInst, {"krbtgt", std::move(realm)}};
}

// A KDC of every realm at once, answering TGS-REQs from its own records: it knows the session
// key of each ticket it issued (found by the ticket's cipher bytes) and records what it was asked.
struct FakeKdc {
  // One recorded request: the realm it was sent to, the decoded KDC-REQ, and the AP-REQ from its
  // PA-TGS-REQ, which carries the presented ticket.
  struct Seen {
    std::string realm;
    KdcReq req;
    ApReq ap;
  };

  // The fixed clock in whole seconds that newClient's clock reads; every time in the expected
  // texts is this value or one derived from it.
  std::int64_t now = 1704164645;
  // Renewable tickets, up to an hour, for requests that ask for them.
  bool renewable = true;
  // (asked realm, wanted realm) -> the realm whose krbtgt is handed out instead (a referral).
  std::map<std::pair<std::string, std::string>, std::string> nextHop;
  // (asked realm, service) -> the realm whose krbtgt is handed out for the service (a server
  // referral).
  std::map<std::pair<std::string, std::string>, std::string> referral;
  // Faults: a whole answer in place of the reply, or changes to the reply.
  std::function<std::optional<Result<Bytes>>(const Seen&)> answer;
  // Runs after FakeKdc has filled the encrypted part and before it is encrypted. The outer ticket
  // keeps the untweaked server name, so a changed sname already fails checkReply's first server
  // test.
  std::function<void(EncKdcRepPart&)> tweak;
  // Encrypts the reply with a fresh key of the presented key's type, so the client's etype check
  // passes and decryption fails.
  bool encryptWithWrongKey = false;

  // Every request that decoded, in arrival order, including those a fault hook answered; tests
  // count these to know how many exchanges took place.
  std::vector<Seen> seen;
  // Maps an issued ticket's cipher bytes to its session key, so each request is answered under the
  // key of whichever ticket it presented.
  std::map<Bytes, EncryptionKey> sessionKeys;
  // Numbers issued tickets; the pre-increment makes the first one "ticket-1".
  int issued = 0;

  Credential tgt() {
    Credential c;
    c.crealm = std::string(kRealm);
    c.cname = kAlice;
    c.srealm = std::string(kRealm);
    c.sname = krbtgt(std::string(kRealm));
    // The cipher bytes "tgt" are the only part of this ticket FakeKdc looks at; they identify it
    // in sessionKeys and in presentedTicket().
    c.ticket = Ticket{std::string(kRealm), c.sname, EncryptedData{18, 1, bytesOf("tgt")}, {}};
    c.sessionKey = randomKey(kEtypeAes256CtsHmacSha196).value();
    sessionKeys[bytesOf("tgt")] = c.sessionKey.clone();
    c.authTime = c.startTime = now;
    c.endTime = now + 36000;
    return c;
  }

  // Answers one TGS-REQ. It decodes and checks the request, records it, and lets `answer` replace
  // the whole reply. Otherwise it rewrites the server name for a hop or a referral, issues a
  // numbered ticket, and encrypts the reply part under the presented ticket's session key.
  Result<Bytes> operator()(std::string_view realm, std::span<const std::uint8_t> message) {
    auto req = decodeKdcReq(message);
    EXPECT_TRUE(req.ok());
    if (!req) return Error("bad request");
    EXPECT_EQ(req->msgType, kMsgTgsReq);
    EXPECT_EQ(req->body.realm, realm);
    std::optional<ApReq> ap;
    for (const PaData& pa : req->padata) {
      if (pa.type == kPaTgsReq) ap = *decodeApReq(pa.value);
    }
    EXPECT_TRUE(ap.has_value());
    if (!ap) return Error("no PA-TGS-REQ");
    // The request is recorded before `answer` runs, so a request that a fault answered still
    // counts in seen.
    seen.push_back(Seen{std::string(realm), *req, *ap});
    if (answer) {
      if (auto a = answer(seen.back())) return std::move(*a);
    }

    // std::map::at throws for a ticket FakeKdc never issued, so a request presenting an unknown
    // ticket ends the test instead of getting a reply.
    const EncryptionKey& presented = sessionKeys.at(ap->ticket.encPart.cipher);
    PrincipalName sname = *req->body.sname;
    // For a krbtgt request, nextHop can swap the wanted realm for a realm on the way. For a
    // service, referral can replace the whole name with krbtgt/OTHER of the asked realm.
    if (sname.components.size() == 2 && sname.components[0] == "krbtgt") {
      const auto hop = nextHop.find({std::string(realm), sname.components[1]});
      if (hop != nextHop.end()) sname.components[1] = hop->second;
    } else if (const auto to = referral.find({std::string(realm), sname.text()});
               to != referral.end()) {
      sname = krbtgt(to->second);
    }
    const Bytes cipher = bytesOf("ticket-" + std::to_string(++issued));
    // The session key takes the first enctype the request offered; with default_tgs_enctypes
    // "aes128... rc4-hmac" that is type 17.
    sessionKeys[cipher] = randomKey(req->body.etypes.front()).value();

    EncKdcRepPart part;
    part.key = sessionKeys[cipher].clone();
    part.nonce = req->body.nonce;
    // A ticket is renewable only when FakeKdc allows it and the request set RENEWABLE with an
    // rtime, as it does when renew_lifetime is configured.
    const bool renew =
        renewable && (req->body.kdcOptions & kKdcOptRenewable) != 0 && req->body.rtime;
    part.flags = renew ? kTktFlagRenewable : 0;
    part.authTime = now;
    part.startTime = now;
    part.endTime = now + 600;
    // With renew_lifetime = 1h, rtime is now+3600, so renewTill is now+3600; a longer rtime is
    // still capped at one hour.
    if (renew) part.renewTill = std::min(now + 3600, *req->body.rtime);
    // The issuing realm is always the asked realm, so a referral's ticket reads
    // krbtgt/OTHER@ASKED. That pair is what storeCrossRealmTgt keys it under.
    part.srealm = std::string(realm);
    part.sname = sname;
    if (tweak) tweak(part);

    const EncryptionKey replyKey =
        encryptWithWrongKey ? randomKey(presented.type).value() : presented.clone();
    KdcRep rep;
    rep.msgType = kMsgTgsRep;
    // Client name and realm are fixed, so only `tweak` or `answer` can make a reply fail
    // checkReply's client test.
    rep.crealm = std::string(kRealm);
    rep.cname = kAlice;
    rep.ticket = Ticket{std::string(realm), sname, EncryptedData{18, 1, cipher}, {}};
    rep.encPart = EncryptedData{
        replyKey.type, std::nullopt,
        *encrypt(replyKey, kUsageTgsRepEncPart, encodeEncKdcRepPart(part, kMsgEncTgsRepPart))};
    return encodeKdcRep(rep);
  }
};

// The sender and the clock capture kdc by reference, so the FakeKdc must outlive the client.
// Changes to kdc.now or to its hooks after this call still take effect.
std::unique_ptr<Client> newClient(FakeKdc& kdc, std::string_view krb5conf = "") {
  auto config = parseConfig(krb5conf);
  EXPECT_TRUE(config.ok());
  ClientSettings settings;
  settings.sender = [&kdc](std::string_view realm, std::span<const std::uint8_t> m) {
    return kdc(realm, m);
  };
  settings.clock = [&kdc] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kdc.now));
  };
  auto client =
      Client::withKeytab("alice", std::string(kRealm), Keytab{}, std::move(*config), settings);
  // Without this stored home TGT, realmTgt fails before sending anything, as NoTgtHeld shows.
  client->storeTgt(std::string(kRealm), kdc.tgt());
  return client;
}

// With this setting, requests carry RENEWABLE and an rtime one hour ahead, which FakeKdc grants as
// renewTill = now+3600.
constexpr std::string_view kRenewable = "[libdefaults]\n renew_lifetime = 1h\n";

// Reads back the cipher bytes of the ticket a request presented: "tgt" for the home TGT, or
// "ticket-N" for the N-th ticket FakeKdc issued.
std::string presentedTicket(const FakeKdc::Seen& s) {
  const Bytes& c = s.ap.ticket.encPart.cipher;
  return std::string(c.begin(), c.end());
}

// Walks one service ticket through its life. It is issued at t0 with end t0+600 and renew-till
// t0+3600, served from the cache until t0+600, renewed there, and fetched anew once renewal is
// over.
TEST(ServiceTicket, CachedWhileValidRenewedWhileRenewTillAllowsThenFetchedAgain) {
  FakeKdc kdc;
  auto client =
      newClient(kdc,
                "[libdefaults]\n default_tgs_enctypes = aes128-cts-hmac-sha1-96 rc4-hmac\n"
                " renew_lifetime = 1h\n");
  const PrincipalName web = http("web.example.test");

  auto first = serviceTicket(*client, web);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(kdc.seen.size(), 1u);
  const KdcReq& req = kdc.seen[0].req;
  EXPECT_EQ(kdc.seen[0].realm, kRealm);
  EXPECT_EQ(req.body.sname->text(), "HTTP/web.example.test");
  // The configured list is sent as is, and FakeKdc picks its first entry (17), which the session
  // key type below confirms.
  EXPECT_EQ(req.body.etypes, (std::vector<std::int32_t>{17, 23}));
  EXPECT_EQ(req.body.kdcOptions & kKdcOptRenew, 0u);
  // No ticket_lifetime is configured, so till is now plus 24 hours.
  EXPECT_EQ(req.body.till, kdc.now + 24 * 3600);
  EXPECT_EQ(presentedTicket(kdc.seen[0]), "tgt");
  EXPECT_EQ((*first)->sessionKey.type, kEtypeAes128CtsHmacSha196);
  EXPECT_EQ(client->cachedServiceTicket("HTTP/web.example.test"), *first);

  // now is t0+599, one second before the end time of t0+600, so validAt holds and no request is
  // sent.
  kdc.now += 599;  // still valid: from the cache
  ASSERT_TRUE(serviceTicket(*client, web).ok());
  EXPECT_EQ(kdc.seen.size(), 1u);

  // At t0+600 the ticket has expired, but t0+600 is before its renew-till of t0+3600. The RENEW
  // request therefore presents ticket-1 itself and names the same service.
  kdc.now += 1;  // end time reached, renew-till not: renewed with the ticket itself
  auto renewed = serviceTicket(*client, web);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  ASSERT_EQ(kdc.seen.size(), 2u);
  EXPECT_NE(kdc.seen[1].req.body.kdcOptions & kKdcOptRenew, 0u);
  EXPECT_EQ(kdc.seen[1].req.body.sname->text(), "HTTP/web.example.test");
  EXPECT_EQ(presentedTicket(kdc.seen[1]), "ticket-1");

  // The renewed ticket was issued at t0+600 with renew-till t0+600+3600 = t0+4200. now is now
  // exactly t0+4200, which no longer allows renewal, so the home TGT (still valid) fetches a new
  // ticket.
  kdc.now += 3600;  // past renew-till: a new ticket from the TGT
  ASSERT_TRUE(serviceTicket(*client, web).ok());
  ASSERT_EQ(kdc.seen.size(), 3u);
  EXPECT_EQ(kdc.seen[2].req.body.kdcOptions & kKdcOptRenew, 0u);
  EXPECT_EQ(presentedTicket(kdc.seen[2]), "tgt");
}

// The hook refuses only RENEW requests. The expired ticket's renewal fails, and serviceTicket goes
// on to fetch a new ticket with the home TGT instead of reporting the error.
TEST(ServiceTicket, RefusedRenewalFallsBackToANewTicket) {
  FakeKdc kdc;
  kdc.answer = [](const FakeKdc::Seen& s) -> std::optional<Result<Bytes>> {
    if ((s.req.body.kdcOptions & kKdcOptRenew) == 0) return std::nullopt;
    KrbError e;
    e.errorCode = 12;  // KDC_ERR_POLICY
    e.realm = std::string(kRealm);
    e.sname = *s.req.body.sname;
    return encodeKrbError(e);
  };
  auto client = newClient(kdc, kRenewable);
  ASSERT_TRUE(serviceTicket(*client, http("web.example.test")).ok());
  kdc.now += 600;
  auto again = serviceTicket(*client, http("web.example.test"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Three requests: the first issue, the refused renewal presenting ticket-1, and the fresh fetch
  // presenting "tgt".
  ASSERT_EQ(kdc.seen.size(), 3u);
  EXPECT_EQ(presentedTicket(kdc.seen[1]), "ticket-1");
  EXPECT_EQ(presentedTicket(kdc.seen[2]), "tgt");
}

// With renewable off, the reply carries no renewTill even though the request asked for one. The
// expired ticket cannot be renewed, so no RENEW request is sent at all.
TEST(ServiceTicket, NotRenewableMeansANewTicket) {
  FakeKdc kdc;
  kdc.renewable = false;
  auto client = newClient(kdc, kRenewable);
  ASSERT_TRUE(serviceTicket(*client, http("web.example.test")).ok());
  kdc.now += 600;
  ASSERT_TRUE(serviceTicket(*client, http("web.example.test")).ok());
  ASSERT_EQ(kdc.seen.size(), 2u);
  EXPECT_EQ(presentedTicket(kdc.seen[1]), "tgt");
}

// .other.test maps app.other.test to OTHER.TEST. The home realm is asked for krbtgt/OTHER.TEST,
// and OTHER.TEST then issues the service ticket under that cross-realm ticket.
TEST(ServiceTicket, DomainRealmPicksTheRealmAndACrossRealmTgtIsFetchedOnce) {
  FakeKdc kdc;
  auto client = newClient(kdc,
                          "[domain_realm]\n"
                          " .other.test = OTHER.TEST\n"
                          " special.example.test = OTHER.TEST\n");
  auto app = serviceTicket(*client, http("app.other.test"));
  ASSERT_TRUE(app.ok()) << app.error().message();
  ASSERT_EQ(kdc.seen.size(), 2u);
  EXPECT_EQ(kdc.seen[0].realm, kRealm);
  EXPECT_EQ(kdc.seen[0].req.body.sname->text(), "krbtgt/OTHER.TEST");
  EXPECT_EQ(presentedTicket(kdc.seen[0]), "tgt");
  EXPECT_EQ(kdc.seen[1].realm, "OTHER.TEST");
  EXPECT_EQ(kdc.seen[1].req.body.sname->text(), "HTTP/app.other.test");
  EXPECT_EQ(presentedTicket(kdc.seen[1]), "ticket-1");
  EXPECT_EQ((*app)->srealm, "OTHER.TEST");
  ASSERT_NE(client->crossRealmTgt("EXAMPLE.TEST", "OTHER.TEST"), nullptr);

  // The cross-realm TGT serves the next host of that realm; a whole-host entry wins over the
  // principal's realm; a host without an entry stays in the principal's realm.
  ASSERT_TRUE(serviceTicket(*client, http("special.example.test")).ok());
  ASSERT_TRUE(serviceTicket(*client, http("www.example.test")).ok());
  ASSERT_EQ(kdc.seen.size(), 4u);
  EXPECT_EQ(kdc.seen[2].realm, "OTHER.TEST");
  EXPECT_EQ(presentedTicket(kdc.seen[2]), "ticket-1");
  EXPECT_EQ(kdc.seen[3].realm, kRealm);
  EXPECT_EQ(presentedTicket(kdc.seen[3]), "tgt");
}

// The home realm answers krbtgt/FAR.TEST with krbtgt/MID.TEST (ticket-1). MID.TEST issues
// krbtgt/FAR.TEST (ticket-2), and FAR.TEST issues the service ticket (ticket-3).
TEST(ServiceTicket, CrossRealmThroughAnIntermediateRealm) {
  FakeKdc kdc;
  kdc.nextHop[{"EXAMPLE.TEST", "FAR.TEST"}] = "MID.TEST";
  auto client = newClient(kdc, "[domain_realm]\n .far.test = FAR.TEST\n");
  auto t = serviceTicket(*client, http("x.far.test"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_EQ(kdc.seen.size(), 3u);
  EXPECT_EQ(kdc.seen[0].realm, "EXAMPLE.TEST");
  EXPECT_EQ(kdc.seen[1].realm, "MID.TEST");
  EXPECT_EQ(kdc.seen[1].req.body.sname->text(), "krbtgt/FAR.TEST");
  EXPECT_EQ(kdc.seen[2].realm, "FAR.TEST");
  EXPECT_NE(client->crossRealmTgt("EXAMPLE.TEST", "MID.TEST"), nullptr);
  EXPECT_NE(client->crossRealmTgt("MID.TEST", "FAR.TEST"), nullptr);
  // Tickets from the walk are held only as cross-realm tickets, never as the home-style TGT of the
  // realm they lead to.
  EXPECT_EQ(client->tgt("MID.TEST"), nullptr);
  EXPECT_EQ(client->tgt("FAR.TEST"), nullptr);

  // The next ticket for that realm: the home realm is asked again (it may refer elsewhere
  // now), and the held krbtgt/FAR.TEST@MID.TEST serves from there.
  ASSERT_TRUE(serviceTicket(*client, http("y.far.test")).ok());
  // realmTgt first looks for krbtgt/FAR.TEST held from the home realm and finds none, so
  // EXAMPLE.TEST is asked again and issues ticket-4. The next hop finds ticket-2 held and valid
  // and goes straight to FAR.TEST.
  ASSERT_EQ(kdc.seen.size(), 5u);
  EXPECT_EQ(kdc.seen[3].realm, "EXAMPLE.TEST");
  EXPECT_EQ(kdc.seen[4].realm, "FAR.TEST");
  EXPECT_EQ(presentedTicket(kdc.seen[4]), "ticket-2");
}

// A realm on the way answers with a ticket for the home realm, krbtgt/EXAMPLE.TEST@MID.TEST,
// whose session key it knows. The walk ends, and the home realm's ticket-granting ticket (the
// one the AS exchange gave) still serves the home realm's services.
TEST(ServiceTicket, ARealmOnTheWayCannotReplaceTheHomeTgt) {
  // EXAMPLE.TEST refers to MID.TEST, and MID.TEST answers with krbtgt/EXAMPLE.TEST. EXAMPLE.TEST
  // is first in the visited list, so the walk stops after two requests.
  FakeKdc kdc;
  kdc.nextHop[{"EXAMPLE.TEST", "FAR.TEST"}] = "MID.TEST";
  kdc.nextHop[{"MID.TEST", "FAR.TEST"}] = "EXAMPLE.TEST";
  auto client = newClient(kdc, "[domain_realm]\n .far.test = FAR.TEST\n");
  auto t = serviceTicket(*client, http("x.far.test"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: error getting "
            "cross realm TGT: the KDC of realm MID.TEST answered with a ticket for realm "
            "EXAMPLE.TEST, which the path has passed");
  ASSERT_EQ(kdc.seen.size(), 2u);
  // The refusal comes before storeCrossRealmTgt, so the looping ticket is never held.
  EXPECT_EQ(client->crossRealmTgt("MID.TEST", "EXAMPLE.TEST"), nullptr);

  ASSERT_TRUE(serviceTicket(*client, http("web.example.test")).ok());
  ASSERT_EQ(kdc.seen.size(), 3u);
  EXPECT_EQ(kdc.seen[2].realm, "EXAMPLE.TEST");
  EXPECT_EQ(presentedTicket(kdc.seen[2]), "tgt");
}

// Cross-realm tickets are held only as krbtgt/TO@FROM under FROM and TO.
TEST(ServiceTicket, CrossRealmTicketsAreHeldUnderBothRealms) {
  // storeCrossRealmTgt refuses a krbtgt issued by its own realm and a ticket that is not a krbtgt.
  // It accepts krbtgt/EXAMPLE.TEST issued by MID.TEST, keyed from the issuing realm to the target
  // realm.
  FakeKdc kdc;
  auto client = newClient(kdc);
  Credential local = kdc.tgt();
  EXPECT_FALSE(
      client->storeCrossRealmTgt(std::move(local)).ok());  // krbtgt/EXAMPLE.TEST@EXAMPLE.TEST
  Credential service = kdc.tgt();
  service.sname = http("web.example.test");
  EXPECT_FALSE(client->storeCrossRealmTgt(std::move(service)).ok());
  Credential cross = kdc.tgt();
  cross.srealm = "MID.TEST";
  ASSERT_TRUE(client->storeCrossRealmTgt(std::move(cross)).ok());
  EXPECT_NE(client->crossRealmTgt("MID.TEST", "EXAMPLE.TEST"), nullptr);
  EXPECT_EQ(client->crossRealmTgt("EXAMPLE.TEST", "MID.TEST"), nullptr);
  // The AS exchange's ticket is untouched.
  EXPECT_EQ(client->tgt(kRealm)->srealm, kRealm);
}

// Each realm refers to the next one: EXAMPLE.TEST to R1, R1 to R2, and so on. The walk makes one
// request per hop, for hops 0 through 7, then gives up with FAR.TEST still unreached, so exactly
// kMaxRealmHops requests are seen.
TEST(ServiceTicket, EndlessReferralsStopAfterTheHopLimit) {
  FakeKdc kdc;
  for (int i = 0; i < 20; ++i) {
    const std::string from = i == 0 ? "EXAMPLE.TEST" : "R" + std::to_string(i) + ".TEST";
    kdc.nextHop[{from, "FAR.TEST"}] = "R" + std::to_string(i + 1) + ".TEST";
  }
  auto client = newClient(kdc, "[domain_realm]\n .far.test = FAR.TEST\n");
  auto t = serviceTicket(*client, http("x.far.test"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(kdc.seen.size(), static_cast<std::size_t>(kMaxRealmHops));
  EXPECT_EQ(t.error().message(),
            "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: error getting "
            "cross realm TGT: no path from realm EXAMPLE.TEST to realm FAR.TEST within 8 hops");
}

// Makes serviceTicket send two-component names as NT-SRV-HST and lets checkReply accept a krbtgt
// of the asked realm in place of the service.
constexpr std::string_view kCanonicalize = "[libdefaults]\n canonicalize = true\n";

// RFC 6806 section 8: with canonicalize, a KDC that does not hold the service answers with a
// ticket-granting ticket for the realm that does, whose KDC is asked next.
TEST(ServiceTicket, ServerReferralIsFollowedWithCanonicalize) {
  // EXAMPLE.TEST answers HTTP/web.child.test with krbtgt/CHILD.TEST (ticket-1). That ticket is
  // held and presented to CHILD.TEST, which has no referral entry and issues the service ticket.
  FakeKdc kdc;
  kdc.referral[{"EXAMPLE.TEST", "HTTP/web.child.test"}] = "CHILD.TEST";
  auto client = newClient(kdc, kCanonicalize);
  auto t = serviceTicket(*client, http("web.child.test"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_EQ(kdc.seen.size(), 2u);
  EXPECT_EQ(kdc.seen[0].realm, "EXAMPLE.TEST");
  EXPECT_EQ(presentedTicket(kdc.seen[0]), "tgt");
  EXPECT_EQ(kdc.seen[1].realm, "CHILD.TEST");
  EXPECT_EQ(presentedTicket(kdc.seen[1]), "ticket-1");
  for (const auto& seen : kdc.seen) {
    // Both requests, including the one sent after the referral, carry the re-typed name and
    // CANONICALIZE.
    EXPECT_EQ(*seen.req.body.sname, (PrincipalName{kNtSrvHst, {"HTTP", "web.child.test"}}));
    EXPECT_NE(seen.req.body.kdcOptions & kKdcOptCanonicalize, 0u);
  }
  EXPECT_EQ((*t)->srealm, "CHILD.TEST");
  EXPECT_EQ((*t)->sname.text(), "HTTP/web.child.test");
  // The referral's ticket is held like a cross-realm walk ticket, under EXAMPLE.TEST and
  // CHILD.TEST, and the home TGT stays as it was.
  ASSERT_NE(client->crossRealmTgt("EXAMPLE.TEST", "CHILD.TEST"), nullptr);
  EXPECT_EQ(client->tgt(kRealm)->srealm, kRealm);

  // Cached under the name asked for.
  ASSERT_TRUE(serviceTicket(*client, http("web.child.test")).ok());
  // The cache key is sname.text() of the name asked for, so the second call finds the ticket
  // without a request.
  EXPECT_EQ(kdc.seen.size(), 2u);
}

// Without canonicalize the name goes out as NT-PRINCIPAL and a referral is a reply for another
// server.
TEST(ServiceTicket, WithoutCanonicalizeAReferralIsRefused) {
  // Without canonicalize, krbtgtAllowed is false for a service request, so checkReply rejects the
  // referral as a reply for the wrong server.
  FakeKdc kdc;
  kdc.referral[{"EXAMPLE.TEST", "HTTP/web.child.test"}] = "CHILD.TEST";
  auto client = newClient(kdc);
  auto t = serviceTicket(*client, http("web.child.test"));
  ASSERT_FALSE(t.ok());
  ASSERT_EQ(kdc.seen.size(), 1u);
  // http() builds NT-PRINCIPAL, and without canonicalize nothing re-types it.
  EXPECT_EQ(kdc.seen[0].req.body.sname->type, kNtPrincipal);
  EXPECT_EQ(t.error().message(),
            "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: TGS Exchange "
            "Error: TGS_REP is not valid: the reply is for server "
            "krbtgt/CHILD.TEST@EXAMPLE.TEST, not HTTP/web.child.test@EXAMPLE.TEST");
  EXPECT_EQ(client->crossRealmTgt("EXAMPLE.TEST", "CHILD.TEST"), nullptr);
}

// Three referral chains that fail. In the loop, CHILD.TEST points back to the first realm asked. A
// self-referral is caught by the own-realm test, which runs before the visited test. The endless
// chain is cut after requests for hops 0 through 8, which makes kMaxRealmHops+1 requests.
TEST(ServiceTicket, ServerReferralsThatGoNowhereAreRefused) {
  const std::string web = "HTTP/web.child.test";
  std::map<std::pair<std::string, std::string>, std::string> endless;
  for (int i = 0; i < 20; ++i) {
    const std::string from = i == 0 ? "EXAMPLE.TEST" : "R" + std::to_string(i) + ".TEST";
    endless[{from, web}] = "R" + std::to_string(i + 1) + ".TEST";
  }
  const struct {
    const char* name;
    std::map<std::pair<std::string, std::string>, std::string> referral;
    std::size_t requests;
    std::string want;  // after "error following a server referral: "
  } cases[] = {
      {"a loop",
       {{{"EXAMPLE.TEST", web}, "CHILD.TEST"}, {{"CHILD.TEST", web}, "EXAMPLE.TEST"}},
       2,
       "the KDC of realm CHILD.TEST referred the service HTTP/web.child.test to realm "
       "EXAMPLE.TEST, which the referrals have passed"},
      {"to the realm just asked",
       {{{"EXAMPLE.TEST", web}, "EXAMPLE.TEST"}},
       1,
       "the KDC of realm EXAMPLE.TEST referred the service HTTP/web.child.test to its own "
       "realm"},
      {"too many hops", endless, static_cast<std::size_t>(kMaxRealmHops) + 1,
       "the service HTTP/web.child.test was referred more than 8 times"},
  };
  // Each case gets a fresh FakeKdc and client, so counts and caches do not carry over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKdc kdc;
    kdc.referral = c.referral;
    auto client = newClient(kdc, kCanonicalize);
    auto t = serviceTicket(*client, http("web.child.test"));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(kdc.seen.size(), c.requests);
    EXPECT_EQ(t.error().message(),
              "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: error following "
              "a server referral: " +
                  c.want);
    EXPECT_EQ(client->cachedServiceTicket(web), nullptr);
    // A failed referral chain neither caches a service ticket nor touches the home TGT.
    EXPECT_EQ(client->tgt(kRealm)->srealm, kRealm);
  }
}

// Each fault must surface as its own error chain, with the right root cause and step text, and
// leave the cache empty.
TEST(ServiceTicket, FaultyRepliesEndWithTheirChainAndCacheNothing) {
  struct Case {
    std::string name;
    std::function<void(FakeKdc&)> setUp;
    std::string want;  // the whole message, or its start when it ends in "..."; see withNonce
  };
  // Makes an `answer` hook that returns the same captured Result for every request, replacing
  // FakeKdc's normal reply.
  auto raw = [](Result<Bytes> r) {
    return [r](const FakeKdc::Seen&) -> std::optional<Result<Bytes>> { return r; };
  };
  // A KDC error reused by two cases; the e-text case copies it and adds text.
  KrbError unknown;
  unknown.errorCode = kKdcErrSPrincipalUnknown;
  unknown.realm = std::string(kRealm);
  unknown.sname = http("web.example.test");
  const Case cases[] = {
      {"principal unknown", [&](FakeKdc& k) { k.answer = raw(encodeKrbError(unknown)); },
       "[Root cause: KDC_Error] KDC_Error: TGS Exchange Error: kerberos error response from KDC: "
       "KRB Error: (7) KDC_ERR_S_PRINCIPAL_UNKNOWN Server not found in Kerberos database"},
      {"no KDC answers",
       [&](FakeKdc& k) { k.answer = raw(Error("communication error with KDC via TCP: refused")); },
       "[Root cause: Networking_Error] Networking_Error: TGS Exchange Error: failed sending "
       "TGS_REQ to KDC: communication error with KDC via TCP: refused"},
      {"garbage", [&](FakeKdc& k) { k.answer = raw(bytesOf("\x6d\x03garbage")); },
       "[Root cause: Encoding_Error] Encoding_Error: TGS Exchange Error: failed to process the "
       "TGS_REP: ..."},
      {"an AS-REP", [&](FakeKdc& k) { k.answer = raw(bytesOf(std::string_view("\x6b\x00", 2))); },
       "[Root cause: Encoding_Error] Encoding_Error: TGS Exchange Error: failed to process the "
       "TGS_REP: the KDC answered with message type 11 where a TGS_REP (13) was expected"},
      {"wrong key", [&](FakeKdc& k) { k.encryptWithWrongKey = true; },
       "[Root cause: Decrypting_Error] Decrypting_Error: TGS Exchange Error: failed to process the "
       "TGS_REP: ..."},
      {"wrong nonce", [&](FakeKdc& k) { k.tweak = [](EncKdcRepPart& p) { p.nonce ^= 1; }; },
       "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: TGS Exchange Error: "
       "TGS_REP is not valid: the reply's nonce does not match the request's: {sent^1}, not "
       "{sent}"},
      {"ends before it starts",
       [&](FakeKdc& k) { k.tweak = [](EncKdcRepPart& p) { p.endTime = *p.startTime - 1; }; },
       "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: TGS Exchange Error: "
       "TGS_REP is not valid: EndTime in response is not later than its StartTime. StartTime: "
       "20240102030405Z; EndTime: 20240102030404Z"},
      {"other server",
       [&](FakeKdc& k) { k.tweak = [](EncKdcRepPart& p) { p.sname = http("evil.test"); }; },
       "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: TGS Exchange Error: "
       "TGS_REP is not valid: the reply is for server HTTP/evil.test@EXAMPLE.TEST, not "
       "HTTP/web.example.test@EXAMPLE.TEST"},
      {"other server, named with control characters",
       [&](FakeKdc& k) { k.tweak = [](EncKdcRepPart& p) { p.sname = http("\x1b]0;owned\a"); }; },
       "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: TGS Exchange Error: "
       "TGS_REP is not valid: the reply is for server HTTP/\\x1b]0;owned\\a@EXAMPLE.TEST, not "
       "HTTP/web.example.test@EXAMPLE.TEST"},
      {"session key of a type not offered",
       [&](FakeKdc& k) {
         // Type 16 is not in the default list the request offered, [18 17 23] as the expected text
         // shows, so checkReply's enctype test fails.
         k.tweak = [](EncKdcRepPart& p) { p.key = EncryptionKey{16, Bytes(24, 7)}; };
       },
       "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: TGS Exchange Error: "
       "TGS_REP is not valid: the reply's session key is of encryption type 16, not one of the "
       "requested [18 17 23]"},
      {"e-text with control characters",
       [&](FakeKdc& k) {
         // The e-text holds a control character, which the expected text shows escaped as \x1b.
         KrbError e = unknown;
         e.eText = "\x1b[2Jgone";
         k.answer = raw(encodeKrbError(e));
       },
       "[Root cause: KDC_Error] KDC_Error: TGS Exchange Error: kerberos error response from KDC: "
       "KRB Error: (7) KDC_ERR_S_PRINCIPAL_UNKNOWN Server not found in Kerberos database - "
       "\\x1b[2Jgone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKdc kdc;
    c.setUp(kdc);
    auto client = newClient(kdc);
    auto t = serviceTicket(*client, http("web.example.test"));
    ASSERT_FALSE(t.ok());
    const std::string& got = t.error().message();
    // The expected text goes through testing::withNonce together with the nonce the KDC saw,
    // because the nonce-mismatch text contains the random nonce.
    const std::string want =
        kdc.seen.empty() ? c.want : testing::withNonce(c.want, kdc.seen[0].req.body.nonce);
    // An expected text ending in "..." compares only the part before the dots, since the decoder's
    // or decryptor's own detail follows.
    if (want.ends_with("...")) {
      EXPECT_EQ(got.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << got;
    } else {
      EXPECT_EQ(got, want);
    }
    // Every fault ends without caching anything under the service's name.
    EXPECT_EQ(client->cachedServiceTicket("HTTP/web.example.test"), nullptr);
  }
}

// RFC 4120 section 3.3.4: the reply's times are those the request allows, as for an AS reply.
TEST(ServiceTicket, TimesNotAskedForAreRefused) {
  // Each tweak moves one reply time outside what the request allowed. The expected text prints the
  // requested limit next to the reply's value, so each case shows both numbers.
  const struct {
    const char* name;
    std::string_view krb5conf;
    void (*tweak)(EncKdcRepPart&);
    std::string want;  // after "... TGS_REP is not valid: "
  } cases[] = {
      {"ends a year after till", "", [](EncKdcRepPart& p) { p.endTime += 365 * 86400; },
       "EndTime in response is later than requested. Requested: 20240103030405Z; Reply: "
       "20250101031405Z"},
      {"renewable though not asked for", "[libdefaults]\n kdc_default_options = 0\n",
       [](EncKdcRepPart& p) { p.renewTill = *p.startTime + 3600; },
       "RenewTill in response was not requested. Requested: none; Reply: 20240102040405Z"},
      {"renewable beyond renew_lifetime", kRenewable,
       [](EncKdcRepPart& p) { p.renewTill = *p.startTime + 7200; },
       "RenewTill in response is later than requested. Requested: 20240102040405Z; Reply: "
       "20240102050405Z"},
      {"renewable beyond till with RENEWABLE-OK", "",
       [](EncKdcRepPart& p) { p.renewTill = *p.startTime + 86401; },
       "RenewTill in response is later than requested. Requested: 20240103030405Z; Reply: "
       "20240103030406Z"},
      {"starts beyond the clock skew", "",
       [](EncKdcRepPart& p) {
         *p.startTime += 301;
         // The end time moves with the start time, so the ticket still lasts 600 s and only the
         // 301 s skew (limit 300) is wrong.
         p.endTime += 301;
       },
       "clock skew with KDC too large. Greater than 300 seconds. KDC time: 20240102030906Z; "
       "local time: 20240102030405Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKdc kdc;
    kdc.tweak = c.tweak;
    auto client = newClient(kdc, c.krb5conf);
    auto t = serviceTicket(*client, http("web.example.test"));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(),
              "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: TGS Exchange "
              "Error: TGS_REP is not valid: " +
                  c.want);
    EXPECT_EQ(client->cachedServiceTicket("HTTP/web.example.test"), nullptr);
  }
  // Within the skew, before till and renewable as asked: accepted.
  FakeKdc kdc;
  // startTime now-300 is exactly at the skew limit, and endTime = startTime+86400+300 = now+86400
  // equals till. Both limits are inclusive, so the reply is accepted.
  kdc.tweak = [](EncKdcRepPart& p) {
    *p.startTime -= 300;
    p.endTime = *p.startTime + 86400 + 300;
  };
  auto client = newClient(kdc, kRenewable);
  auto t = serviceTicket(*client, http("web.example.test"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  // kRenewable asked for an rtime one hour ahead, and FakeKdc granted exactly that.
  EXPECT_EQ((*t)->renewTill, kdc.now + 3600);
}

// The client is built without newClient, so it holds no home TGT and has no sender. realmTgt fails
// before any request is built.
TEST(ServiceTicket, NoTgtHeld) {
  FakeKdc kdc;
  auto client = Client::withKeytab("alice", std::string(kRealm), Keytab{}, Config::defaults());
  auto t = serviceTicket(*client, http("web.example.test"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: no "
            "ticket-granting ticket held for realm EXAMPLE.TEST");
}

}  // namespace
}  // namespace vexa::krb5
