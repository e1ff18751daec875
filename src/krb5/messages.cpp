/*
 * Implements the shared field readers and writers of message_codec.h and the public encoders and
 * decoders of Kerberos messages, plus builders that encrypt a timestamp, an authenticator or a
 * whole TGS-REQ. Plain SEQUENCEs are described once as Field tables that both readFields and
 * writeFields walk in tuple order, and the larger messages are spelled out field by field. Readers
 * run on after a fault with empty values, and decodeWhole checks the Reader once at the end and
 * prefixes the message name. Builders chain in a fixed order: encode, then encrypt, then wrap, and
 * any encryption or checksum failure is returned as is.
 */
#include "krb5/messages.h"

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "krb5/der.h"
#include "krb5/message_codec.h"

namespace vexa::krb5 {

// ---- field readers and writers shared with the other codecs (message_codec.h) ----

namespace codec {

namespace {

// The SEQUENCEs of plain fields (RFC 4120 section 5.2), one table each for both ways.

// PrincipalName ::= SEQUENCE { name-type [0] Int32, name-string [1] SEQUENCE OF KerberosString }
constexpr Codec kNameComponents{
    [](Reader& r) { return sequenceOf(r, kMaxNameComponents, "name components", readString); },
    [](Writer& w, const std::vector<std::string>& components) {
      // The components are written in order as a SEQUENCE OF GeneralString. Reading goes through
      // sequenceOf, which stops with an error once kMaxNameComponents items are read.
      w.sequence([&](Writer& s) {
        for (const std::string& c : components) s.generalString(c);
      });
    }};
// readFields and writeFields walk the tuple from front to back, so entry order must be the wire
// order: name-type [0] before name-string [1].
constexpr std::tuple kPrincipalNameFields{
    Field{0, &PrincipalName::type, kInt32},
    Field{1, &PrincipalName::components, kNameComponents},
};

// EncryptedData ::= SEQUENCE { etype [0] Int32, kvno [1] UInt32 OPTIONAL, cipher [2] OCTET STRING }
constexpr std::tuple kEncryptedDataFields{
    Field{0, &EncryptedData::etype, kInt32},
    Field{1, &EncryptedData::kvno, kUInt32},
    Field{2, &EncryptedData::cipher, kOctets},
};

// EncryptionKey ::= SEQUENCE { keytype [0] Int32, keyvalue [1] OCTET STRING }
constexpr std::tuple kEncryptionKeyFields{
    Field{0, &EncryptionKey::type, kInt32},
    Field{1, &EncryptionKey::value, kSecretOctets},
};

// Checksum ::= SEQUENCE { cksumtype [0] Int32, checksum [1] OCTET STRING }
constexpr std::tuple kChecksumFields{
    Field{0, &Checksum::type, kInt32},
    Field{1, &Checksum::value, kOctets},
};

// HostAddress ::= SEQUENCE { addr-type [0] Int32, address [1] OCTET STRING }
constexpr std::tuple kHostAddressFields{
    Field{0, &HostAddress::type, kInt32},
    Field{1, &HostAddress::address, kOctets},
};

// PA-DATA ::= SEQUENCE { padata-type [1] Int32, padata-value [2] OCTET STRING }
constexpr std::tuple kPaDataFields{
    Field{1, &PaData::type, kInt32},
    Field{2, &PaData::value, kOctets},
};

}  // namespace

// The value is read as a general INTEGER into int64, so a wrong number is still read and reported,
// e.g. "protocol version is 4, 5 expected". The failure is set on r, the enclosing reader, so
// decodeWhole sees it.
void expectValue(Reader& r, std::uint32_t n, std::int64_t want, std::string_view what) {
  const std::int64_t v = field(r, n, [](Reader& x) { return x.readInteger(); });
  if (v != want) r.fail(malformed(cat(what, " is ", v, ", ", want, " expected")));
}

// A missing or extra field inside the SEQUENCE fails r through the reader's expectEnd in
// readFields.
PrincipalName readPrincipalName(Reader& r) {
  return readFields(r, kPrincipalNameFields);
}

EncryptedData readEncryptedData(Reader& r) {
  return readFields(r, kEncryptedDataFields);
}

EncryptionKey readEncryptionKey(Reader& r) {
  return readFields(r, kEncryptionKeyFields);
}

Checksum readChecksum(Reader& r) {
  return readFields(r, kChecksumFields);
}

// More than kMaxSequenceItems addresses fail with "more than N addresses", and the items read so
// far are returned with r failed.
std::vector<HostAddress> readHostAddresses(Reader& r) {
  return sequenceOf(r, kMaxSequenceItems, "addresses",
                    [](Reader& x) { return readFields(x, kHostAddressFields); });
}

// Same cap as the addresses, named "PA-DATA elements" in the error.
std::vector<PaData> readMethodData(Reader& r) {
  return sequenceOf(r, kMaxSequenceItems, "PA-DATA elements",
                    [](Reader& x) { return readFields(x, kPaDataFields); });
}

// Reads [APPLICATION kMsgTicket] SEQUENCE. app.expectEnd() right after entering the SEQUENCE fails
// the read if anything follows the SEQUENCE inside the application element. The tkt-vno must be 5.
Ticket readTicket(Reader& r) {
  Reader app = r.enterApplication(kMsgTicket);
  Reader seq = app.enterSequence();
  app.expectEnd();
  Ticket t;
  expectValue(seq, 0, 5, "ticket version");
  t.realm = field(seq, 1, readString);
  t.sname = field(seq, 2, readPrincipalName);
  t.encPart = field(seq, 3, readEncryptedData);
  seq.expectEnd();
  // The received bytes of the whole Ticket are kept, and writeTicket later writes them back raw
  // instead of rebuilding them from the fields.
  t.encoding.assign(app.encoding().begin(), app.encoding().end());
  return t;
}

// Opens [APPLICATION app] SEQUENCE and returns the reader of the SEQUENCE's contents; the
// application element must hold nothing else.
Reader enterMessage(Reader& r, std::int32_t app) {
  // Entering the SEQUENCE consumes it from outer, so outer.expectEnd() checks only for extra
  // elements after it. The caller must still call expectEnd on the returned reader.
  Reader outer = r.enterApplication(static_cast<std::uint32_t>(app));
  Reader seq = outer.enterSequence();
  outer.expectEnd();
  return seq;
}

// The APPLICATION number of the next element, as messageType reads it; 0 with r failed when
// there is none.
std::int32_t nextMessageType(Reader& r) {
  // messageType peeks at r.rest() without consuming anything, so the following enterMessage still
  // sees the application tag.
  auto type = messageType(r.rest());
  if (!type) {
    // The error is stored in r, so decodeWhole reports it even though the caller goes on with 0.
    r.fail(std::move(type).error());
    return 0;
  }
  return *type;
}

void writePrincipalName(Writer& w, const PrincipalName& p) {
  writeFields(w, p, kPrincipalNameFields);
}

void writeEncryptedData(Writer& w, const EncryptedData& ed) {
  writeFields(w, ed, kEncryptedDataFields);
}

void writeMethodData(Writer& w, std::span<const PaData> padata) {
  writeSequenceOf(w, padata, kPaDataFields);
}

void writeTicket(Writer& w, const Ticket& t) {
  // A ticket that was decoded carries its original bytes and is written back unchanged. One built
  // in code has no encoding and is written from its fields with tkt-vno 5.
  if (!t.encoding.empty()) {
    w.raw(t.encoding);
    return;
  }
  writeMessage(w, kMsgTicket, [&](Writer& s) {
    s.context(0, [](Writer& x) { x.integer(5); });
    s.context(1, [&](Writer& x) { x.generalString(t.realm); });
    s.context(2, [&](Writer& x) { writePrincipalName(x, t.sname); });
    s.context(3, [&](Writer& x) { writeEncryptedData(x, t.encPart); });
  });
}

}  // namespace codec

using namespace codec;

namespace {

// LastReq ::= SEQUENCE OF SEQUENCE { lr-type [0] Int32, lr-value [1] KerberosTime }
constexpr std::tuple kLastReqEntryFields{
    Field{0, &LastReqEntry::type, kInt32},
    Field{1, &LastReqEntry::value, kTime},
};

// ETYPE-INFO-ENTRY ::= SEQUENCE { etype [0] Int32, salt [1] OCTET STRING OPTIONAL }
constexpr std::tuple kETypeInfoEntryFields{
    Field{0, &ETypeInfoEntry::etype, kInt32},
    Field{1, &ETypeInfoEntry::salt, kOctets},
};

// ETYPE-INFO2-ENTRY ::= SEQUENCE { etype [0] Int32, salt [1] KerberosString OPTIONAL,
//                                  s2kparams [2] OCTET STRING OPTIONAL }
constexpr std::tuple kETypeInfo2EntryFields{
    Field{0, &ETypeInfo2Entry::etype, kInt32},
    Field{1, &ETypeInfo2Entry::salt, kString},
    Field{2, &ETypeInfo2Entry::s2kparams, kOctets},
};

// PA-ENC-TS-ENC ::= SEQUENCE { patimestamp [0] KerberosTime, pausec [1] Microseconds OPTIONAL }
constexpr std::tuple kPaEncTsEncFields{
    Field{0, &PaEncTsEnc::patimestamp, kTime},
    Field{1, &PaEncTsEnc::pausec, kInt32},
};

// RFC 4120 section 7.5.9.
constexpr std::array<KrbErrorCodeInfo, 68> kErrorCodes{{
    {0, "KDC_ERR_NONE", "No error"},
    {1, "KDC_ERR_NAME_EXP", "Client's entry in database has expired"},
    {2, "KDC_ERR_SERVICE_EXP", "Server's entry in database has expired"},
    {3, "KDC_ERR_BAD_PVNO", "Requested protocol version number not supported"},
    {4, "KDC_ERR_C_OLD_MAST_KVNO", "Client's key encrypted in old master key"},
    {5, "KDC_ERR_S_OLD_MAST_KVNO", "Server's key encrypted in old master key"},
    {6, "KDC_ERR_C_PRINCIPAL_UNKNOWN", "Client not found in Kerberos database"},
    {7, "KDC_ERR_S_PRINCIPAL_UNKNOWN", "Server not found in Kerberos database"},
    {8, "KDC_ERR_PRINCIPAL_NOT_UNIQUE", "Multiple principal entries in database"},
    {9, "KDC_ERR_NULL_KEY", "The client or server has a null key"},
    {10, "KDC_ERR_CANNOT_POSTDATE", "Ticket not eligible for postdating"},
    {11, "KDC_ERR_NEVER_VALID", "Requested starttime is later than end time"},
    {12, "KDC_ERR_POLICY", "KDC policy rejects request"},
    {13, "KDC_ERR_BADOPTION", "KDC cannot accommodate requested option"},
    {14, "KDC_ERR_ETYPE_NOSUPP", "KDC has no support for encryption type"},
    {15, "KDC_ERR_SUMTYPE_NOSUPP", "KDC has no support for checksum type"},
    {16, "KDC_ERR_PADATA_TYPE_NOSUPP", "KDC has no support for padata type"},
    {17, "KDC_ERR_TRTYPE_NOSUPP", "KDC has no support for transited type"},
    {18, "KDC_ERR_CLIENT_REVOKED", "Clients credentials have been revoked"},
    {19, "KDC_ERR_SERVICE_REVOKED", "Credentials for server have been revoked"},
    {20, "KDC_ERR_TGT_REVOKED", "TGT has been revoked"},
    {21, "KDC_ERR_CLIENT_NOTYET", "Client not yet valid; try again later"},
    {22, "KDC_ERR_SERVICE_NOTYET", "Server not yet valid; try again later"},
    {23, "KDC_ERR_KEY_EXPIRED", "Password has expired; change password to reset"},
    {24, "KDC_ERR_PREAUTH_FAILED", "Pre-authentication information was invalid"},
    {25, "KDC_ERR_PREAUTH_REQUIRED", "Additional pre-authentication required"},
    {26, "KDC_ERR_SERVER_NOMATCH", "Requested server and ticket don't match"},
    {27, "KDC_ERR_MUST_USE_USER2USER", "Server principal valid for user2user only"},
    {28, "KDC_ERR_PATH_NOT_ACCEPTED", "KDC Policy rejects transited path"},
    {29, "KDC_ERR_SVC_UNAVAILABLE", "A service is not available"},
    {31, "KRB_AP_ERR_BAD_INTEGRITY", "Integrity check on decrypted field failed"},
    {32, "KRB_AP_ERR_TKT_EXPIRED", "Ticket expired"},
    {33, "KRB_AP_ERR_TKT_NYV", "Ticket not yet valid"},
    {34, "KRB_AP_ERR_REPEAT", "Request is a replay"},
    {35, "KRB_AP_ERR_NOT_US", "The ticket isn't for us"},
    {36, "KRB_AP_ERR_BADMATCH", "Ticket and authenticator don't match"},
    {37, "KRB_AP_ERR_SKEW", "Clock skew too great"},
    {38, "KRB_AP_ERR_BADADDR", "Incorrect net address"},
    {39, "KRB_AP_ERR_BADVERSION", "Protocol version mismatch"},
    {40, "KRB_AP_ERR_MSG_TYPE", "Invalid msg type"},
    {41, "KRB_AP_ERR_MODIFIED", "Message stream modified"},
    {42, "KRB_AP_ERR_BADORDER", "Message out of order"},
    {44, "KRB_AP_ERR_BADKEYVER", "Specified version of key is not available"},
    {45, "KRB_AP_ERR_NOKEY", "Service key not available"},
    {46, "KRB_AP_ERR_MUT_FAIL", "Mutual authentication failed"},
    {47, "KRB_AP_ERR_BADDIRECTION", "Incorrect message direction"},
    {48, "KRB_AP_ERR_METHOD", "Alternative authentication method required"},
    {49, "KRB_AP_ERR_BADSEQ", "Incorrect sequence number in message"},
    {50, "KRB_AP_ERR_INAPP_CKSUM", "Inappropriate type of checksum in message"},
    {51, "KRB_AP_PATH_NOT_ACCEPTED", "Policy rejects transited path"},
    {52, "KRB_ERR_RESPONSE_TOO_BIG", "Response too big for UDP; retry with TCP"},
    {60, "KRB_ERR_GENERIC", "Generic error (description in e-text)"},
    {61, "KRB_ERR_FIELD_TOOLONG", "Field is too long for this implementation"},
    {62, "KDC_ERROR_CLIENT_NOT_TRUSTED", "Reserved for PKINIT"},
    {63, "KDC_ERROR_KDC_NOT_TRUSTED", "Reserved for PKINIT"},
    {64, "KDC_ERROR_INVALID_SIG", "Reserved for PKINIT"},
    {65, "KDC_ERR_KEY_TOO_WEAK", "Reserved for PKINIT"},
    {66, "KDC_ERR_CERTIFICATE_MISMATCH", "Reserved for PKINIT"},
    {67, "KRB_AP_ERR_NO_TGT", "No TGT available to validate USER-TO-USER"},
    {68, "KDC_ERR_WRONG_REALM", "Reserved for future use"},
    {69, "KRB_AP_ERR_USER_TO_USER_REQUIRED", "Ticket must be for USER-TO-USER"},
    {70, "KDC_ERR_CANT_VERIFY_CERTIFICATE", "Reserved for PKINIT"},
    {71, "KDC_ERR_INVALID_CERTIFICATE", "Reserved for PKINIT"},
    {72, "KDC_ERR_REVOKED_CERTIFICATE", "Reserved for PKINIT"},
    {73, "KDC_ERR_REVOCATION_STATUS_UNKNOWN", "Reserved for PKINIT"},
    {74, "KDC_ERR_REVOCATION_STATUS_UNAVAILABLE", "Reserved for PKINIT"},
    {75, "KDC_ERR_CLIENT_NAME_MISMATCH", "Reserved for PKINIT"},
    {76, "KDC_ERR_KDC_NAME_MISMATCH", "Reserved for PKINIT"},
}};

}  // namespace

// ---- names ----

std::string PrincipalName::text() const {
  // Joins only the components with '/', e.g. {"svc", "host"} gives "svc/host". The name type and
  // realm are left out, and no components give an empty string.
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out.push_back('/');
    out += components[i];
  }
  return out;
}

