/*
 * Tests the Kerberos message codecs and builders declared in krb5/messages.h. Each message type is
 * encoded, decoded back and compared field by field, and several are checked octet for octet
 * against DER written out by hand. A fixed ticket, session key, time and confounder make
 * encryption deterministic, so the whole SPNEGO Negotiate token can be compared as hex. The same
 * token is then rebuilt from buildApReq and the framing helpers, and decrypted again. Other tests
 * feed truncated, trailing, mistagged or oversized input to the decoders and pin the exact error
 * texts and the caps on name components and sequence items.
 */
#include "krb5/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "krb5/spnego_tokens.h"
#include "krb5/test_bytes.h"
#include "krb5/testing/kdc_codecs.h"

namespace vexa::krb5 {
namespace {

using testing::hex;
using testing::text;
using testing::toHex;

// Joins byte strings in order; used to assemble expected DER from hand-written pieces and a
// computed ciphertext.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a name with the given name-type and components; the components vector is moved in, not
// copied.
PrincipalName name(std::int32_t type, std::vector<std::string> c) {
  return PrincipalName{type, std::move(c)};
}

// A ticket as a KDC would hand it out; its enc-part is opaque to the client.
Ticket fixedTicket() {
  Ticket t;
  t.realm = "EXAMPLE.COM";
  t.sname = name(kNtPrincipal, {"HTTP", "web.example.com"});
  // Etype 18 with kvno 2 and 16 octets of 0xAA: these tests never decrypt it, only carry and
  // encode it.
  t.encPart = EncryptedData{18, 2u, Bytes(16, 0xAA)};
  return t;
}

// Fixed client time shared by the builders and the hand-written DER, so the ctime in each expected
// authenticator matches.
constexpr KerberosTime kNow = 1700000000;  // 20231114221320Z
constexpr std::int32_t kUsec = 123456;

// A function-local static, so every test sees the same AES128 key bytes. Its etype also fixes the
// etype written into each authenticator's EncryptedData and the checksum type of the TGS-REQ.
const EncryptionKey& sessionKey() {
  static const EncryptionKey kKey{kEtypeAes128CtsHmacSha196,
                                  hex("000102030405060708090a0b0c0d0e0f")};
  return kKey;
}

// A fixed confounder in place of a random one is what makes the ciphertext, and so the whole
// token, reproducible.
const Bytes& confounder() {
  static const Bytes kConfounder = hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  return kConfounder;
}

// The Negotiate token for a fixed ticket, key, time and confounder, checked octet by octet
// against DER written out by hand.
TEST(NegotiateToken, HandCheckedDer) {
  // Authenticator [APPLICATION 2]: vno 5, crealm, cname alice, checksum 0x8003 (length 16, zero
  // bindings, flags conf|integ = 0x30), cusec 123456, ctime.
  const Bytes authenticator =
      hex("626b 3069"
          " a003020105"
          " a10d 1b0b 4558414d504c452e434f4d"
          " a212 3010 a003020101 a109 3007 1b05 616c696365"
          " a325 3023 a005 0203 008003 a11a 0418 10000000 00000000000000000000000000000000 30000000"
          " a405 0203 01e240"
          " a511 180f 3230323331313134323231333230 5a");
  // Encrypts the hand-written authenticator with the same key, usage and confounder that
  // buildNegotiateToken gets below, so this ciphertext must equal the one inside the built token.
  auto cipher =
      encryptWithConfounder(sessionKey(), kUsageApReqAuthenticator, authenticator, confounder());
  ASSERT_TRUE(cipher.ok()) << cipher.error().message();
  // The authenticator is 2 header octets plus 0x6b = 107, so 109 plain octets. Adding a 16-octet
  // confounder and a 12-octet HMAC-SHA1-96 tag gives 16 + 109 + 12 = 137 = 0x89.
  ASSERT_EQ(cipher->size(), 0x89u);

  // The DER of fixedTicket(), written out; it sits inside the AP-REQ as its [3] field, the a35e
  // just before it.
  const Bytes ticket =
      hex("615c 305a"
          " a003020105"
          " a10d 1b0b 4558414d504c452e434f4d"
          " a222 3020 a003020101 a119 3017 1b04 48545450 1b0f 7765622e6578616d706c652e636f6d"
          " a320 301e a003020112 a103020102 a212 0410 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  // The lengths in the trailing header follow from the 0x89-octet ciphertext: [2] is 0x8c = 0x89 +
  // 3, the SEQUENCE is 0x94 = 5 (the etype field) + 3 + 0x8c, and [4] is 0x97 = 0x94 + 3.
  const Bytes expected = concat({
      hex("6082014d 06062b0601050502"              // RFC 2743 framing, SPNEGO OID
          " a0820141 3082013d"                     // negTokenInit
          " a00d 300b 06092a864886f712010202"      // mechTypes: Kerberos only
          " a282012a 04820126"                     // mechToken
          " 60820122 06092a864886f712010202 0100"  // RFC 4121 framing, token ID AP-REQ
          " 6e820111 3082010d"                     // AP-REQ
          " a003020105 a10302010e"                 // pvno, msg-type 14
          " a207 0305 0000000000"                  // ap-options: none
          " a35e"),
      ticket,
      hex("a48197 308194 a003020111 a2818c 048189"),  // authenticator, etype 17, no kvno
      *cipher,
  });

  const PrincipalName alice = name(kNtPrincipal, {"alice"});
  // Builds the whole token in one call; the expected bytes show that it puts the GSS checksum with
  // the conf|integ flags into the authenticator.
  auto token = buildNegotiateToken(fixedTicket(), sessionKey(), "EXAMPLE.COM", alice, kNow, kUsec,
                                   confounder());
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(toHex(*token), toHex(expected));

  // The same token from its parts.
  auto apReq = buildApReq(
      fixedTicket(), sessionKey(),
      Authenticator{"EXAMPLE.COM", alice,
                    Checksum{kCksumGssApi, gssChecksumValue(kGssFlagConf | kGssFlagInteg)}, kUsec,
                    kNow, std::nullopt, std::nullopt},
      0, kUsageApReqAuthenticator, confounder());
  ASSERT_TRUE(apReq.ok());
  // Wrapping the AP-REQ first in the RFC 4121 framing and then in the SPNEGO negTokenInit must
  // reproduce the one-call token byte for byte.
  EXPECT_EQ(toHex(spnegoInitToken(krb5InitialContextToken(*apReq))), toHex(expected));

  // And read back: the AP-REQ decodes, its authenticator decrypts to the fields given.
  auto decoded = decodeApReq(*apReq);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->apOptions, 0u);
  // The decoded ticket keeps the exact octets it was read from, not a re-encoding of its fields.
  EXPECT_EQ(toHex(decoded->ticket.encoding), toHex(ticket));
  // Decrypting gives back exactly the plaintext octets, so this etype adds no padding.
  auto plain = decrypt(sessionKey(), kUsageApReqAuthenticator, decoded->authenticator.cipher);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(toHex(*plain), toHex(authenticator));
}

TEST(NegotiateToken, GssChecksumValue) {
  // The value is a 4-octet little-endian length (16), then 16 zero octets of channel bindings,
  // then the flags, also little-endian.
  EXPECT_EQ(gssChecksumValue(kGssFlagConf | kGssFlagInteg),
            hex("10000000 00000000000000000000000000000000 30000000"));
  // Checks the byte order: 0x01020304 comes out as 04 03 02 01.
  EXPECT_EQ(gssChecksumValue(0x01020304),
            hex("10000000 00000000000000000000000000000000 04030201"));
}

// A received ticket is sent on exactly as received, whatever a re-encoding would give.
TEST(Ticket, EncodingKeptAsReceived) {
  Ticket t = fixedTicket();
  // decodeTicket records its input bytes in encoding; here fixedTicket() has none stored, so
  // encodeTicket writes the fields.
  const Bytes der = encodeTicket(t);
  auto back = decodeTicket(der);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->realm, "EXAMPLE.COM");
  EXPECT_EQ(back->sname, t.sname);
  EXPECT_EQ(back->encPart.etype, 18);
  EXPECT_EQ(back->encPart.kvno, std::optional<std::uint32_t>(2));
  EXPECT_EQ(back->encoding, der);
  Ticket odd = t;
  odd.encoding = hex("6103300100");  // stands for whatever the KDC sent
  // With an encoding set, encodeTicket returns it verbatim and ignores realm, sname and encPart,
  // which no longer match it.
  EXPECT_EQ(encodeTicket(odd), odd.encoding);
}

// An AS-REQ body asking for krbtgt. The nonce stays below 2^31. till and rtime lie 86400 and
// 604800 seconds (one and seven days) after kNow.
KdcReqBody asReqBody() {
  KdcReqBody b;
  b.kdcOptions = kKdcOptForwardable | kKdcOptRenewableOk;
  b.cname = name(kNtPrincipal, {"service", "host.example.com"});
  b.realm = "EXAMPLE.COM";
  b.sname = name(kNtSrvInst, {"krbtgt", "EXAMPLE.COM"});
  b.till = kNow + 86400;
  b.rtime = kNow + 7 * 86400;
  b.nonce = 0x7FFFFFFE;
  b.etypes = {18, 17, 23};
  return b;
}

TEST(KdcReq, RoundTrip) {
  KdcReq req;
  req.msgType = kMsgAsReq;
  req.body = asReqBody();
  // from and addresses are optional in the body; they are set here so the round trip covers them.
  req.body.from = kNow;
  req.body.addresses = {HostAddress{kAddrInet, hex("7f000001")}};
  // One PA-DATA with an opaque value; only its type is checked after decoding.
  req.padata = {PaData{kPaPacRequest, hex("3005a0030101ff")}};
  const Bytes der = encodeKdcReq(req);
  EXPECT_EQ(der[0], 0x6a);  // [APPLICATION 10]
  auto back = decodeKdcReq(der);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->msgType, kMsgAsReq);
  ASSERT_EQ(back->padata.size(), 1u);
  EXPECT_EQ(back->padata[0].type, kPaPacRequest);
  const KdcReqBody& b = back->body;
  EXPECT_EQ(b.kdcOptions, req.body.kdcOptions);
  EXPECT_EQ(b.cname, req.body.cname);
  EXPECT_EQ(b.realm, "EXAMPLE.COM");
  EXPECT_EQ(b.sname, req.body.sname);
  EXPECT_EQ(b.from, req.body.from);
  EXPECT_EQ(b.till, req.body.till);
  EXPECT_EQ(b.rtime, req.body.rtime);
  EXPECT_EQ(b.nonce, req.body.nonce);
  EXPECT_EQ(b.etypes, req.body.etypes);
  ASSERT_EQ(b.addresses.size(), 1u);
  EXPECT_EQ(b.addresses[0].address, hex("7f000001"));
  // Re-encoding the decoded request gives the same bytes, so decoding loses nothing that encoding
  // writes.
  EXPECT_EQ(encodeKdcReq(*back), der);
}

