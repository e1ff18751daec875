// The AS exchange against a scripted KDC: each test answers the client's requests with replies
// built here (with the codecs and the encryption types), so every reply check can be driven
// by changing one field of a valid reply.
#include "krb5/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "base/text.h"
#include "krb5/errors.h"
#include "krb5/etypes.h"
#include "krb5/test_bytes.h"
#include "krb5/testing/kdc_codecs.h"
#include "krb5/tgs.h"

namespace vexa::krb5 {
namespace {

constexpr KerberosTime kNow = 1700000000;
const std::string kRealm = "TEST.REALM";

using testing::withNonce;

KeytabEntry keyEntry(std::int32_t etype, std::vector<std::string> name = {"svc", "host"},
                     std::uint32_t kvno = 2) {
  KeytabEntry e;
  e.realm = kRealm;
  e.components = std::move(name);
  e.nameType = 1;
  e.timestamp = 1;
  e.kvno = kvno;
  e.keyType = etype;
  // The key is keyBytes long and filled with 0x40 + etype, so each type has its own key that can
  // be rebuilt. For example, type 18 gives bytes of 0x52 and type 17 gives bytes of 0x51. A reply
  // encrypted under another type's key therefore does not decrypt.
  e.key.assign(findEncType(etype)->keyBytes, static_cast<char>(0x40 + etype));
  return e;
}

// Copies the entry's type and key bytes into an EncryptionKey. Tests use it to encrypt replies,
// and to decrypt the timestamp under the key the client should have used.
EncryptionKey keyOf(const KeytabEntry& e) {
  return EncryptionKey{e.keyType, Bytes(e.key.bytes().begin(), e.key.bytes().end())};
}

// One svc/host key per listed type, each at kvno 2. makeClient uses it by default, so any of these
// types the KDC asks for has a key unless a test passes its own keytab.
Keytab allTypes() {
  std::vector<KeytabEntry> entries;
  for (std::int32_t t : {16, 17, 18, 19, 20, 23}) entries.push_back(keyEntry(t));
  return Keytab::fromEntries(std::move(entries));
}

// A reply to a decoded request.
using Reply = std::function<Bytes(const KdcReq&, std::string_view realm)>;

// The scripted KDC's state, shared by reference with the client's sender.
struct Script {
  // Replies are used from the front, one per request. When none is left, the sender fails with "no
  // reply left".
  std::deque<Reply> replies;
  // Each request the sender could decode, in order, including one that then found no reply left.
  std::vector<KdcReq> requests;
  // realms[i] is the realm that requests[i] was sent to.
  std::vector<std::string> realms;
};

std::unique_ptr<Client> makeClient(Script& script, Keytab keytab = allTypes(),
                                   Config config = Config::defaults(), KerberosTime now = kNow) {
  ClientSettings s;
  // An undecodable message is refused before anything is recorded.
  s.sender = [&script](std::string_view realm, std::span<const std::uint8_t> msg) -> Result<Bytes> {
    auto req = decodeKdcReq(msg);
    if (!req) return Error("test KDC: undecodable request: " + req.error().message());
    // Recording happens before the empty check, so a test can count a request that got no answer.
    script.requests.push_back(*req);
    script.realms.emplace_back(realm);
    if (script.replies.empty()) return Error("test KDC: no reply left");
    Reply r = std::move(script.replies.front());
    script.replies.pop_front();
    // The reply is built from the decoded request, so a scripted reply can echo its nonce and
    // names.
    return r(*req, realm);
  };
  // `now` is captured by value. Each call returns the same instant, so skew and lifetime checks
  // see exactly kNow unless a test passes another time.
  s.clock = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); };
  return Client::withKeytab("svc/host", kRealm, std::move(keytab), std::move(config), s);
}

// A KRB-ERROR from krbtgt/TEST.REALM with the KDC time at kNow, so it shows no skew. It carries no
// e-data; callers add the e-data or text their case needs.
KrbError krbError(std::int32_t code) {
  KrbError e;
  e.stime = kNow;
  e.errorCode = code;
  e.realm = kRealm;
  e.sname = PrincipalName{kNtSrvInst, {"krbtgt", kRealm}};
  return e;
}

// Builds PREAUTH_REQUIRED whose e-data is METHOD-DATA. It always lists PA-ENC-TIMESTAMP, then
// ETYPE-INFO2 and ETYPE-INFO, each only when its list is non-empty. For example, ({17, 18}, {23})
// yields three PA-DATA: the timestamp method, ETYPE-INFO2 with 17 then 18, and ETYPE-INFO with 23.
Bytes preauthRequired(std::vector<std::int32_t> info2, std::vector<std::int32_t> info) {
  KrbError e = krbError(kKdcErrPreauthRequired);
  std::vector<PaData> methods;
  methods.push_back(PaData{kPaEncTimestamp, {}});
  if (!info2.empty()) {
    std::vector<ETypeInfo2Entry> entries;
    for (auto t : info2)
      entries.push_back(ETypeInfo2Entry{t, std::string("TEST.REALMsvchost"), {}});
    // Each list keeps the order given, because the client's choice depends on the order the KDC
    // names types in.
    methods.push_back(PaData{kPaEtypeInfo2, encodeETypeInfo2(entries)});
  }
  if (!info.empty()) {
    std::vector<ETypeInfoEntry> entries;
    for (auto t : info) entries.push_back(ETypeInfoEntry{t, {}});
    methods.push_back(PaData{kPaEtypeInfo, encodeETypeInfo(entries)});
  }
  // e-data holds the encoded METHOD-DATA, which is where the client looks for the types it may
  // pre-authenticate with.
  e.eData = encodeMethodData(methods);
  return encodeKrbError(e);
}

// The parts of a valid AS-REP for a request; tests change one of them before encoding.
struct AsRepParts {
  // The outer AS-REP. Its encPart.cipher is left empty and filled by encode().
  KdcRep rep;
  // The plaintext encrypted part that most refusal cases change.
  EncKdcRepPart part;
  // The key the encrypted part is sealed with. Changing it makes the reply undecryptable with the
  // client's keytab.
  EncryptionKey replyKey;
  // Works on a copy, so encode() stays const and can run again after a further change. It seals
  // `part` as EncASRepPart with the AS-REP key usage. encrypt's result is dereferenced, so
  // replyKey must be of a type encrypt handles.
  Bytes encode() const {
    KdcRep r = rep;
    auto cipher =
        encrypt(replyKey, kUsageAsRepEncPart, encodeEncKdcRepPart(part, kMsgEncAsRepPart));
    r.encPart.cipher = *cipher;
    return encodeKdcRep(r);
  }
};