// Compares the component lists exactly, byte for byte and case-sensitive. The name types are not
// compared, so {1, svc/host} and {3, svc/host} count as the same.
bool sameName(const PrincipalName& a, const PrincipalName& b) {
  return a.components == b.components;
}

// ---- public decoders and encoders ----

Result<std::int32_t> messageType(ByteSpan data) {
  // Only the first tag is looked at: it must be APPLICATION class and constructed, and its number
  // is returned, e.g. [APPLICATION 30] gives 30. A universal SEQUENCE is refused with the tag text
  // in the error.
  Reader r(data);
  auto tag = r.peekTag();
  if (!tag) return std::move(tag).error();
  if (tag->cls != der::TagClass::kApplication || !tag->constructed) {
    return malformed(cat("a Kerberos message was expected, found ", der::tagText(*tag)));
  }
  return static_cast<std::int32_t>(tag->number);
}

Bytes encodePrincipalName(const PrincipalName& name) {
  return written([&](Writer& w) { writePrincipalName(w, name); });
}

Bytes encodeEncryptedData(const EncryptedData& ed) {
  return written([&](Writer& w) { writeEncryptedData(w, ed); });
}

Result<EncryptedData> decodeEncryptedData(ByteSpan data) {
  // Trailing bytes after the EncryptedData are an error, since trailingAllowed is false.
  return decodeWhole(data, "EncryptedData", false, readEncryptedData);
}

