/*
 * Serializes keytab entries for tests: the bytes 5 and 2, then for each entry a 4-byte length and
 * the record it measures. Each record is built in its own vector first, so its size is known
 * before it is written. Numbers are big-endian, and strings are a 2-byte length followed by their
 * bytes.
 */
#include "krb5/testing/keytab_writer.h"

#include <string_view>

namespace vexa::krb5 {

namespace {

void putUint(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putCounted(std::vector<std::uint8_t>& out, std::string_view s) {
  putUint(out, s.size(), 2);
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::vector<std::uint8_t> serializeKeytab(const std::vector<KeytabEntry>& entries) {
  std::vector<std::uint8_t> out{5, 2};
  for (const auto& e : entries) {
    std::vector<std::uint8_t> rec;
    putUint(rec, e.components.size(), 2);
    putCounted(rec, e.realm);
    for (const auto& c : e.components) putCounted(rec, c);
    putUint(rec, static_cast<std::uint32_t>(e.nameType), 4);
    putUint(rec, e.timestamp, 4);
    // Only kvno's low byte fits here: kvno 300 writes 44, and the full 32-bit value follows the
    // key unless kvno8Only is set.
    putUint(rec, e.kvno & 0xff, 1);
    putUint(rec, static_cast<std::uint16_t>(e.keyType), 2);
    putUint(rec, e.key.size(), 2);
    rec.insert(rec.end(), e.key.begin(), e.key.end());
    if (!e.kvno8Only) putUint(rec, e.kvno, 4);
    putUint(out, rec.size(), 4);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

}  // namespace vexa::krb5
