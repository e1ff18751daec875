/*
 * Tests the DER reader and writer: exact encodings against hex strings, round trips through Writer
 * and Reader, refusal of non-shortest, truncated and out-of-range forms, and the shared, sticky
 * failure of readers and their sub-readers. Most cases write or decode hex input, read it with a
 * fresh Reader, and use why() to put the first failure into assertion messages.
 */
#include "krb5/der.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "krb5/test_bytes.h"

namespace vexa::krb5::der {
namespace {

using testing::hex;
using testing::text;
using testing::toHex;

// The first failure of a reader, for assertion messages.
std::string why(const Reader& r) {
  // status().error() is reached only when the reader has failed.
  return r.ok() ? "" : r.status().error().message();
}

// Each value is written, compared with its hex, read back and checked for trailing bytes. 128
// needs a leading 00 to stay positive, and -129 needs FF 7F.
TEST(Der, IntegerEncodingsAndRoundTrip) {
  struct Case {
    std::int64_t v;
    std::string_view der;
  };
  static constexpr Case kCases[] = {
      {0, "020100"},
      {1, "020101"},
      {-1, "0201ff"},
      {127, "02017f"},
      {128, "02020080"},
      {-128, "020180"},
      {-129, "0202ff7f"},
      {256, "02020100"},
      {INT32_MAX, "02047fffffff"},
      {INT32_MIN, "020480000000"},
      {0xFFFFFFFFLL, "020500ffffffff"},
      {INT64_MAX, "02087fffffffffffffff"},
      {INT64_MIN, "02088000000000000000"},
  };
  for (const Case& c : kCases) {
    Writer w;
    w.integer(c.v);
    EXPECT_EQ(toHex(w.bytes()), c.der) << c.v;
    Reader r(w.bytes());
    const std::int64_t v = r.readInteger();
    ASSERT_TRUE(r.ok()) << why(r);
    EXPECT_EQ(v, c.v);
    r.expectEnd();
    EXPECT_TRUE(r.ok()) << why(r);
  }
}

TEST(Der, IntegerRanges) {
  // Int32 and the UInt32 of nonces and key versions (negative 32-bit values read as their bits).
  struct Case {
    std::string_view der;
    bool int32Ok;
    bool uint32Ok;
    std::uint32_t asUInt32;
  };
  // 0xFFFFFFFF needs five octets, so it fails Int32 but passes UInt32, while 2^32 and -2^31 - 1
  // fall outside both ranges.
  static constexpr Case kCases[] = {
      {"0201ff", true, true, 0xFFFFFFFFu},       {"020500ffffffff", false, true, 0xFFFFFFFFu},
      {"020480000000", true, true, 0x80000000u}, {"02050100000000", false, false, 0},  // 2^32
      {"0205ff7fffffff", false, false, 0},                                             // -2^31 - 1
      {"02047fffffff", true, true, 0x7FFFFFFFu},
  };
  for (const Case& c : kCases) {
    const Bytes b = hex(c.der);
    // Separate readers are used, because a failure from readInt32 would make every later read of
    // the same reader yield 0.
    Reader a(b);
    (void)a.readInt32();
    EXPECT_EQ(a.ok(), c.int32Ok) << c.der;
    Reader u(b);
    const std::uint32_t v = u.readUInt32();
    ASSERT_EQ(u.ok(), c.uint32Ok) << c.der;
    EXPECT_EQ(v, c.asUInt32) << c.der;  // 0 when refused
  }
}

// Encodings a strict DER reader refuses.
TEST(Der, RefusesMalformedEncodings) {
  struct Case {
    std::string_view what;
    std::string_view der;
    bool asInteger;  // read with readInteger, else with readElement
  };
  // The constructed INTEGER fails on its tag, not its contents, and 04ff asks for 127 length
  // octets, beyond the limit of four.
  static constexpr Case kCases[] = {
      {"INTEGER with a superfluous leading zero", "02020001", true},
      {"INTEGER with a superfluous leading ff", "0202ff80", true},
      {"INTEGER without contents", "0200", true},
      {"INTEGER of 9 octets", "0209010000000000000000", true},
      {"constructed INTEGER", "2203020101", true},
      {"indefinite length", "3080020101 0000", false},
      {"long form for a short length", "04810101", false},
      {"length with a leading zero octet", "0482000101", false},
      {"length of five octets", "04850000000001 01", false},
      {"reserved length octet", "04ff", false},
      {"length beyond the buffer", "04050102", false},
      {"length octets missing", "0482", false},
      {"tag alone", "04", false},
      {"empty input", "", false},
  };
  for (const Case& c : kCases) {
    const Bytes b = hex(c.der);
    Reader r(b);
    if (c.asInteger) {
      EXPECT_EQ(r.readInteger(), 0) << c.what;
      EXPECT_FALSE(r.ok()) << c.what;
      continue;
    }
    const Element e = r.readElement();
    ASSERT_FALSE(r.ok()) << c.what;
    // A failed read returns an Element whose encoding is empty.
    EXPECT_TRUE(e.encoding.empty()) << c.what;
    EXPECT_NE(why(r).find("malformed DER"), std::string::npos) << why(r);
  }
}

TEST(Der, LengthForms) {
  // The sizes straddle 128, 256 and 65536, where the length takes one more octet.
  for (std::size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
    Writer w;
    w.octetString(Bytes(n, 0x5A));
    const Bytes& b = w.bytes();
    // One tag octet plus the length octets: the short form below 128, and otherwise 81, 82 or 83
    // followed by one, two or three octets.
    const std::size_t header = n < 128 ? 2 : n < 256 ? 3 : n < 65536 ? 4 : 5;
    ASSERT_EQ(b.size(), header + n) << n;
    Reader r(b);
    const Bytes v = r.readOctetString();
    ASSERT_TRUE(r.ok()) << n << ": " << why(r);
    EXPECT_EQ(v.size(), n);
  }
  EXPECT_EQ(toHex(encodeHeader(Tag::universal(kOctetString), 128)), "048180");
  EXPECT_EQ(toHex(encodeHeader(Tag::universal(kOctetString), 256)), "04820100");
  EXPECT_EQ(toHex(encodeHeader(Tag::context(3), 65536)), "a383010000");
}

TEST(Der, HighTagNumbers) {
  Writer w;
  w.context(31, [](Writer& x) { x.integer(1); });
  w.context(200, [](Writer& x) { x.integer(2); });
  // 31 is the first number that needs the high tag form, BF 1F, and 200 splits into the groups 81
  // 48.
  EXPECT_EQ(toHex(w.bytes()),
            "bf1f03020101"
            "bf814803020102");
  Reader r(w.bytes());
  Reader a = r.enterContext(31);
  ASSERT_TRUE(r.ok()) << why(r);
  EXPECT_EQ(a.readInteger(), 1);
  Reader b = r.enterContext(200);
  ASSERT_TRUE(r.ok()) << why(r);
  EXPECT_EQ(b.readInteger(), 2);
  // Not in the shortest form: a leading 0x80 group, or the high form for a number below 31.
  for (std::string_view bad : {"bf801f03020101", "bf0503020101"}) {
    const Bytes x = hex(bad);
    Reader rr(x);
    (void)rr.readElement();
    EXPECT_FALSE(rr.ok()) << bad;
  }
}

TEST(Der, SubReaderSeesOnlyItsElement) {
  // The SEQUENCE holds 3 octets; the OCTET STRING inside claims 5. The bytes after the SEQUENCE
  // must not be read as part of it.
  const Bytes b = hex("3003 0405 0102 030405");
  Reader r(b);
  Reader seq = r.enterSequence();
  ASSERT_TRUE(r.ok()) << why(r);
  // The sequence holds 04 05 01, and its encoding including the two header octets is 5 bytes.
  EXPECT_EQ(seq.remaining(), 3u);
  EXPECT_EQ(seq.encoding().size(), 5u);
  EXPECT_TRUE(seq.readOctetString().empty());
  ASSERT_FALSE(seq.ok());
  // After the inner header only one content byte remains, which the message reports.
  EXPECT_EQ(why(seq),
            "malformed DER: element OCTET STRING of 5 bytes runs past the end of the data (1 bytes "
            "left)");
}

TEST(Der, FailureIsSharedAndSticky) {
  // SEQUENCE { INTEGER 5, OCTET STRING "ab" } INTEGER 7
  const Bytes b = hex("3007 020105 04026162 020107");
  Reader r(b);
  Reader seq = r.enterSequence();
  // A copy taken before the fault still shares the failure slot.
  const Reader copy = r;
  EXPECT_EQ(seq.readGeneralString(), "");  // an INTEGER is next: the reader fails
  ASSERT_FALSE(seq.ok());
  const std::string first = why(seq);
  EXPECT_EQ(first, "malformed DER: GeneralString expected, found INTEGER");
  // The reader it was entered from, and copies of that, fail with it.
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(copy.ok());
  EXPECT_EQ(why(r), first);
  // Every read after the fault yields an empty value, though well-formed elements follow.
  EXPECT_EQ(seq.readInteger(), 0);
  EXPECT_TRUE(seq.readOctetString().empty());
  EXPECT_EQ(r.readInteger(), 0);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_FALSE(r.more());
  EXPECT_TRUE(r.rest().empty());
  EXPECT_FALSE(r.nextIs(Tag::universal(kInteger)));
  EXPECT_FALSE(r.peekTag().ok());
  // enter on a failed reader returns a reader that shares the failure.
  const Reader entered = r.enterSequence();
  EXPECT_FALSE(entered.ok());
  EXPECT_FALSE(r.enterOptionalContext(0).has_value());
  // Later faults do not replace the first.
  r.fail(Error("another fault"));
  r.expectEnd();
  EXPECT_EQ(why(r), first);
  EXPECT_EQ(why(seq), first);
  // A reader made from bytes has a failure of its own.
  Reader fresh(b);
  EXPECT_TRUE(fresh.ok());
  (void)fresh.enterSequence();
  EXPECT_EQ(fresh.readInteger(), 7);
  fresh.expectEnd();
  EXPECT_TRUE(fresh.ok()) << why(fresh);
}

// nextIs, peekTag and enterOptionalContext all parse a copy, so the cut-short element leaves the
// reader sound until readElement.
TEST(Der, PeekingDoesNotFail) {
  const Bytes b = hex("0403 6162");  // an OCTET STRING cut short
  Reader r(b);
  EXPECT_FALSE(r.nextIs(Tag::universal(kOctetString)));
  auto tag = r.peekTag();
  ASSERT_FALSE(tag.ok());
  EXPECT_EQ(tag.error().message(),
            "malformed DER: element OCTET STRING of 3 bytes runs past the end of the data (2 bytes "
            "left)");
  EXPECT_FALSE(r.enterOptionalContext(0).has_value());
  EXPECT_TRUE(r.ok());  // only a read fails the reader
  // All four bytes remain, because peeking moved nothing.
  EXPECT_EQ(r.remaining(), 4u);
  (void)r.readElement();
  EXPECT_FALSE(r.ok());
}

TEST(Der, NestingDepthCap) {
  // Wraps INTEGER 5 in the given number of SEQUENCEs, sizing each header with encodeHeader.
  auto nested = [](unsigned levels) {
    Bytes b = hex("020105");
    for (unsigned i = 0; i < levels; ++i) {
      Bytes h = encodeHeader(Tag::sequence(), b.size());
      h.insert(h.end(), b.begin(), b.end());
      b = std::move(h);
    }
    return b;
  };
  auto descend = [](const Bytes& b) -> Status {
    Reader r(b);
    while (r.nextIs(Tag::sequence())) r = r.enterSequence();
    EXPECT_EQ(r.readInteger(), r.ok() ? 5 : 0);
    return r.status();
  };
  // Twelve levels reach depth 12 and pass, while a thirteenth is refused with a "nesting deeper"
  // message.
  EXPECT_TRUE(descend(nested(kMaxDepth)).ok());
  auto deep = descend(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("nesting deeper"), std::string::npos)
      << deep.error().message();
}

TEST(Der, GeneralizedTime) {
  struct Case {
    std::string_view text;
    std::int64_t seconds;
  };
  // Covers the epoch, one second before it, a leap day, and 9999-12-31 23:59:59, the largest time
  // written.
  static constexpr Case kCases[] = {
      {"19700101000000Z", 0},  {"20370913024805Z", 2136422885},   {"20240229120000Z", 1709208000},
      {"19691231235959Z", -1}, {"99991231235959Z", 253402300799},
  };
  for (const Case& c : kCases) {
    Writer w;
    w.generalizedTime(c.seconds);
    // Skips the tag octet and the short length 15.
    EXPECT_EQ(std::string(w.bytes().begin() + 2, w.bytes().end()), c.text);
    Reader r(w.bytes());
    const std::int64_t t = r.readGeneralizedTime();
    ASSERT_TRUE(r.ok()) << why(r);
    EXPECT_EQ(t, c.seconds) << c.text;
  }
  // Refused among others: a leap day in 2023, 14 or 16 characters, a missing or lowercase Z, month
  // 13, a fraction, year 0 and minute 60.
  for (std::string_view bad :
       {"20230229000000Z", "2023010100000Z", "20230101000000", "202301010000000", "20231301000000Z",
        "20230101000000.5Z", "20230101000000z", "2023010124000 0Z", "00000101000000Z",
        "20230101006000Z"}) {
    const Bytes c(bad.begin(), bad.end());
    EXPECT_FALSE(decodeGeneralizedTime(c).ok()) << bad;
  }
}

TEST(Der, KerberosFlags) {
  struct Case {
    std::string_view der;
    std::uint32_t flags;
  };
  // Bit 0 is the top bit of the result, so 40 81 00 10 gives 0x40810010 as written.
  static constexpr Case kCases[] = {
      {"030500 40810010", 0x40810010u},
      {"030100", 0},
      {"030200 80", 0x80000000u},
      {"030600 00000001 ff", 0x00000001u},  // bits past 31 ignored
  };
  for (const Case& c : kCases) {
    const Bytes b = hex(c.der);
    Reader r(b);
    const std::uint32_t f = r.readKerberosFlags();
    ASSERT_TRUE(r.ok()) << c.der << ": " << why(r);
    EXPECT_EQ(f, c.flags) << c.der;
  }
  Writer w;
  w.kerberosFlags(0x40810010u);
  EXPECT_EQ(toHex(w.bytes()), "03050040810010");
  // 0300 has no count octet, 030101 has a count of 1 with no data, 03020101 sets an unused bit,
  // and 03020880 has a count of 8.
  for (std::string_view bad : {"0300", "030101", "03020101", "03020880"}) {
    const Bytes b = hex(bad);
    Reader r(b);
    EXPECT_EQ(r.readKerberosFlags(), 0u) << bad;
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(Der, TagsAreChecked) {
  const Bytes b = hex("0403616263");
  Reader r(b);
  (void)r.readInteger();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(why(r).find("INTEGER expected, found OCTET STRING"), std::string::npos) << why(r);
  Reader other(b);
  // A mismatch in enterOptionalContext leaves the reader sound, unlike the failed readInteger
  // above.
  EXPECT_FALSE(other.enterOptionalContext(0).has_value());
  const Bytes s = other.readOctetString();
  ASSERT_TRUE(other.ok()) << why(other);
  EXPECT_EQ(std::string(s.begin(), s.end()), "abc");
  other.expectEnd();
  EXPECT_TRUE(other.ok()) << why(other);

  // INTEGER 1 followed by one stray 00 byte.
  const Bytes trailing = hex("02010100");
  Reader t(trailing);
  (void)t.readInteger();
  ASSERT_TRUE(t.ok());
  t.expectEnd();
  EXPECT_EQ(why(t), "malformed DER: 1 unexpected bytes after the last element");
}

TEST(Der, ObjectIdentifiersAndStrings) {
  Writer w;
  w.objectIdentifier("1.2.840.113554.1.2.2");
  w.objectIdentifier("1.3.6.1.5.5.2");
  w.generalString("ATHENA.MIT.EDU");
  // The arcs 1.2 encode as 2A and 840 as 86 48, and the GeneralString carries its text bytes under
  // tag 1B.
  EXPECT_EQ(toHex(w.bytes()),
            "06092a864886f712010202"
            "06062b0601050502"
            "1b0e415448454e412e4d49542e454455");
  Reader r(w.bytes());
  const Bytes a = r.readObjectIdentifierContents();
  ASSERT_TRUE(r.ok()) << why(r);
  EXPECT_EQ(toHex(a), "2a864886f712010202");
  EXPECT_EQ(toHex(r.readObjectIdentifierContents()), "2b0601050502");
  const std::string s = r.readGeneralString();
  ASSERT_TRUE(r.ok()) << why(r);
  EXPECT_EQ(s, "ATHENA.MIT.EDU");
  // Refused: empty contents, a last octet with the continuation bit set, and a leading 80 group.
  for (std::string_view bad : {"0600", "060186", "06028001"}) {
    const Bytes b = hex(bad);
    Reader rr(b);
    EXPECT_TRUE(rr.readObjectIdentifierContents().empty()) << bad;
    EXPECT_FALSE(rr.ok()) << bad;
  }
}

TEST(Der, NestedWriterComputesLengths) {
  // [APPLICATION 10] SEQUENCE { [1] INTEGER 5, [2] OCTET STRING of 200 bytes }
  Writer w;
  w.application(10, [](Writer& a) {
    a.sequence([](Writer& s) {
      s.context(1, [](Writer& x) { x.integer(5); });
      s.context(2, [](Writer& x) { x.octetString(Bytes(200, 7)); });
    });
  });
  const Bytes& b = w.bytes();
  // The lengths nest: [1] INTEGER is 5 bytes, and [2] around its 203-byte OCTET STRING is 206. The
  // SEQUENCE holds 211 (D3) and takes 214 (D6) with its header, and the application tag adds three
  // more.
  EXPECT_EQ(toHex(Bytes(b.begin(), b.begin() + 14)), "6a81d63081d3a103020105a281cb");
  ASSERT_EQ(b.size(), 3u + 0xd6);
  Reader r(b);
  Reader app = r.enterApplication(10);
  // The reader entered from the whole buffer reports the whole buffer as its encoding.
  EXPECT_EQ(app.encoding().size(), b.size());
  Reader seq = app.enterSequence();
  Reader f1 = seq.enterContext(1);
  EXPECT_EQ(f1.readInteger(), 5);
  Reader f2 = seq.enterContext(2);
  EXPECT_EQ(f2.readOctetString().size(), 200u);
  // Checks that no bytes follow at either the sequence level or the top level.
  seq.expectEnd();
  r.expectEnd();
  EXPECT_TRUE(r.ok()) << why(r);
}

}  // namespace
}  // namespace vexa::krb5::der