// Builds a reply the client accepts for req. Names, realm and nonce are copied from the request.
// The reply is sealed with the keytab key of `etype` at the entry's kvno, carries a session key of
// the same type filled with 0x77, and has times at kNow. req must carry cname and sname, since
// both are dereferenced.
AsRepParts validReply(const KdcReq& req, std::int32_t etype = 18) {
  AsRepParts p;
  const KeytabEntry entry = keyEntry(etype);
  p.replyKey = keyOf(entry);
  p.rep.msgType = kMsgAsRep;
  p.rep.crealm = req.body.realm;
  p.rep.cname = *req.body.cname;
  p.rep.ticket.realm = req.body.realm;
  p.rep.ticket.sname = *req.body.sname;
  // The ticket's own enc-part is filler bytes of type 18, kvno 1. The tests only check that the
  // ticket is kept, never what it holds.
  p.rep.ticket.encPart = EncryptedData{18, 1, Bytes(64, 0x5a)};
  // Type and kvno match the keytab entry, so the client looks up that key. The cipher is added by
  // encode().
  p.rep.encPart = EncryptedData{etype, entry.kvno, {}};
  // The session key is always of the reply's type. tgsAnswer assumes the type-18 one, 32 bytes of
  // 0x77.
  p.part.key = EncryptionKey{etype, Bytes(findEncType(etype)->keyBytes, 0x77)};
  p.part.lastReq = {LastReqEntry{0, kNow}};
  // An echoed nonce is what lets the client tie the reply to its request.
  p.part.nonce = req.body.nonce;
  p.part.flags = kTktFlagInitial;
  p.part.authTime = kNow;
  // The end time never passes the requested till. With the default till of kNow + 86400 it is kNow
  // + 36000; with ticket_lifetime = 1h it is kNow + 3600.
  p.part.endTime = std::min<KerberosTime>(kNow + 36000, req.body.till);
  p.part.srealm = req.body.realm;
  p.part.sname = *req.body.sname;
  return p;
}

// A reply that builds a valid reply from whatever request arrives, then applies `change` if given.
// Names and nonce therefore always match, except for the one field a test alters.
Reply answer(std::function<void(AsRepParts&)> change = {}, std::int32_t etype = 18) {
  return [change, etype](const KdcReq& req, std::string_view) {
    AsRepParts p = validReply(req, etype);
    if (change) change(p);
    return p.encode();
  };
}

// The same bytes whatever was asked. Used for errors and junk, which carry no nonce to echo.
Reply fixed(Bytes b) {
  return [b](const KdcReq&, std::string_view) { return b; };
}

// With the default configuration and a keytab of every type, one request with no PA-DATA gets a
// ticket-granting ticket that is stored under its realm.
TEST(AsExchange, RequestAndTicket) {
  Script script;
  script.replies.push_back(answer());
  auto client = makeClient(script);
  ASSERT_TRUE(client->login().ok());
  ASSERT_EQ(script.requests.size(), 1u);
  const KdcReq& req = script.requests[0];
  EXPECT_EQ(req.msgType, kMsgAsReq);
  EXPECT_TRUE(req.padata.empty());  // no pre-authentication, no PA-REQ-ENC-PA-REP
  EXPECT_EQ(*req.body.cname, (PrincipalName{kNtPrincipal, {"svc", "host"}}));
  EXPECT_EQ(req.body.realm, kRealm);
  EXPECT_EQ(*req.body.sname, (PrincipalName{kNtSrvInst, {"krbtgt", kRealm}}));
  // Only RENEWABLE-OK is asked for by default, with no rtime.
  EXPECT_EQ(req.body.kdcOptions, kKdcOptRenewableOk);
  // The default till is a day after now.
  EXPECT_EQ(req.body.till, kNow + 86400);
  EXPECT_FALSE(req.body.rtime.has_value());
  // The keytab holds all three default types, so the request keeps the configured order.
  EXPECT_EQ(req.body.etypes, (std::vector<std::int32_t>{18, 17, 23}));
  EXPECT_TRUE(req.body.addresses.empty());
  EXPECT_EQ(script.realms, std::vector<std::string>{kRealm});

  const Credential* tgt = client->tgt(kRealm);
  ASSERT_NE(tgt, nullptr);
  EXPECT_EQ(tgt->sname.text(), "krbtgt/TEST.REALM");
  EXPECT_EQ(tgt->srealm, kRealm);
  EXPECT_EQ(tgt->cname.text(), "svc/host");
  EXPECT_EQ(tgt->sessionKey.type, 18);
  // The reply gave no start time, and the credential starts at the reply's auth time, kNow.
  EXPECT_EQ(tgt->startTime, kNow);
  EXPECT_EQ(tgt->endTime, kNow + 36000);
  EXPECT_TRUE(tgt->validAt(kNow + 10));
  // validAt excludes the end time: at kNow + 36000 the ticket is no longer valid.
  EXPECT_FALSE(tgt->validAt(kNow + 36000));
  EXPECT_FALSE(tgt->ticket.encoding.empty());
  // TGTs are looked up by realm, and no other realm has one.
  EXPECT_EQ(client->tgt("OTHER.REALM"), nullptr);
}

TEST(AsExchange, ConfiguredOptions) {
  // Each libdefaults setting maps to a request field. forwardable, proxiable and canonicalize
  // become options. renew_lifetime adds RENEWABLE and an rtime of 7 * 86400 seconds.
  // ticket_lifetime sets till to kNow + 3600. default_tkt_enctypes sets the offered types in its
  // own order.
  auto cfg = parseConfig(
      "[libdefaults]\n forwardable = true\n proxiable = true\n canonicalize = true\n"
      " renew_lifetime = 7d\n ticket_lifetime = 1h\n default_tkt_enctypes = rc4-hmac aes128-cts\n");
  ASSERT_TRUE(cfg.ok());
  Script script;
  // The KDC answers with type 23, the first type this configuration offers, so the reply is
  // accepted.
  script.replies.push_back(answer({}, 23));
  auto client = makeClient(script, allTypes(), *cfg);
  ASSERT_TRUE(client->login().ok());
  const KdcReqBody& b = script.requests[0].body;
  EXPECT_EQ(b.kdcOptions, kKdcOptRenewableOk | kKdcOptForwardable | kKdcOptProxiable |
                              kKdcOptCanonicalize | kKdcOptRenewable);
  EXPECT_EQ(b.till, kNow + 3600);
  EXPECT_EQ(b.rtime, kNow + 7 * 86400);
  // Both configured types have keys, so nothing is reordered and the configured order stays
  // rc4-hmac, then aes128.
  EXPECT_EQ(b.etypes, (std::vector<std::int32_t>{23, 17}));
}