// The start of an AS-REQ body written out by hand: options forwardable|renewable-ok, cname.
TEST(KdcReq, BodyHandChecked) {
  // A minimal body with no sname, from, rtime or addresses. The expected DER therefore jumps from
  // [2] realm to [5] till, and from [5] to [7] nonce.
  KdcReqBody b;
  b.kdcOptions = kKdcOptForwardable | kKdcOptRenewableOk;
  b.cname = name(kNtPrincipal, {"alice"});
  b.realm = "EX";
  // till is required, so even 0 is written as a full 15-octet GeneralizedTime.
  b.till = 0;
  b.nonce = 1;
  b.etypes = {18};
  // kdc-options is a BIT STRING: a zero unused-bits octet, then four option octets.
  // forwardable|renewable-ok gives 40 00 00 10.
  EXPECT_EQ(toHex(encodeKdcReqBody(b)), toHex(hex("3042"
                                                  " a007 0305 0040000010"
                                                  " a112 3010 a003020101 a109 3007 1b05 616c696365"
                                                  " a204 1b02 4558"
                                                  " a511 180f 3139373030313031303030303030 5a"
                                                  " a703 020101"
                                                  " a805 3003 020112")));
}

TEST(TgsReq, ChecksumCoversTheBody) {
  KdcReqBody body = asReqBody();
  // A TGS-REQ body carries no cname; the client is named in the authenticator instead.
  body.cname.reset();
  body.sname = name(kNtPrincipal, {"HTTP", "web.example.com"});
  const PrincipalName client = name(kNtPrincipal, {"service", "host.example.com"});
  // The decoded request below has exactly one PA-DATA, a PA-TGS-REQ holding an AP-REQ built from
  // the ticket and the session key.
  auto der = buildTgsReq(body, fixedTicket(), sessionKey(), "EXAMPLE.COM", client, kNow, kUsec,
                         confounder());
  ASSERT_TRUE(der.ok()) << der.error().message();
  auto req = decodeKdcReq(*der);
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->msgType, kMsgTgsReq);
  ASSERT_EQ(req->padata.size(), 1u);
  EXPECT_EQ(req->padata[0].type, kPaTgsReq);
  auto ap = decodeApReq(req->padata[0].value);
  ASSERT_TRUE(ap.ok()) << ap.error().message();
  // The ticket travels unchanged and equals its own encoding.
  EXPECT_EQ(ap->ticket.encoding, encodeTicket(fixedTicket()));
  // The TGS-REQ authenticator is encrypted under its own key usage, not the AP-REQ usage the
  // Negotiate token uses.
  auto plain = decrypt(sessionKey(), kUsageTgsReqAuthenticator, ap->authenticator.cipher);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  auto auth = decodeAuthenticator(*plain);
  ASSERT_TRUE(auth.ok()) << auth.error().message();
  EXPECT_EQ(auth->crealm, "EXAMPLE.COM");
  EXPECT_EQ(auth->cname, client);
  EXPECT_EQ(auth->ctime, kNow);
  EXPECT_EQ(auth->cusec, kUsec);
  ASSERT_TRUE(auth->cksum.has_value());
  // A keyed checksum that matches the AES128 session key, unlike the 0x8003 GSS checksum of the
  // Negotiate token.
  EXPECT_EQ(auth->cksum->type, kCksumHmacSha196Aes128);
  // The checksum is recomputed over the body re-encoded from the decoded request, so encoder and
  // decoder must agree octet for octet.
  const Bytes encodedBody = encodeKdcReqBody(req->body);
  EXPECT_TRUE(verifyChecksum(sessionKey(), kUsageTgsReqAuthenticatorChecksum, auth->cksum->type,
                             encodedBody, auth->cksum->value)
                  .ok());
  // Another body does not match the checksum.
  KdcReqBody other = req->body;
  // Flipping the nonce's low bit changes one body octet, and that alone must make verification
  // fail.
  other.nonce ^= 1;
  EXPECT_FALSE(verifyChecksum(sessionKey(), kUsageTgsReqAuthenticatorChecksum, auth->cksum->type,
                              encodeKdcReqBody(other), auth->cksum->value)
                   .ok());
}

