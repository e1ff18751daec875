// Cross-check of the encryption types and message codecs against MIT's own library (Debian's
// libkrb5, linked into this test binary only): what ours encrypts MIT decrypts and the reverse,
// both make the same checksums and string-to-key results, MIT reads the requests we build, and
// we read replies MIT builds.
#include <gtest/gtest.h>
#include <krb5/krb5.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "krb5/etypes.h"
#include "krb5/messages.h"
#include "krb5/spnego_tokens.h"
#include "krb5/testing/kdc_codecs.h"

// MIT's message codecs are exported from libkrb5 without a public header.
extern "C" {
// Declared by hand with the signatures used below; results MIT allocates go to the matching
// krb5_free_* calls.
krb5_error_code decode_krb5_as_req(const krb5_data*, krb5_kdc_req**);
krb5_error_code decode_krb5_tgs_req(const krb5_data*, krb5_kdc_req**);
krb5_error_code decode_krb5_ap_req(const krb5_data*, krb5_ap_req**);
krb5_error_code decode_krb5_authenticator(const krb5_data*, krb5_authenticator**);
krb5_error_code encode_krb5_error(const krb5_error*, krb5_data**);
krb5_error_code encode_krb5_as_rep(const krb5_kdc_rep*, krb5_data**);
krb5_error_code encode_krb5_enc_kdc_rep_part(const krb5_enc_kdc_rep_part*, krb5_data**);
void krb5_free_kdc_req(krb5_context, krb5_kdc_req*);
void krb5_free_ap_req(krb5_context, krb5_ap_req*);
}

namespace vexa::krb5 {
namespace {

// One MIT context per test, plus converters between this library's types and MIT's structs and
// thin wrappers over MIT's crypto calls.
class MitCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KRB5_CONFIG", "/dev/null", 1);  // MIT's defaults, not the machine's krb5.conf
    // A failed init stops the test before any helper uses ctx_.
    ASSERT_EQ(krb5_init_context(&ctx_), 0);
  }
  void TearDown() override {
    // The check skips the free when no context was stored.
    if (ctx_ != nullptr) krb5_free_context(ctx_);
  }

