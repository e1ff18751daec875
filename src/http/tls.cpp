#include "http/tls.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "base/encoding.h"
#include "base/text.h"

namespace vexa::http {

namespace {

std::shared_ptr<X509_STORE> newStore() {
  X509_STORE* s = X509_STORE_new();
  if (s == nullptr) return nullptr;
  // Every certificate of the store is a trust anchor, whether or not it is self-signed.
  X509_STORE_set_flags(s, X509_V_FLAG_PARTIAL_CHAIN);
  return std::shared_ptr<X509_STORE>(s, X509_STORE_free);
}

// One line of PEM text: up to '\n', without a '\r' before it, trailing blanks and tabs trimmed.
std::string_view getLine(std::string_view data, std::string_view& rest) {
  auto i = data.find('\n');
  std::size_t next;
  if (i == std::string_view::npos) {
    i = data.size();
    next = i;
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  rest = data.substr(next);
  return line;
}

struct PemBlock {
  std::string_view type;
  bool hasHeaders = false;
  Bytes bytes;
};

constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

// Finds the next well-formed PEM block (RFC 7468) in data; rest is the text after it. A block
// that is malformed (no end line, a different label at the end, content that is not base64) is
// passed over and the search goes on after its begin line.
std::optional<PemBlock> pemDecode(std::string_view data, std::string_view& rest) {
  rest = data;
  for (;;) {
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else if (auto at = rest.find(kPemStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemStart.size());
    } else {
      return std::nullopt;
    }
    std::string_view typeLine = getLine(rest, rest);
    if (!typeLine.ends_with(kPemEndOfLine)) continue;
    typeLine.remove_suffix(kPemEndOfLine.size());

    PemBlock block;
    block.type = typeLine;
    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      std::string_view next;
      const std::string_view line = getLine(rest, next);
      if (line.find(':') == std::string_view::npos) break;
      block.hasHeaders = true;
      rest = next;
    }
    if (truncated) return std::nullopt;

    std::size_t endIndex;
    std::size_t endTrailerIndex;
    if (!block.hasHeaders && rest.starts_with(kPemEnd.substr(1))) {
      endIndex = 0;
      endTrailerIndex = kPemEnd.size() - 1;
    } else {
      endIndex = rest.find(kPemEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + kPemEnd.size();
    }
    std::string_view endTrailer = rest.substr(endTrailerIndex);
    const std::size_t endTrailerLen = typeLine.size() + kPemEndOfLine.size();
    if (endTrailer.size() < endTrailerLen) continue;
    std::string_view restOfEndLine = endTrailer.substr(endTrailerLen);
    endTrailer = endTrailer.substr(0, endTrailerLen);
    if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(kPemEndOfLine)) continue;
    std::string_view ignored;
    if (!getLine(restOfEndLine, ignored).empty()) continue;

    std::string base64;
    for (char c : rest.substr(0, endIndex)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64.push_back(c);
    }
    auto decoded = base64Decode(base64);
    if (!decoded) continue;
    block.bytes = std::move(*decoded);
    getLine(rest.substr(endIndex + kPemEnd.size() - 1), rest);
    return block;
  }
}

}  // namespace

TlsConfig TlsConfig::insecure() {
  TlsConfig c;
  c.trust_ = Trust::Insecure;
  return c;
}

TlsConfig TlsConfig::system() {
  TlsConfig c;
  c.trust_ = Trust::System;
  c.store_ = newStore();
  // The default file and directory, each replaced by SSL_CERT_FILE / SSL_CERT_DIR when set.
  // A missing file or directory leaves the store without its certificates: verification then
  // fails with the TLS error of the first request.
  if (c.store_) X509_STORE_set_default_paths(c.store_.get());
  return c;
}

Result<TlsConfig> TlsConfig::fromPem(std::string_view pemText) {
  TlsConfig c;
  c.trust_ = Trust::Pool;
  c.store_ = newStore();
  if (!c.store_) return Error("out of memory");
  std::string_view rest = pemText;
  while (!rest.empty()) {
    auto block = pemDecode(rest, rest);
    if (!block) break;
    if (block->type != "CERTIFICATE" || block->hasHeaders) continue;
    const unsigned char* p = block->bytes.data();
    const long len = static_cast<long>(block->bytes.size());
    X509* cert = d2i_X509(nullptr, &p, len);
    if (cert == nullptr) continue;
    // The DER must be exactly one certificate.
    const bool whole = p == block->bytes.data() + block->bytes.size();
    if (whole && X509_STORE_add_cert(c.store_.get(), cert) == 1) ++c.count_;
    X509_free(cert);
  }
  if (c.count_ == 0) return Error("no certificate found in PEM data");
  return c;
}

}  // namespace vexa::http
