/*
 * Checks the NTLM code against the published NTLMv2 values and against challenges built byte by
 * byte, comparing whole messages and exact error texts. makeChallenge lays out a CHALLENGE_MESSAGE
 * with the target name at offset 48 and the target information right after it. avPairs builds
 * target information, and authField reads a payload field back out of an AUTHENTICATE_MESSAGE
 * through its length and offset. fixedEntropy pins the client challenge and the clock, so
 * authenticateMessage gives the same bytes on every run and can be compared with the published
 * message. Most tests run from makeChallenge or the published challenge, through parseChallenge or
 * authenticateMessage, to authField.
 */
#include "ntlm/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "ntlm/test_vectors.h"

namespace vexa::ntlm {
namespace {

using testdata::hex;
using testdata::join;

// Callers pass 16 hex digits, which fill the 8 bytes exactly; the array starts zeroed, so fewer
// digits would leave trailing zero bytes.
ChallengeBytes challengeOf(std::string_view h) {
  const Bytes b = hex(h);
  ChallengeBytes c{};
  std::copy(b.begin(), b.end(), c.begin());
  return c;
}

Entropy fixedEntropy(std::string_view clientChallenge = testdata::kClientChallenge,
                     std::uint64_t now = 0) {
  const ChallengeBytes c = challengeOf(clientChallenge);
  // Both lambdas capture by value, so the returned Entropy keeps working after c and now are gone.
  // Every call gives the same challenge and the same time, and the time only shows in the message
  // when the server sent no usable MsvAvTimestamp.
  return Entropy{[c]() -> Result<ChallengeBytes> { return c; }, [now] { return now; }};
}

// Little-endian helpers for building and reading messages in tests.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  // Low byte first: put16(b, 12, 0x000C) writes 0C at 12 and 00 at 13.
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Byte i takes bits 8i to 8i+7, so put32(b, 8, 2) writes 02 00 00 00 at offsets 8 to 11.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(ByteSpan b, std::size_t at) {
  // The lower three bytes promote to int and still fit after shifts of 0, 8 or 16. A top byte of
  // 0x80 or more shifted by 24 would leave int's range, so only that byte is cast to std::uint32_t
  // first.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Payload field i of an AUTHENTICATE_MESSAGE: 0 Lm, 1 Nt, 2 Domain, 3 User, 4 Workstation.
Bytes authField(ByteSpan msg, int i) {
  // Each field header in the fixed part is 8 bytes (16-bit length, 16-bit maximum, 32-bit offset),
  // starting at 12. Field 1, the NT response, therefore has its length at 20 and its offset at 24;
  // the maximum is not read.
  const std::size_t at = 12 + 8 * static_cast<std::size_t>(i);
  const std::size_t len = msg[at] | msg[at + 1] << 8;
  const std::size_t off = get32(msg, at + 4);
  // The bytes are copied out of msg, so the result does not depend on msg staying alive.
  return Bytes(msg.begin() + static_cast<std::ptrdiff_t>(off),
               msg.begin() + static_cast<std::ptrdiff_t>(off + len));
}

// A CHALLENGE_MESSAGE with the given flags, target name and target info (offsets 48 and on).
Bytes makeChallenge(std::uint32_t flags, const Bytes& name, const Bytes& info) {
  // The 48-byte fixed part starts zero-filled, so bytes 32 to 39 stay zero. The signature goes at
  // 0, message type 2 at 8, the name's length, maximum and offset at 12, 14 and 16, the flags at
  // 20 and the server challenge at 24.
  Bytes m(48, 0);
  const Bytes sig = hex("4e544c4d53535000");
  std::copy(sig.begin(), sig.end(), m.begin());
  put32(m, 8, 2);
  put16(m, 12, static_cast<std::uint16_t>(name.size()));
  put16(m, 14, static_cast<std::uint16_t>(name.size()));
  put32(m, 16, 48);
  put32(m, 20, flags);
  const Bytes sc = hex(testdata::kServerChallenge);
  std::copy(sc.begin(), sc.end(), m.begin() + 24);
  put16(m, 40, static_cast<std::uint16_t>(info.size()));
  put16(m, 42, static_cast<std::uint16_t>(info.size()));
  // The target information follows the name directly. With utf16le("Domain"), which is 12 bytes,
  // its offset is 48 + 12 = 60; with no name it is 48.
  put32(m, 44, static_cast<std::uint32_t>(48 + name.size()));
  m.insert(m.end(), name.begin(), name.end());
  m.insert(m.end(), info.begin(), info.end());
  return m;
}

// Flags for every built challenge. The tests add or clear single named bits, such as
// kNegotiateLmKey, kNegotiateKeyExch or kNegotiateUnicode, to reach each refusal. Without such a
// change the challenge is accepted.
constexpr std::uint32_t kFlags = 0xa28a8233;

// Each step is checked against its published value before the next one uses it: NTOWFv2, the MD4
// hash of the UTF-16LE password, the client blob, NTProofStr, and then the full NT and LMv2
// responses.
TEST(Ntlmv2, PublishedValues) {
  const auto key = ntowfv2(testdata::kPassword, testdata::kUser, testdata::kDomain);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(Bytes(key->begin(), key->end()), hex(testdata::kNtowfv2));

  const auto nthash = md4(utf16le(testdata::kPassword));
  ASSERT_TRUE(nthash);
  EXPECT_EQ(Bytes(nthash->begin(), nthash->end()), hex(testdata::kNtowfv1));

  const ChallengeBytes server = challengeOf(testdata::kServerChallenge);
  const ChallengeBytes client = challengeOf(testdata::kClientChallenge);
  const Bytes time = hex(testdata::kTime);
  const Bytes info = hex(testdata::kTargetInfo);
  const Bytes blob = ntlmv2ClientBlob(time, client, info);
  // 2 + 6 + 8 + 8 + 4 = 28 bytes come before the target information. That is the 28 in the NT
  // response sizes checked further down.
  EXPECT_EQ(blob, join({hex("0101000000000000 0000000000000000 aaaaaaaaaaaaaaaa 00000000"), info,
                        hex("00000000")}));

  const auto proof = ntProofStr(*key, server, blob);
  ASSERT_TRUE(proof);
  EXPECT_EQ(Bytes(proof->begin(), proof->end()), hex(testdata::kNtProofStr));

  const auto nt = ntlmv2Response(*key, server, client, time, info);
  ASSERT_TRUE(nt);
  Bytes wantNt = hex(testdata::kNtProofStr);
  wantNt.insert(wantNt.end(), blob.begin(), blob.end());
  // The NT response is NTProofStr followed by the same blob, so its first 16 bytes are the proof.
  EXPECT_EQ(nt->toBytes(), wantNt);

  const auto lm = lmv2Response(*key, server, client);
  ASSERT_TRUE(lm);
  EXPECT_EQ(lm->toBytes(), hex(testdata::kLmv2Response));
}

// NTOWFv2 upper-cases the user but keeps the domain as given, so "user" and "USER" give one key
// while "Dom" and "DOM" give two. d and e show that the upper-casing follows Unicode, not only
// ASCII.
TEST(Ntlmv2, UserIsUpperCasedTheDomainIsNot) {
  const auto a = ntowfv2("pw", "user", "Dom");
  const auto b = ntowfv2("pw", "USER", "Dom");
  const auto c = ntowfv2("pw", "USER", "DOM");
  const auto d = ntowfv2("pw", "пользователь", "");
  const auto e = ntowfv2("pw", "ПОЛЬЗОВАТЕЛЬ", "");
  ASSERT_TRUE(a && b && c && d && e);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*b, *c);
  EXPECT_EQ(*d, *e);
}

// The message has 12 bytes of signature and type, then 20 bytes of flags and two field headers,
// then the 8-byte version. The payload therefore starts at 12 + 20 + 8 = 40 = 0x28, and with a
// 6-byte domain the empty workstation field points to 0x2e = 46.
TEST(NegotiateMessage, Bytes) {
  const std::string_view fixed = "4e544c4d53535000 01000000";
  const std::string_view version = "0601 b11d 000000 0f";
  const struct {
    std::string_view domain, want;
  } cases[] = {
      // plain user, and user@domain: no domain
      {"", "010088a0 0000 0000 28000000 0000 0000 28000000"},
      // DOMAIN\user: OEM_DOMAIN_SUPPLIED, the domain in upper case after the fixed part
      {"Domain", "011088a0 0600 0600 28000000 0000 0000 2e000000"},
      // a Cyrillic domain, upper-cased by Unicode's mapping: "ДОМ" in UTF-8
      {"дом", "011088a0 0600 0600 28000000 0000 0000 2e000000"},
  };
  // "DOMAIN" is 6 ASCII bytes and "ДОМ" is 3 letters of 2 UTF-8 bytes each, so both cases show the
  // length 0600. The domain is sent as the bytes of its upper-cased UTF-8, not as UTF-16.
  const Bytes payloads[] = {{}, hex("444f4d41494e"), hex("d094 d09e d09c")};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto msg = negotiateMessage(cases[i].domain);
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(*msg, join({hex(fixed), hex(cases[i].want), hex(version), payloads[i]}))
        << cases[i].domain;
  }
}

TEST(NegotiateMessage, DomainTooLongForItsField) {
  // 0xFFFF is the largest length the 16-bit field holds. One byte more, 65536, is refused, and the
  // error text gives the size.
  EXPECT_TRUE(negotiateMessage(std::string(0xFFFF, 'd')));
  const auto msg = negotiateMessage(std::string(0x10000, 'd'));
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().message(), "domain name of 65536 bytes is too long for an NTLM message");
}