TEST(PaEncTimestamp, EncryptsTheTimeUnderUsageOne) {
  // Runs once per supported etype with a fresh random key; the kvno 3 must come back in the
  // EncryptedData.
  for (const EncType& t : supportedEncTypes()) {
    auto key = randomKey(t.number);
    ASSERT_TRUE(key.ok());
    auto pa = makePaEncTimestamp(*key, 3u, kNow, kUsec);
    ASSERT_TRUE(pa.ok()) << pa.error().message();
    EXPECT_EQ(pa->type, kPaEncTimestamp);
    auto ed = decodeEncryptedData(pa->value);
    ASSERT_TRUE(ed.ok());
    EXPECT_EQ(ed->etype, t.number);
    EXPECT_EQ(ed->kvno, std::optional<std::uint32_t>(3));
    // Decryption under the wrong key usage must fail, so the timestamp is bound to its own usage.
    EXPECT_FALSE(decrypt(*key, kUsageAsRepEncPart, ed->cipher).ok());
    auto plain = decrypt(*key, kUsageAsReqPaEncTimestamp, ed->cipher);
    ASSERT_TRUE(plain.ok());
    auto ts = decodePaEncTsEnc(*plain);  // des3 padding after the element is fine
    ASSERT_TRUE(ts.ok()) << ts.error().message();
    EXPECT_EQ(ts->patimestamp, kNow);
    EXPECT_EQ(ts->pausec, std::optional<std::int32_t>(kUsec));
  }
  // Built with no kvno and an explicit confounder; the EncryptedData then has no kvno field.
  auto noKvno = makePaEncTimestamp(sessionKey(), std::nullopt, kNow, 0, confounder());
  ASSERT_TRUE(noKvno.ok());
  EXPECT_FALSE(decodeEncryptedData(noKvno->value)->kvno.has_value());
}

