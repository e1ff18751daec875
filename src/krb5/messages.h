// Kerberos messages of RFC 4120 section 5 as the client sends and reads them, and the RFC 4120
// error code table. The GSS-API tokens that carry an AP-REQ are in spnego_tokens.h; the KDC's
// side of these messages (what only tests need) is in testing/kdc_codecs.h.
//
// Decoders take bytes from outside and read them through the strict DER reader (der.h); every
// SEQUENCE OF has a cap. Decoders of encrypted parts (EncKDCRepPart, Authenticator,
// PA-ENC-TS-ENC) ignore bytes after the element, which is where des3 leaves its zero padding.
// Builders take time, randomness (the confounder) and names as arguments, so tests can check
// output byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "krb5/etypes.h"

namespace vexa::krb5 {

// Seconds since 1970 (UTC); written as GeneralizedTime "YYYYMMDDHHMMSSZ".
using KerberosTime = std::int64_t;

// Name types.
inline constexpr std::int32_t kNtUnknown = 0;
inline constexpr std::int32_t kNtPrincipal = 1;
inline constexpr std::int32_t kNtSrvInst = 2;
inline constexpr std::int32_t kNtSrvHst = 3;
inline constexpr std::int32_t kNtEnterprise = 10;

// Message types (the APPLICATION tag numbers).
inline constexpr std::int32_t kMsgTicket = 1;
inline constexpr std::int32_t kMsgAuthenticator = 2;
inline constexpr std::int32_t kMsgAsReq = 10;
inline constexpr std::int32_t kMsgAsRep = 11;
inline constexpr std::int32_t kMsgTgsReq = 12;
inline constexpr std::int32_t kMsgTgsRep = 13;
inline constexpr std::int32_t kMsgApReq = 14;
inline constexpr std::int32_t kMsgApRep = 15;
inline constexpr std::int32_t kMsgEncAsRepPart = 25;
inline constexpr std::int32_t kMsgEncTgsRepPart = 26;
inline constexpr std::int32_t kMsgKrbError = 30;

// PA-DATA types.
inline constexpr std::int32_t kPaTgsReq = 1;
inline constexpr std::int32_t kPaEncTimestamp = 2;
inline constexpr std::int32_t kPaPwSalt = 3;
inline constexpr std::int32_t kPaEtypeInfo = 11;
inline constexpr std::int32_t kPaEtypeInfo2 = 19;
inline constexpr std::int32_t kPaPacRequest = 128;
inline constexpr std::int32_t kPaFxFast = 136;
inline constexpr std::int32_t kPaReqEncPaRep = 149;

// Address types.
inline constexpr std::int32_t kAddrInet = 2;
inline constexpr std::int32_t kAddrInet6 = 24;

// KerberosFlags bit n (bit 0 the most significant).
constexpr std::uint32_t kerberosFlag(unsigned bit) {
  return 0x80000000u >> bit;
}

// KDCOptions.
inline constexpr std::uint32_t kKdcOptForwardable = kerberosFlag(1);
inline constexpr std::uint32_t kKdcOptForwarded = kerberosFlag(2);
inline constexpr std::uint32_t kKdcOptProxiable = kerberosFlag(3);
inline constexpr std::uint32_t kKdcOptProxy = kerberosFlag(4);
inline constexpr std::uint32_t kKdcOptAllowPostdate = kerberosFlag(5);
inline constexpr std::uint32_t kKdcOptPostdated = kerberosFlag(6);
inline constexpr std::uint32_t kKdcOptRenewable = kerberosFlag(8);
inline constexpr std::uint32_t kKdcOptCanonicalize = kerberosFlag(15);
inline constexpr std::uint32_t kKdcOptDisableTransitedCheck = kerberosFlag(26);
inline constexpr std::uint32_t kKdcOptRenewableOk = kerberosFlag(27);
inline constexpr std::uint32_t kKdcOptEncTktInSkey = kerberosFlag(28);
inline constexpr std::uint32_t kKdcOptRenew = kerberosFlag(30);
inline constexpr std::uint32_t kKdcOptValidate = kerberosFlag(31);

// TicketFlags.
inline constexpr std::uint32_t kTktFlagForwardable = kerberosFlag(1);
inline constexpr std::uint32_t kTktFlagForwarded = kerberosFlag(2);
inline constexpr std::uint32_t kTktFlagProxiable = kerberosFlag(3);
inline constexpr std::uint32_t kTktFlagProxy = kerberosFlag(4);
inline constexpr std::uint32_t kTktFlagMayPostdate = kerberosFlag(5);
inline constexpr std::uint32_t kTktFlagPostdated = kerberosFlag(6);
inline constexpr std::uint32_t kTktFlagInvalid = kerberosFlag(7);
inline constexpr std::uint32_t kTktFlagRenewable = kerberosFlag(8);
inline constexpr std::uint32_t kTktFlagInitial = kerberosFlag(9);
inline constexpr std::uint32_t kTktFlagPreAuthent = kerberosFlag(10);
inline constexpr std::uint32_t kTktFlagHwAuthent = kerberosFlag(11);
inline constexpr std::uint32_t kTktFlagTransitedPolicyChecked = kerberosFlag(12);
inline constexpr std::uint32_t kTktFlagOkAsDelegate = kerberosFlag(13);

// APOptions.
inline constexpr std::uint32_t kApOptUseSessionKey = kerberosFlag(1);
inline constexpr std::uint32_t kApOptMutualRequired = kerberosFlag(2);

// Error codes the client acts on (the whole table: findKrbErrorCode).
inline constexpr std::int32_t kKdcErrCPrincipalUnknown = 6;
inline constexpr std::int32_t kKdcErrSPrincipalUnknown = 7;
inline constexpr std::int32_t kKdcErrPreauthFailed = 24;
inline constexpr std::int32_t kKdcErrPreauthRequired = 25;
inline constexpr std::int32_t kKrbApErrSkew = 37;
inline constexpr std::int32_t kKrbErrResponseTooBig = 52;
inline constexpr std::int32_t kKrbErrGeneric = 60;
inline constexpr std::int32_t kKdcErrWrongRealm = 68;

// Caps on SEQUENCE OF read from outside.
inline constexpr std::size_t kMaxNameComponents = 16;
inline constexpr std::size_t kMaxSequenceItems = 64;  // PA-DATA, etypes, addresses, last-req, ...

struct PrincipalName {
  std::int32_t type = kNtPrincipal;
  std::vector<std::string> components;

