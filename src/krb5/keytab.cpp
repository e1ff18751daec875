/*
 * Parses keytab data of version 1 or 2 and finds keys in it. parse checks the two header bytes and
 * picks little-endian for version 1 and big-endian for version 2. It then walks length-prefixed
 * records: a zero length ends the walk, a negative one marks a hole that is not parsed, and a
 * positive one is parsed by parseEntry on a cursor bounded to that record. parseEntry reads
 * through EntryReader, whose sticky cursor lets a run of reads be checked once. findKey picks the
 * newest matching entry, and loadKeytab reads a file and parses it.
 */
#include "krb5/keytab.h"

#include <openssl/crypto.h>
#include <algorithm>

#include "base/cursor.h"
#include "base/file.h"
#include "base/text.h"

namespace vexa::krb5 {

namespace {

// Reads the fields of one entry from the cursor over its record. The cursor's failure is
// sticky, so fields are read in runs and checked before their values are used; `field` names the
// field being read, and so the one that ran short.
class EntryReader {
 public:
  // Keeps a reference to the cursor, so the reader must not outlive it.
  EntryReader(Cursor& in, Endian order) : in_(in), order_(order) {}

  // n is 1, 2 or, for any other value, 4 bytes; the value is widened to 64 bits.
  std::uint64_t uint(std::size_t n, std::string_view what) {
    name(what);
    switch (n) {
      case 1:
        return in_.u8();
      case 2:
        return in_.u16(order_);
      default:
        return in_.u32(order_);
    }
  }

  // Reads a 16-bit length and then that many bytes. For example, 00 05 followed by "alice" in
  // version 2.
  std::string counted(std::string_view what) {
    name(what);
    const auto b = in_.bytes(in_.u16(order_));
    return std::string(b.begin(), b.end());
  }

  std::span<const std::uint8_t> bytes(std::size_t n, std::string_view what) {
    name(what);
    return in_.bytes(n);
  }

  // The error for the read that ran short; never the bytes themselves.
  Status status() const {
    if (in_.ok()) return {};
    const Cursor::Shortfall& s = in_.shortfall();
    return Error(cat("invalid keytab data: ", field_, " at offset ", s.offset, " needs ", s.wanted,
                     " bytes but only ", s.left, " remain"));
  }

 private:
  // field_ changes only while the cursor is still ok. After the first short read, it keeps naming
  // the field that ran short.
  void name(std::string_view what) {
    if (in_.ok()) field_ = what;
  }

  Cursor& in_;
  Endian order_;
  std::string_view field_;
};

// The record cursor is bounded, so no read crosses into the next record. Version 1 counts the
// realm among the components and has no name type.
Result<KeytabEntry> parseEntry(Cursor& rec, Endian order, std::uint8_t version) {
  EntryReader r(rec, order);
  KeytabEntry e;
  const std::size_t countAt = rec.offset();
  std::size_t components = static_cast<std::size_t>(r.uint(2, "principal component count"));
  // Checked before the count is used in the limit test and in reserve.
  if (auto st = r.status(); !st) return std::move(st).error();
  if (version == 1) {
    if (components == 0) {
      return Error(cat("invalid keytab data: entry at offset ", countAt,
                       " has a component count of 0 (the realm must be counted)"));
    }
    --components;
  }
  // The cap bounds the reserve below.
  if (components > kKeytabMaxComponents) {
    return Error(cat("invalid keytab data: entry at offset ", countAt, " has ", components,
                     " name components, more than ", kKeytabMaxComponents));
  }
  e.realm = r.counted("realm");
  e.components.reserve(components);
  for (std::size_t i = 0; i < components; ++i) e.components.push_back(r.counted("name component"));
  if (version == 2) {
    e.nameType = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.uint(4, "name type")));
  }
  e.timestamp = static_cast<std::uint32_t>(r.uint(4, "timestamp"));
  e.kvno = static_cast<std::uint32_t>(r.uint(1, "key version"));
  // Marked 8-bit only until a non-zero 32-bit version is found at the end of the record.
  e.kvno8Only = true;
  e.keyType = static_cast<std::int32_t>(r.uint(2, "key type"));
  const std::size_t keyLenAt = rec.offset();
  const std::uint64_t keyLen = r.uint(2, "key length");
  if (auto st = r.status(); !st) return std::move(st).error();
  // The length is checked before any key bytes are read.
  if (keyLen > kKeytabMaxKeyLength) {
    return Error(cat("invalid keytab data: key at offset ", keyLenAt, " is ", keyLen,
                     " bytes long, more than ", kKeytabMaxKeyLength));
  }
  const auto key = r.bytes(static_cast<std::size_t>(keyLen), "key");
  if (auto st = r.status(); !st) return std::move(st).error();
  e.key = Secret(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // The 32-bit version is optional. For example, a key version byte of 05 with a trailer of
  // 00000105 gives kvno 261 and clears kvno8Only, while a trailer of 0 keeps 5.
  if (rec.remaining() >= 4) {
    const std::uint64_t kvno32 = r.uint(4, "32-bit key version");
    if (kvno32 != 0) {
      e.kvno = static_cast<std::uint32_t>(kvno32);
      e.kvno8Only = false;
    }
  }
  return e;
}

}  // namespace

