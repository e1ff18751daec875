#include "ntlm/messages.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "ntlm/bytes.h"

namespace vexa::ntlm {

namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint32_t kNegotiateType = 1;
constexpr std::uint32_t kChallengeType = 2;
constexpr std::uint32_t kAuthenticateType = 3;

constexpr std::size_t kNegotiateFixed = 40;
constexpr std::size_t kChallengeFixed = 48;
constexpr std::size_t kAuthenticateFixed = 64;
// Lengths of message fields are 16 bits wide.
constexpr std::size_t kMaxField = 0xFFFF;

// Seconds from 1601-01-01 to 1970-01-01, in 100 ns units.
constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

ByteSpan asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A (length, maximum length, offset) field header.
template <class Buffer>
void writeField(BasicByteWriter<Buffer>& w, std::size_t length, std::size_t offset) {
  w.u16(static_cast<std::uint16_t>(length));
  w.u16(static_cast<std::uint16_t>(length));
  w.u32(static_cast<std::uint32_t>(offset));
}

// The received header as a record with its field names:
// {Signature:[78 84 76 77 83 83 80 0] MessageType:3}
std::string headerText(ByteSpan signature, std::uint32_t type) {
  std::string out = "{Signature:[";
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(signature[i]);
  }
  return cat(out, "] MessageType:", type, "}");
}

// Adds sizes of message parts, refusing a total that no longer fits 32-bit offsets.
bool addSize(std::size_t& total, std::size_t n) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (total > kMax || n > kMax - total) return false;
  total += n;
  return true;
}

}  // namespace

const Bytes* ChallengeMessage::avValue(std::uint16_t id) const {
  const Bytes* found = nullptr;
  for (const auto& p : targetInfo) {
    if (p.id == id) found = &p.value;
  }
  return found;
}

Result<Bytes> negotiateMessage(std::string_view domain) {
  const std::string upper = unicodeUpper(domain);
  if (upper.size() > kMaxField) {
    return Error(cat("domain name of ", upper.size(), " bytes is too long for an NTLM message"));
  }
  std::uint32_t flags = kNegotiateDefaultFlags;
  if (!upper.empty()) flags |= kNegotiateOemDomainSupplied;

  ByteWriter w(kNegotiateFixed + upper.size());
  w.bytes(kSignature);
  w.u32(kNegotiateType);
  w.u32(flags);
  writeField(w, upper.size(), kNegotiateFixed);      // DomainNameFields
  writeField(w, 0, kNegotiateFixed + upper.size());  // WorkstationFields
  w.u8(6);                                           // ProductMajorVersion
  w.u8(1);                                           // ProductMinorVersion
  w.u16(7601);                                       // ProductBuild
  w.zeros(3);                                        // Reserved
  w.u8(15);                                          // NTLMRevisionCurrent
  w.bytes(asBytes(upper));
  return std::move(w).finish();
}

Result<ChallengeMessage> parseChallenge(ByteSpan data) {
  Cursor message(data);
  Cursor h = message.sub(kChallengeFixed);
  if (!h) return eofError(h);

  // The fixed part is all there, so none of these reads can fail.
  const auto signature = h.bytes(8);
  const std::uint32_t type = h.u32le();
  const std::uint16_t nameLen = h.u16le();
  h.skip(2);  // TargetNameMaxLen
  const std::uint32_t nameOffset = h.u32le();
  ChallengeMessage cm;
  cm.flags = h.u32le();
  const auto serverChallenge = h.bytes(8);
  std::memcpy(cm.serverChallenge.data(), serverChallenge.data(), cm.serverChallenge.size());
  h.skip(8);  // Reserved
  const std::uint16_t infoLen = h.u16le();
  h.skip(2);  // TargetInfoMaxLen
  const std::uint32_t infoOffset = h.u32le();

  if (std::memcmp(signature.data(), kSignature, sizeof kSignature) != 0 || type != kChallengeType) {
    return Error(cat("message is not a valid challenge message: ", headerText(signature, type)));
  }

  if (nameLen > 0) {
    const Cursor field = message.payload(nameOffset, nameLen);
    if (!field) return Error("error reading data, varField extends beyond buffer");
    const ByteSpan name = field.rest();
    if (cm.flags & kNegotiateUnicode) {
      if (name.size() % 2 != 0) {
        return Error("unicode (UTF 16 LE) specified, but uneven data length");
      }
      cm.targetName = fromUtf16le(name.data(), name.size());
    } else {
      cm.targetName.assign(reinterpret_cast<const char*>(name.data()), name.size());
    }
  }

  if (infoLen > 0) {
    Cursor pairs = message.payload(infoOffset, infoLen);
    if (!pairs) return Error("error reading data, varField extends beyond buffer");
    const ByteSpan info = pairs.rest();
    cm.targetInfoRaw.assign(info.begin(), info.end());
    // AV pairs up to MsvAvEOL. At most 64 KiB of them (the length field is 16 bits), so the
    // list is bounded by the message itself.
    for (;;) {
      const std::uint16_t id = pairs.u16le();
      if (!pairs) return eofError(pairs);
      if (id == kAvEol) break;
      const std::uint16_t length = pairs.u16le();
      if (!pairs) return eofError(pairs);
      // Nothing left for the value is "EOF", even for an empty value; a value cut short says
      // how much of it there was.
      if (pairs.atEnd()) return Error("EOF");
      const auto value = pairs.bytes(length);
      if (!pairs) {
        return Error(cat("expected to read ", length, " bytes, got only ", pairs.shortfall().left));
      }
      cm.targetInfo.push_back(AvPair{id, Bytes(value.begin(), value.end())});
    }
  }
  return cm;
}