// The AS-REQ offers first the types the keytab holds a key of for the client, in configured
// order, then the other configured types. A KDC holding every key of the account names in its
// ETYPE-INFO2 the first requested type, so a keytab with a subset of the keys (aes128 only, RC4
// only) logs in instead of being asked for a key it lacks.
TEST(AsExchange, KeytabTypesOfferedFirst) {
  // An aes128 key for svc/host in OTHER.REALM. It does not count as a key of this client, so it
  // does not move 17 forward.
  KeytabEntry otherRealm = keyEntry(17);
  otherRealm.realm = "OTHER.REALM";
  // Worked case "configured order kept": the configuration lists 23, 17, 18 and the keytab holds
  // 18 and 17. Held types in configured order give 17 then 18, and the rest give 23, so the
  // request offers {17, 18, 23}. Type 20 in "a type not configured" is ignored because it is not
  // configured.
  const struct {
    const char* name;
    const char* enctypes;  // default_tkt_enctypes; nullptr: the default
    std::vector<KeytabEntry> keytab;
    std::vector<std::int32_t> offered;
  } cases[] = {
      {"aes128 only", nullptr, {keyEntry(17)}, {17, 18, 23}},
      {"rc4 only", nullptr, {keyEntry(23)}, {23, 18, 17}},
      {"rc4 and aes128", nullptr, {keyEntry(23), keyEntry(17)}, {17, 23, 18}},
      {"every type", nullptr, {keyEntry(23), keyEntry(17), keyEntry(18)}, {18, 17, 23}},
      {"a type not configured", nullptr, {keyEntry(20), keyEntry(17)}, {17, 18, 23}},
      {"configured order kept",
       "rc4-hmac aes128-cts aes256-cts",
       {keyEntry(18), keyEntry(17)},
       {17, 18, 23}},
      {"another principal's key", nullptr, {keyEntry(18), keyEntry(17, {"svc"})}, {18, 17, 23}},
      {"another realm's key", nullptr, {keyEntry(18), otherRealm}, {18, 17, 23}},
  };
  for (const auto& c : cases) {
    Config cfg = Config::defaults();
    if (c.enctypes != nullptr) {
      auto parsed =
          parseConfig(std::string("[libdefaults]\n default_tkt_enctypes = ") + c.enctypes + "\n");
      ASSERT_TRUE(parsed.ok());
      cfg = std::move(*parsed);
    }
    // The case is const, so its entries are copied before fromEntries takes them.
    std::vector<KeytabEntry> entries;
    for (const auto& e : c.keytab) entries.push_back(e);
    Script script;
    // A KDC with every key of the account asks for the first type requested.
    script.replies.push_back([](const KdcReq& req, std::string_view) {
      return preauthRequired({req.body.etypes.front()}, {});
    });
    // Second reply, sealed with the keytab key of that same first type.
    script.replies.push_back([](const KdcReq& req, std::string_view) {
      return validReply(req, req.body.etypes.front()).encode();
    });
    auto client = makeClient(script, Keytab::fromEntries(std::move(entries)), cfg);
    const Status st = client->login();
    // Both replies must succeed: the ordering is proven by the login working, not only by the
    // offered list.
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    ASSERT_FALSE(script.requests.empty()) << c.name;
    EXPECT_EQ(script.requests[0].body.etypes, c.offered) << c.name;
  }
}

// A realm reached only through a KDC proxy fails before anything is sent, naming the proxy,
// with or without dns_lookup_kdc (the proxy stands in place of DNS).
TEST(AsExchange, RealmBehindAKdcProxyOnly) {
  // Both settings must refuse, so a proxy-only realm is never passed on to DNS lookup.
  for (const char* dns : {"false", "true"}) {
    auto cfg =
        parseConfig(std::string("[libdefaults]\n dns_lookup_kdc = ") + dns +
                    "\n[realms]\n TEST.REALM = {\n  kdc = https://proxy.example/KdcProxy\n }\n");
    ASSERT_TRUE(cfg.ok());
    Script script;
    const Status st = makeClient(script, allTypes(), *cfg)->login();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "realm TEST.REALM lists only KDC proxies, which are not supported: "
              "https://proxy.example/KdcProxy");
    // The error comes from configuration alone; the sender was never called.
    EXPECT_TRUE(script.requests.empty());
  }
}

// Builds its own client instead of using makeClient, because it needs disablePaFxFast off. The
// other tests expect no PA-DATA in the first request.
TEST(AsExchange, PaFxFastNegotiationWhenOn) {
  Script script;
  script.replies.push_back(answer());
  ClientSettings s;
  s.disablePaFxFast = false;
  // This sender has no queue: every request gets a valid reply, and realms are not recorded.
  s.sender = [&script](std::string_view, std::span<const std::uint8_t> msg) -> Result<Bytes> {
    auto req = decodeKdcReq(msg);
    script.requests.push_back(*req);
    return validReply(*req).encode();
  };
  s.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  auto client = Client::withKeytab("svc/host", kRealm, allTypes(), Config::defaults(), s);
  ASSERT_TRUE(client->login().ok());
  // With FAST negotiation on, the only PA-DATA of the first request is PA-REQ-ENC-PA-REP.
  ASSERT_EQ(script.requests[0].padata.size(), 1u);
  EXPECT_EQ(script.requests[0].padata[0].type, kPaReqEncPaRep);
}

// The KDC names 17 and 18 in ETYPE-INFO2 and 23 in ETYPE-INFO. The client takes 17, the first
// ETYPE-INFO2 entry it offered, even though it prefers 18 itself.
TEST(AsExchange, PreauthUsesEtypeInfo2First) {
  Script script;
  script.replies.push_back(fixed(preauthRequired({17, 18}, {23})));
  script.replies.push_back(answer());
  auto client = makeClient(script);
  ASSERT_TRUE(client->login().ok());
  ASSERT_EQ(script.requests.size(), 2u);
  const KdcReq& second = script.requests[1];
  ASSERT_EQ(second.padata.size(), 1u);
  EXPECT_EQ(second.padata[0].type, kPaEncTimestamp);
  auto ed = decodeEncryptedData(second.padata[0].value);
  ASSERT_TRUE(ed.ok());
  EXPECT_EQ(ed->etype, 17);
  // The kvno is that of the keytab entry used, 2.
  EXPECT_EQ(ed->kvno, 2u);
  // Decrypting with the type-17 keytab key and the timestamp key usage proves which key and usage
  // the client used.
  auto plain = decrypt(keyOf(keyEntry(17)), kUsageAsReqPaEncTimestamp, ed->cipher);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  auto ts = decodePaEncTsEnc(*plain);
  ASSERT_TRUE(ts.ok());
  // The timestamp is the client clock, kNow.
  EXPECT_EQ(ts->patimestamp, kNow);
  // The body and the nonce are those of the first request.
  EXPECT_EQ(second.body.nonce, script.requests[0].body.nonce);
}