// An AS-REP with an ETYPE-INFO2 padata (etype 18, a salt, no s2kparams) and a 60-octet opaque
// enc-part.
KdcRep asRep() {
  KdcRep rep;
  rep.msgType = kMsgAsRep;
  rep.padata = {PaData{
      kPaEtypeInfo2, encodeETypeInfo2(std::vector<ETypeInfo2Entry>{{18, "EXAMPLE.COMalice", {}}})}};
  rep.crealm = "EXAMPLE.COM";
  rep.cname = name(kNtPrincipal, {"alice"});
  rep.ticket = fixedTicket();
  rep.encPart = EncryptedData{18, 1u, Bytes(60, 0x42)};
  return rep;
}

TEST(KdcRep, RoundTripAndRefusals) {
  const Bytes der = encodeKdcRep(asRep());
  // The caller names the reply type it expects, so the same bytes are decoded as an AS-REP here
  // and refused as a TGS-REP below.
  auto back = decodeKdcRep(der, kMsgAsRep);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->crealm, "EXAMPLE.COM");
  EXPECT_EQ(back->cname.text(), "alice");
  EXPECT_EQ(back->ticket.encoding, encodeTicket(fixedTicket()));
  EXPECT_EQ(back->encPart.cipher, Bytes(60, 0x42));
  ASSERT_EQ(back->padata.size(), 1u);
  auto info = decodeETypeInfo2(back->padata[0].value);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)[0].salt, std::optional<std::string>("EXAMPLE.COMalice"));
  // messageType reports the AS-REP message type of the encoded reply.
  EXPECT_EQ(messageType(der).value(), kMsgAsRep);

  // An AS-REP is no TGS-REP; trailing bytes are refused; so is every truncation.
  EXPECT_FALSE(decodeKdcRep(der, kMsgTgsRep).ok());
  Bytes longer = der;
  longer.push_back(0);
  EXPECT_FALSE(decodeKdcRep(longer, kMsgAsRep).ok());
  // Every prefix from 0 to size-1 octets must be refused, the empty one included.
  for (std::size_t n = 0; n < der.size(); ++n) {
    EXPECT_FALSE(
        decodeKdcRep(Bytes(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n)), kMsgAsRep)
            .ok())
        << n;
  }
  // A protocol version other than 5: the first [0] INTEGER 5 is the reply's pvno.
  Bytes v4 = der;
  const Bytes pvno = hex("a003020105");
  // std::search returns the first match, which is the pvno field.
  auto pos = std::search(v4.begin(), v4.end(), pvno.begin(), pvno.end());
  ASSERT_NE(pos, v4.end());
  // Index 4 of a0 03 02 01 05 is the INTEGER's value octet, so 5 becomes 4.
  pos[4] = 4;
  auto bad = decodeKdcRep(v4, kMsgAsRep);
  ASSERT_FALSE(bad.ok());
  // Only the key phrase is matched, not the whole message.
  EXPECT_NE(bad.error().message().find("protocol version is 4"), std::string::npos)
      << bad.error().message();
}

