// The keytab file (MIT format, versions 1 and 2) and the choice of a key from it.
//
// Layout: byte 5, the version (1: integers little-endian, 2: big-endian), then records, each
// led by a signed 32-bit length. A negative length is a hole of that many bytes; a zero length,
// or fewer than four bytes left, ends the file. An entry is:
//   u16 component count (version 1: the realm counted too)
//   realm and components, each a u16 length and the bytes
//   i32 name type (version 2 only)
//   u32 timestamp, u8 key version, u16 key type, u16 key length, key bytes
//   u32 key version, when at least four bytes of the record remain; replaces the 8-bit one
//   unless it is 0.
// An entry that kept its 8-bit version stands for every key version with those low eight bits:
// key versions past 255 wrap in that field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace vexa::krb5 {

struct KeytabEntry {
  std::string realm;
  std::vector<std::string> components;
  std::int32_t nameType = 0;    // 0 in version 1, which does not record it
  std::uint32_t timestamp = 0;  // seconds since 1970
  std::uint32_t kvno = 0;
  // The record had no 32-bit key version (or a 0 one): kvno is the 8-bit field.
  bool kvno8Only = false;
  std::int32_t keyType = 0;  // the encryption type number
  Secret key;                // the key's octets (bytes()), wiped when the entry goes

  // The principal as "comp1/comp2@REALM".
  std::string principalText() const;
};

// Limits on what a keytab may hold; a file beyond them is refused.
inline constexpr std::size_t kKeytabMaxFileSize = 16u << 20;
inline constexpr std::size_t kKeytabMaxEntries = 65536;
inline constexpr std::size_t kKeytabMaxComponents = 64;
inline constexpr std::size_t kKeytabMaxKeyLength = 1024;

class Keytab {
 public:
  Keytab() = default;
  Keytab(const Keytab&) = default;
  Keytab(Keytab&&) noexcept = default;
  Keytab& operator=(const Keytab&) = default;
  Keytab& operator=(Keytab&&) noexcept = default;
  ~Keytab() = default;  // each key wipes itself

  std::uint8_t version() const { return version_; }
  const std::vector<KeytabEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // Key choice: the entries whose realm equals realm, whose components equal name (same count,
  // byte for byte), whose key type equals etype and, when kvno is not 0, whose key version
  // equals kvno (kvno modulo 256 for an entry with the 8-bit version only); the name type is
  // not compared. Of these the one with the latest timestamp
  // wins, the first in the file among equal timestamps. When none qualifies the error reads
  // "matching key not found in keytab. Looking for \"a/b\" realm: R kvno: 0 etype: 18".
  Result<const KeytabEntry*> findKey(std::span<const std::string> name, std::string_view realm,
                                     std::uint32_t kvno, std::int32_t etype) const;

  // Parses keytab bytes. Errors: "byte array is less than 2 bytes: N", "invalid keytab data.
  // First byte does not equal 5", "invalid keytab data. Keytab version is neither 1 nor 2", and
  // for a record or field running past the data a text naming the offset and lengths only.
  static Result<Keytab> parse(std::span<const std::uint8_t> data);

  // Builds a keytab from entries (tests, and callers that already hold keys).
  static Keytab fromEntries(std::vector<KeytabEntry> entries, std::uint8_t version = 2);

 private:
  std::uint8_t version_ = 2;
  std::vector<KeytabEntry> entries_;
};

// Reads and parses the keytab file at path. File errors read "open PATH: no such file or
// directory", "read PATH: is a directory" and so on, PATH exactly as given.
Result<Keytab> loadKeytab(const std::string& path);

// The writer of tests and test KDCs is serializeKeytab (testing/keytab_writer.h).

}  // namespace vexa::krb5