Result<Hash16> ntowfv2(std::string_view password, std::string_view user, std::string_view domain) {
  const auto ntHash = md4(utf16leSecret(password).bytes());
  if (!ntHash) return ntHash.error();
  std::string identity = unicodeUpper(user);
  identity.append(domain);
  return hmacMd5(*ntHash, {utf16le(identity)});
}

Bytes ntlmv2ClientBlob(ByteSpan timestamp, const ChallengeBytes& clientChallenge,
                       ByteSpan targetInfo) {
  Bytes temp;
  temp.reserve(8 + timestamp.size() + clientChallenge.size() + 4 + targetInfo.size() + 4);
  temp.insert(temp.end(), {1, 1, 0, 0, 0, 0, 0, 0});
  temp.insert(temp.end(), timestamp.begin(), timestamp.end());
  temp.insert(temp.end(), clientChallenge.begin(), clientChallenge.end());
  temp.insert(temp.end(), {0, 0, 0, 0});
  temp.insert(temp.end(), targetInfo.begin(), targetInfo.end());
  temp.insert(temp.end(), {0, 0, 0, 0});
  return temp;
}

Result<Hash16> ntProofStr(const Hash16& key, const ChallengeBytes& serverChallenge, ByteSpan blob) {
  return hmacMd5(key, {serverChallenge, blob});
}

Result<crypto::SecretBytes> ntlmv2Response(const Hash16& key, const ChallengeBytes& serverChallenge,
                                           const ChallengeBytes& clientChallenge,
                                           ByteSpan timestamp, ByteSpan targetInfo) {
  const Bytes temp = ntlmv2ClientBlob(timestamp, clientChallenge, targetInfo);
  auto proof = ntProofStr(key, serverChallenge, temp);
  if (!proof) return proof.error();
  auto out = crypto::SecretBytes::joined({*proof, temp});
  OPENSSL_cleanse(proof->data(), proof->size());
  return out;
}

Result<crypto::SecretBytes> lmv2Response(const Hash16& key, const ChallengeBytes& serverChallenge,
                                         const ChallengeBytes& clientChallenge) {
  auto mac = hmacMd5(key, {serverChallenge, clientChallenge});
  if (!mac) return mac.error();
  auto out = crypto::SecretBytes::joined({*mac, clientChallenge});
  OPENSSL_cleanse(mac->data(), mac->size());
  return out;
}

std::uint64_t filetimeFromUnixNanos(std::int64_t unixNanos) {
  return static_cast<std::uint64_t>(unixNanos) / 100 + kFiletimeUnixEpoch;
}