TEST(ParseChallenge, PublishedChallenge) {
  // The published challenge holds two pairs, identifier 2 and then 1. targetInfoRaw keeps the
  // whole field, MsvAvEOL included, as it came.
  const auto cm = parseChallenge(hex(testdata::kChallenge));
  ASSERT_TRUE(cm) << cm.error().message();
  EXPECT_EQ(cm->flags, kFlags);
  EXPECT_EQ(cm->serverChallenge, challengeOf(testdata::kServerChallenge));
  EXPECT_EQ(cm->targetName, "Domain");
  EXPECT_EQ(cm->targetInfoRaw, hex(testdata::kTargetInfo));
  ASSERT_EQ(cm->targetInfo.size(), 2u);
  EXPECT_EQ(cm->targetInfo[0].id, 2);
  EXPECT_EQ(cm->targetInfo[0].value, utf16le("Domain"));
  EXPECT_EQ(cm->targetInfo[1].id, 1);
  EXPECT_EQ(cm->targetInfo[1].value, utf16le("Server"));
}

TEST(ParseChallenge, OemTargetNameIsReadAsBytes) {
  // Without kNegotiateUnicode the target name's bytes are taken as they are, with no UTF-16
  // decoding. An empty target info field leaves targetInfoRaw empty.
  const auto cm = parseChallenge(makeChallenge(kFlags & ~kNegotiateUnicode, hex("414243"), {}));
  ASSERT_TRUE(cm) << cm.error().message();
  EXPECT_EQ(cm->targetName, "ABC");
  EXPECT_TRUE(cm->targetInfoRaw.empty());
}