  // The keyblock points at k's key bytes instead of copying them, so it is valid only while k
  // lives. The const_cast is needed because MIT's contents pointer is non-const.
  static krb5_keyblock keyblock(const EncryptionKey& k) {
    krb5_keyblock kb{};
    kb.enctype = k.type;
    kb.length = static_cast<unsigned int>(k.value.size());
    kb.contents = const_cast<krb5_octet*>(k.value.data());
    return kb;
  }
  // Aliases b's buffer the same way, so the krb5_data must not outlive b.
  static krb5_data data(const Bytes& b) {
    krb5_data d{};
    d.length = static_cast<unsigned int>(b.size());
    d.data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(b.data()));
    return d;
  }
  static krb5_data data(const std::string& s) {
    krb5_data d{};
    d.length = static_cast<unsigned int>(s.size());
    d.data = const_cast<char*>(s.data());
    return d;
  }
  // Copies MIT-owned data into a Bytes, so the caller can free MIT's structure afterwards.
  static Bytes bytes(const krb5_data& d) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(d.data),
                 reinterpret_cast<const std::uint8_t*>(d.data) + d.length);
  }

  // Works in two steps. MIT first reports the ciphertext length for this etype and plaintext size,
  // then encrypts into a buffer of that size, which is trimmed to the length MIT reports back.
  // Failures are recorded as test failures, not returned.
  Bytes mitEncrypt(const EncryptionKey& k, std::int32_t usage, const Bytes& plain) {
    krb5_keyblock kb = keyblock(k);
    size_t len = 0;
    EXPECT_EQ(krb5_c_encrypt_length(ctx_, k.type, plain.size(), &len), 0);
    Bytes out(len);
    krb5_enc_data enc{};
    enc.ciphertext.length = static_cast<unsigned int>(len);
    enc.ciphertext.data = reinterpret_cast<char*>(out.data());
    krb5_data in = data(plain);
    EXPECT_EQ(krb5_c_encrypt(ctx_, &kb, usage, nullptr, &in, &enc), 0);
    out.resize(enc.ciphertext.length);
    return out;
  }

  // MIT's decryption, or nullopt when it refuses.
  std::optional<Bytes> mitDecrypt(const EncryptionKey& k, std::int32_t usage, const Bytes& cipher) {
    krb5_keyblock kb = keyblock(k);
    krb5_enc_data enc{};
    enc.enctype = k.type;
    enc.ciphertext = data(cipher);
    // The plaintext is never longer than the ciphertext, so the cipher's size bounds the output
    // buffer; it is trimmed afterwards.
    Bytes out(cipher.size());
    krb5_data plain{};
    plain.length = static_cast<unsigned int>(out.size());
    plain.data = reinterpret_cast<char*>(out.data());
    if (krb5_c_decrypt(ctx_, &kb, usage, nullptr, &enc, &plain) != 0) return std::nullopt;
    out.resize(plain.length);
    return out;
  }

  Bytes mitChecksum(const EncryptionKey& k, std::int32_t usage, const Bytes& in,
                    std::int32_t* type) {
    krb5_keyblock kb = keyblock(k);
    krb5_data d = data(in);
    krb5_checksum sum{};
    // Checksum type 0 lets MIT pick the checksum type that goes with the key's etype; the chosen
    // type is handed back through type.
    EXPECT_EQ(krb5_c_make_checksum(ctx_, 0, &kb, usage, &d, &sum), 0);
    // The contents are MIT's allocation, so they are copied first and then freed.
    Bytes out(sum.contents, sum.contents + sum.length);
    *type = sum.checksum_type;
    krb5_free_checksum_contents(ctx_, &sum);
    return out;
  }

  krb5_principal principal(const std::string& realm, std::vector<std::string> comps,
                           std::int32_t type) {
    krb5_principal p = nullptr;
    // Only the first two components reach krb5_build_principal, whose variadic list ends at the
    // null pointer. That covers the one- and two-component names used here.
    const char* c0 = comps.size() > 0 ? comps[0].c_str() : nullptr;
    const char* c1 = comps.size() > 1 ? comps[1].c_str() : nullptr;
    EXPECT_EQ(krb5_build_principal(ctx_, &p, static_cast<unsigned int>(realm.size()), realm.c_str(),
                                   c0, c1, static_cast<const char*>(nullptr)),
              0);
    // The name-type is overwritten after building. The caller owns p and frees it with
    // krb5_free_principal.
    p->type = type;
    return p;
  }

  static std::vector<std::string> components(krb5_const_principal p) {
    std::vector<std::string> out;
    for (krb5_int32 i = 0; i < p->length; ++i) out.emplace_back(p->data[i].data, p->data[i].length);
    return out;
  }

  krb5_context ctx_ = nullptr;
};

// The key usages that every encryption and checksum cross-check loops over.
constexpr std::int32_t kUsages[] = {1, 2, 3, 6, 7, 8, 9, 11, 12, 23, 1024};

TEST_F(MitCrossCheck, EncryptionBothWaysForEveryType) {
  for (const EncType& t : supportedEncTypes()) {
    SCOPED_TRACE(std::string(t.name));
    auto key = randomKey(t.number);
    ASSERT_TRUE(key.ok());
    for (std::int32_t usage : kUsages) {
      // Lengths run from empty, through below, at and beyond one 16-octet block, up to several
      // blocks.
      for (std::size_t len : {0u, 1u, 7u, 16u, 33u, 300u}) {
        Bytes plain(len);
        // Each octet is i * 31 + usage mod 256; for example, octet 2 under usage 3 is 65.
        for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + usage);
        // Ours to MIT.
        auto ours = encrypt(*key, usage, plain);
        ASSERT_TRUE(ours.ok()) << ours.error().message();
        auto mitPlain = mitDecrypt(*key, usage, *ours);
        ASSERT_TRUE(mitPlain.has_value()) << "usage " << usage << " length " << len;
        // Some etypes return padded plaintext, so only the first len octets are compared.
        ASSERT_GE(mitPlain->size(), len);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), mitPlain->begin()));
        // MIT to ours.
        const Bytes theirs = mitEncrypt(*key, usage, plain);
        // Both sides must produce ciphertexts of the same length for the same etype and plaintext.
        EXPECT_EQ(theirs.size(), ours->size());
        auto back = decrypt(*key, usage, theirs);
        ASSERT_TRUE(back.ok()) << back.error().message() << " usage " << usage;
        ASSERT_GE(back->size(), len);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back->begin()));
        EXPECT_EQ(*back, *mitPlain);  // the same padding, where there is any
      }
      // A ciphertext damaged in its checksum is refused by both.
      auto ours = encrypt(*key, usage, Bytes(20, 1));
      ASSERT_TRUE(ours.ok());
      Bytes bad = *ours;
      // The flipped octet must fall inside the integrity check. RC4-HMAC puts its checksum at the
      // front of the ciphertext; the other etypes put it at the end.
      bad[t.number == kEtypeRc4Hmac ? 0 : bad.size() - 1] ^= 0x80;
      EXPECT_FALSE(mitDecrypt(*key, usage, bad).has_value());
      EXPECT_FALSE(decrypt(*key, usage, bad).ok());
    }
  }
}