TEST(AsExchange, PreauthFromEtypeInfoAndPreauthFailedReplacesTheTimestamp) {
  Script script;
  script.replies.push_back(fixed(preauthRequired({}, {23, 18})));
  // The KDC names 23 before 18 in ETYPE-INFO only. The client follows the KDC's order among
  // offered types and encrypts with 23.
  script.replies.push_back(answer({}, 23));
  auto client = makeClient(script);
  ASSERT_TRUE(client->login().ok());
  auto ed = decodeEncryptedData(script.requests[1].padata.at(0).value);
  ASSERT_TRUE(ed.ok());
  EXPECT_EQ(ed->etype, 23);
}

// The error asking for pre-authentication travels in clear: only a type that the request
// offered is used, whatever the KDC names first.
TEST(AsExchange, PreauthUsesOnlyAnOfferedType) {
  // This configuration offers only 18 and 17.
  auto aesOnly = parseConfig("[libdefaults]\n default_tkt_enctypes = aes256-cts aes128-cts\n");
  ASSERT_TRUE(aesOnly.ok());
  const struct {
    const char* name;
    std::vector<std::int32_t> info2, info;
    std::int32_t used;
  } picks[] = {
      {"first offered entry of ETYPE-INFO2", {23, 16, 17, 18}, {}, 17},
      {"ETYPE-INFO when ETYPE-INFO2 names none offered", {23}, {23, 18}, 18},
  };
  for (const auto& c : picks) {
    SCOPED_TRACE(c.name);
    Script script;
    script.replies.push_back(fixed(preauthRequired(c.info2, c.info)));
    // The reply itself uses 18, which this configuration offers.
    script.replies.push_back(answer({}, 18));
    auto client = makeClient(script, allTypes(), *aesOnly);
    ASSERT_TRUE(client->login().ok());
    ASSERT_EQ(script.requests.size(), 2u);
    auto ed = decodeEncryptedData(script.requests[1].padata.at(0).value);
    ASSERT_TRUE(ed.ok());
    EXPECT_EQ(ed->etype, c.used);
  }

  // A forged PREAUTH_REQUIRED naming only rc4-hmac to a client that offered AES: no timestamp
  // is sent, although the keytab holds an RC4 key.
  Script forged;
  // Both lists name only 23, which was not offered. The client sends no second request, even with
  // an RC4 key in its keytab.
  forged.replies.push_back(fixed(preauthRequired({23}, {23})));
  auto client = makeClient(forged, allTypes(), *aesOnly);
  auto st = client->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(forged.requests.size(), 1u);
  EXPECT_EQ(st.error().message(),
            "[Root cause: Encrypting_Error] KRBMessage_Handling_Error: AS Exchange Error: failed "
            "setting AS_REQ PAData for pre-authentication required < Encrypting_Error: error "
            "getting etype for pre-auth encryption: no encryption type named by the KDC was "
            "offered. Looking for \"svc/host\" realm: TEST.REALM offered etypes: [18 17] KDC "
            "etypes: [23]");
  // A failed login stores no ticket-granting ticket.
  EXPECT_EQ(client->tgt(kRealm), nullptr);
}

// Logins that end in pre-authentication: the KDC's replies in order, and the requests sent.
TEST(AsExchange, PreauthErrors) {
  // PREAUTH_REQUIRED without e-data, so no type is named at all.
  const KrbError noData = krbError(kKdcErrPreauthRequired);
  KrbError failed = krbError(kKdcErrPreauthFailed);
  // The KDC's e-text is appended to the message after " - ".
  failed.eText = "Preauthentication failed";
  const struct {
    const char* name;
    std::vector<Bytes> replies;
    Keytab keytab;
    std::size_t requests;
    const char* message;
  } cases[] = {
      {"no e-data",
       {encodeKrbError(noData)},
       allTypes(),
       1,
       "[Root cause: Encrypting_Error] KRBMessage_Handling_Error: AS Exchange Error: failed "
       "setting AS_REQ PAData for pre-authentication required < Encrypting_Error: error getting "
       "etype for pre-auth encryption: the KDC's error carries no e-data naming an encryption "
       "type"},
      {"no key of the type asked for",
       {preauthRequired({18}, {})},
       Keytab::fromEntries({keyEntry(17), keyEntry(18, {"other"})}),
       1,
       "[Root cause: Encrypting_Error] KRBMessage_Handling_Error: AS Exchange Error: failed "
       "setting AS_REQ PAData for pre-authentication required < Encrypting_Error: error getting "
       "key from credentials: matching key not found in keytab. Looking for \"svc/host\" realm: "
       "TEST.REALM kvno: 0 etype: 18"},
      {"unsupported type",
       {preauthRequired({26}, {})},
       allTypes(),
       1,
       "[Root cause: Encrypting_Error] KRBMessage_Handling_Error: AS Exchange Error: failed "
       "setting AS_REQ PAData for pre-authentication required < Encrypting_Error: error getting "
       "etype for pre-auth encryption: no encryption type named by the KDC was offered. Looking "
       "for \"svc/host\" realm: TEST.REALM offered etypes: [18 17 23] KDC etypes: [26]"},
      {"a KDC error after pre-authentication ends the login",
       {preauthRequired({18}, {}), encodeKrbError(failed)},
       allTypes(),
       2,
       "[Root cause: KDC_Error] KDC_Error: AS Exchange Error: kerberos error response from "
       "KDC: KRB Error: (24) KDC_ERR_PREAUTH_FAILED Pre-authentication information was "
       "invalid - Preauthentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    // Each case scripts its whole sequence of replies up front. The request count shows where the
    // login stopped.
    for (const Bytes& reply : c.replies) script.replies.push_back(fixed(reply));
    auto client = makeClient(script, c.keytab);
    auto st = client->login();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(script.requests.size(), c.requests);
    EXPECT_EQ(client->tgt(kRealm), nullptr);
  }
}

TEST(AsExchange, OtherKdcErrors) {
  Script script;
  // Code 6 is reported with its name and text under KDC_Error.
  script.replies.push_back(fixed(encodeKrbError(krbError(6))));
  auto client = makeClient(script);
  auto st = client->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "[Root cause: KDC_Error] KDC_Error: AS Exchange Error: kerberos error response from "
            "KDC: KRB Error: (6) KDC_ERR_C_PRINCIPAL_UNKNOWN Client not found in Kerberos "
            "database");
}

// Default configuration with canonicalize on. Client referrals and reply names that differ from
// the request are accepted only then.
Config canonicalizing() {
  Config config = Config::defaults();
  config.libdefaults.canonicalize = true;
  return config;
}

// A WRONG_REALM error whose crealm names the realm to ask next.
Reply wrongRealm(std::string realm) {
  KrbError e = krbError(kKdcErrWrongRealm);
  e.crealm = std::move(realm);
  return fixed(encodeKrbError(e));
}

