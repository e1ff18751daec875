// Test support: a self-signed certificate made at test time, and the python HTTPS server of
// https_server.py started on 127.0.0.1 as a child process (stopped by its process id).
#pragma once

#include <sys/types.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa::testing {

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

// A self-signed EC P-256 certificate naming the given DNS names and IP addresses in its
// subjectAltName (none when both are empty), with the subject's common name commonName.
TestCert makeSelfSignedCert(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses,
                            const std::string& commonName = "vexa test");

class HttpsServer {
 public:
  // Starts the server with cert; nullptr (and a message on stderr) when it does not come up.
  static std::unique_ptr<HttpsServer> start(const TestCert& cert, bool logRequests = true);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // A port that accepts connections and never sends anything.
  int silentPort() const { return silentPort_; }
  // The same paths over plain HTTP.
  int plainPort() const { return plainPort_; }
  std::string url(const std::string& path) const;

  // The log lines (JSON) written so far.
  std::vector<std::string> logLines() const;
  // TLS connections accepted so far.
  int connections() const;
  // Server names of the handshakes so far, in order; nullopt for a handshake without SNI.
  std::vector<std::optional<std::string>> serverNames() const;

  const std::string& dir() const { return dir_; }

 private:
  HttpsServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  int silentPort_ = 0;
  int plainPort_ = 0;
  std::string dir_;
};

}  // namespace vexa::testing