Entropy systemEntropy() {
  return Entropy{[]() -> Result<ChallengeBytes> {
                   ChallengeBytes c{};
                   if (auto st = randomBytes(c); !st) return std::move(st).error();
                   return c;
                 },
                 []() -> std::uint64_t {
                   const auto since = std::chrono::system_clock::now().time_since_epoch();
                   return filetimeFromUnixNanos(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
                 }};
}

std::string responseDomain(const ChallengeMessage& challenge, std::string_view writtenDomain,
                           bool domainNeeded) {
  if (!domainNeeded) return {};
  if (writtenDomain.empty()) return challenge.targetName;
  const std::string written = unicodeUpper(writtenDomain);
  if (written == unicodeUpper(challenge.targetName)) return challenge.targetName;
  for (const AvPair& pair : challenge.targetInfo) {
    if (pair.id != kAvNbDomainName && pair.id != kAvDnsDomainName) continue;
    if (pair.value.size() % 2 != 0) continue;  // not UTF-16LE: names no domain
    if (written == unicodeUpper(fromUtf16le(pair.value.data(), pair.value.size()))) {
      return challenge.targetName;
    }
  }
  return std::string(writtenDomain);
}

Result<crypto::SecretBytes> authenticateMessage(ByteSpan challenge, std::string_view user,
                                                std::string_view password, bool domainNeeded,
                                                const Entropy& entropy) {
  return authenticateMessage(challenge, user, {}, password, domainNeeded, entropy);
}

Result<crypto::SecretBytes> authenticateMessage(ByteSpan challenge, std::string_view user,
                                                std::string_view writtenDomain,
                                                std::string_view password, bool domainNeeded,
                                                const Entropy& entropy) {
  if (user.empty() && password.empty()) return Error("anonymous authentication not supported");

  auto parsed = parseChallenge(challenge);
  if (!parsed) return std::move(parsed).error();
  const ChallengeMessage& cm = *parsed;

  if (cm.flags & kNegotiateLmKey) {
    return Error("only NTLM v2 is supported, but server requested v1 (NTLMSSP_NEGOTIATE_LM_KEY)");
  }
  if (cm.flags & kNegotiateKeyExch) {
    return Error("key exchange requested but not supported (NTLMSSP_NEGOTIATE_KEY_EXCH)");
  }

  const std::string domain = responseDomain(cm, writtenDomain, domainNeeded);

  // The server's MsvAvTimestamp (a FILETIME, 8 bytes) is used as it came; without one, or when
  // its value is not 8 bytes long (such a pair is ignored), the current time.
  Bytes timestamp;
  if (const Bytes* t = cm.avValue(kAvTimestamp); t != nullptr && t->size() == 8) {
    timestamp = *t;
  } else {
    ByteWriter w(8);
    w.u64(entropy.now());
    timestamp = *std::move(w).finish();
  }

  auto clientChallenge = entropy.clientChallenge();
  if (!clientChallenge) return std::move(clientChallenge).error();

  auto key = ntowfv2(password, user, domain);
  if (!key) return key.error();
  // The NTLMv2 hash is the password's equivalent: wiped on every way out of here.
  struct WipeOnExit {
    Hash16& hash;
    ~WipeOnExit() { OPENSSL_cleanse(hash.data(), hash.size()); }
  } wipeKey{*key};
  auto nt = ntlmv2Response(*key, cm.serverChallenge, *clientChallenge, timestamp, cm.targetInfoRaw);
  if (!nt) return std::move(nt).error();
  crypto::SecretBytes lm;
  if (cm.targetInfoRaw.empty()) {
    auto lmv2 = lmv2Response(*key, cm.serverChallenge, *clientChallenge);
    if (!lmv2) return std::move(lmv2).error();
    lm = std::move(*lmv2);
  }

  if (!(cm.flags & kNegotiateUnicode)) return Error("only unicode is supported");

  // Layout first: every part is checked against its 16-bit length field, the total against
  // 32-bit offsets; then the message is written into a buffer of exactly that size.
  if (nt->size() > kMaxField) {
    return Error(cat("target information of ", cm.targetInfoRaw.size(),
                     " bytes is too long for an NTLMv2 response"));
  }
  const auto domainSize = utf16Size(domain, kMaxField);
  if (!domainSize) return Error("domain name is too long for an NTLM message");
  const auto userSize = utf16Size(user, kMaxField);
  if (!userSize) return Error("user name is too long for an NTLM message");
  std::size_t total = kAuthenticateFixed;
  if (!addSize(total, lm.size()) || !addSize(total, nt->size()) || !addSize(total, *domainSize) ||
      !addSize(total, *userSize)) {
    return Error("NTLM message too long");
  }
  const Bytes domain16 = utf16le(domain);
  const Bytes user16 = utf16le(user);

  SecretByteWriter w(total);
  w.bytes(kSignature);
  w.u32(kAuthenticateType);
  std::size_t offset = kAuthenticateFixed;
  writeField(w, lm.size(), offset);  // LmChallengeResponseFields
  offset += lm.size();
  writeField(w, nt->size(), offset);  // NtChallengeResponseFields
  offset += nt->size();
  writeField(w, domain16.size(), offset);  // DomainNameFields
  offset += domain16.size();
  writeField(w, user16.size(), offset);  // UserNameFields
  offset += user16.size();
  writeField(w, 0, offset);  // WorkstationFields: none
  w.zeros(8);                // EncryptedRandomSessionKeyFields: none
  w.u32(cm.flags & ~kNegotiateVersion);
  w.bytes(lm);
  w.bytes(*nt);
  w.bytes(domain16);
  w.bytes(user16);
  return std::move(w).finish();
}

}  // namespace vexa::ntlm