// RFC 6806 section 7: a client referral is followed only when the request asked for
// canonicalization; the referred request asks the referred realm for its own ticket-granting
// ticket, and the reply's realm is that realm.
TEST(AsExchange, ReferralsAreFollowedUpToSixWithCanonicalize) {
  // The login goes TEST.REALM, then A.REALM, then B.REALM, and the third request is answered.
  Script script;
  script.replies.push_back(wrongRealm("A.REALM"));
  script.replies.push_back(wrongRealm("B.REALM"));
  script.replies.push_back(answer());
  std::vector<KeytabEntry> entries;
  // Keys exist only for B.REALM, so the login can succeed only if the client looks up its key in
  // the realm that answered. answer() seals with the same type-18 key bytes.
  for (std::int32_t t : {17, 18}) {
    entries.push_back(keyEntry(t));
    entries.back().realm = "B.REALM";
  }
  auto client = makeClient(script, Keytab::fromEntries(std::move(entries)), canonicalizing());
  auto st = client->login();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(script.realms, (std::vector<std::string>{kRealm, "A.REALM", "B.REALM"}));
  ASSERT_EQ(script.requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const KdcReqBody& body = script.requests[i].body;
    EXPECT_EQ(body.realm, script.realms[i]);
    EXPECT_EQ(body.sname->text(), "krbtgt/" + script.realms[i]);
    EXPECT_EQ(body.cname->text(), "svc/host");
    // Every referred request reuses the first request's nonce.
    EXPECT_EQ(body.nonce, script.requests[0].body.nonce);
  }
  // The TGT belongs to the referred realm, and nothing is stored for the configured one.
  EXPECT_EQ(client->tgt(kRealm), nullptr);
  const Credential* tgt = client->tgt("B.REALM");
  ASSERT_NE(tgt, nullptr);
  EXPECT_EQ(tgt->crealm, "B.REALM");
  EXPECT_EQ(tgt->sname.text(), "krbtgt/B.REALM");
  EXPECT_EQ(client->tgtRealm(), "B.REALM");
  EXPECT_EQ(client->clientRealm(), "B.REALM");
  EXPECT_EQ(client->realm(), kRealm);  // the next login starts from the configured realm

  Script endless;
  // Ten WRONG_REALM replies. The client stops after six referrals, so three replies are never
  // used.
  for (int i = 0; i < 10; ++i) endless.replies.push_back(wrongRealm("R" + std::to_string(i)));
  auto looped = makeClient(endless, allTypes(), canonicalizing());
  st = looped->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(endless.requests.size(), 7u);  // the first request and six referrals
  EXPECT_EQ(st.error().message(),
            "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: maximum number of "
            "client referrals exceeded: KRB Error: (68) KDC_ERR_WRONG_REALM Reserved for future "
            "use");
}

// A TGS reply for the request, checking that the authenticator names the client as given.
Reply tgsAnswer(const PrincipalName& cname, const std::string& crealm) {
  return [cname, crealm](const KdcReq& req, std::string_view realm) -> Bytes {
    EXPECT_EQ(req.msgType, kMsgTgsReq);
    EXPECT_EQ(realm, kRealm);                          // the realm of the ticket-granting ticket
    // This must equal validReply's session key for type 18: keyBytes long, filled with 0x77. It is
    // 32 here.
    const EncryptionKey session{18, Bytes(32, 0x77)};  // validReply's session key
    std::optional<ApReq> ap;
    for (const PaData& pa : req.padata) {
      // If several PA-TGS-REQ entries are present, the last one is used.
      if (pa.type == kPaTgsReq) ap = *decodeApReq(pa.value);
    }
    EXPECT_TRUE(ap.has_value());
    // After a failed check, empty bytes are returned. The client then fails on an undecodable
    // reply instead of this lambda going on with missing data.
    if (!ap) return {};
    auto plain = decrypt(session, kUsageTgsReqAuthenticator, ap->authenticator.cipher);
    EXPECT_TRUE(plain.ok());
    if (!plain) return {};
    auto auth = decodeAuthenticator(*plain);
    EXPECT_TRUE(auth.ok());
    if (!auth) return {};
    EXPECT_EQ(auth->cname, cname);
    EXPECT_EQ(auth->crealm, crealm);
    EncKdcRepPart part;
    part.key = EncryptionKey{18, Bytes(32, 0x55)};
    part.nonce = req.body.nonce;
    part.authTime = kNow;
    part.startTime = kNow;
    part.endTime = kNow + 600;
    part.srealm = std::string(realm);
    part.sname = *req.body.sname;
    KdcRep rep;
    rep.msgType = kMsgTgsRep;
    rep.crealm = crealm;
    rep.cname = cname;
    rep.ticket = Ticket{std::string(realm), *req.body.sname, EncryptedData{18, 1, Bytes(8, 1)}, {}};
    // No kvno, because this key is the session key, not a keytab key.
    rep.encPart = EncryptedData{
        18, std::nullopt,
        *encrypt(session, kUsageTgsRepEncPart, encodeEncKdcRepPart(part, kMsgEncTgsRepPart))};
    return encodeKdcRep(rep);
  };
}

// With canonicalize the KDC answers with the client's name as it stores it (here in other
// letter case and in another realm); the reply decrypts with the configured name's key and its
// names are the client's from then on: the ticket-granting ticket, the TGS authenticator and
// the service ticket carry them (RFC 6806 section 5).
TEST(AsExchange, CanonicalizeTakesTheNameAndRealmOfTheReply) {
  const PrincipalName canonical{kNtPrincipal, {"SVC", "Host"}};
  Script script;
  // The reply changes only the client name's letter case and realm. The ticket realm and sname
  // stay as requested.
  script.replies.push_back(answer([&](AsRepParts& p) {
    p.rep.cname = canonical;
    p.rep.crealm = "CANONICAL.REALM";
  }));
  auto client = makeClient(script, allTypes(), canonicalizing());
  auto st = client->login();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_NE(script.requests[0].body.kdcOptions & kKdcOptCanonicalize, 0u);
  const Credential* tgt = client->tgt(kRealm);
  ASSERT_NE(tgt, nullptr);
  EXPECT_EQ(tgt->cname, canonical);
  EXPECT_EQ(tgt->crealm, "CANONICAL.REALM");
  EXPECT_EQ(client->clientPrincipal(), canonical);
  EXPECT_EQ(client->clientRealm(), "CANONICAL.REALM");
  // The TGT is still stored under the realm it was issued in, since only the client's names
  // changed.
  EXPECT_EQ(client->tgtRealm(), kRealm);
  EXPECT_EQ(client->cname().text(), "svc/host");  // a new login starts from the configured name

  // Queued after the login. The client's sender still refers to this Script, so the TGS request
  // takes this reply.
  script.replies.push_back(tgsAnswer(canonical, "CANONICAL.REALM"));
  auto ticket = serviceTicket(*client, PrincipalName{kNtPrincipal, {"HTTP", "web.test"}});
  ASSERT_TRUE(ticket.ok()) << ticket.error().message();
  EXPECT_EQ((*ticket)->cname, canonical);
  EXPECT_EQ((*ticket)->crealm, "CANONICAL.REALM");
}