// For example, {"HTTP", "web.test"} with realm R gives "HTTP/web.test@R".
std::string KeytabEntry::principalText() const {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  return cat(out, "@", realm);
}

Keytab Keytab::fromEntries(std::vector<KeytabEntry> entries, std::uint8_t version) {
  Keytab kt;
  kt.version_ = version;
  kt.entries_ = std::move(entries);
  return kt;
}

Result<Keytab> Keytab::parse(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return Error(cat("byte array is less than 2 bytes: ", data.size()));
  if (data[0] != 5) return Error("invalid keytab data. First byte does not equal 5");
  if (data[1] != 1 && data[1] != 2) {
    return Error("invalid keytab data. Keytab version is neither 1 nor 2");
  }
  Keytab kt;
  kt.version_ = data[1];
  const Endian order = kt.version_ == 2 ? Endian::kBig : Endian::kLittle;
  Cursor file(data);
  file.skip(2);
  while (file.remaining() >= 4) {
    const std::size_t pos = file.offset();
    // The field is read as signed and then widened, so negating the most negative value cannot
    // overflow. For example, FFFFFFF0 gives -16, a hole of 16 bytes.
    const std::int64_t len = static_cast<std::int32_t>(file.u32(order));
    // A zero length ends the walk, and any bytes after it are ignored; fewer than 4 remaining
    // bytes also end it.
    if (len == 0) break;
    const std::uint64_t size =
        len < 0 ? static_cast<std::uint64_t>(-len) : static_cast<std::uint64_t>(len);
    const std::size_t left = file.remaining();
    // The length is compared with the remaining bytes before sub() is asked for them.
    if (size > left) {
      return Error(cat("invalid keytab data: ", len < 0 ? "hole" : "record", " at offset ", pos,
                       " has length ", size, " but only ", left, " bytes remain"));
    }
    Cursor rec = file.sub(static_cast<std::size_t>(size));
    if (len > 0) {
      // The cap is checked before parsing, so the error comes at the first entry past the limit.
      if (kt.entries_.size() >= kKeytabMaxEntries) {
        return Error(cat("invalid keytab data: more than ", kKeytabMaxEntries, " entries"));
      }
      auto entry = parseEntry(rec, order, kt.version_);
      if (!entry) return std::move(entry).error();
      kt.entries_.push_back(std::move(*entry));
    }
  }
  return kt;
}

// A kvno of 0 matches any version. Realm, etype, version and every name component must match.
Result<const KeytabEntry*> Keytab::findKey(std::span<const std::string> name,
                                           std::string_view realm, std::uint32_t kvno,
                                           std::int32_t etype) const {
  const KeytabEntry* best = nullptr;
  for (const auto& e : entries_) {
    if (e.realm != realm || e.keyType != etype) continue;
    // An 8-bit version has wrapped past 255: it holds the low eight bits of the KDC's number.
    if (kvno != 0 && e.kvno != (e.kvno8Only ? kvno & 0xffu : kvno)) continue;
    if (e.components.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = e.components[i] == name[i];
    if (!same) continue;
    // Strictly greater, so on equal timestamps the earlier entry wins.
    if (best == nullptr || e.timestamp > best->timestamp) best = &e;
  }
  if (best != nullptr) return best;
  std::string joined;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i > 0) joined += '/';
    joined += name[i];
  }
  // On failure, the text shows the joined name quoted and the realm passed through printable.
  return Error(cat("matching key not found in keytab. Looking for ", quote(joined),
                   " realm: ", printable(realm), " kvno: ", kvno, " etype: ", etype));
}

Result<Keytab> loadKeytab(const std::string& path) {
  const auto data = readSecretFile(path, kKeytabMaxFileSize);
  if (!data) return data.error();
  return Keytab::parse(data->bytes());
}

}  // namespace vexa::krb5