TEST(ParseChallenge, ErrorTable) {
  // The target name is "Domain" in UTF-16, 12 bytes, and the target information ends at 68 + 36 =
  // 104, the message's last byte. So 93 + 12 = 105 and 69 + 36 = 105 each pass the end by one, as
  // does a length of 37 at 68.
  const Bytes valid = hex(testdata::kChallenge);  // 104 bytes; target info at 68, 36 bytes
  auto with = [&](auto change) {
    Bytes b = valid;
    change(b);
    return b;
  };
  // Challenges with no target name and only the given target information, used to cut the reading
  // short inside an AV pair.
  auto infoOf = [&](const std::string& h) { return makeChallenge(kFlags, {}, hex(h)); };
  const struct {
    const char* what;
    Bytes in;
    std::string want;
  } cases[] = {
      {"empty", {}, "EOF"},
      {"inside the fixed part", Bytes(valid.begin(), valid.begin() + 47), "unexpected EOF"},
      {"signature", with([](Bytes& b) { b[6] = 'Q'; }),
       "message is not a valid challenge message: {Signature:[78 84 76 77 83 83 81 0] "
       "MessageType:2}"},
      {"message type", with([](Bytes& b) { put32(b, 8, 3); }),
       "message is not a valid challenge message: {Signature:[78 84 76 77 83 83 80 0] "
       "MessageType:3}"},
      {"target name past the end", with([](Bytes& b) { put32(b, 16, 93); }),
       "error reading data, varField extends beyond buffer"},
      {"target name of odd length", with([](Bytes& b) { put16(b, 12, 11); }),
       "unicode (UTF 16 LE) specified, but uneven data length"},
      {"target info one byte past the end", with([](Bytes& b) { put32(b, 44, 69); }),
       "error reading data, varField extends beyond buffer"},
      {"target info offset + length overflows 32 bits",
       with([](Bytes& b) { put32(b, 44, 0xFFFFFFF0u); }),
       "error reading data, varField extends beyond buffer"},
      {"target info longer than the message", with([](Bytes& b) { put16(b, 40, 37); }),
       "error reading data, varField extends beyond buffer"},
      // Target info pointing into the fixed part reads "NT" as an identifier and "LM" as a
      // length: the pair claims 0x4d4c bytes where 32 are left.
      {"target info before the payload", with([](Bytes& b) { put32(b, 44, 0); }),
       "expected to read 19788 bytes, got only 32"},
      {"AV pair longer than what is left", with([](Bytes& b) { put16(b, 70, 0x30); }),
       "expected to read 48 bytes, got only 32"},
      {"no MsvAvEOL", with([](Bytes& b) { put16(b, 40, 32); }), "EOF"},
      {"inside an identifier", infoOf("02000200 4100 01"), "unexpected EOF"},
      {"inside a length", infoOf("0200 02"), "unexpected EOF"},
      {"before a length", infoOf("0200"), "EOF"},
      {"right before a value", infoOf("02000200"), "EOF"},
      {"right before an empty value", infoOf("02000000"), "EOF"},
  };
  // A read that finds nothing yields "EOF"; one that stops partway through a field yields
  // "unexpected EOF". The first pair's length sits at 68 + 2 = 70, so 0x30 there claims 48 bytes
  // where 36 - 4 = 32 remain. For the overflow case, 0xFFFFFFF0 + 36 wraps to 20 in 32 bits, and
  // the expected text shows that the wrapped sum is not accepted.
  for (const auto& c : cases) {
    const auto cm = parseChallenge(c.in);
    ASSERT_FALSE(cm) << c.what;
    EXPECT_EQ(cm.error().message(), c.want) << c.what;
  }
}