  // The components joined by "/".
  std::string text() const;
  friend bool operator==(const PrincipalName&, const PrincipalName&) = default;
};
// Names compared as RFC 4120 compares them: the components, not the name type.
bool sameName(const PrincipalName& a, const PrincipalName& b);

struct EncryptedData {
  std::int32_t etype = 0;
  std::optional<std::uint32_t> kvno;
  Bytes cipher;
};

struct Checksum {
  std::int32_t type = 0;
  Bytes value;
};

struct HostAddress {
  std::int32_t type = 0;
  Bytes address;
};

struct PaData {
  std::int32_t type = 0;
  Bytes value;
};

// Ticket ::= [APPLICATION 1]. `encoding` keeps the DER as received; encoders write it
// unchanged when it is not empty.
struct Ticket {
  std::string realm;
  PrincipalName sname;
  EncryptedData encPart;
  Bytes encoding;
};

struct KdcReqBody {
  std::uint32_t kdcOptions = 0;
  std::optional<PrincipalName> cname;  // AS-REQ only
  std::string realm;
  std::optional<PrincipalName> sname;
  std::optional<KerberosTime> from;
  KerberosTime till = 0;
  std::optional<KerberosTime> rtime;
  std::uint32_t nonce = 0;  // keep below 2^31: MIT's KDC refuses larger nonces as an overflow
  std::vector<std::int32_t> etypes;
  std::vector<HostAddress> addresses;  // empty: the field is left out
  std::optional<EncryptedData> encAuthorizationData;
  std::vector<Ticket> additionalTickets;  // empty: left out
};

// AS-REQ (msgType 10) or TGS-REQ (12).
struct KdcReq {
  std::int32_t msgType = kMsgAsReq;
  std::vector<PaData> padata;  // empty: the field is left out
  KdcReqBody body;
};

// AS-REP (11) or TGS-REP (13).
struct KdcRep {
  std::int32_t msgType = kMsgAsRep;
  std::vector<PaData> padata;
  std::string crealm;
  PrincipalName cname;
  Ticket ticket;
  EncryptedData encPart;
};

struct LastReqEntry {
  std::int32_t type = 0;
  KerberosTime value = 0;
};

// EncASRepPart [APPLICATION 25] / EncTGSRepPart [APPLICATION 26] (either tag is read for
// either reply, as peers mix them up).
struct EncKdcRepPart {
  EncryptionKey key;
  std::vector<LastReqEntry> lastReq;
  std::uint32_t nonce = 0;
  std::optional<KerberosTime> keyExpiration;
  std::uint32_t flags = 0;
  KerberosTime authTime = 0;
  std::optional<KerberosTime> startTime;
  KerberosTime endTime = 0;
  std::optional<KerberosTime> renewTill;
  std::string srealm;
  PrincipalName sname;
  std::vector<HostAddress> caddr;
  std::vector<PaData> encPadata;  // [12] of RFC 6806
};

struct KrbError {
  std::optional<KerberosTime> ctime;
  std::optional<std::int32_t> cusec;
  KerberosTime stime = 0;
  std::int32_t susec = 0;
  std::int32_t errorCode = 0;
  std::optional<std::string> crealm;
  std::optional<PrincipalName> cname;
  std::string realm;
  PrincipalName sname;
  std::optional<std::string> eText;
  std::optional<Bytes> eData;
};

struct ETypeInfoEntry {
  std::int32_t etype = 0;
  std::optional<Bytes> salt;
};

struct ETypeInfo2Entry {
  std::int32_t etype = 0;
  std::optional<std::string> salt;
  std::optional<Bytes> s2kparams;
};

struct PaEncTsEnc {
  KerberosTime patimestamp = 0;
  std::optional<std::int32_t> pausec;
};

struct Authenticator {
  std::string crealm;
  PrincipalName cname;
  std::optional<Checksum> cksum;
  std::int32_t cusec = 0;
  KerberosTime ctime = 0;
  std::optional<EncryptionKey> subkey;
  std::optional<std::uint32_t> seqNumber;
};

struct ApReq {
  std::uint32_t apOptions = 0;
  Ticket ticket;
  EncryptedData authenticator;
};

// ---- Encoding and decoding ----

// The APPLICATION tag number of an encoded message (10 AS-REQ ... 30 KRB-ERROR).
Result<std::int32_t> messageType(std::span<const std::uint8_t> data);

Bytes encodePrincipalName(const PrincipalName& name);
Bytes encodeEncryptedData(const EncryptedData& ed);
Result<EncryptedData> decodeEncryptedData(std::span<const std::uint8_t> data);
Bytes encodeTicket(const Ticket& ticket);
Result<Ticket> decodeTicket(std::span<const std::uint8_t> data);

Bytes encodeKdcReqBody(const KdcReqBody& body);
Bytes encodeKdcReq(const KdcReq& req);
// A KDC-REQ around an already encoded KDC-REQ-BODY (the bytes a PA-TGS-REQ checksum covers).
Bytes encodeKdcReq(std::int32_t msgType, std::span<const PaData> padata,
                   std::span<const std::uint8_t> encodedBody);

// msgType: kMsgAsRep or kMsgTgsRep, the type the caller waits for.
Result<KdcRep> decodeKdcRep(std::span<const std::uint8_t> data, std::int32_t msgType);

Result<EncKdcRepPart> decodeEncKdcRepPart(std::span<const std::uint8_t> plaintext);
// appTag: kMsgEncAsRepPart or kMsgEncTgsRepPart.
Bytes encodeEncKdcRepPart(const EncKdcRepPart& part, std::int32_t appTag);

Result<KrbError> decodeKrbError(std::span<const std::uint8_t> data);

// METHOD-DATA (SEQUENCE OF PA-DATA), as found in KRB-ERROR e-data.
Result<std::vector<PaData>> decodeMethodData(std::span<const std::uint8_t> data);
Bytes encodeMethodData(std::span<const PaData> padata);

Result<std::vector<ETypeInfoEntry>> decodeETypeInfo(std::span<const std::uint8_t> data);
Bytes encodeETypeInfo(std::span<const ETypeInfoEntry> entries);
Result<std::vector<ETypeInfo2Entry>> decodeETypeInfo2(std::span<const std::uint8_t> data);
Bytes encodeETypeInfo2(std::span<const ETypeInfo2Entry> entries);

Bytes encodePaEncTsEnc(const PaEncTsEnc& ts);
Result<PaEncTsEnc> decodePaEncTsEnc(std::span<const std::uint8_t> plaintext);

Bytes encodeAuthenticator(const Authenticator& auth);

Bytes encodeApReq(const ApReq& req);

// ---- Builders ----

// PA-ENC-TIMESTAMP (type 2): PA-ENC-TS-ENC {now, usec} encrypted with the client key under key
// usage 1; kvno is the key version to name in the EncryptedData (nullopt: left out).
// An empty confounder means a random one.
Result<PaData> makePaEncTimestamp(KeyView key, std::optional<std::uint32_t> kvno, KerberosTime now,
                                  std::int32_t usec, std::span<const std::uint8_t> confounder = {});

// AP-REQ for `ticket`: the authenticator encrypted with the ticket's session key under `usage`
// (kUsageApReqAuthenticator for a service, kUsageTgsReqAuthenticator inside a TGS-REQ).
Result<Bytes> buildApReq(const Ticket& ticket, KeyView sessionKey, const Authenticator& auth,
                         std::uint32_t apOptions, std::int32_t usage,
                         std::span<const std::uint8_t> confounder = {});

// TGS-REQ: `body` with a PA-TGS-REQ whose authenticator (crealm, cname, now, usec) carries the
// session key type's checksum of the encoded body under key usage 6 and is encrypted under
// key usage 7. Returns the whole TGS-REQ.
Result<Bytes> buildTgsReq(const KdcReqBody& body, const Ticket& tgt, KeyView tgtSessionKey,
                          const std::string& crealm, const PrincipalName& cname, KerberosTime now,
                          std::int32_t usec, std::span<const std::uint8_t> confounder = {});

// ---- Error codes ----

struct KrbErrorCodeInfo {
  std::int32_t code;
  std::string_view name;         // "KDC_ERR_PREAUTH_FAILED"
  std::string_view description;  // "Pre-authentication information was invalid"
};
// The RFC 4120 section 7.5.9 row of a code, or nullptr.
const KrbErrorCodeInfo* findKrbErrorCode(std::int32_t code);
// "KRB Error: (24) KDC_ERR_PREAUTH_FAILED Pre-authentication information was invalid", followed
// by " - " and the e-text when the error carries one.
std::string krbErrorText(const KrbError& err);

}  // namespace vexa::krb5
