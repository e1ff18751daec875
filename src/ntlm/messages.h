// NTLM messages (MS-NLMP 2.2) and the NTLMv2 computations (MS-NLMP 3.3.2). Pure code: the
// client challenge and the clock come in as arguments, so every result is reproducible.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "ntlm/crypto.h"

namespace vexa::ntlm {

// NegotiateFlags bits (MS-NLMP 2.2.2.5).
inline constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr std::uint32_t kNegotiateLmKey = 0x00000080;
inline constexpr std::uint32_t kNegotiateOemDomainSupplied = 0x00001000;
inline constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr std::uint32_t kNegotiateVersion = 0x02000000;
inline constexpr std::uint32_t kNegotiate128 = 0x20000000;
inline constexpr std::uint32_t kNegotiateKeyExch = 0x40000000;
inline constexpr std::uint32_t kNegotiate56 = 0x80000000;

// What our NEGOTIATE_MESSAGE always asks for: 0xA0880001.
inline constexpr std::uint32_t kNegotiateDefaultFlags =
    kNegotiateUnicode | kNegotiateExtendedSessionSecurity | kNegotiateTargetInfo | kNegotiate128 |
    kNegotiate56;

// AV pair identifiers (MS-NLMP 2.2.2.1) that the client looks at.
inline constexpr std::uint16_t kAvEol = 0;
inline constexpr std::uint16_t kAvNbDomainName = 2;
inline constexpr std::uint16_t kAvDnsDomainName = 4;
inline constexpr std::uint16_t kAvTimestamp = 7;

using ChallengeBytes = std::array<std::uint8_t, 8>;

struct AvPair {
  std::uint16_t id = 0;
  Bytes value;
};

// A CHALLENGE_MESSAGE as read from the server (MS-NLMP 2.2.1.2).
struct ChallengeMessage {
  std::uint32_t flags = 0;
  ChallengeBytes serverChallenge{};
  std::string targetName;          // UTF-8 (decoded from UTF-16LE when the Unicode flag is set)
  std::vector<AvPair> targetInfo;  // the pairs before MsvAvEOL, in order
  Bytes targetInfoRaw;             // the target information exactly as received; empty if none

  // The value of the last pair with this identifier, or nullptr.
  const Bytes* avValue(std::uint16_t id) const;
};

// NEGOTIATE_MESSAGE (MS-NLMP 2.2.1.1): the default flags, plus OEM_DOMAIN_SUPPLIED and the
// upper-cased domain as plain bytes when a domain is given; no workstation; version 6.1.7601
// revision 15.
Result<Bytes> negotiateMessage(std::string_view domain);

// Reads a CHALLENGE_MESSAGE. The error texts are those a user sees inside the HTTP client's
// error, so they are fixed.
Result<ChallengeMessage> parseChallenge(ByteSpan data);

// NTOWFv2 = HMAC_MD5(MD4(UNICODE(password)), UNICODE(Uppercase(user) + domain))  (3.3.2)
Result<Hash16> ntowfv2(std::string_view password, std::string_view user, std::string_view domain);

// temp = 0x01 0x01, Z(6), Time, ClientChallenge, Z(4), TargetInfo, Z(4)  (3.3.2)
Bytes ntlmv2ClientBlob(ByteSpan timestamp, const ChallengeBytes& clientChallenge,
                       ByteSpan targetInfo);

// NTProofStr = HMAC_MD5(NTOWFv2, ServerChallenge + temp)  (3.3.2)
Result<Hash16> ntProofStr(const Hash16& key, const ChallengeBytes& serverChallenge, ByteSpan blob);

// NtChallengeResponse = NTProofStr + temp  (3.3.2). A password equivalent: it is wiped when it
// goes, as is the LMv2 response.
Result<crypto::SecretBytes> ntlmv2Response(const Hash16& key, const ChallengeBytes& serverChallenge,
                                           const ChallengeBytes& clientChallenge,
                                           ByteSpan timestamp, ByteSpan targetInfo);

// LmChallengeResponse = HMAC_MD5(NTOWFv2, ServerChallenge + ClientChallenge) + ClientChallenge
Result<crypto::SecretBytes> lmv2Response(const Hash16& key, const ChallengeBytes& serverChallenge,
                                         const ChallengeBytes& clientChallenge);

// What the AUTHENTICATE_MESSAGE takes from the system: the client challenge and, when the
// server sent no MsvAvTimestamp, the time as a FILETIME (100 ns units since 1601-01-01 UTC).
struct Entropy {
  std::function<Result<ChallengeBytes>()> clientChallenge;
  std::function<std::uint64_t()> now;
};

// The secure random source and the system clock.
Entropy systemEntropy();

// The FILETIME of a Unix time in nanoseconds.
std::uint64_t filetimeFromUnixNanos(std::int64_t unixNanos);

// The domain that the response names and that NTOWFv2 is computed over:
//   - empty when the user's name holds "@" (!domainNeeded): the name is sent whole;
//   - the domain as the user wrote it (DOMAIN\user) when it names another domain than the
//     server's: it differs, ignoring letter case, from the challenge's target name and from
//     every MsvAvNbDomainName and MsvAvDnsDomainName of its target information. A user of a
//     trusted domain answers for that domain, and a server that announces no domain at all
//     gets the domain the user wrote, for its domain controller to judge;
//   - otherwise (a bare name, or a written domain that is the server's own in one of its
//     forms) the challenge's target name, as the server wrote it.
std::string responseDomain(const ChallengeMessage& challenge, std::string_view writtenDomain,
                           bool domainNeeded);

// Answers a challenge with an NTLMv2 AUTHENTICATE_MESSAGE (MS-NLMP 2.2.1.3): 64-byte fixed
// part, no version, no MIC, no session key; flags are the challenge's without
// NEGOTIATE_VERSION. The domain of the answer is responseDomain(). Empty user and password are
// refused before the challenge is read. The message carries the NTLMv2 response, so it is built
// in SecretBytes, as every part of the response is on the way.
Result<crypto::SecretBytes> authenticateMessage(ByteSpan challenge, std::string_view user,
                                                std::string_view writtenDomain,
                                                std::string_view password, bool domainNeeded,
                                                const Entropy& entropy);
// The same for a user name that carried no domain.
Result<crypto::SecretBytes> authenticateMessage(ByteSpan challenge, std::string_view user,
                                                std::string_view password, bool domainNeeded,
                                                const Entropy& entropy);

}  // namespace vexa::ntlm