TEST(ParseChallenge, EdgesThatRead) {
  const struct {
    const char* what;
    std::string info;
    std::size_t pairs;
  } cases[] = {
      {"MsvAvEOL without its length", "0200 0000 0000", 1},
      {"empty value followed by more", "0200 0000 0000 0000", 1},
      {"bytes after MsvAvEOL are kept raw", "0000 0000 ffff", 0},
  };
  for (const auto& c : cases) {
    const Bytes info = hex(c.info);
    // With no target name the information sits at offset 48. The pair count covers only the pairs
    // before MsvAvEOL, and an MsvAvEOL identifier with no length bytes after it still ends the
    // list. targetInfoRaw keeps the whole field, trailing bytes included.
    const auto cm = parseChallenge(makeChallenge(kFlags, {}, info));
    ASSERT_TRUE(cm) << c.what << ": " << cm.error().message();
    EXPECT_EQ(cm->targetInfo.size(), c.pairs) << c.what;
    EXPECT_EQ(cm->targetInfoRaw, info) << c.what;
  }
  // A zero-length field is not looked at, whatever its offset.
  Bytes b = makeChallenge(kFlags, {}, {});
  // Offsets of 0xFFFFFFFF would lie far past the end, so the successful parse shows that a
  // zero-length field's offset is never checked against the message size.
  put32(b, 16, 0xFFFFFFFFu);
  put32(b, 44, 0xFFFFFFFFu);
  EXPECT_TRUE(parseChallenge(b));
}

TEST(AuthenticateMessage, PublishedChallengeGivesExactBytes) {
  // The published target information has no MsvAvTimestamp, so the blob's time comes from the
  // fixed clock of 0. That matches the zero time in the published blob checked above.
  const auto msg = authenticateMessage(hex(testdata::kChallenge), testdata::kUser,
                                       testdata::kPassword, true, fixedEntropy());
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->toBytes(), hex(testdata::kAuthenticate));
}

