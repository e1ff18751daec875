#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "http/trust_store.h"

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

// The distribution's CA bundle, read only when a verification asks for a certificate that the
// hashed certificate directory did not give: the directory yields the one or two certificates
// a chain needs, where reading the bundle parses all of its ~150 (tens of milliseconds at
// every start). Together the two give the same trust as loading both up front.
struct LazyBundle {
  std::string path;
  bool loaded = false;
};

int lazyBundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                        X509_OBJECT* ret) {
  auto* bundle = static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
  if (bundle == nullptr || type != X509_LU_X509) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (!bundle->loaded) {
    bundle->loaded = true;
    // Every certificate (and CRL) of the file goes into the store, as the file lookup of
    // OpenSSL's default paths would have put them; a missing file adds nothing.
    if (X509_load_cert_crl_file(lookup, bundle->path.c_str(), X509_FILETYPE_PEM) <= 0) {
      ERR_clear_error();
    }
  }
  X509_STORE_lock(store);
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type,
                                                       const_cast<X509_NAME*>(name));
  X509* cert = found != nullptr ? X509_OBJECT_get0_X509(found) : nullptr;
  X509_STORE_unlock(store);
  if (cert == nullptr || X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
  // The store keeps the certificate; ret borrows it, as the directory lookup's answers do.
  X509_free(cert);
  return 1;
}

void lazyBundleFree(X509_LOOKUP* lookup) {
  delete static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* lazyBundleMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("vexa lazy CA bundle");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, lazyBundleBySubject);
      X509_LOOKUP_meth_set_free(m, lazyBundleFree);
    }
    return m;
  }();
  return method;
}

}  // namespace

TlsConfig TlsConfig::insecure() {
  TlsConfig c;
  c.trust_ = Trust::kInsecure;
  return c;
}

TlsConfig TlsConfig::system() {
  TlsConfig c;
  c.trust_ = Trust::kSystem;
  c.store_ = newStore();
  // The directory and the file of the system's trust store (trust_store.h). A missing file or
  // directory leaves the store without its certificates: verification then fails with the TLS
  // error of the first request.
  if (!c.store_) return c;
  const TrustStorePaths paths = systemTrustStore();
  X509_LOOKUP* dir =
      paths.dir.empty() ? nullptr : X509_STORE_add_lookup(c.store_.get(), X509_LOOKUP_hash_dir());
  if (dir != nullptr) X509_LOOKUP_add_dir(dir, paths.dir.c_str(), X509_FILETYPE_PEM);
  X509_LOOKUP_METHOD* method = paths.file.empty() ? nullptr : lazyBundleMethod();
  X509_LOOKUP* file = method != nullptr ? X509_STORE_add_lookup(c.store_.get(), method) : nullptr;
  if (file != nullptr) X509_LOOKUP_set_method_data(file, new LazyBundle{paths.file});
  ERR_clear_error();
  return c;
}

Result<TlsConfig> TlsConfig::fromPem(std::string_view pemText) {
  TlsConfig c;
  c.trust_ = Trust::kPool;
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

bool expectPeerName(X509_VERIFY_PARAM* param, const std::string& host, bool ip) {
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  return set == 1;
}

}  // namespace vexa::http