TEST_F(MitCrossCheck, SameChecksumsForEveryType) {
  for (const EncType& t : supportedEncTypes()) {
    SCOPED_TRACE(std::string(t.name));
    auto key = randomKey(t.number);
    ASSERT_TRUE(key.ok());
    for (std::int32_t usage : kUsages) {
      // Eight fixed octets plus the usage number, so each usage checksums a different input.
      const Bytes in = {'r', 'e', 'q', '-', 'b', 'o', 'd', 'y', static_cast<std::uint8_t>(usage)};
      std::int32_t mitType = 0;
      const Bytes mit = mitChecksum(*key, usage, in, &mitType);
      // MIT's default checksum type for the key must equal the one the etype table records.
      EXPECT_EQ(mitType, t.checksumType);
      auto ours = makeChecksum(*key, usage, in);
      ASSERT_TRUE(ours.ok());
      EXPECT_EQ(*ours, mit) << "usage " << usage;
      // Ours must also verify MIT's checksum under MIT's type.
      EXPECT_TRUE(verifyChecksum(*key, usage, mitType, in, mit).ok());
    }
  }
}

TEST_F(MitCrossCheck, SameStringToKeyForEveryType) {
  // A password with non-ASCII characters, handed to both sides as the same octets.
  const std::string password = "pässwörd";
  const std::string salt = "EXAMPLE.COMservicehost.example.com";
  for (const EncType& t : supportedEncTypes()) {
    SCOPED_TRACE(std::string(t.name));
    krb5_data pw = data(password);
    krb5_data s = data(salt);
    krb5_keyblock kb{};
    // Null params select MIT's default string-to-key parameters for the etype.
    ASSERT_EQ(krb5_c_string_to_key_with_params(ctx_, t.number, &pw, &s, nullptr, &kb), 0);
    auto ours = stringToKey(t.number, password, salt);
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    EXPECT_EQ(ours->value.toBytes(), Bytes(kb.contents, kb.contents + kb.length));
    // MIT allocated kb's contents, so they are freed once compared.
    krb5_free_keyblock_contents(ctx_, &kb);
  }
}