Bytes encodeTicket(const Ticket& ticket) {
  return written([&](Writer& w) { writeTicket(w, ticket); });
}

Result<Ticket> decodeTicket(ByteSpan data) {
  return decodeWhole(data, "Ticket", false, readTicket);
}

Bytes encodeKdcReqBody(const KdcReqBody& b) {
  // Fields go in tag order 0 to 11. cname, sname, from, rtime and the encrypted authorization data
  // are written only when set, and addresses and additional tickets only when non-empty.
  return written([&](Writer& w) {
    w.sequence([&](Writer& s) {
      s.context(0, [&](Writer& x) { x.kerberosFlags(b.kdcOptions); });
      if (b.cname) s.context(1, [&](Writer& x) { writePrincipalName(x, *b.cname); });
      s.context(2, [&](Writer& x) { x.generalString(b.realm); });
      if (b.sname) s.context(3, [&](Writer& x) { writePrincipalName(x, *b.sname); });
      if (b.from) s.context(4, [&](Writer& x) { x.generalizedTime(*b.from); });
      s.context(5, [&](Writer& x) { x.generalizedTime(b.till); });
      if (b.rtime) s.context(6, [&](Writer& x) { x.generalizedTime(*b.rtime); });
      s.context(7, [&](Writer& x) { x.integer(b.nonce); });
      s.context(8, [&](Writer& x) {
        x.sequence([&](Writer& y) {
          // The etype list is always written, even when empty, as an empty SEQUENCE in the
          // caller's order.
          for (std::int32_t e : b.etypes) y.integer(e);
        });
      });
      if (!b.addresses.empty()) {
        s.context(9, [&](Writer& x) { writeSequenceOf(x, b.addresses, kHostAddressFields); });
      }
      if (b.encAuthorizationData)
        s.context(10, [&](Writer& x) { writeEncryptedData(x, *b.encAuthorizationData); });
      if (!b.additionalTickets.empty()) {
        s.context(11, [&](Writer& x) {
          x.sequence([&](Writer& y) {
            // Each additional ticket goes through writeTicket, so a decoded one is copied byte for
            // byte.
            for (const Ticket& t : b.additionalTickets) writeTicket(y, t);
          });
        });
      }
    });
  });
}