TEST(KdcRep, NameComponentCap) {
  KdcRep rep = asRep();
  // 17 components, one past the cap of 16 that the error text names.
  rep.cname.components.assign(kMaxNameComponents + 1, "x");
  auto back = decodeKdcRep(encodeKdcRep(rep), kMsgAsRep);
  ASSERT_FALSE(back.ok());
  EXPECT_NE(back.error().message().find("more than 16 name components"), std::string::npos)
      << back.error().message();
  // Exactly the cap is still accepted, so the limit is inclusive.
  rep.cname.components.assign(kMaxNameComponents, "x");
  EXPECT_TRUE(decodeKdcRep(encodeKdcRep(rep), kMsgAsRep).ok());
}

// An encrypted reply part with every optional field set: keyExpiration, startTime, renewTill,
// caddr and encPadata.
EncKdcRepPart encPart() {
  EncKdcRepPart p;
  p.key = EncryptionKey{18, Bytes(32, 0x11)};
  p.lastReq = {LastReqEntry{0, kNow}};
  p.nonce = 0x80000001u;
  p.keyExpiration = kNow + 1000;
  p.flags = kTktFlagInitial | kTktFlagPreAuthent | kTktFlagRenewable;
  p.authTime = kNow;
  p.startTime = kNow;
  p.endTime = kNow + 36000;
  p.renewTill = kNow + 86400;
  p.srealm = "EXAMPLE.COM";
  p.sname = name(kNtSrvInst, {"krbtgt", "EXAMPLE.COM"});
  p.caddr = {HostAddress{kAddrInet, hex("7f000001")}};
  p.encPadata = {PaData{kPaReqEncPaRep, hex("3000")}};
  return p;
}

TEST(EncKdcRepPart, EitherApplicationTagAndPadding) {
  // Both application tags decode through the one decodeEncKdcRepPart, which is not told which
  // reply the part came from.
  for (std::int32_t tag : {kMsgEncAsRepPart, kMsgEncTgsRepPart}) {
    Bytes der = encodeEncKdcRepPart(encPart(), tag);
    der.insert(der.end(), 7, 0);  // des3 zero padding
    // The seven zero octets after the element are accepted here, whereas decodeKdcRep refuses
    // trailing octets.
    auto back = decodeEncKdcRepPart(der);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->key.type, 18);
    // The key value is read through toBytes(), so it is held in a type other than Bytes.
    EXPECT_EQ(back->key.value.toBytes(), Bytes(32, 0x11));
    EXPECT_EQ(back->nonce, 0x80000001u);
    EXPECT_EQ(back->flags, encPart().flags);
    EXPECT_EQ(back->startTime, std::optional<KerberosTime>(kNow));
    EXPECT_EQ(back->endTime, kNow + 36000);
    EXPECT_EQ(back->renewTill, std::optional<KerberosTime>(kNow + 86400));
    EXPECT_EQ(back->srealm, "EXAMPLE.COM");
    EXPECT_EQ(back->sname.text(), "krbtgt/EXAMPLE.COM");
    ASSERT_EQ(back->caddr.size(), 1u);
    ASSERT_EQ(back->encPadata.size(), 1u);
    ASSERT_EQ(back->lastReq.size(), 1u);
  }
  // Tag 27 is neither encrypted-part tag, so the part is refused.
  EXPECT_FALSE(decodeEncKdcRepPart(encodeEncKdcRepPart(encPart(), 27)).ok());
  // Optional fields left out.
  EncKdcRepPart minimal = encPart();
  minimal.keyExpiration.reset();
  minimal.startTime.reset();
  minimal.renewTill.reset();
  minimal.caddr.clear();
  minimal.encPadata.clear();
  // Absent optional fields must decode as unset or empty, not as an error.
  auto back = decodeEncKdcRepPart(encodeEncKdcRepPart(minimal, kMsgEncAsRepPart));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_FALSE(back->startTime.has_value());
  EXPECT_TRUE(back->caddr.empty());
}