TEST(AuthenticateMessage, WithoutTargetInfoCarriesLmv2) {
  // With an empty target info field the LMv2 response is sent and equals the published one. The NT
  // response is 16 + 28 + 0 + 4 = 48 bytes, and the domain field holds the target name because the
  // user wrote none.
  const Bytes challenge = makeChallenge(kFlags, utf16le("Domain"), {});
  const auto msg =
      authenticateMessage(challenge, testdata::kUser, testdata::kPassword, true, fixedEntropy());
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(authField(*msg, 0), hex(testdata::kLmv2Response));
  EXPECT_EQ(authField(*msg, 1).size(), 16u + 28u + 4u);
  EXPECT_EQ(authField(*msg, 2), utf16le("Domain"));
}

// The blob's time (bytes 24-31 of the NT response, after NTProofStr and the blob's header) is
// the server's MsvAvTimestamp when it has the 8 bytes of a FILETIME, else the clock. The target
// info goes into the blob as it came either way.
TEST(AuthenticateMessage, TimestampFromTheServerElseTheClock) {
  // 0x0807060504030201 written little-endian gives the bytes 01 to 08, so a case that falls back
  // to the clock shows 0102030405060708 at bytes 24 to 31.
  const std::string_view clock = "0102030405060708";  // the FILETIME below, little-endian
  const struct {
    const char* what;
    std::string_view info, time;
  } cases[] = {
      {"server timestamp", "07000800 1112131415161718 00000000", "1112131415161718"},
      {"after other pairs", "02000c00 44006f006d00610069006e00 07000800 1112131415161718 00000000",
       "1112131415161718"},
      {"no timestamp", "00000000", clock},
      {"7 bytes are ignored", "07000700 11121314151617 00000000", clock},
      {"9 bytes are ignored", "07000900 111213141516171819 00000000", clock},
      {"an empty value is ignored", "07000000 00000000", clock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes info = hex(c.info);
    const auto msg = authenticateMessage(makeChallenge(kFlags, {}, info), "u", "p", true,
                                         fixedEntropy("1111111111111111", 0x0807060504030201ULL));
    ASSERT_TRUE(msg) << msg.error().message();
    const Bytes nt = authField(*msg, 1);
    // The size is the same whichever time source wins. An ignored 7- or 9-byte MsvAvTimestamp
    // still stays in the target information copied into the blob.
    ASSERT_EQ(nt.size(), 16u + 28u + info.size() + 4u);
    EXPECT_EQ(Bytes(nt.begin() + 24, nt.begin() + 32), hex(c.time));
    // Bytes 32 to 39 hold the fixed client challenge and 40 to 43 the blob's four zero bytes, so
    // the target information starts at 44.
    EXPECT_EQ(Bytes(nt.begin() + 32, nt.begin() + 40), hex("1111111111111111"));
    EXPECT_EQ(Bytes(nt.begin() + 44, nt.end()), join({info, hex("00000000")}));
  }

  // 2000-01-01T00:00:00Z
  EXPECT_EQ(filetimeFromUnixNanos(946684800LL * 1000000000LL), 125911584000000000ULL);
}

TEST(AuthenticateMessage, DomainOnlyWhenNeeded) {
  const Bytes challenge = hex(testdata::kChallenge);
  // A bare name with domainNeeded true takes its domain from the target name. A name holding "@"
  // with false sends no domain and the whole name as the user.
  const auto needed = authenticateMessage(challenge, "user", "pw", true, fixedEntropy());
  const auto notNeeded =
      authenticateMessage(challenge, "user@example.org", "pw", false, fixedEntropy());
  ASSERT_TRUE(needed && notNeeded);
  EXPECT_EQ(authField(*needed, 2), utf16le("Domain"));
  EXPECT_EQ(authField(*needed, 3), utf16le("user"));  // unchanged, upper-cased only inside NTOWFv2
  EXPECT_EQ(authField(*notNeeded, 2), Bytes{});
  EXPECT_EQ(authField(*notNeeded, 3), utf16le("user@example.org"));
  // The workstation field is empty here as well.
  EXPECT_EQ(authField(*notNeeded, 4), Bytes{});
}

// AV pairs (MS-NLMP 2.2.2.1) with UTF-16LE values, ending in MsvAvEOL.
Bytes avPairs(std::initializer_list<std::pair<std::uint16_t, std::string_view>> pairs) {
  // Each pair is a little-endian 16-bit identifier, a 16-bit byte length and the UTF-16LE value;
  // four zero bytes then close the list as MsvAvEOL with length 0. {kAvNbDomainName, "WEBDOM"}
  // becomes 02 00 0C 00 and 12 value bytes.
  Bytes out;
  for (const auto& [id, text] : pairs) {
    const Bytes value = utf16le(text);
    out.insert(out.end(), {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                           static_cast<std::uint8_t>(value.size()),
                           static_cast<std::uint8_t>(value.size() >> 8)});
    out.insert(out.end(), value.begin(), value.end());
  }
  out.insert(out.end(), 4, 0);
  return out;
}

// The domain a response names: the one the user wrote when it is not the server's own in any
// of the forms the challenge gives (target name, NetBIOS and DNS domain name, letter case
// aside), else the target name; no domain for a name with "@".
TEST(ResponseDomain, WrittenDomainUnlessItIsTheServersOwn) {
  const Bytes published = hex(testdata::kChallenge);  // "Domain", MsvAvNbDomainName "Domain"
  const Bytes web = makeChallenge(kFlags, utf16le("WEB"),
                                  avPairs({{kAvNbDomainName, "WEBDOM"},
                                           {1, "FRONT"},
                                           {kAvDnsDomainName, "web.example"},
                                           {3, "front.web.example"}}));
  // Neither a target name nor target information, so the server names no domain in any form.
  const Bytes bare = makeChallenge(kFlags, {}, {});  // no target name, no target info
  const Bytes cyrillic =
      makeChallenge(kFlags, utf16le("Домен"), avPairs({{kAvNbDomainName, "Домен"}}));
  const struct {
    const char* what;
    const Bytes& challenge;
    std::string_view written;
    bool needed;
    std::string_view want;
  } cases[] = {
      {"bare user name", published, "", true, "Domain"},
      {"the target name", published, "Domain", true, "Domain"},
      {"the target name in other case", published, "dOMAIN", true, "Domain"},
      {"another domain", published, "Corp", true, "Corp"},
      {"user@domain", published, "", false, ""},
      {"NetBIOS domain name", web, "webdom", true, "WEB"},
      {"DNS domain name", web, "WEB.Example", true, "WEB"},
      {"a computer name is no domain", web, "front", true, "front"},
      {"a trusted domain", web, "ADTEST", true, "ADTEST"},
      {"no target at all, bare name", bare, "", true, ""},
      {"no target at all, written domain", bare, "WRONGDOM", true, "WRONGDOM"},
      {"Cyrillic, other case", cyrillic, "дОМЕН", true, "Домен"},
      {"Cyrillic, another domain", cyrillic, "корп", true, "корп"},
  };
  // Each case is checked twice: once through responseDomain on the parsed challenge, and once as
  // the domain field of the message authenticateMessage builds from the same inputs. "front"
  // equals the value of pair 1, which is not one of the pairs compared, so it stays the written
  // domain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parseChallenge(c.challenge);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(responseDomain(*parsed, c.written, c.needed), c.want);
    const auto msg =
        authenticateMessage(c.challenge, "User", c.written, "Password", c.needed, fixedEntropy());
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(authField(*msg, 2), utf16le(c.want));
  }
}