// The body arrives already encoded and x.raw places those bytes unchanged under [4]. buildTgsReq
// depends on this: its checksum covers exactly the bytes sent. pvno is 5 and msg-type repeats the
// application number.
Bytes encodeKdcReq(std::int32_t msgType, std::span<const PaData> padata, ByteSpan encodedBody) {
  return written([&](Writer& w) {
    writeMessage(w, msgType, [&](Writer& s) {
      s.context(1, [](Writer& x) { x.integer(5); });
      s.context(2, [&](Writer& x) { x.integer(msgType); });
      // An empty padata list leaves field [3] out instead of writing an empty SEQUENCE.
      if (!padata.empty()) s.context(3, [&](Writer& x) { writeMethodData(x, padata); });
      s.context(4, [&](Writer& x) { x.raw(encodedBody); });
    });
  });
}

Bytes encodeKdcReq(const KdcReq& req) {
  return encodeKdcReq(req.msgType, req.padata, encodeKdcReqBody(req.body));
}

Result<KdcRep> decodeKdcRep(ByteSpan data, std::int32_t msgType) {
  // The name is chosen only for the error prefix. Any type other than AS-REP is named "TGS-REP",
  // and the lambda then refuses types that are neither.
  const std::string_view name = msgType == kMsgAsRep ? "AS-REP" : "TGS-REP";
  return decodeWhole(data, name, false, [msgType](Reader& r) {
    KdcRep rep;
    // A default KdcRep is returned with r failed, so decodeWhole turns the result into an error.
    if (msgType != kMsgAsRep && msgType != kMsgTgsRep) {
      r.fail(malformed("not a KDC reply type"));
      return rep;
    }
    rep.msgType = msgType;
    Reader seq = enterMessage(r, msgType);
    expectValue(seq, 0, 5, "protocol version");
    expectValue(seq, 1, msgType, "message type");
    // An absent padata leaves rep.padata empty.
    assignPresent(rep.padata, optionalField(seq, 2, readMethodData));
    rep.crealm = field(seq, 3, readString);
    rep.cname = field(seq, 4, readPrincipalName);
    // The ticket keeps its received encoding for reuse in a later AP-REQ or TGS-REQ.
    rep.ticket = field(seq, 5, readTicket);
    rep.encPart = field(seq, 6, readEncryptedData);
    seq.expectEnd();
    return rep;
  });
}

