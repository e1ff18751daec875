// NTLMv2 values published in MS-NLMP section 4.2 (4.2.1 common values, 4.2.4 NTLMv2
// authentication), and the messages this client makes from them. Shared by the unit tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/encoding.h"
#include "support/hex.h"

namespace vexa::ntlm::testdata {

using vexa::testing::hex;

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 4.2.1
inline constexpr std::string_view kUser = "User";
inline constexpr std::string_view kDomain = "Domain";
inline constexpr std::string_view kPassword = "Password";
inline constexpr std::string_view kServerChallenge = "0123456789abcdef";
inline constexpr std::string_view kClientChallenge = "aaaaaaaaaaaaaaaa";
inline constexpr std::string_view kTime = "0000000000000000";

// 4.2.4: MsvAvNbDomainName "Domain", MsvAvNbComputerName "Server", MsvAvEOL.
inline constexpr std::string_view kTargetInfo =
    "02000c00 44006f006d00610069006e00"
    "01000c00 530065007200760065007200"
    "00000000";

// 4.2.2.1.2 NTOWFv1 (MD4 of the UTF-16LE password) and 4.2.4.1.1 NTOWFv2.
inline constexpr std::string_view kNtowfv1 = "a4f49c406510bdcab6824ee7c30fd852";
inline constexpr std::string_view kNtowfv2 = "0c868a403bfd7a93a3001ef22ef02e3f";
// 4.2.4.2.1 LMv2 response, 4.2.4.2.2 NTProofStr.
inline constexpr std::string_view kLmv2Response =
    "86c35097ac9cec102554764a57cccc19 aaaaaaaaaaaaaaaa";
inline constexpr std::string_view kNtProofStr = "68cd0ab851e51c96aabc927bebef6a1c";

// The CHALLENGE_MESSAGE of 4.2.4.3 (target name "Domain", the target info above) with one
// field changed: NEGOTIATE_KEY_EXCH is cleared from its flags (0xe28a8233 -> 0xa28a8233),
// since this client refuses key exchange.
inline constexpr std::string_view kChallenge =
    "4e544c4d53535000 02000000"  // signature, MessageType
    "0c000c00 38000000"          // TargetNameFields
    "33828aa2"                   // NegotiateFlags
    "0123456789abcdef"           // ServerChallenge
    "0000000000000000"           // Reserved
    "24002400 44000000"          // TargetInfoFields
    "06007017 0000000f"          // Version
    "44006f006d00610069006e00"   // TargetName
    "02000c00 44006f006d00610069006e00"
    "01000c00 530065007200760065007200"
    "00000000";

// The AUTHENTICATE_MESSAGE for that challenge, user "User", password "Password", client
// challenge and time as above: no LMv2 (the challenge has target info), no version, no MIC,
// no session key, flags without NEGOTIATE_VERSION (0xa08a8233).
inline constexpr std::string_view kAuthenticate =
    "4e544c4d53535000 03000000"
    "0000 0000 40000000"  // LmChallengeResponseFields: empty
    "5400 5400 40000000"  // NtChallengeResponseFields: 84 bytes at 64
    "0c00 0c00 94000000"  // DomainNameFields: 12 bytes at 148
    "0800 0800 a0000000"  // UserNameFields: 8 bytes at 160
    "0000 0000 a8000000"  // WorkstationFields: empty at 168
    "0000000000000000"    // EncryptedRandomSessionKeyFields: none
    "33828aa0"            // NegotiateFlags
    // NtChallengeResponse: NTProofStr, then temp
    "68cd0ab851e51c96aabc927bebef6a1c"
    "0101000000000000 0000000000000000 aaaaaaaaaaaaaaaa 00000000"
    "02000c00 44006f006d00610069006e00"
    "01000c00 530065007200760065007200"
    "00000000"
    "00000000"
    "44006f006d00610069006e00"  // DomainName "Domain"
    "5500730065007200";         // UserName "User"

}  // namespace vexa::ntlm::testdata