// MIT reads the AS-REQ, the TGS-REQ with its PA-TGS-REQ, and the Negotiate token's AP-REQ.
TEST_F(MitCrossCheck, MitReadsOurRequests) {
  KdcReq as;
  as.msgType = kMsgAsReq;
  as.body.kdcOptions = kKdcOptForwardable | kKdcOptRenewableOk;
  as.body.cname = PrincipalName{kNtPrincipal, {"service", "host.example.com"}};
  as.body.realm = "EXAMPLE.COM";
  as.body.sname = PrincipalName{kNtSrvInst, {"krbtgt", "EXAMPLE.COM"}};
  as.body.till = 1700086400;
  as.body.nonce = 0x12345678;
  as.body.etypes = {18, 17, 23};
  // One random AES256 key serves as both the preauth key and the TGT session key.
  auto session = randomKey(kEtypeAes256CtsHmacSha196);
  ASSERT_TRUE(session.ok());
  auto pa = makePaEncTimestamp(*session, 2u, 1700000000, 5);
  ASSERT_TRUE(pa.ok());
  as.padata = {*pa};
  const Bytes asDer = encodeKdcReq(as);
  krb5_data d = data(asDer);
  krb5_kdc_req* req = nullptr;
  // MIT's own decoder must accept our DER and yield the same fields.
  ASSERT_EQ(decode_krb5_as_req(&d, &req), 0);
  EXPECT_EQ(req->msg_type, KRB5_AS_REQ);
  EXPECT_EQ(static_cast<std::uint32_t>(req->kdc_options), as.body.kdcOptions);
  EXPECT_EQ(components(req->client), as.body.cname->components);
  EXPECT_EQ(std::string(req->server->realm.data, req->server->realm.length), "EXAMPLE.COM");
  EXPECT_EQ(req->till, 1700086400);
  EXPECT_EQ(req->nonce, 0x12345678);
  ASSERT_EQ(req->nktypes, 3);
  // ktype keeps the order in which the etypes were listed: index 2 is 23.
  EXPECT_EQ(req->ktype[2], 23);
  ASSERT_NE(req->padata, nullptr);
  EXPECT_EQ(req->padata[0]->pa_type, KRB5_PADATA_ENC_TIMESTAMP);
  // MIT allocated req; it is freed before the next part.
  krb5_free_kdc_req(ctx_, req);

  // MIT takes the nonce as a signed 32-bit value: 2^31 - 1 is read, 2^31 is refused, so
  // requests carry nonces of 31 bits.
  for (const auto& [nonce, readable] :
       {std::pair{0x7FFFFFFFu, true}, std::pair{0x80000000u, false}}) {
    KdcReq n = as;
    n.body.nonce = nonce;
    const Bytes nd = encodeKdcReq(n);
    krb5_data nk = data(nd);
    krb5_kdc_req* nr = nullptr;
    EXPECT_EQ(decode_krb5_as_req(&nk, &nr) == 0, readable) << nonce;
    // A refused decode may leave nr null, so it is freed only when set.
    if (nr != nullptr) krb5_free_kdc_req(ctx_, nr);
  }

  // TGS-REQ: MIT finds the AP-REQ, decrypts the authenticator with the session key and checks
  // its checksum over the request body that MIT itself re-encodes.
  Ticket tgt;
  tgt.realm = "EXAMPLE.COM";
  tgt.sname = PrincipalName{kNtSrvInst, {"krbtgt", "EXAMPLE.COM"}};
  // A ticket with 40 opaque octets; MIT decodes it but never decrypts it.
  tgt.encPart = EncryptedData{18, 1u, Bytes(40, 0x33)};
  KdcReqBody body = as.body;
  body.cname.reset();
  body.sname = PrincipalName{kNtPrincipal, {"HTTP", "web.example.com"}};
  // Built without a fixed confounder, so the result is checked through MIT's decoding and
  // decryption, not by comparing bytes.
  auto tgsDer = buildTgsReq(body, tgt, *session, "EXAMPLE.COM", *as.body.cname, 1700000000, 77);
  ASSERT_TRUE(tgsDer.ok());
  krb5_data td = data(*tgsDer);
  krb5_kdc_req* tgs = nullptr;
  ASSERT_EQ(decode_krb5_tgs_req(&td, &tgs), 0);
  EXPECT_EQ(components(tgs->server), body.sname->components);
  ASSERT_NE(tgs->padata, nullptr);
  ASSERT_EQ(tgs->padata[0]->pa_type, KRB5_PADATA_AP_REQ);
  // The AP-REQ bytes are copied out before tgs is freed, because the padata belongs to it.
  const Bytes apDer(tgs->padata[0]->contents, tgs->padata[0]->contents + tgs->padata[0]->length);
  krb5_free_kdc_req(ctx_, tgs);
  krb5_data ad = data(apDer);
  krb5_ap_req* ap = nullptr;
  ASSERT_EQ(decode_krb5_ap_req(&ad, &ap), 0);
  EXPECT_EQ(ap->authenticator.enctype, kEtypeAes256CtsHmacSha196);
  EXPECT_EQ(components(ap->ticket->server), tgt.sname.components);
  // The ciphertext is copied for the same reason before ap is freed.
  const Bytes authCipher = bytes(ap->authenticator.ciphertext);
  krb5_free_ap_req(ctx_, ap);
  // MIT's key usage for the TGS-REQ authenticator must match the one buildTgsReq used, or
  // decryption fails.
  auto authPlain = mitDecrypt(*session, KRB5_KEYUSAGE_TGS_REQ_AUTH, authCipher);
  ASSERT_TRUE(authPlain.has_value());
  krb5_data pd = data(*authPlain);
  krb5_authenticator* auth = nullptr;
  ASSERT_EQ(decode_krb5_authenticator(&pd, &auth), 0);
  EXPECT_EQ(components(auth->client), as.body.cname->components);
  EXPECT_EQ(auth->ctime, 1700000000);
  EXPECT_EQ(auth->cusec, 77);
  ASSERT_NE(auth->checksum, nullptr);
  krb5_keyblock kb = keyblock(*session);
  // MIT verifies the checksum over the body as encodeKdcReqBody writes it, the same octets
  // buildTgsReq must have summed.
  const Bytes encodedBody = encodeKdcReqBody(body);
  krb5_data bd = data(encodedBody);
  krb5_boolean valid = 0;
  EXPECT_EQ(krb5_c_verify_checksum(ctx_, &kb, KRB5_KEYUSAGE_TGS_REQ_AUTH_CKSUM, &bd, auth->checksum,
                                   &valid),
            0);
  EXPECT_TRUE(valid);
  krb5_free_authenticator(ctx_, auth);

  // The Negotiate token's AP-REQ and its 0x8003 checksum.
  auto token = buildNegotiateToken(tgt, *session, "EXAMPLE.COM", *as.body.cname, 1700000000, 9);
  ASSERT_TRUE(token.ok());
  // The Kerberos mechanism OID with its DER header, then token ID 01 00 for AP-REQ. The AP-REQ
  // runs from there to the token's end.
  const Bytes gssPrefix = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                           0x12, 0x01, 0x02, 0x02, 0x01, 0x00};
  auto at = std::search(token->begin(), token->end(), gssPrefix.begin(), gssPrefix.end());
  ASSERT_NE(at, token->end());
  const Bytes negApReq(at + static_cast<std::ptrdiff_t>(gssPrefix.size()), token->end());
  krb5_data nd = data(negApReq);
  // ap is reused here; it was freed above.
  ASSERT_EQ(decode_krb5_ap_req(&nd, &ap), 0);
  EXPECT_EQ(ap->ap_options, 0);
  const Bytes negCipher = bytes(ap->authenticator.ciphertext);
  krb5_free_ap_req(ctx_, ap);
  auto negPlain = mitDecrypt(*session, KRB5_KEYUSAGE_AP_REQ_AUTH, negCipher);
  ASSERT_TRUE(negPlain.has_value());
  krb5_data npd = data(*negPlain);
  ASSERT_EQ(decode_krb5_authenticator(&npd, &auth), 0);
  ASSERT_NE(auth->checksum, nullptr);
  // 0x8003 is the GSS-API checksum type whose value gssChecksumValue builds.
  EXPECT_EQ(auth->checksum->checksum_type, 0x8003);
  EXPECT_EQ(Bytes(auth->checksum->contents, auth->checksum->contents + auth->checksum->length),
            gssChecksumValue(kGssFlagConf | kGssFlagInteg));
  // The Negotiate authenticator carries no subkey.
  EXPECT_EQ(auth->subkey, nullptr);
  krb5_free_authenticator(ctx_, auth);
}