Result<EncKdcRepPart> decodeEncKdcRepPart(ByteSpan plaintext) {
  // trailingAllowed is true, so bytes after the element in the decrypted plaintext are accepted.
  return decodeWhole(plaintext, "EncKDCRepPart", true, [](Reader& r) {
    // Either application number is accepted whichever reply the plaintext came from. With any
    // other number r is failed and the reads below run on with empty values.
    const std::int32_t app = nextMessageType(r);
    if (app != kMsgEncAsRepPart && app != kMsgEncTgsRepPart) {
      r.fail(malformed(
          cat("[APPLICATION ", app, "] where EncASRepPart or EncTGSRepPart was expected")));
    }
    Reader s = enterMessage(r, app);
    EncKdcRepPart p;
    // Fields are read in tag order. The optionalField calls check whether the next tag is the
    // expected context number before reading, so absent optional fields leave their members empty.
    p.key = field(s, 0, readEncryptionKey);
    p.lastReq = field(s, 1, [](Reader& x) {
      return sequenceOf(x, kMaxSequenceItems, "last-req entries",
                        [](Reader& y) { return readFields(y, kLastReqEntryFields); });
    });
    p.nonce = field(s, 2, readUInt32);
    p.keyExpiration = optionalField(s, 3, readTime);
    p.flags = field(s, 4, readFlags);
    p.authTime = field(s, 5, readTime);
    p.startTime = optionalField(s, 6, readTime);
    p.endTime = field(s, 7, readTime);
    p.renewTill = optionalField(s, 8, readTime);
    p.srealm = field(s, 9, readString);
    p.sname = field(s, 10, readPrincipalName);
    assignPresent(p.caddr, optionalField(s, 11, readHostAddresses));
    assignPresent(p.encPadata, optionalField(s, 12, readMethodData));
    s.expectEnd();
    return p;
  });
}