// Without canonicalize, a WRONG_REALM error (which anyone on the path can forge) ends the login
// like any other KDC error: nothing goes to the realm it names.
TEST(AsExchange, NoReferralWithoutCanonicalize) {
  Script script;
  script.replies.push_back(wrongRealm("EVIL.EXAMPLE"));
  // This reply is never used, which shows the client neither follows nor retries the referral.
  script.replies.push_back(answer());
  auto client = makeClient(script);
  auto st = client->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "[Root cause: KDC_Error] KDC_Error: AS Exchange Error: kerberos error response from "
            "KDC: KRB Error: (68) KDC_ERR_WRONG_REALM Reserved for future use");
  EXPECT_EQ(script.realms, std::vector<std::string>{kRealm});
  EXPECT_EQ(client->tgt(kRealm), nullptr);
}

TEST(AsExchange, NetworkErrorChain) {
  Config cfg = Config::defaults();
  cfg.realms.push_back(RealmConfig{kRealm, {KdcAddress{"127.0.0.1", 1}}, {}, {}, {}, {}});
  // With a UDP preference limit of 1 byte, any AS-REQ goes by TCP, as the expected message states.
  cfg.libdefaults.udpPreferenceLimit = 1;
  ClientSettings s;
  s.transport.connectTimeout = std::chrono::milliseconds(500);
  s.transport.exchangeTimeout = std::chrono::milliseconds(500);
  auto client = Client::withKeytab("svc/host", kRealm, allTypes(), cfg, s);
  auto st = client->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "[Root cause: Networking_Error] Networking_Error: AS Exchange Error: failed sending "
            "AS_REQ to KDC: communication error with KDC via TCP: error sending to a KDC: "
            "127.0.0.1:1: connect: connection refused");
}

TEST(AsExchange, StandaloneTexts) {
  Script script;
  // One Script serves all three clients. Only the last one reaches the sender.
  auto empty = makeClient(script, Keytab());
  auto st = empty->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "client has neither a keytab nor a password set and no session");

  // The realm is known but has no kdc entry.
  auto cfg = parseConfig("[realms]\n TEST.REALM = {\n  admin_server = a\n }\n");
  ASSERT_TRUE(cfg.ok());
  auto noKdc = makeClient(script, allTypes(), *cfg);
  st = noKdc->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "client krb5 config does not have any defined KDCs for the default realm");
  // Neither failure sent anything.
  EXPECT_TRUE(script.requests.empty());

  // With dns_lookup_kdc the same configuration goes on to the exchange.
  cfg->libdefaults.dnsLookupKdc = true;
  // With dns_lookup_kdc on, the exchange goes through the scripted sender and uses this reply.
  script.replies.push_back(answer());
  auto dns = makeClient(script, allTypes(), *cfg);
  EXPECT_TRUE(dns->login().ok());
}

// Replies that must be refused: one field of a valid reply changed at a time.
TEST(AsExchange, RefusedReplies) {
  // The common prefix of every refused-reply message. Each case adds the specific reason after it.
  const std::string invalid =
      "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: AS Exchange Error: "
      "AS_REP is not valid or client password/keytab incorrect < KRBMessage_Handling_Error: ";
  // Each case changes exactly one field of a valid reply. For example, the skew cases move a time
  // to 301 seconds from kNow, one past the 300-second limit. The till cases move an end or renew
  // time to kNow + 86401, one second past the default till.
  const struct {
    const char* name;
    std::function<void(AsRepParts&)> change;
    std::string message;
  } cases[] = {
      {"cname in the clear",
       [](AsRepParts& p) {
         p.rep.cname.components = {"svc", "other"};
       },
       invalid + "CName in response does not match what was requested. Requested: svc/host; "
                 "Reply: svc/other"},
      {"crealm in the clear", [](AsRepParts& p) { p.rep.crealm = "EVIL.REALM"; },
       invalid + "CRealm in response does not match what was requested. Requested: TEST.REALM; "
                 "Reply: EVIL.REALM"},
      {"nonce", [](AsRepParts& p) { p.part.nonce ^= 1; },
       invalid + "possible replay attack, nonce in response does not match that in request. "
                 "Requested: {sent}; Reply: {sent^1}"},
      {"sname",
       [](AsRepParts& p) {
         p.part.sname.components = {"krbtgt", "EVIL.REALM"};
       },
       invalid + "SName in response does not match what was requested. Requested: "
                 "krbtgt/TEST.REALM; Reply: krbtgt/EVIL.REALM"},
      {"srealm", [](AsRepParts& p) { p.part.srealm = "EVIL.REALM"; },
       invalid + "SRealm in response does not match what was requested. Requested: TEST.REALM; "
                 "Reply: EVIL.REALM"},
      {"ticket sname in the clear",
       [](AsRepParts& p) {
         p.rep.ticket.sname.components = {"krbtgt", "EVIL.REALM"};
       },
       invalid + "ticket in response is for krbtgt/EVIL.REALM@TEST.REALM but its encrypted part "
                 "names krbtgt/TEST.REALM@TEST.REALM"},
      {"ticket realm in the clear", [](AsRepParts& p) { p.rep.ticket.realm = "EVIL.REALM"; },
       invalid + "ticket in response is for krbtgt/TEST.REALM@EVIL.REALM but its encrypted part "
                 "names krbtgt/TEST.REALM@TEST.REALM"},
      {"start time too late", [](AsRepParts& p) { p.part.startTime = kNow + 301; },
       invalid + "clock skew with KDC too large. Greater than 300 seconds. KDC time: "
                 "20231114221821Z; local time: 20231114221320Z"},
      {"auth time too early", [](AsRepParts& p) { p.part.authTime = kNow - 301; },
       invalid + "clock skew with KDC too large. Greater than 300 seconds. KDC time: "
                 "20231114220819Z; local time: 20231114221320Z"},
      {"session key type", [](AsRepParts& p) { p.part.key.type = 1; },
       invalid + "session key of unsupported encryption type 1"},
      {"session key type not offered",
       [](AsRepParts& p) {
         p.part.key = EncryptionKey{16, Bytes(24, 0x77)};
       },
       invalid + "session key in response is of encryption type 16, which was not requested. "
                 "Requested: [18 17 23]; Reply: 16"},
      {"ends before it starts", [](AsRepParts& p) { p.part.endTime = kNow - 1; },
       invalid + "EndTime in response is not later than its StartTime. StartTime: "
                 "20231114221320Z; EndTime: 20231114221319Z"},
      {"ends when it starts",
       [](AsRepParts& p) {
         p.part.startTime = kNow + 10;
         p.part.endTime = kNow + 10;
       },
       invalid + "EndTime in response is not later than its StartTime. StartTime: "
                 "20231114221330Z; EndTime: 20231114221330Z"},
      {"ends after till", [](AsRepParts& p) { p.part.endTime = kNow + 86401; },
       invalid + "EndTime in response is later than requested. Requested: 20231115221320Z; "
                 "Reply: 20231115221321Z"},
      {"renewable beyond till (RENEWABLE-OK only)",
       [](AsRepParts& p) { p.part.renewTill = kNow + 86401; },
       invalid + "RenewTill in response is later than requested. Requested: 20231115221320Z; "
                 "Reply: 20231115221321Z"},
  };
  // Each case runs on a fresh Script and client, so one case's reply or stored ticket cannot
  // affect the next.
  for (const auto& c : cases) {
    Script script;
    script.replies.push_back(answer(c.change));
    auto client = makeClient(script);
    auto st = client->login();
    ASSERT_FALSE(st.ok()) << c.name;
    ASSERT_EQ(script.requests.size(), 1u) << c.name;
    // The nonce case's text depends on the nonce the client chose, so the expected message is
    // completed from the recorded request.
    EXPECT_EQ(st.error().message(), withNonce(c.message, script.requests[0].body.nonce)) << c.name;
    EXPECT_EQ(client->tgt(kRealm), nullptr) << c.name;
  }
  // Within the skew both ways is fine.
  Script edge;
  // A start exactly 300 seconds ahead is accepted: only a skew greater than 300 seconds is
  // refused.
  edge.replies.push_back(answer([](AsRepParts& p) { p.part.startTime = kNow + 300; }));
  EXPECT_TRUE(makeClient(edge)->login().ok());
}