// We read the KRB-ERROR, AS-REP and EncASRepPart that MIT writes (MIT writes the encrypted
// part of an AS reply under [APPLICATION 26]).
TEST_F(MitCrossCheck, WeReadMitReplies) {
  // MIT's struct is filled by hand and encoded by MIT, then decoded by ours.
  krb5_error err{};
  err.stime = 1700000000;
  err.susec = 12;
  err.error = kKdcErrPreauthRequired;
  // Both principals are MIT allocations. The encrypted part, the ticket and the reply below share
  // them, and they are freed once at the end.
  err.client = principal("EXAMPLE.COM", {"alice"}, KRB5_NT_PRINCIPAL);
  err.server = principal("EXAMPLE.COM", {"krbtgt", "EXAMPLE.COM"}, KRB5_NT_SRV_INST);
  std::string text = "NEEDED_PREAUTH";
  // err.text and err.e_data alias local buffers, which must outlive the encode call.
  err.text = data(text);
  const Bytes eData = encodeMethodData(std::vector<PaData>{PaData{
      kPaEtypeInfo2,
      encodeETypeInfo2(std::vector<ETypeInfo2Entry>{{18, "EXAMPLE.COMalice", std::nullopt}})}});
  err.e_data = data(eData);
  krb5_data* out = nullptr;
  ASSERT_EQ(encode_krb5_error(&err, &out), 0);
  const Bytes errDer = bytes(*out);
  // MIT's output buffer is copied, then freed; out is reused for the next two encodes.
  krb5_free_data(ctx_, out);
  auto e = decodeKrbError(errDer);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->errorCode, 25);
  EXPECT_EQ(e->stime, 1700000000);
  EXPECT_EQ(e->eText, std::optional<std::string>("NEEDED_PREAUTH"));
  EXPECT_EQ(e->sname.text(), "krbtgt/EXAMPLE.COM");
  ASSERT_TRUE(e->eData.has_value());
  auto md = decodeMethodData(*e->eData);
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(krbErrorText(*e),
            "KRB Error: (25) KDC_ERR_PREAUTH_REQUIRED Additional pre-authentication required - "
            "NEEDED_PREAUTH");

  // EncASRepPart as MIT encodes it.
  krb5_keyblock session{};
  session.enctype = 18;
  // The key octets live in sessionBytes; the keyblock only points at them.
  Bytes sessionBytes(32, 0x5c);
  session.length = 32;
  session.contents = sessionBytes.data();
  krb5_last_req_entry lr{};
  lr.lr_type = 0;
  lr.value = 1700000000;
  // MIT reads last-req as an array of pointers ending in nullptr.
  krb5_last_req_entry* lrs[] = {&lr, nullptr};
  krb5_enc_kdc_rep_part part{};
  part.msg_type = KRB5_AS_REP;
  part.session = &session;
  part.last_req = lrs;
  part.nonce = 0x2468ace0;
  part.flags = static_cast<krb5_flags>(kTktFlagInitial | kTktFlagRenewable);
  part.times.authtime = 1700000000;
  part.times.starttime = 1700000000;
  part.times.endtime = 1700036000;
  part.times.renew_till = 1700604800;
  part.server = err.server;
  ASSERT_EQ(encode_krb5_enc_kdc_rep_part(&part, &out), 0);
  const Bytes partDer = bytes(*out);
  krb5_free_data(ctx_, out);
  // Our decoder accepts the [APPLICATION 26] tag MIT writes for this AS part, just as it accepts
  // either encrypted-part tag.
  auto p = decodeEncKdcRepPart(partDer);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->key.value.toBytes(), sessionBytes);
  EXPECT_EQ(p->nonce, 0x2468ace0u);
  EXPECT_EQ(p->flags, kTktFlagInitial | kTktFlagRenewable);
  EXPECT_EQ(p->endTime, 1700036000);
  EXPECT_EQ(p->renewTill, std::optional<KerberosTime>(1700604800));
  EXPECT_EQ(p->srealm, "EXAMPLE.COM");

  // The AS-REP around it.
  krb5_ticket ticket{};
  ticket.server = err.server;
  Bytes ticketCipher(48, 0x21);
  ticket.enc_part.enctype = 18;
  ticket.enc_part.kvno = 3;
  // A ticket cipher of 48 octets with kvno 3; both are checked after decoding.
  ticket.enc_part.ciphertext = data(ticketCipher);
  krb5_kdc_rep rep{};
  rep.msg_type = KRB5_AS_REP;
  rep.client = err.client;
  rep.ticket = &ticket;
  Bytes repCipher(80, 0x43);
  rep.enc_part.enctype = 18;
  rep.enc_part.kvno = 1;
  rep.enc_part.ciphertext = data(repCipher);
  ASSERT_EQ(encode_krb5_as_rep(&rep, &out), 0);
  const Bytes repDer = bytes(*out);
  krb5_free_data(ctx_, out);
  auto r = decodeKdcRep(repDer, kMsgAsRep);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // MIT's reply struct has no separate realm field here; the client realm decoded back is the one
  // built into err.client.
  EXPECT_EQ(r->crealm, "EXAMPLE.COM");
  EXPECT_EQ(r->cname.text(), "alice");
  EXPECT_EQ(r->ticket.encPart.kvno, std::optional<std::uint32_t>(3));
  EXPECT_EQ(r->ticket.encPart.cipher, ticketCipher);
  EXPECT_EQ(r->encPart.cipher, repCipher);
  EXPECT_EQ(encodeKdcRep(*r), repDer);  // our writer gives MIT's bytes back

  // Freed last, since the encrypted part, the ticket and the reply above all point at these
  // principals.
  krb5_free_principal(ctx_, err.client);
  krb5_free_principal(ctx_, err.server);
}

}  // namespace
}  // namespace vexa::krb5