TEST(KrbError, RoundTripWithMethodData) {
  KrbError e;
  e.stime = kNow;
  e.susec = 5;
  e.errorCode = kKdcErrPreauthRequired;
  e.crealm = "EXAMPLE.COM";
  e.cname = name(kNtPrincipal, {"alice"});
  e.realm = "EXAMPLE.COM";
  e.sname = name(kNtSrvInst, {"krbtgt", "EXAMPLE.COM"});
  // Three PA-DATA: ETYPE-INFO2 with one full entry and one etype 23 entry with neither salt nor
  // s2kparams; ETYPE-INFO with a byte-string salt; and an empty PA-ENC-TIMESTAMP.
  const std::vector<PaData> methods = {
      PaData{kPaEtypeInfo2,
             encodeETypeInfo2(std::vector<ETypeInfo2Entry>{
                 {18, "EXAMPLE.COMalice", hex("00001000")}, {23, std::nullopt, std::nullopt}})},
      PaData{kPaEtypeInfo, encodeETypeInfo(std::vector<ETypeInfoEntry>{{16, text("salt")}})},
      PaData{kPaEncTimestamp, {}},
  };
  e.eData = encodeMethodData(methods);
  const Bytes der = encodeKrbError(e);
  EXPECT_EQ(der[0], 0x7e);  // [APPLICATION 30]
  EXPECT_EQ(messageType(der).value(), kMsgKrbError);
  auto back = decodeKrbError(der);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // 25 is kKdcErrPreauthRequired, as the code 25 case in krbErrorText's test also shows.
  EXPECT_EQ(back->errorCode, 25);
  EXPECT_EQ(back->crealm, e.crealm);
  // eText was never set, and it is still absent after the round trip.
  EXPECT_FALSE(back->eText.has_value());
  ASSERT_TRUE(back->eData.has_value());
  auto md = decodeMethodData(*back->eData);
  ASSERT_TRUE(md.ok()) << md.error().message();
  ASSERT_EQ(md->size(), 3u);
  auto info2 = decodeETypeInfo2((*md)[0].value);
  ASSERT_TRUE(info2.ok());
  ASSERT_EQ(info2->size(), 2u);
  EXPECT_EQ((*info2)[0].etype, 18);
  EXPECT_EQ((*info2)[0].s2kparams, std::optional<Bytes>(hex("00001000")));
  EXPECT_FALSE((*info2)[1].salt.has_value());
  auto info = decodeETypeInfo((*md)[1].value);
  ASSERT_TRUE(info.ok());
  // ETYPE-INFO salts come back as raw bytes, whereas ETYPE-INFO2 salts come back as strings.
  EXPECT_EQ((*info)[0].salt, std::optional<Bytes>(text("salt")));
  // The round trip is byte-exact.
  EXPECT_EQ(encodeKrbError(*back), der);
  // A KRB-ERROR is no AS-REP.
  EXPECT_FALSE(decodeKdcRep(der, kMsgAsRep).ok());
  // Each decoder checks the outer tag, so neither accepts the other's message.
  EXPECT_FALSE(decodeKrbError(encodeKdcRep(asRep())).ok());
}

TEST(KrbError, Texts) {
  // Each case gives an error code, an optional e-text, and the full text krbErrorText must return
  // for them.
  struct Case {
    std::int32_t code;
    std::optional<std::string> eText;
    std::string_view text;
  };
  // The text is the code, the table's name and description, then " - " and the escaped e-text when
  // it is non-empty. An empty e-text, as for code 6, adds nothing. An unknown code such as 999
  // gets UNKNOWN_ERROR_CODE.
  const Case kCases[] = {
      {24, std::nullopt,
       "KRB Error: (24) KDC_ERR_PREAUTH_FAILED Pre-authentication information was invalid"},
      {24, "NEEDED_PREAUTH",
       "KRB Error: (24) KDC_ERR_PREAUTH_FAILED Pre-authentication information was invalid - "
       "NEEDED_PREAUTH"},
      {25, std::nullopt,
       "KRB Error: (25) KDC_ERR_PREAUTH_REQUIRED Additional pre-authentication required"},
      {6, "", "KRB Error: (6) KDC_ERR_C_PRINCIPAL_UNKNOWN Client not found in Kerberos database"},
      {68, std::nullopt, "KRB Error: (68) KDC_ERR_WRONG_REALM Reserved for future use"},
      {52, std::nullopt,
       "KRB Error: (52) KRB_ERR_RESPONSE_TOO_BIG Response too big for UDP; retry with TCP"},
      {999, "x", "KRB Error: (999) UNKNOWN_ERROR_CODE Unknown error code - x"},
      // The e-text travels in clear: control characters reach the terminal as escapes only,
      // printable text of any script stays.
      {24, "\x1b]0;owned\a\x1b[2J",
       "KRB Error: (24) KDC_ERR_PREAUTH_FAILED Pre-authentication information was invalid - "
       "\\x1b]0;owned\\a\\x1b[2J"},
      {18, "Учётная запись \"x\" отключена\r\n",
       "KRB Error: (18) KDC_ERR_CLIENT_REVOKED Clients credentials have been revoked - "
       "Учётная запись \"x\" отключена\\r\\n"},
  };
  for (const Case& c : kCases) {
    KrbError e;
    e.errorCode = c.code;
    e.eText = c.eText;
    EXPECT_EQ(krbErrorText(e), c.text);
  }
  // A code that is not in the table gives nullptr; 30 is one such code.
  EXPECT_EQ(findKrbErrorCode(30), nullptr);
  EXPECT_EQ(findKrbErrorCode(37)->name, "KRB_AP_ERR_SKEW");
}