// The published exchange is unchanged when the user writes the server's own domain; another
// domain goes into the message and into NTOWFv2 as written, and the whole message differs only
// in the domain field and the NTLMv2 proof.
TEST(AuthenticateMessage, WrittenDomainInTheMessageAndTheHash) {
  const Bytes challenge = hex(testdata::kChallenge);
  // Writing the server's own name in any letter case gives the published message unchanged,
  // because the domain then becomes the target name "Domain" as the server wrote it.
  for (std::string_view same : {"Domain", "DOMAIN", "domain"}) {
    const auto msg = authenticateMessage(challenge, testdata::kUser, same, testdata::kPassword,
                                         true, fixedEntropy());
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(msg->toBytes(), hex(testdata::kAuthenticate)) << same;
  }

  const auto msg = authenticateMessage(challenge, "User", "Corp", "Password", true, fixedEntropy());
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(authField(*msg, 2), utf16le("Corp"));
  EXPECT_EQ(authField(*msg, 3), utf16le("User"));
  const Bytes nt = authField(*msg, 1);
  const Bytes published = authField(hex(testdata::kAuthenticate), 1);
  ASSERT_EQ(nt.size(), published.size());
  // Only the first 16 bytes, NTProofStr, differ from the published NT response. The blob after
  // them comes from the time, the client challenge and the target information, and the domain
  // changes none of these.
  EXPECT_EQ(Bytes(nt.begin() + 16, nt.end()), Bytes(published.begin() + 16, published.end()));
  const auto key = ntowfv2("Password", "User", "Corp");
  ASSERT_TRUE(key);
  const auto proof =
      ntProofStr(*key, challengeOf(testdata::kServerChallenge), Bytes(nt.begin() + 16, nt.end()));
  ASSERT_TRUE(proof);
  // Recomputing the proof with NTOWFv2 over "Corp" shows that the written domain, not the target
  // name, keyed the hash.
  EXPECT_EQ(Bytes(nt.begin(), nt.begin() + 16), Bytes(proof->begin(), proof->end()));
  EXPECT_NE(Bytes(nt.begin(), nt.begin() + 16), hex(testdata::kNtProofStr));

  // Without target information the LMv2 response is keyed with the same hash.
  const Bytes noInfo = makeChallenge(kFlags, utf16le("Domain"), {});
  const auto lm = authenticateMessage(noInfo, "User", "Corp", "Password", true, fixedEntropy());
  ASSERT_TRUE(lm);
  const auto lmv2 = lmv2Response(*key, challengeOf(testdata::kServerChallenge),
                                 challengeOf(testdata::kClientChallenge));
  ASSERT_TRUE(lmv2);
  EXPECT_EQ(authField(*lm, 0), lmv2->toBytes());
  EXPECT_EQ(authField(*lm, 2), utf16le("Corp"));
}

