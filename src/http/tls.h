// TLS client settings: accept any certificate, trust the system's store, or trust exactly a
// pool of certificates read from PEM text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct x509_store_st X509_STORE;
typedef struct X509_VERIFY_PARAM_st X509_VERIFY_PARAM;

namespace vexa::http {

class TlsConfig {
 public:
  enum class Trust { kInsecure, kSystem, kPool };

  // Neither the certificate chain nor the host name is verified.
  static TlsConfig insecure();
  // The system's trust store: the distribution's CA bundle file and certificate directory,
  // replaced by SSL_CERT_FILE (a file) and SSL_CERT_DIR (directories separated by ':') when
  // those are set (trust_store.h). Located when the settings are made.
  static TlsConfig system();
  // A pool of the PEM blocks of pemText (RFC 7468) labelled exactly CERTIFICATE, without header
  // lines, whose content parses as an X.509 certificate; every other block and all text outside
  // blocks are skipped. The error (text "no certificate found in PEM data") means none was added.
  static Result<TlsConfig> fromPem(std::string_view pemText);

  Trust trust() const { return trust_; }
  // How many certificates the pool holds (0 for the other forms).
  std::size_t certificateCount() const { return count_; }
  // The trust anchors for verification; null for Insecure. Shared, not owned by the caller.
  X509_STORE* store() const { return store_.get(); }

 private:
  Trust trust_ = Trust::kSystem;
  std::size_t count_ = 0;
  std::shared_ptr<X509_STORE> store_;
};

// The cipher suites offered in TLS 1.2: ECDHE key exchange with AEAD ciphers only (AES-GCM and
// ChaCha20-Poly1305), in OpenSSL's names. A server that offers only RSA key exchange (no forward
// secrecy) or only CBC suites fails the handshake. The TLS 1.3 suites are the library's.
// Connections also keep OpenSSL's security level 2 (keys of at least 112 bits of security: RSA
// and DH of 2048 bits, no SHA-1 signatures), set in code rather than left to the system's
// OpenSSL configuration.
inline constexpr const char* kTls12CipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Sets in param the name that the peer's certificate must carry: for a host name, a DNS name
// of its subjectAltName (the subject's common name is never looked at, and a wildcard stands
// only for a whole leftmost label: *.example.com, never f*.example.com); for an IP address
// (ip), an IP address of its subjectAltName. False when the name cannot be set.
bool expectPeerName(X509_VERIFY_PARAM* param, const std::string& host, bool ip);

}  // namespace vexa::http
