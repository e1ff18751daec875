/*
 * Tests the keytab reader, key choice and file loading. Byte-level cases are built from big-endian
 * pieces joined with cat, so each error text can be checked down to its file offset. Key-choice
 * cases use keytabs built in memory with fromEntries, and round trips go through serializeKeytab
 * and back through parse. The load tests use a private temporary directory, and one test runs the
 * system's ktutil when it is present.
 */
#include "krb5/keytab.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krb5/etypes.h"
#include "krb5/testing/keytab_writer.h"

namespace vexa::krb5 {
namespace {

using B = std::vector<std::uint8_t>;

// Encodes a 32-bit value most significant byte first, the integer order of version 2. Negative
// record lengths are passed through a uint32 cast, so -3 becomes FF FF FF FD.
B be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Joins byte pieces in argument order into one buffer, e.g. cat({{5, 2}, be32(0)}) gives 5 2 0 0 0
// 0.
B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every entry made here is in realm EXAMPLE.ORG with name type 1. Only the components, etype, key
// version, timestamp and key fill byte vary, so a test can tell entries apart by their kvno or key
// bytes.
KeytabEntry entry(std::vector<std::string> name, std::int32_t etype, std::uint32_t kvno,
                  std::uint32_t ts, std::uint8_t fill = 0x11) {
  KeytabEntry e;
  e.realm = "EXAMPLE.ORG";
  e.components = std::move(name);
  e.nameType = 1;
  e.timestamp = ts;
  e.kvno = kvno;
  e.keyType = etype;
  // Etypes 18 and 20 get a 32-byte key and any other etype gets 16 bytes. Every byte holds `fill`,
  // so key equality shows which entry findKey returned.
  e.key.assign(etype == 18 || etype == 20 ? 32 : 16, fill);
  return e;
}

// The body of one version-2 record: svc/host@R, name type 1, ts 7, kvno8 2, type 17, 2-byte key.
const B kRecordV2 = {0, 2, 0, 1, 'R', 0, 3, 's', 'v', 'c', 0,  4, 'h', 'o',  's', 't',
                     0, 0, 0, 1, 0,   0, 0, 7,   2,   0,   17, 0, 2,   0xAA, 0xBB};

// Each case fails before any record is read: fewer than two bytes, a first byte other than 5, or a
// version other than 1 or 2. For the version-3 case the trailing zeros are never looked at.
TEST(KeytabParse, HeaderErrors) {
  const struct {
    B data;
    const char* message;
  } cases[] = {
      {{}, "byte array is less than 2 bytes: 0"},
      {{5}, "byte array is less than 2 bytes: 1"},
      {{4, 2}, "invalid keytab data. First byte does not equal 5"},
      {{5, 0}, "invalid keytab data. Keytab version is neither 1 nor 2"},
      {{5, 3, 0, 0, 0, 0}, "invalid keytab data. Keytab version is neither 1 nor 2"},
  };
  for (const auto& c : cases) {
    auto kt = Keytab::parse(c.data);
    ASSERT_FALSE(kt.ok());
    EXPECT_EQ(kt.error().message(), c.message);
  }
}

// Offsets count from the start of the file: two header bytes, then the record's length at offset
// 2. The hole case reads be32(-9) as a hole of 9 bytes, with only the 2 bytes after the length
// left.
TEST(KeytabParse, OverrunsNameLengthsAndNoBytes) {
  const struct {
    B data;
    const char* message;
  } cases[] = {
      // A record longer than the file.
      {cat({{5, 2}, be32(40), {'s', 'e', 'c', 'r', 'e', 't'}}),
       "invalid keytab data: record at offset 2 has length 40 but only 6 bytes remain"},
      // A hole longer than the file.
      {cat({{5, 2}, be32(static_cast<std::uint32_t>(-9)), {0, 0}}),
       "invalid keytab data: hole at offset 2 has length 9 but only 2 bytes remain"},
      // The realm's length runs past the record.
      {cat({{5, 2}, be32(6), {0, 1, 0, 9, 'R', 'E'}}),
       "invalid keytab data: realm at offset 10 needs 9 bytes but only 2 remain"},
      // The key runs past the record (record cut two bytes short).
      {cat({{5, 2}, be32(29), B(kRecordV2.begin(), kRecordV2.end() - 2)}),
       "invalid keytab data: key at offset 35 needs 2 bytes but only 0 remain"},
      // The most negative length is a hole of 2^31 bytes.
      {cat({{5, 2}, be32(0x80000000u)}),
       "invalid keytab data: hole at offset 2 has length 2147483648 but only 0 bytes remain"},
  };
  for (const auto& c : cases) {
    auto kt = Keytab::parse(c.data);
    ASSERT_FALSE(kt.ok()) << c.message;
    EXPECT_EQ(kt.error().message(), c.message);
  }
}

// kRecordV2 is 31 bytes and sits at offset 6, after the header and the length. Its realm length is
// at 8 and the realm byte at 10, the components start at 11, and the name type is at 22, the
// timestamp at 26, the 8-bit kvno at 30, the key type at 31, the key length at 33 and the key at
// 35.
TEST(KeytabParse, CutRecordNamesTheFieldThatRunsShort) {
  // The record of kRecordV2 cut to its first `keep` bytes, its length saying so: the error names
  // the first field that does not fit, where it starts in the file and what it lacks.
  const struct {
    std::size_t keep;
    const char* message;
  } cases[] = {
      {1, "principal component count at offset 6 needs 2 bytes but only 1 remain"},
      {3, "realm at offset 8 needs 2 bytes but only 1 remain"},
      {4, "realm at offset 10 needs 1 bytes but only 0 remain"},
      {9, "name component at offset 13 needs 3 bytes but only 2 remain"},
      {12, "name component at offset 18 needs 4 bytes but only 0 remain"},
      {18, "name type at offset 22 needs 4 bytes but only 2 remain"},
      {20, "timestamp at offset 26 needs 4 bytes but only 0 remain"},
      {24, "key version at offset 30 needs 1 bytes but only 0 remain"},
      {26, "key type at offset 31 needs 2 bytes but only 1 remain"},
      {28, "key length at offset 33 needs 2 bytes but only 1 remain"},
      {30, "key at offset 35 needs 2 bytes but only 1 remain"},
  };
  for (const auto& c : cases) {
    // Takes the first `keep` bytes of the record, e.g. keep 18 stops two bytes into the 4-byte
    // name type at offset 22.
    const B rec(kRecordV2.begin(), kRecordV2.begin() + static_cast<std::ptrdiff_t>(c.keep));
    // The length field matches the cut, so the error comes from a field inside the record, never
    // from a record longer than the file.
    auto kt = Keytab::parse(cat({{5, 2}, be32(static_cast<std::uint32_t>(c.keep)), rec}));
    ASSERT_FALSE(kt.ok()) << c.keep;
    EXPECT_EQ(kt.error().message(), std::string("invalid keytab data: ") + c.message) << c.keep;
  }
  // Every cut fails; the whole record reads.
  for (std::size_t keep = 1; keep < kRecordV2.size(); ++keep) {
    // Every prefix from 1 to 30 bytes must fail, so no cut point can yield a partial entry.
    const B rec(kRecordV2.begin(), kRecordV2.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_FALSE(Keytab::parse(cat({{5, 2}, be32(static_cast<std::uint32_t>(keep)), rec})).ok())
        << keep;
  }
  // The full 31 bytes parse. Fewer than four bytes are left after the key, so no 32-bit kvno is
  // read.
  EXPECT_TRUE(
      Keytab::parse(cat({{5, 2}, be32(static_cast<std::uint32_t>(kRecordV2.size())), kRecordV2}))
          .ok());
}

// Both caps are checked while reading a well-formed record, which ends in a parse error rather
// than a truncated entry.
TEST(KeytabParse, Caps) {
  // 65 name components.
  B rec = {0, 65, 0, 1, 'R'};
  // Each component is a length of 1 and the byte 'x', so only the count of 65 breaks the rule.
  for (int i = 0; i < 65; ++i) rec.insert(rec.end(), {0, 1, 'x'});
  auto kt = Keytab::parse(cat({{5, 2}, be32(static_cast<std::uint32_t>(rec.size())), rec}));
  ASSERT_FALSE(kt.ok());
  EXPECT_EQ(kt.error().message(),
            "invalid keytab data: entry at offset 6 has 65 name components, more than 64");

  // A key of 2000 bytes.
  B big = {0, 1, 0, 1, 'R', 0, 1, 'a', 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 18, 0x07, 0xD0};
  // The length bytes 0x07 0xD0 say 2000, and 2000 zero bytes follow, so the key fits the record
  // but exceeds kKeytabMaxKeyLength. The offset in the error, 25, is that of the key length field,
  // not of the key bytes at 27.
  big.resize(big.size() + 2000, 0);
  // The record length covers the 21 header bytes of the entry and the 2000 key bytes.
  kt = Keytab::parse(cat({{5, 2}, be32(static_cast<std::uint32_t>(big.size())), big}));
  ASSERT_FALSE(kt.ok());
  EXPECT_EQ(kt.error().message(),
            "invalid keytab data: key at offset 25 is 2000 bytes long, more than 1024");
}

// The hole is skipped by its length. The zero length after the record stops the parse, so the five
// bytes after it are never read as a record.
TEST(KeytabParse, Version2RecordHolesAndEnd) {
  // hole of 3 bytes, a record, then a zero length that ends the file before trailing bytes.
  const B data = cat({{5, 2},
                      be32(static_cast<std::uint32_t>(-3)),
                      {0, 0, 0},
                      be32(static_cast<std::uint32_t>(kRecordV2.size())),
                      kRecordV2,
                      be32(0),
                      {0xde, 0xad, 0xbe, 0xef, 0x01}});
  // Any failure message is streamed into the assertion output to show why the parse was rejected.
  auto kt = Keytab::parse(data);
  ASSERT_TRUE(kt.ok()) << kt.error().message();
  ASSERT_EQ(kt->entries().size(), 1u);
  const KeytabEntry& e = kt->entries()[0];
  EXPECT_EQ(e.realm, "R");
  EXPECT_EQ(e.components, (std::vector<std::string>{"svc", "host"}));
  EXPECT_EQ(e.nameType, 1);
  EXPECT_EQ(e.timestamp, 7u);
  EXPECT_EQ(e.kvno, 2u);  // fewer than four bytes after the key: the 8-bit version stands
  EXPECT_EQ(e.keyType, 17);
  EXPECT_TRUE(e.key == (B{0xAA, 0xBB}));
  EXPECT_EQ(e.principalText(), "svc/host@R");

  // Fewer than four bytes after the last record end the file too.
  auto tail = Keytab::parse(
      cat({{5, 2}, be32(static_cast<std::uint32_t>(kRecordV2.size())), kRecordV2, {1, 2, 3}}));
  // Three trailing bytes cannot hold a record length, so the parse stops there with the one entry.
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->entries().size(), 1u);

  // The header alone is an empty keytab.
  auto empty = Keytab::parse(B{5, 2});
  // Two header bytes and nothing else parse to zero entries without error.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The 32-bit field is appended after the key. A value of 0 leaves the 8-bit 2 in place and
// kvno8Only set, while 2 written in the 32-bit field clears kvno8Only even though the number is
// the same.
TEST(KeytabParse, ThirtyTwoBitKeyVersion) {
  const struct {
    std::uint32_t kvno32;
    std::uint32_t want;
    bool kvno8Only;
  } cases[] = {{0, 2, true}, {300, 300, false}, {2, 2, false}};
  for (const auto& c : cases) {
    // The record length grows by the four bytes of the 32-bit key version.
    const B rec = cat({kRecordV2, be32(c.kvno32)});
    auto kt = Keytab::parse(cat({{5, 2}, be32(static_cast<std::uint32_t>(rec.size())), rec}));
    ASSERT_TRUE(kt.ok());
    EXPECT_EQ(kt->entries()[0].kvno, c.want) << c.kvno32;
    EXPECT_EQ(kt->entries()[0].kvno8Only, c.kvno8Only) << c.kvno32;
  }
  auto short8 =
      Keytab::parse(cat({{5, 2}, be32(static_cast<std::uint32_t>(kRecordV2.size())), kRecordV2}));
  // Without the four extra bytes the entry keeps only the 8-bit version.
  ASSERT_TRUE(short8.ok());
  EXPECT_TRUE(short8->entries()[0].kvno8Only);
}

// The record holds a count of 3 for the realm plus two components, no name type, and all lengths
// low byte first. The final four bytes 0x2C 0x01 0 0 are the 32-bit key version, read
// little-endian as 300.
TEST(KeytabParse, Version1IsLittleEndianAndCountsTheRealm) {
  // count 3 = realm + 2 components; no name type; little-endian integers.
  const B rec = {3, 0, 1, 0, 'R', 3,  0, 's', 'v', 'c',  4,    0,    'h',  'o', 's', 't',
                 7, 0, 0, 0, 2,   17, 0, 2,   0,   0xAA, 0xBB, 0x2C, 0x01, 0,   0};
  // The record length 31 is written little-endian, its low byte first.
  const B data = cat({{5, 1}, {static_cast<std::uint8_t>(rec.size()), 0, 0, 0}, rec});
  auto kt = Keytab::parse(data);
  ASSERT_TRUE(kt.ok()) << kt.error().message();
  ASSERT_EQ(kt->entries().size(), 1u);
  const KeytabEntry& e = kt->entries()[0];
  EXPECT_EQ(e.principalText(), "svc/host@R");
  EXPECT_EQ(e.nameType, 0);
  EXPECT_EQ(e.timestamp, 7u);
  EXPECT_EQ(e.keyType, 17);
  // 300 comes from the trailing 32-bit field, which replaces the 8-bit 2.
  EXPECT_EQ(e.kvno, 300u);

  // A version-1 count of 0 cannot hold the realm.
  const B zero = {0, 0, 1, 0, 'R'};
  // In version 1 the count includes the realm, so 0 is refused at the entry's offset 6 instead of
  // wrapping to a negative component count.
  auto bad = Keytab::parse(cat({{5, 1}, {5, 0, 0, 0}, zero}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid keytab data: entry at offset 6 has a component count of 0 (the realm must "
            "be counted)");
}

// Entry two has key version 70000, which fits only in the 32-bit field, so its exact return checks
// that the writer emits that field and the reader prefers it.
TEST(KeytabParse, SerializeRoundTrip) {
  const std::vector<KeytabEntry> in = {entry({"svc", "host"}, 18, 3, 100),
                                       entry({"user"}, 23, 70000, 200)};
  // serializeKeytab writes its bytes from the entries, and parse reads them back in the same
  // order.
  auto kt = Keytab::parse(serializeKeytab(in));
  ASSERT_TRUE(kt.ok());
  ASSERT_EQ(kt->entries().size(), 2u);
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(kt->entries()[i].principalText(), in[i].principalText());
    EXPECT_EQ(kt->entries()[i].kvno, in[i].kvno);
    EXPECT_EQ(kt->entries()[i].keyType, in[i].keyType);
    EXPECT_TRUE(kt->entries()[i].key == in[i].key);
  }
}

// Three entries match svc/host with etype 18, stamped 100, 300 and 300. The other three differ in
// etype, component count or case, and carry later timestamps to show that those never win.
TEST(KeyChoice, LatestTimestampThenFirstInFile) {
  const Keytab kt = Keytab::fromEntries({
      entry({"svc", "host"}, 18, 1, 100, 0x01), entry({"svc", "host"}, 18, 2, 300, 0x02),  // latest
      entry({"svc", "host"}, 18, 3, 300, 0x03),  // same time, later in file
      entry({"svc", "host"}, 17, 4, 900, 0x04),  // other type
      entry({"svc"}, 18, 5, 900, 0x05),          // fewer components
      entry({"svc", "HOST"}, 18, 6, 900, 0x06),  // other case
  });
  const std::vector<std::string> name = {"svc", "host"};
  // A kvno of 0 accepts any key version. Among the matching entries, kvno 2 and 3 tie at time 300,
  // and kvno 2 wins as the first in the file.
  auto any = kt.findKey(name, "EXAMPLE.ORG", 0, 18);
  ASSERT_TRUE(any.ok());
  EXPECT_EQ((*any)->kvno, 2u);
  // A specific kvno narrows the candidates to that version, so the older entry with kvno 1 is
  // returned despite its earlier timestamp.
  auto v1 = kt.findKey(name, "EXAMPLE.ORG", 1, 18);
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ((*v1)->kvno, 1u);
  // The name type is not compared.
  Keytab other = Keytab::fromEntries({entry({"svc", "host"}, 17, 1, 1)});
  EXPECT_TRUE(other.findKey(name, "EXAMPLE.ORG", 0, 17).ok());
}

// An entry with only the 8-bit field matches the KDC's key version modulo 256; one with the
// 32-bit field matches only the exact number.
TEST(KeyChoice, EightBitKeyVersionWraps) {
  // The 8-bit entries compare the wanted kvno modulo 256: 302 and 558 both give 46, 303 gives 47,
  // and 256 gives 0. The entries with the 32-bit field need an exact match.
  const struct {
    std::uint32_t stored;
    bool kvno8Only;
    std::uint32_t wanted;
    bool match;
  } cases[] = {
      {46, true, 302, true},   {46, true, 46, true},    {46, true, 558, true},
      {46, true, 303, false},  {255, true, 255, true},  {0, true, 256, true},
      {46, false, 302, false}, {302, false, 302, true}, {302, false, 46, false},
  };
  const std::vector<std::string> name = {"svc", "host"};
  for (const auto& c : cases) {
    // Each case runs against a one-entry keytab, so a match depends on the kvno rule alone.
    KeytabEntry e = entry(name, 18, c.stored, 1);
    e.kvno8Only = c.kvno8Only;
    std::vector<KeytabEntry> entries;
    entries.push_back(std::move(e));
    const Keytab kt = Keytab::fromEntries(std::move(entries));
    // Success or failure of findKey is the whole check. The message names the stored value, its
    // kind and the wanted number.
    EXPECT_EQ(kt.findKey(name, "EXAMPLE.ORG", c.wanted, 18).ok(), c.match)
        << c.stored << (c.kvno8Only ? " (8-bit)" : "") << " for " << c.wanted;
  }
  // Read from a file: the record without a 32-bit version holds 302 as 46.
  KeytabEntry e = entry(name, 18, 46, 1);
  e.kvno8Only = true;
  std::vector<KeytabEntry> entries;
  entries.push_back(std::move(e));
  // serializeKeytab omits the 32-bit field for a kvno8Only entry, so the parsed entry is again
  // 8-bit only.
  auto kt = Keytab::parse(serializeKeytab(entries));
  ASSERT_TRUE(kt.ok());
  ASSERT_TRUE(kt->entries()[0].kvno8Only);
  EXPECT_TRUE(kt->findKey(name, "EXAMPLE.ORG", 302, 18).ok());
}

// The text echoes the request exactly as given, including the realm's case and the kvno and etype
// asked for. A quote inside a component is escaped with a backslash.
TEST(KeyChoice, NotFoundText) {
  const Keytab kt = Keytab::fromEntries({entry({"svc", "host"}, 18, 1, 100)});
  const struct {
    std::vector<std::string> name;
    const char* realm;
    std::uint32_t kvno;
    std::int32_t etype;
    const char* message;
  } cases[] = {
      {{"svc", "host"},
       "EXAMPLE.ORG",
       0,
       23,
       "matching key not found in keytab. Looking for \"svc/host\" realm: EXAMPLE.ORG kvno: 0 "
       "etype: 23"},
      {{"svc", "host"},
       "example.org",
       0,
       18,
       "matching key not found in keytab. Looking for \"svc/host\" realm: example.org kvno: 0 "
       "etype: 18"},
      {{"svc", "host"},
       "EXAMPLE.ORG",
       7,
       18,
       "matching key not found in keytab. Looking for \"svc/host\" realm: EXAMPLE.ORG kvno: 7 "
       "etype: 18"},
      {{"us\"er"},
       "EXAMPLE.ORG",
       0,
       18,
       "matching key not found in keytab. Looking for \"us\\\"er\" realm: EXAMPLE.ORG kvno: 0 "
       "etype: 18"},
  };
  for (const auto& c : cases) {
    // The single stored entry is svc/host, etype 18, kvno 1. Each case breaks one of realm, kvno,
    // etype or name.
    auto r = kt.findKey(c.name, c.realm, c.kvno, c.etype);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Holds a directory made by mkdtemp for one test and removes it with its contents when the test
// ends.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/krb5-keytab-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in the local buffer in place, so the result is copied into path_
    // before the buffer goes out of scope.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Joins a file name under the directory, e.g. dir / "x" gives the directory path, a slash and x.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file errors prefix the operation and the path as given. A parse error from a file that
// exists comes through without any path.
TEST(KeytabLoad, FileErrors) {
  TempDir dir;
  auto missing = loadKeytab(dir / "missing.keytab");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "missing.keytab") + ": no such file or directory");
  // An empty path is reported as "open " with an empty name.
  auto empty = loadKeytab("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "open : no such file or directory");
  // Opening a directory succeeds, so the error comes from the read.
  auto isDir = loadKeytab(dir.path());
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().message(), "read " + dir.path() + ": is a directory");
  { std::ofstream(dir / "short.keytab") << "\x05"; }
  // The file holds only the byte 5, so the loader passes parse's two-byte error through unchanged.
  auto shortFile = loadKeytab(dir / "short.keytab");
  ASSERT_FALSE(shortFile.ok());
  EXPECT_EQ(shortFile.error().message(), "byte array is less than 2 bytes: 1");
}

// A keytab written by MIT's ktutil reads back with the keys MIT derived.
TEST(KeytabLoad, WrittenByMitKtutil) {
  // The test is skipped, not failed, on machines without an executable ktutil.
  if (::access("/usr/bin/ktutil", X_OK) != 0) GTEST_SKIP() << "ktutil is not installed";
  TempDir dir;
  const std::string path = dir / "mit.keytab";
  const std::string script = dir / "script";
  {
    std::ofstream s(script);
    // The first key gets an explicit salt of SALTY. The second uses kvno 300, which does not fit
    // in 8 bits, and arcfour-hmac, which is derived below with an empty salt.
    s << "addent -password -p svc/host@EXAMPLE.ORG -k 3 -e aes256-cts-hmac-sha1-96 -s SALTY\n"
         "not-a-secret\n"
         "addent -password -p user@EXAMPLE.ORG -k 300 -e arcfour-hmac\n"
         "not-a-secret\n"
         "wkt "
      << path << "\nq\n";
  }
  // The script is fed on stdin and all output is discarded. Only the exit status and the written
  // file are checked.
  const std::string cmd = "/usr/bin/ktutil < " + script + " > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto kt = loadKeytab(path);
  ASSERT_TRUE(kt.ok()) << kt.error().message();
  EXPECT_EQ(kt->version(), 2);
  ASSERT_EQ(kt->entries().size(), 2u);
  const KeytabEntry& a = kt->entries()[0];
  const KeytabEntry& b = kt->entries()[1];
  EXPECT_EQ(a.principalText(), "svc/host@EXAMPLE.ORG");
  EXPECT_EQ(a.nameType, 1);
  EXPECT_EQ(a.kvno, 3u);
  EXPECT_EQ(a.keyType, 18);
  EXPECT_EQ(b.principalText(), "user@EXAMPLE.ORG");
  EXPECT_EQ(b.kvno, 300u);  // the 8-bit field holds 44; the 32-bit one wins
  EXPECT_EQ(b.keyType, 23);
  // Only a lower bound is checked, since ktutil stamps the entry with the current time.
  EXPECT_GT(a.timestamp, 1600000000u);
  // The keys are derived here from the same password and salts, so a match shows that the key
  // bytes were read intact.
  auto aes = stringToKey(18, "not-a-secret", "SALTY");
  auto rc4 = stringToKey(23, "not-a-secret", "");
  ASSERT_TRUE(aes.ok() && rc4.ok());
  // The comparison is done through Secret's operator==, so a failure prints no key material.
  EXPECT_TRUE(a.key == aes->value.toBytes());  // compared without printing key bytes
  EXPECT_TRUE(b.key == rc4->value.toBytes());
}

}  // namespace
}  // namespace vexa::krb5