// The cases fix the order of the checks. An empty user and password are refused before the empty
// challenge is parsed, LM_KEY is reported ahead of KEY_EXCH, and KEY_EXCH ahead of a missing
// Unicode flag. Parse errors come back with parseChallenge's own text.
TEST(AuthenticateMessage, RefusalsInTheirOrder) {
  const Bytes valid = hex(testdata::kChallenge);
  const struct {
    const char* what;
    std::string user, password;
    Bytes challenge;
    std::string want;
  } cases[] = {
      {"anonymous, before the challenge is read",
       "",
       "",
       {},
       "anonymous authentication not supported"},
      {"LM_KEY", "u", "p", makeChallenge(kFlags | kNegotiateLmKey, {}, {}),
       "only NTLM v2 is supported, but server requested v1 (NTLMSSP_NEGOTIATE_LM_KEY)"},
      {"LM_KEY before KEY_EXCH", "u", "p",
       makeChallenge(kFlags | kNegotiateLmKey | kNegotiateKeyExch, {}, {}),
       "only NTLM v2 is supported, but server requested v1 (NTLMSSP_NEGOTIATE_LM_KEY)"},
      {"KEY_EXCH", "u", "p", makeChallenge(kFlags | kNegotiateKeyExch, {}, {}),
       "key exchange requested but not supported (NTLMSSP_NEGOTIATE_KEY_EXCH)"},
      {"KEY_EXCH before Unicode", "u", "p",
       makeChallenge((kFlags | kNegotiateKeyExch) & ~kNegotiateUnicode, {}, {}),
       "key exchange requested but not supported (NTLMSSP_NEGOTIATE_KEY_EXCH)"},
      {"no Unicode", "u", "p", makeChallenge(kFlags & ~kNegotiateUnicode, {}, {}),
       "only unicode is supported"},
      {"challenge errors pass through", "u", "p", Bytes(valid.begin(), valid.begin() + 10),
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    const auto msg = authenticateMessage(c.challenge, c.user, c.password, true, fixedEntropy());
    ASSERT_FALSE(msg) << c.what;
    EXPECT_EQ(msg.error().message(), c.want) << c.what;
  }
  // A user name alone or a password alone is not anonymous.
  EXPECT_TRUE(authenticateMessage(valid, "u", "", true, fixedEntropy()));
  EXPECT_TRUE(authenticateMessage(valid, "", "p", true, fixedEntropy()));
}

TEST(AuthenticateMessage, RandomSourceFailureEndsIt) {
  // The random source's error is returned with its text as it is, in place of a message.
  Entropy broken{[]() -> Result<ChallengeBytes> { return Error("no randomness"); },
                 [] { return std::uint64_t{0}; }};
  const auto msg = authenticateMessage(hex(testdata::kChallenge), "u", "p", true, broken);
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().message(), "no randomness");
}

