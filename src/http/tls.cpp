#include "http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <limits>
#include <memory>
#include <string>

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
  if (pemText.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Error("no certificate found in PEM data");
  }
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())), BIO_free);
  if (!bio) return Error("out of memory");
  // OpenSSL's PEM reader (RFC 7468), block after block: each gives its label, its header lines
  // and its decoded content. A block it cannot read (no end line, another label at the end,
  // content that is not base64) is passed over like any other block that is not a certificate;
  // the text outside blocks it skips itself.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const auto left = BIO_pending(bio.get());
    const bool read = PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
    const std::unique_ptr<char, void (*)(char*)> ownName(name, [](char* p) { OPENSSL_free(p); });
    const std::unique_ptr<char, void (*)(char*)> ownHeader(header,
                                                           [](char* p) { OPENSSL_free(p); });
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> ownData(
        data, [](unsigned char* p) { OPENSSL_free(p); });
    if (!read) {
      const unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE || BIO_pending(bio.get()) == left) break;
      continue;
    }
    if (std::string_view(name) != "CERTIFICATE" || *header != '\0') continue;
    const unsigned char* p = data;
    X509* cert = d2i_X509(nullptr, &p, len);
    if (cert == nullptr) {
      ERR_clear_error();
      continue;
    }
    // The DER must be exactly one certificate.
    const bool whole = p == data + len;
    if (whole && X509_STORE_add_cert(c.store_.get(), cert) == 1) ++c.count_;
    X509_free(cert);
  }
  ERR_clear_error();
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