// appTag picks EncASRepPart or EncTGSRepPart. Optional times are written only when set, and caddr
// and encPadata only when non-empty, which mirrors what decodeEncKdcRepPart accepts.
Bytes encodeEncKdcRepPart(const EncKdcRepPart& p, std::int32_t appTag) {
  return written([&](Writer& w) {
    writeMessage(w, appTag, [&](Writer& s) {
      s.context(0, [&](Writer& x) { writeFields(x, p.key, kEncryptionKeyFields); });
      s.context(1, [&](Writer& x) { writeSequenceOf(x, p.lastReq, kLastReqEntryFields); });
      s.context(2, [&](Writer& x) { x.integer(p.nonce); });
      if (p.keyExpiration) s.context(3, [&](Writer& x) { x.generalizedTime(*p.keyExpiration); });
      s.context(4, [&](Writer& x) { x.kerberosFlags(p.flags); });
      s.context(5, [&](Writer& x) { x.generalizedTime(p.authTime); });
      if (p.startTime) s.context(6, [&](Writer& x) { x.generalizedTime(*p.startTime); });
      s.context(7, [&](Writer& x) { x.generalizedTime(p.endTime); });
      if (p.renewTill) s.context(8, [&](Writer& x) { x.generalizedTime(*p.renewTill); });
      s.context(9, [&](Writer& x) { x.generalString(p.srealm); });
      s.context(10, [&](Writer& x) { writePrincipalName(x, p.sname); });
      if (!p.caddr.empty()) {
        s.context(11, [&](Writer& x) { writeSequenceOf(x, p.caddr, kHostAddressFields); });
      }
      if (!p.encPadata.empty()) s.context(12, [&](Writer& x) { writeMethodData(x, p.encPadata); });
    });
  });
}

Result<KrbError> decodeKrbError(ByteSpan data) {
  return decodeWhole(data, "KRB-ERROR", false, [](Reader& r) {
    // The pvno must be 5 and msg-type must equal kMsgKrbError, each reported with its found value.
    Reader s = enterMessage(r, kMsgKrbError);
    KrbError e;
    expectValue(s, 0, 5, "protocol version");
    expectValue(s, 1, kMsgKrbError, "message type");
    e.ctime = optionalField(s, 2, readTime);
    e.cusec = optionalField(s, 3, readInt32);
    e.stime = field(s, 4, readTime);
    e.susec = field(s, 5, readInt32);
    e.errorCode = field(s, 6, readInt32);
    // Optional fields that are absent stay empty. stime, susec, error-code, realm and sname are
    // required.
    e.crealm = optionalField(s, 7, readString);
    e.cname = optionalField(s, 8, readPrincipalName);
    e.realm = field(s, 9, readString);
    e.sname = field(s, 10, readPrincipalName);
    e.eText = optionalField(s, 11, readString);
    // e-data is kept as raw octets, and its contents are left for the caller to decode.
    e.eData = optionalField(s, 12, readOctets);
    s.expectEnd();
    return e;
  });
}