TEST(Messages, RefusesWhatIsNoMessage) {
  // Empty input, a bare SEQUENCE with no application tag, and an application 30 element with no
  // content are all refused.
  EXPECT_FALSE(messageType(Bytes{}).ok());
  EXPECT_FALSE(messageType(hex("3000")).ok());
  EXPECT_FALSE(decodeKrbError(hex("7e00")).ok());
  // A well-formed KRB-ERROR is still no request type, so the request decoder refuses it.
  EXPECT_FALSE(decodeKdcReq(encodeKrbError(KrbError{})).ok());
  EXPECT_FALSE(decodeETypeInfo2(hex("3003020112")).ok());  // an INTEGER where an entry belongs
  // More PA-DATA elements than the cap.
  const std::vector<PaData> many(kMaxSequenceItems + 1, PaData{2, {}});
  EXPECT_FALSE(decodeMethodData(encodeMethodData(many)).ok());
  EXPECT_TRUE(
      decodeMethodData(encodeMethodData(std::vector<PaData>(kMaxSequenceItems, PaData{2, {}})))
          .ok());
}

// The decoders' error texts: the message's name, then the first fault met, however deep in the
// message it lies and whatever follows it.
TEST(Messages, ErrorTexts) {
  // A valid AS-REP; each case below damages a copy of it in one way.
  const Bytes rep = encodeKdcRep(asRep());
  // asRep()'s client name "alice", written as an OCTET STRING instead of a GeneralString.
  auto withBadName = [&rep](const Bytes& after) {
    Bytes b = rep;
    // GeneralString tag 1b, length 5, then the name's octets. Changing only the tag octet keeps
    // every length valid.
    const Bytes alice = hex("1b05616c696365");
    auto pos = std::search(b.begin(), b.end(), alice.begin(), alice.end());
    // 0x04 is the OCTET STRING tag, and the decoder must name it in its error.
    pos[0] = 0x04;
    // Optional trailing octets, to show that a nested fault is reported ahead of the trailing-data
    // fault.
    b.insert(b.end(), after.begin(), after.end());
    return b;
  };
  auto withPvno4 = [](Bytes b) {
    const Bytes pvno = hex("a003020105");
    // Sets the value octet of the first pvno field to 4, as in RoundTripAndRefusals.
    std::search(b.begin(), b.end(), pvno.begin(), pvno.end())[4] = 4;
    return b;
  };
  Bytes trailing = rep;
  trailing.push_back(0);
  KdcRep manyNames = asRep();
  manyNames.cname.components.assign(kMaxNameComponents + 1, "x");
  const std::vector<PaData> manyPadata(kMaxSequenceItems + 1, PaData{2, {}});
  // Turns a result into its error text, or "decoded", so a wrongly accepted input shows up as a
  // readable mismatch.
  auto errorOf = [](const auto& r) {
    return r.ok() ? std::string("decoded") : r.error().message();
  };

  // Each case holds a label, the text got and the text wanted. A reply decoder asked for any type
  // other than AS-REP, even kMsgKrbError, names its message TGS-REP.
  const struct {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"fault inside a nested part", errorOf(decodeKdcRep(withBadName({}), kMsgAsRep)),
       "AS-REP: malformed DER: GeneralString expected, found OCTET STRING"},
      {"a nested fault before trailing bytes", errorOf(decodeKdcRep(withBadName({0}), kMsgAsRep)),
       "AS-REP: malformed DER: GeneralString expected, found OCTET STRING"},
      {"an early fault before a nested one",
       errorOf(decodeKdcRep(withPvno4(withBadName({})), kMsgAsRep)),
       "AS-REP: malformed message: protocol version is 4, 5 expected"},
      {"trailing bytes", errorOf(decodeKdcRep(trailing, kMsgAsRep)),
       "AS-REP: malformed DER: 1 unexpected bytes after the last element"},
      {"the other reply", errorOf(decodeKdcRep(rep, kMsgTgsRep)),
       "TGS-REP: malformed DER: [APPLICATION 13] expected, found [APPLICATION 11]"},
      {"no reply type", errorOf(decodeKdcRep(rep, kMsgKrbError)),
       "TGS-REP: malformed message: not a KDC reply type"},
      {"too many name components", errorOf(decodeKdcRep(encodeKdcRep(manyNames), kMsgAsRep)),
       "AS-REP: malformed message: more than 16 name components"},
      {"cut in the middle", errorOf(decodeKdcRep(Bytes(rep.begin(), rep.begin() + 40), kMsgAsRep)),
       "AS-REP: malformed DER: element [APPLICATION 11] of 267 bytes runs past the end of the data "
       "(36 bytes left)"},  // a header of 4 bytes, then 36 of the 267
      {"empty", errorOf(decodeKrbError(Bytes{})),
       "KRB-ERROR: malformed DER: unexpected end of data, an element was expected"},
      {"empty application", errorOf(decodeKrbError(hex("7e00"))),
       "KRB-ERROR: malformed DER: unexpected end of data, an element was expected"},
      {"KRB-ERROR as a request", errorOf(decodeKdcReq(encodeKrbError(KrbError{}))),
       "KDC-REQ: malformed message: message type 30 is no KDC request"},
      {"no message at all", errorOf(decodeKdcReq(hex("3000"))),
       "KDC-REQ: malformed message: a Kerberos message was expected, found SEQUENCE"},
      {"unknown encrypted part", errorOf(decodeEncKdcRepPart(encodeEncKdcRepPart(encPart(), 27))),
       "EncKDCRepPart: malformed message: [APPLICATION 27] where EncASRepPart or EncTGSRepPart "
       "was expected"},
      {"an INTEGER where an entry belongs", errorOf(decodeETypeInfo2(hex("3003020112"))),
       "ETYPE-INFO2: malformed DER: SEQUENCE expected, found INTEGER"},
      {"more in a field than its value",
       errorOf(decodeETypeInfo2(hex("3009 3007 a005 020112 0500"))),
       "ETYPE-INFO2: malformed DER: 2 unexpected bytes after the last element"},
      {"too many PA-DATA", errorOf(decodeMethodData(encodeMethodData(manyPadata))),
       "METHOD-DATA: malformed message: more than 64 PA-DATA elements"},
      {"etype outside 32 bits", errorOf(decodeEncryptedData(hex("3009 a007 020500ffffffff"))),
       "EncryptedData: malformed DER: INTEGER 4294967295 outside the 32-bit range"},
  };
  // c.what labels any case that fails.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Authenticator, RoundTripWithOptionalFields) {
  // The fields in order are crealm, cname, a 12-octet checksum of type 15, cusec 7, ctime, an
  // etype 17 subkey and sequence number 42. The last two are optional and are present here.
  Authenticator a{"EXAMPLE.COM",
                  name(kNtPrincipal, {"alice"}),
                  Checksum{15, Bytes(12, 1)},
                  7,
                  kNow,
                  EncryptionKey{17, Bytes(16, 2)},
                  42u};
  auto back = decodeAuthenticator(encodeAuthenticator(a));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->subkey->value.toBytes(), Bytes(16, 2));
  EXPECT_EQ(back->seqNumber, std::optional<std::uint32_t>(42));
  EXPECT_EQ(back->cksum->type, 15);
}

TEST(PrincipalName, TextAndComparison) {
  // text() joins the components with '/'; no components give an empty string.
  EXPECT_EQ(name(kNtPrincipal, {"service", "host"}).text(), "service/host");
  EXPECT_EQ(name(kNtPrincipal, {}).text(), "");
  // sameName ignores the name-type but compares components one by one. So {"a","b"} and {"a/b"}
  // differ even though both have the text "a/b".
  EXPECT_TRUE(sameName(name(kNtPrincipal, {"a", "b"}), name(kNtSrvInst, {"a", "b"})));
  EXPECT_FALSE(sameName(name(kNtPrincipal, {"a", "b"}), name(kNtPrincipal, {"a/b"})));
  // The name-type INTEGER comes first under [0], then [1] with a SEQUENCE of GeneralStrings.
  EXPECT_EQ(encodePrincipalName(name(kNtSrvInst, {"krbtgt", "EX"})),
            hex("3015 a003020102 a10e 300c 1b06 6b7262746774 1b02 4558"));
}

}  // namespace
}  // namespace vexa::krb5