// Renewal as far as the request asked for it: up to rtime with RENEWABLE, up to till with
// RENEWABLE-OK alone, not at all without either.
TEST(AsExchange, RenewTillMustHaveBeenAskedFor) {
  const std::string invalid =
      "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: AS Exchange Error: "
      "AS_REP is not valid or client password/keytab incorrect < KRBMessage_Handling_Error: ";
  // Worked limits. The default asks RENEWABLE-OK with till kNow + 86400. renew_lifetime = 2d asks
  // RENEWABLE with rtime kNow + 172800. kdc_default_options = 0 asks neither, so any renew-till is
  // refused.
  const struct {
    const char* name;
    const char* krb5conf;
    KerberosTime renewTill;
    std::string message;  // empty: accepted
  } cases[] = {
      {"RENEWABLE-OK, up to till", "", kNow + 86400, ""},
      {"RENEWABLE up to rtime", "[libdefaults]\n renew_lifetime = 2d\n", kNow + 2 * 86400, ""},
      {"RENEWABLE beyond rtime", "[libdefaults]\n renew_lifetime = 2d\n", kNow + 2 * 86400 + 1,
       invalid + "RenewTill in response is later than requested. Requested: 20231116221320Z; "
                 "Reply: 20231116221321Z"},
      {"nobody asked", "[libdefaults]\n kdc_default_options = 0\n", kNow + 3600,
       invalid + "RenewTill in response was not requested. Requested: none; Reply: "
                 "20231114231320Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parseConfig(c.krb5conf);
    ASSERT_TRUE(config.ok());
    Script script;
    const KerberosTime renewTill = c.renewTill;
    script.replies.push_back(answer([renewTill](AsRepParts& p) {
      // The renewable flag is set here. The RefusedReplies case shows the renew-till check applies
      // without it too.
      p.part.flags |= kTktFlagRenewable;
      p.part.renewTill = renewTill;
    }));
    auto client = makeClient(script, allTypes(), *config);
    auto st = client->login();
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.message);
      EXPECT_EQ(client->tgt(kRealm), nullptr);
    }
  }
  // Without any renewal asked for, a reply without renew-till is fine.
  auto none = parseConfig("[libdefaults]\n kdc_default_options = 0\n");
  ASSERT_TRUE(none.ok());
  Script script;
  script.replies.push_back(answer());
  // A reply from answer() carries no renew-till, so the check has nothing to refuse.
  EXPECT_TRUE(makeClient(script, allTypes(), *none)->login().ok());
}

// The session key's type must be one the request offered: des3 is refused when only aes256 was.
TEST(AsExchange, SessionKeyOfATypeNotOffered) {
  auto aes256 = parseConfig("[libdefaults]\n default_tkt_enctypes = aes256-cts\n");
  ASSERT_TRUE(aes256.ok());
  Script script;
  script.replies.push_back(answer([](AsRepParts& p) {
    // Type 16 with a 24-byte key. The request offered only [18].
    p.part.key = EncryptionKey{16, Bytes(24, 0x77)};
  }));
  auto st = makeClient(script, allTypes(), *aes256)->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: AS Exchange Error: "
            "AS_REP is not valid or client password/keytab incorrect < KRBMessage_Handling_Error: "
            "session key in response is of encryption type 16, which was not requested. "
            "Requested: [18]; Reply: 16");
}

// Names and realms that a reply shows in clear are written with their control characters
// escaped when a message quotes them.
TEST(AsExchange, NamesFromTheReplyAreQuotedPrintably) {
  Script script;
  script.replies.push_back(answer([](AsRepParts& p) {
    // Control characters in clear-text names must appear in the message as escapes such as \x1b
    // and \a, never raw.
    p.rep.cname.components = {"svc", "\x1b]0;owned\a"};
    p.rep.crealm = "\x1b[2J";
  }));
  auto st = makeClient(script)->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: AS Exchange Error: "
            "AS_REP is not valid or client password/keytab incorrect < KRBMessage_Handling_Error: "
            "CName in response does not match what was requested. Requested: svc/host; Reply: "
            "svc/\\x1b]0;owned\\a");

  Script realm;
  // The realm is escaped the same way. Only the end of the message is compared.
  realm.replies.push_back(answer([](AsRepParts& p) { p.rep.crealm = "EVIL\x1b[2J"; }));
  st = makeClient(realm)->login();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().ends_with(
      "CRealm in response does not match what was requested. Requested: TEST.REALM; Reply: "
      "EVIL\\x1b[2J"))
      << st.error().message();

  // The KDC's e-text reaches the whole error chain escaped.
  KrbError e = krbError(18);  // KDC_ERR_CLIENT_REVOKED
  // e-text from the KDC is escaped too, in the final message.
  e.eText = "\x1b]0;owned\a\x1b[2J";
  Script revoked;
  revoked.replies.push_back(fixed(encodeKrbError(e)));
  st = makeClient(revoked)->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "[Root cause: KDC_Error] KDC_Error: AS Exchange Error: kerberos error response from "
            "KDC: KRB Error: (18) KDC_ERR_CLIENT_REVOKED Clients credentials have been revoked - "
            "\\x1b]0;owned\\a\\x1b[2J");
}