Result<std::vector<PaData>> decodeMethodData(ByteSpan data) {
  return decodeWhole(data, "METHOD-DATA", false, readMethodData);
}

Bytes encodeMethodData(std::span<const PaData> padata) {
  return written([&](Writer& w) { writeMethodData(w, padata); });
}

Result<std::vector<ETypeInfoEntry>> decodeETypeInfo(ByteSpan data) {
  return decodeWhole(data, "ETYPE-INFO", false, [](Reader& r) {
    // Capped at kMaxSequenceItems entries, and trailing bytes after the list are refused.
    return sequenceOf(r, kMaxSequenceItems, "ETYPE-INFO entries",
                      [](Reader& x) { return readFields(x, kETypeInfoEntryFields); });
  });
}

Bytes encodeETypeInfo(std::span<const ETypeInfoEntry> entries) {
  return written([&](Writer& w) { writeSequenceOf(w, entries, kETypeInfoEntryFields); });
}

Result<std::vector<ETypeInfo2Entry>> decodeETypeInfo2(ByteSpan data) {
  return decodeWhole(data, "ETYPE-INFO2", false, [](Reader& r) {
    return sequenceOf(r, kMaxSequenceItems, "ETYPE-INFO2 entries",
                      [](Reader& x) { return readFields(x, kETypeInfo2EntryFields); });
  });
}

Bytes encodeETypeInfo2(std::span<const ETypeInfo2Entry> entries) {
  return written([&](Writer& w) { writeSequenceOf(w, entries, kETypeInfo2EntryFields); });
}

Bytes encodePaEncTsEnc(const PaEncTsEnc& ts) {
  return written([&](Writer& w) { writeFields(w, ts, kPaEncTsEncFields); });
}

Result<PaEncTsEnc> decodePaEncTsEnc(ByteSpan plaintext) {
  // Allows trailing bytes like the other decrypted plaintext, decodeEncKdcRepPart.
  return decodeWhole(plaintext, "PA-ENC-TS-ENC", true,
                     [](Reader& r) { return readFields(r, kPaEncTsEncFields); });
}

// Written as [APPLICATION kMsgAuthenticator] with authenticator-vno 5. The checksum, subkey and
// sequence number are written only when set, and the checksum and subkey go through the same
// tables the readers use.
Bytes encodeAuthenticator(const Authenticator& a) {
  return written([&](Writer& w) {
    writeMessage(w, kMsgAuthenticator, [&](Writer& s) {
      s.context(0, [](Writer& x) { x.integer(5); });
      s.context(1, [&](Writer& x) { x.generalString(a.crealm); });
      s.context(2, [&](Writer& x) { writePrincipalName(x, a.cname); });
      if (a.cksum) s.context(3, [&](Writer& x) { writeFields(x, *a.cksum, kChecksumFields); });
      s.context(4, [&](Writer& x) { x.integer(a.cusec); });
      s.context(5, [&](Writer& x) { x.generalizedTime(a.ctime); });
      if (a.subkey)
        s.context(6, [&](Writer& x) { writeFields(x, *a.subkey, kEncryptionKeyFields); });
      if (a.seqNumber) s.context(7, [&](Writer& x) { x.integer(*a.seqNumber); });
    });
  });
}

// The ticket is written by writeTicket, so a received ticket is embedded unchanged, and the
// authenticator field holds the already encrypted EncryptedData.
Bytes encodeApReq(const ApReq& req) {
  return written([&](Writer& w) {
    writeMessage(w, kMsgApReq, [&](Writer& s) {
      s.context(0, [](Writer& x) { x.integer(5); });
      s.context(1, [](Writer& x) { x.integer(kMsgApReq); });
      s.context(2, [&](Writer& x) { x.kerberosFlags(req.apOptions); });
      s.context(3, [&](Writer& x) { writeTicket(x, req.ticket); });
      s.context(4, [&](Writer& x) { writeEncryptedData(x, req.authenticator); });
    });
  });
}

// ---- builders ----

namespace {

// An empty confounder leaves the choice to encrypt, and a non-empty one is passed to
// encryptWithConfounder to be used as given.
Result<Bytes> encryptWith(KeyView key, std::int32_t usage, ByteSpan plain, ByteSpan confounder) {
  return confounder.empty() ? encrypt(key, usage, plain)
                            : encryptWithConfounder(key, usage, plain, confounder);
}

}  // namespace

