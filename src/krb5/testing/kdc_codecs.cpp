/*
 * Codecs for a KDC played by tests. It decodes the KDC requests and AP-REQs a client sends, plus
 * the Authenticator once its plaintext is known, and encodes the KDC replies and KRB-ERRORs sent
 * back. Decoders run inside decodeWhole and read fields in ascending context-tag order, so an
 * out-of-order field is not matched where expected, and expectEnd rejects anything left after the
 * last known field. Encoders write fields in tag order, always writing pvno and the message type
 * first, and skip optional fields that are empty or unset.
 */
#include "krb5/testing/kdc_codecs.h"

#include "base/text.h"
#include "krb5/message_codec.h"

namespace vexa::krb5 {

using namespace codec;

Result<KdcReq> decodeKdcReq(ByteSpan data) {
  return decodeWhole(data, "KDC-REQ", false, [](Reader& r) {
    KdcReq req;
    req.msgType = nextMessageType(r);
    // The message type is checked before entering the message, so both AS-REQ and TGS-REQ share
    // this decoder while any other type is reported as malformed.
    if (req.msgType != kMsgAsReq && req.msgType != kMsgTgsReq) {
      r.fail(malformed(cat("message type ", req.msgType, " is no KDC request")));
    }
    Reader seq = enterMessage(r, req.msgType);
    expectValue(seq, 1, 5, "protocol version");
    // The msg-type field must repeat the type taken from the outer application tag.
    expectValue(seq, 2, req.msgType, "message type");
    assignPresent(req.padata, optionalField(seq, 3, readMethodData));
    // req-body is a sequence inside context 4. Both expectEnd calls run first, checking that
    // nothing follows the sequence and that req-body is the last field, before the body's own
    // fields are read from b.
    Reader body = seq.enterContext(4);
    Reader b = body.enterSequence();
    body.expectEnd();
    seq.expectEnd();
    KdcReqBody& out = req.body;
    out.kdcOptions = field(b, 0, readFlags);
    out.cname = optionalField(b, 1, readPrincipalName);
    out.realm = field(b, 2, readString);
    out.sname = optionalField(b, 3, readPrincipalName);
    out.from = optionalField(b, 4, readTime);
    out.till = field(b, 5, readTime);
    out.rtime = optionalField(b, 6, readTime);
    out.nonce = field(b, 7, readUInt32);
    // The list of encryption types is capped at kMaxSequenceItems entries.
    out.etypes = field(b, 8, [](Reader& x) {
      return sequenceOf(x, kMaxSequenceItems, "encryption types", readInt32);
    });
    assignPresent(out.addresses, optionalField(b, 9, readHostAddresses));
    out.encAuthorizationData = optionalField(b, 10, readEncryptedData);
    assignPresent(out.additionalTickets, optionalField(b, 11, [](Reader& x) {
                    return sequenceOf(x, kMaxSequenceItems, "additional tickets", readTicket);
                  }));
    b.expectEnd();
    return req;
  });
}

Bytes encodeKdcRep(const KdcRep& rep) {
  return written([&](Writer& w) {
    writeMessage(w, rep.msgType, [&](Writer& s) {
      s.context(0, [](Writer& x) { x.integer(5); });
      s.context(1, [&](Writer& x) { x.integer(rep.msgType); });
      // padata (context 2) is left out when the list is empty.
      if (!rep.padata.empty()) s.context(2, [&](Writer& x) { writeMethodData(x, rep.padata); });
      s.context(3, [&](Writer& x) { x.generalString(rep.crealm); });
      s.context(4, [&](Writer& x) { writePrincipalName(x, rep.cname); });
      s.context(5, [&](Writer& x) { writeTicket(x, rep.ticket); });
      s.context(6, [&](Writer& x) { writeEncryptedData(x, rep.encPart); });
    });
  });
}

Bytes encodeKrbError(const KrbError& e) {
  return written([&](Writer& w) {
    writeMessage(w, kMsgKrbError, [&](Writer& s) {
      s.context(0, [](Writer& x) { x.integer(5); });
      s.context(1, [](Writer& x) { x.integer(kMsgKrbError); });
      // ctime, cusec, crealm, cname, e-text and e-data are written only when set; stime, susec,
      // error-code, realm and sname are always written.
      if (e.ctime) s.context(2, [&](Writer& x) { x.generalizedTime(*e.ctime); });
      if (e.cusec) s.context(3, [&](Writer& x) { x.integer(*e.cusec); });
      s.context(4, [&](Writer& x) { x.generalizedTime(e.stime); });
      s.context(5, [&](Writer& x) { x.integer(e.susec); });
      s.context(6, [&](Writer& x) { x.integer(e.errorCode); });
      if (e.crealm) s.context(7, [&](Writer& x) { x.generalString(*e.crealm); });
      if (e.cname) s.context(8, [&](Writer& x) { writePrincipalName(x, *e.cname); });
      s.context(9, [&](Writer& x) { x.generalString(e.realm); });
      s.context(10, [&](Writer& x) { writePrincipalName(x, e.sname); });
      if (e.eText) s.context(11, [&](Writer& x) { x.generalString(*e.eText); });
      if (e.eData) s.context(12, [&](Writer& x) { x.octetString(*e.eData); });
    });
  });
}

Result<Authenticator> decodeAuthenticator(ByteSpan plaintext) {
  return decodeWhole(plaintext, "Authenticator", true, [](Reader& r) {
    Reader s = enterMessage(r, kMsgAuthenticator);
    Authenticator a;
    expectValue(s, 0, 5, "authenticator version");
    a.crealm = field(s, 1, readString);
    a.cname = field(s, 2, readPrincipalName);
    a.cksum = optionalField(s, 3, readChecksum);
    a.cusec = field(s, 4, readInt32);
    a.ctime = field(s, 5, readTime);
    a.subkey = optionalField(s, 6, readEncryptionKey);
    a.seqNumber = optionalField(s, 7, readUInt32);
    // Authorization data is skipped without being parsed, so an authenticator that carries it
    // still decodes.
    if (s.nextIs(Tag::context(8))) (void)s.readElement();  // authorization-data, not used here
    s.expectEnd();
    return a;
  });
}

Result<ApReq> decodeApReq(ByteSpan data) {
  return decodeWhole(data, "AP-REQ", false, [](Reader& r) {
    Reader s = enterMessage(r, kMsgApReq);
    ApReq req;
    expectValue(s, 0, 5, "protocol version");
    expectValue(s, 1, kMsgApReq, "message type");
    req.apOptions = field(s, 2, readFlags);
    req.ticket = field(s, 3, readTicket);
    // The authenticator stays encrypted here; decodeAuthenticator takes its plaintext once the
    // caller has decrypted it.
    req.authenticator = field(s, 4, readEncryptedData);
    s.expectEnd();
    return req;
  });
}

}  // namespace vexa::krb5