// With noaddresses = false the request lists this host's addresses, and the reply must list the
// same ones; the refusal shows both lists.
TEST(AsExchange, AddressesOfTheReplyMustBeThoseRequested) {
  Config config = Config::defaults();
  // With noaddresses off, the request lists this host's addresses, and the reply must list the
  // same ones.
  config.libdefaults.noaddresses = false;
  Script same;
  same.replies.push_back([](const KdcReq& req, std::string_view) {
    AsRepParts p = validReply(req);
    // A reply that copies the request's addresses is accepted.
    p.part.caddr = req.body.addresses;
    return p.encode();
  });
  ASSERT_TRUE(makeClient(same, allTypes(), config)->login().ok());
  const std::vector<HostAddress>& mine = same.requests.at(0).body.addresses;
  // If the host offers no addresses, nothing different can be compared, so the rest is skipped.
  if (mine.empty()) GTEST_SKIP() << "this host has only loopback addresses";

  Script other;
  other.replies.push_back(answer([](AsRepParts& p) {
    // A reply naming a single address that differs from the request's list.
    p.part.caddr = {HostAddress{kAddrInet, {192, 0, 2, 1}}};
  }));
  auto st = makeClient(other, allTypes(), config)->login();
  ASSERT_FALSE(st.ok());
  const std::string prefix =
      "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: AS Exchange Error: "
      "AS_REP is not valid or client password/keytab incorrect < KRBMessage_Handling_Error: "
      "addresses listed in the AS_REP does not match those listed in the AS_REQ. Requested: ";
  const std::string suffix = "; Reply: 192.0.2.1";
  const std::string& got = st.error().message();
  ASSERT_TRUE(got.starts_with(prefix) && got.ends_with(suffix)) << got;
  // The requested list: each of this host's addresses in its usual text form, in order.
  std::string_view listed(got);
  // Keeps only the requested list, between the fixed prefix and the suffix.
  listed = listed.substr(prefix.size(), listed.size() - prefix.size() - suffix.size());
  for (const HostAddress& a : mine) {
    // Entries are separated by ", ". The last entry runs to the end of the text.
    const auto end = std::min(listed.find(", "), listed.size());
    const std::string text(listed.substr(0, end));
    // 16 bytes hold an IPv6 address. An IPv4 address uses the first 4.
    std::uint8_t parsed[16] = {};
    ASSERT_EQ(::inet_pton(a.type == kAddrInet ? AF_INET : AF_INET6, text.c_str(), parsed), 1)
        << text;
    EXPECT_EQ(Bytes(parsed, parsed + a.address.size()), a.address) << text;
    // Skips the entry and its separator. The min stops at the end after the last entry.
    listed.remove_prefix(std::min(end + 2, listed.size()));
  }
  // Every entry in the text matched a host address, in order, with none left over.
  EXPECT_TRUE(listed.empty()) << got;
}

TEST(AsExchange, UndecryptableAndMalformedReplies) {
  const std::string decrypting =
      "[Root cause: Decrypting_Error] KRBMessage_Handling_Error: AS Exchange Error: AS_REP is not "
      "valid or client password/keytab incorrect < Decrypting_Error: ";
  Script s1;
  s1.replies.push_back([](const KdcReq& req, std::string_view) {
    AsRepParts p = validReply(req);
    // One bit of the reply key changed, so the client's keytab key cannot decrypt the reply.
    p.replyKey.value[0] ^= 1;  // encrypted with another key
    return p.encode();
  });
  auto st = makeClient(s1)->login();
  ASSERT_FALSE(st.ok());
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix. The decrypt library's
  // own text after it is not fixed.
  EXPECT_EQ(st.error().message().rfind(decrypting + "error decrypting AS_REP encrypted part: ", 0),
            0u)
      << st.error().message();

  Script s2;  // a key version the keytab does not have
  // kvno 9 is not in the keytab, whose entries are all at kvno 2.
  s2.replies.push_back(answer([](AsRepParts& p) { p.rep.encPart.kvno = 9; }));
  st = makeClient(s2)->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            decrypting +
                "error decrypting AS_REP encrypted part: matching key not found in "
                "keytab. Looking for \"svc/host\" realm: TEST.REALM kvno: 9 etype: 18");

  Script s3;  // an encryption type that was not offered
  // The keytab does hold a type-20 key, but 20 was not offered. The reply is refused before any
  // decryption.
  s3.replies.push_back(answer({}, 20));
  st = makeClient(s3)->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "[Root cause: Decrypting_Error] KRBMessage_Handling_Error: AS Exchange Error: AS_REP "
            "is not valid or client password/keytab incorrect < Decrypting_Error: AS_REP "
            "encrypted part uses encryption type 20, which was not requested");

  Script s4;  // one bit of the integrity tag flipped
  s4.replies.push_back([](const KdcReq& req, std::string_view) {
    AsRepParts p = validReply(req);
    KdcRep r = p.rep;
    auto cipher =
        encrypt(p.replyKey, kUsageAsRepEncPart, encodeEncKdcRepPart(p.part, kMsgEncAsRepPart));
    r.encPart.cipher = *cipher;
    // Changing the last byte of the cipher must fail decryption, not yield a changed plaintext.
    r.encPart.cipher.back() ^= 0x01;
    return encodeKdcRep(r);
  });
  st = makeClient(s4)->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind(decrypting, 0), 0u) << st.error().message();

  // Truncated, garbage and empty replies are decoding errors.
  for (std::size_t cut : {std::size_t{1}, std::size_t{10}, std::size_t{100}}) {
    Script s;
    s.replies.push_back([cut](const KdcReq& req, std::string_view) {
      Bytes b = validReply(req).encode();
      b.resize(b.size() - cut);
      return b;
    });
    st = makeClient(s)->login();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind(
                  "[Root cause: Encoding_Error] Encoding_Error: AS Exchange Error: failed to "
                  "process the AS_REP: ",
                  0),
              0u)
        << st.error().message();
  }
  // Bytes that are not a KDC reply must also give a decoding error. The message is checked only up
  // to "the ", since which message was expected may not be known.
  for (const Bytes& junk :
       {Bytes{}, Bytes{'H', 'T', 'T', 'P'}, Bytes{0x7e, 0x03, 0x30, 0x01, 0x00}}) {
    Script s;
    s.replies.push_back(fixed(junk));
    st = makeClient(s)->login();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("[Root cause: Encoding_Error] Encoding_Error: AS Exchange "
                                         "Error: failed to process the ",
                                         0),
              0u)
        << st.error().message();
  }
}

}  // namespace
}  // namespace vexa::krb5