// The PA-ENC-TS-ENC {now, usec} is encoded, then encrypted with the AS-REQ timestamp usage. The
// result is wrapped in an EncryptedData with the key's type and the optional kvno and returned as
// PA-DATA of type kPaEncTimestamp. An encryption error is returned unchanged.
Result<PaData> makePaEncTimestamp(KeyView key, std::optional<std::uint32_t> kvno, KerberosTime now,
                                  std::int32_t usec, ByteSpan confounder) {
  const Bytes plain = encodePaEncTsEnc(PaEncTsEnc{now, usec});
  auto cipher = encryptWith(key, kUsageAsReqPaEncTimestamp, plain, confounder);
  if (!cipher) return std::move(cipher).error();
  return PaData{kPaEncTimestamp,
                encodeEncryptedData(EncryptedData{key.type, kvno, std::move(*cipher)})};
}

// The authenticator is encoded, then encrypted under the session key with the caller's usage. Its
// EncryptedData carries no kvno, and the ticket is copied into the AP-REQ as given.
Result<Bytes> buildApReq(const Ticket& ticket, KeyView sessionKey, const Authenticator& auth,
                         std::uint32_t apOptions, std::int32_t usage, ByteSpan confounder) {
  Bytes plain = encodeAuthenticator(auth);
  auto cipher = encryptWith(sessionKey, usage, plain, confounder);
  if (!cipher) return std::move(cipher).error();
  ApReq req;
  req.apOptions = apOptions;
  req.ticket = ticket;
  req.authenticator = EncryptedData{sessionKey.type, std::nullopt, std::move(*cipher)};
  return encodeApReq(req);
}

// The body is encoded once and those same bytes are both checksummed and sent through
// encodeKdcReq, so the checksum matches what goes out. The checksum type comes from the session
// key's etype entry.
Result<Bytes> buildTgsReq(const KdcReqBody& body, const Ticket& tgt, KeyView tgtSessionKey,
                          const std::string& crealm, const PrincipalName& cname, KerberosTime now,
                          std::int32_t usec, ByteSpan confounder) {
  const Bytes encodedBody = encodeKdcReqBody(body);
  const EncType* type = findEncType(tgtSessionKey.type);
  if (type == nullptr)
    return Error(cat("encryption type ", tgtSessionKey.type, " is not supported"));
  auto sum = makeChecksum(tgtSessionKey, kUsageTgsReqAuthenticatorChecksum, encodedBody);
  if (!sum) return std::move(sum).error();
  Authenticator auth;
  auth.crealm = crealm;
  auth.cname = cname;
  auth.cksum = Checksum{type->checksumType, std::move(*sum)};
  auth.cusec = usec;
  auth.ctime = now;
  // The TGS authenticator usage is used with no AP options. The resulting AP-REQ becomes the
  // single PA-TGS-REQ element of the request.
  auto apReq = buildApReq(tgt, tgtSessionKey, auth, 0, kUsageTgsReqAuthenticator, confounder);
  if (!apReq) return std::move(apReq).error();
  const std::array<PaData, 1> padata{PaData{kPaTgsReq, std::move(*apReq)}};
  return encodeKdcReq(kMsgTgsReq, padata, encodedBody);
}

// ---- error codes ----

const KrbErrorCodeInfo* findKrbErrorCode(std::int32_t code) {
  // This is a linear scan of the 68 entries. Codes without an entry, such as 30, 43 and 53 through
  // 59, give nullptr.
  for (const KrbErrorCodeInfo& e : kErrorCodes) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

std::string krbErrorText(const KrbError& err) {
  // A known code gives e.g. "KRB Error: (24) KDC_ERR_PREAUTH_FAILED Pre-authentication information
  // was invalid". Any code not in the table gets the UNKNOWN_ERROR_CODE wording with the number
  // kept.
  const KrbErrorCodeInfo* info = findKrbErrorCode(err.errorCode);
  std::string out =
      info != nullptr
          ? cat("KRB Error: (", err.errorCode, ") ", info->name, " ", info->description)
          : cat("KRB Error: (", err.errorCode, ") UNKNOWN_ERROR_CODE Unknown error code");
  // The e-text comes from the network in clear: shown, but with its control characters escaped.
  if (err.eText && !err.eText->empty()) out += cat(" - ", printable(*err.eText));
  return out;
}

}  // namespace vexa::krb5