TEST(AuthenticateMessage, LargeTargetInfoIsSizedNotTruncated) {
  // 40 pairs of 1000 bytes each and MsvAvEOL: about 40 KB of target info.
  Bytes info;
  for (int i = 0; i < 40; ++i) {
    // Each pair has identifier 0x000A and length E8 03, which is 1000 little-endian, and is filled
    // with its index. That makes 40 × 1004 + 4 = 40164 bytes in all.
    info.insert(info.end(), {0x0A, 0x00, 0xE8, 0x03});
    info.insert(info.end(), 1000, static_cast<std::uint8_t>(i));
  }
  info.insert(info.end(), 4, 0);
  const auto msg =
      authenticateMessage(makeChallenge(kFlags, {}, info), "u", "p", true, fixedEntropy());
  ASSERT_TRUE(msg) << msg.error().message();
  const Bytes nt = authField(*msg, 1);
  // 16 + 28 + 40164 + 4 = 40212 bytes, still under the 65535 a 16-bit length field holds.
  ASSERT_EQ(nt.size(), 16 + 28 + info.size() + 4);
  EXPECT_EQ(Bytes(nt.begin() + 44, nt.end() - 4), info);
  // 64 bytes of fixed part plus 40212 of NT response plus 2 for "u" in UTF-16 is 40278.
  EXPECT_EQ(msg->size(), 64 + nt.size() + 2);  // no LMv2, empty domain, user "u"

  // The biggest target info a challenge can carry no longer fits the 16-bit response field.
  Bytes huge(0xFFFF, 0);
  const auto refused =
      authenticateMessage(makeChallenge(kFlags, {}, huge), "u", "p", true, fixedEntropy());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "target information of 65535 bytes is too long for an NTLMv2 response");
}

TEST(AuthenticateMessage, LongNamesAndPasswords) {
  const Bytes challenge = hex(testdata::kChallenge);
  // 32767 characters: 65534 bytes of UTF-16, the most the field holds.
  const auto longest =
      authenticateMessage(challenge, std::string(32767, 'u'), "p", false, fixedEntropy());
  ASSERT_TRUE(longest) << longest.error().message();
  EXPECT_EQ(authField(*longest, 3).size(), 65534u);

  const struct {
    const char* what;
    std::string user;
    bool domainNeeded;
    std::string want;
  } cases[] = {
      {"ASCII", std::string(32768, 'u'), false, "user name is too long for an NTLM message"},
      // 40000 Cyrillic letters: 80000 bytes of UTF-8 and of UTF-16 alike
      {"Cyrillic",
       [] {
         std::string s;
         for (int i = 0; i < 40000; ++i) s += "ж";
         return s;
       }(),
       false, "user name is too long for an NTLM message"},
  };
  for (const auto& c : cases) {
    const auto msg = authenticateMessage(challenge, c.user, "p", c.domainNeeded, fixedEntropy());
    ASSERT_FALSE(msg) << c.what;
    EXPECT_EQ(msg.error().message(), c.want) << c.what;
  }

  // A password has no length field: a megabyte of it is hashed like any other.
  const auto bigPassword =
      authenticateMessage(challenge, "u", std::string(1 << 20, 'p'), true, fixedEntropy());
  EXPECT_TRUE(bigPassword);
}

}  // namespace
}  // namespace vexa::ntlm
