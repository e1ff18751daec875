#include "krb5/keytab.h"


#include <algorithm>
#include <openssl/crypto.h>

#include "base/file.h"
#include "base/text.h"

namespace vexa::krb5 {

namespace {

// A cursor over one span of the keytab. Every read checks the bytes left first; a failed read
// reports what it wanted and what was left, never the bytes themselves.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, bool bigEndian, std::size_t base)
      : data_(data), big_(bigEndian), base_(base) {}

  std::size_t left() const { return data_.size() - pos_; }
  std::size_t offset() const { return base_ + pos_; }  // offset in the whole file

  Status need(std::size_t n, std::string_view what) const {
    if (n <= left()) return {};
    return Error(cat("invalid keytab data: ", what, " at offset ", offset(), " needs ", n,
                     " bytes but only ", left(), " remain"));
  }

  Result<std::uint64_t> uint(std::size_t n, std::string_view what) {
    if (auto st = need(n, what); !st) return std::move(st).error();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t b = data_[pos_ + (big_ ? i : n - 1 - i)];
      v = (v << 8) | b;
    }
    pos_ += n;
    return v;
  }

  Result<std::span<const std::uint8_t>> bytes(std::size_t n, std::string_view what) {
    if (auto st = need(n, what); !st) return std::move(st).error();
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  Result<std::string> counted(std::string_view what) {
    auto len = uint(2, what);
    if (!len) return std::move(len).error();
    auto b = bytes(static_cast<std::size_t>(*len), what);
    if (!b) return std::move(b).error();
    return std::string(b->begin(), b->end());
  }

 private:
  std::span<const std::uint8_t> data_;
  bool big_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

#define KT_TRY(var, expr)                         \
  auto var##_r = (expr);                          \
  if (!var##_r) return std::move(var##_r).error(); \
  auto var = std::move(var##_r).value()

Result<KeytabEntry> parseEntry(Reader& r, std::uint8_t version) {
  KeytabEntry e;
  KT_TRY(count, r.uint(2, "principal component count"));
  std::size_t components = static_cast<std::size_t>(count);
  if (version == 1) {
    if (components == 0) {
      return Error(cat("invalid keytab data: entry at offset ", r.offset() - 2,
                       " has a component count of 0 (the realm must be counted)"));
    }
    --components;
  }
  if (components > kKeytabMaxComponents) {
    return Error(cat("invalid keytab data: entry at offset ", r.offset() - 2, " has ",
                     components, " name components, more than ", kKeytabMaxComponents));
  }
  KT_TRY(realm, r.counted("realm"));
  e.realm = std::move(realm);
  e.components.reserve(components);
  for (std::size_t i = 0; i < components; ++i) {
    KT_TRY(c, r.counted("name component"));
    e.components.push_back(std::move(c));
  }
  if (version == 2) {
    KT_TRY(nt, r.uint(4, "name type"));
    e.nameType = static_cast<std::int32_t>(static_cast<std::uint32_t>(nt));
  }
  KT_TRY(ts, r.uint(4, "timestamp"));
  e.timestamp = static_cast<std::uint32_t>(ts);
  KT_TRY(kvno8, r.uint(1, "key version"));
  e.kvno = static_cast<std::uint32_t>(kvno8);
  KT_TRY(keyType, r.uint(2, "key type"));
  e.keyType = static_cast<std::int32_t>(keyType);
  KT_TRY(keyLen, r.uint(2, "key length"));
  if (keyLen > kKeytabMaxKeyLength) {
    return Error(cat("invalid keytab data: key at offset ", r.offset() - 2, " is ", keyLen,
                     " bytes long, more than ", kKeytabMaxKeyLength));
  }
  KT_TRY(key, r.bytes(static_cast<std::size_t>(keyLen), "key"));
  e.key.assign(key.begin(), key.end());
  if (r.left() >= 4) {
    KT_TRY(kvno32, r.uint(4, "32-bit key version"));
    if (kvno32 != 0) e.kvno = static_cast<std::uint32_t>(kvno32);
  }
  return e;
}

void putUint(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putCounted(std::vector<std::uint8_t>& out, std::string_view s) {
  putUint(out, s.size(), 2);
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::string KeytabEntry::principalText() const {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  return cat(out, "@", realm);
}

Keytab::~Keytab() {
  for (auto& e : entries_) {
    if (!e.key.empty()) OPENSSL_cleanse(e.key.data(), e.key.size());
  }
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
  const bool big = kt.version_ == 2;
  std::size_t pos = 2;
  while (pos <= data.size() && 4 <= data.size() - pos) {
    Reader lenReader(data.subspan(pos, 4), big, pos);
    KT_TRY(rawLen, lenReader.uint(4, "record length"));
    const std::int64_t len = static_cast<std::int32_t>(static_cast<std::uint32_t>(rawLen));
    const std::size_t recordStart = pos + 4;
    if (len == 0) break;
    const std::uint64_t size = len < 0 ? static_cast<std::uint64_t>(-len)
                                       : static_cast<std::uint64_t>(len);
    const std::size_t left = data.size() - recordStart;
    if (size > left) {
      return Error(cat("invalid keytab data: ", len < 0 ? "hole" : "record", " at offset ", pos,
                       " has length ", size, " but only ", left, " bytes remain"));
    }
    if (len > 0) {
      if (kt.entries_.size() >= kKeytabMaxEntries) {
        return Error(cat("invalid keytab data: more than ", kKeytabMaxEntries, " entries"));
      }
      Reader rec(data.subspan(recordStart, static_cast<std::size_t>(size)), big, recordStart);
      KT_TRY(entry, parseEntry(rec, kt.version_));
      kt.entries_.push_back(std::move(entry));
    }
    pos = recordStart + static_cast<std::size_t>(size);
  }
  return kt;
}

Result<const KeytabEntry*> Keytab::findKey(std::span<const std::string> name,
                                           std::string_view realm, std::uint32_t kvno,
                                           std::int32_t etype) const {
  const KeytabEntry* best = nullptr;
  for (const auto& e : entries_) {
    if (e.realm != realm || e.keyType != etype) continue;
    if (kvno != 0 && e.kvno != kvno) continue;
    if (e.components.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = e.components[i] == name[i];
    if (!same) continue;
    if (best == nullptr || e.timestamp > best->timestamp) best = &e;
  }
  if (best != nullptr) return best;
  std::string joined;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i > 0) joined += '/';
    joined += name[i];
  }
  return Error(cat("matching key not found in keytab. Looking for ", quote(joined),
                   " realm: ", realm, " kvno: ", kvno, " etype: ", etype));
}

Result<Keytab> loadKeytab(const std::string& path) {
  auto data = readWholeFile(path, kKeytabMaxFileSize, FileContents::secret);
  if (!data) return std::move(data).error();
  auto kt = Keytab::parse(std::span(reinterpret_cast<const std::uint8_t*>(data->data()),
                                    data->size()));
  wipe(data->data(), data->size());
  return kt;
}

std::vector<std::uint8_t> serializeKeytab(const std::vector<KeytabEntry>& entries) {
  std::vector<std::uint8_t> out{5, 2};
  for (const auto& e : entries) {
    std::vector<std::uint8_t> rec;
    putUint(rec, e.components.size(), 2);
    putCounted(rec, e.realm);
    for (const auto& c : e.components) putCounted(rec, c);
    putUint(rec, static_cast<std::uint32_t>(e.nameType), 4);
    putUint(rec, e.timestamp, 4);
    putUint(rec, e.kvno & 0xff, 1);
    putUint(rec, static_cast<std::uint16_t>(e.keyType), 2);
    putUint(rec, e.key.size(), 2);
    rec.insert(rec.end(), e.key.begin(), e.key.end());
    putUint(rec, e.kvno, 4);
    putUint(out, rec.size(), 4);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

}  // namespace vexa::krb5
