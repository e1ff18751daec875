#include "https_server.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#ifndef VEXA_SOURCE_DIR
#define VEXA_SOURCE_DIR "."
#endif

extern char** environ;

namespace vexa::testing {

namespace {

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

TestCert makeSelfSignedCert(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses,
                            const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::rand() & 0x7fffffff) + 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  std::string san;
  auto addName = [&san](const char* kind, const std::string& value) {
    if (!san.empty()) san.push_back(',');
    san.append(kind).append(value);
  };
  for (const auto& d : dnsNames) addName("DNS:", d);
  for (const auto& ip : ipAddresses) addName("IP:", ip);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  if (!san.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());

  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.certPem = bioText(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(b);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::unique_ptr<HttpsServer> HttpsServer::start(const TestCert& cert, bool logRequests) {
  std::unique_ptr<HttpsServer> s(new HttpsServer());
  char tmpl[] = "/tmp/vexa-https-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return nullptr;
  s->dir_ = tmpl;
  const std::string certPath = s->dir_ + "/cert.pem";
  const std::string keyPath = s->dir_ + "/key.pem";
  const std::string logPath = s->dir_ + "/log.jsonl";
  writeFile(certPath, cert.certPem);
  writeFile(keyPath, cert.keyPem);
  writeFile(logPath, "");

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const std::string script = std::string(VEXA_SOURCE_DIR) + "/tests/support/https_server.py";
  std::vector<std::string> args = {
      "/usr/bin/python3", script, "--cert", certPath, "--key", keyPath, "--log", logPath};
  if (logRequests) args.push_back("--log-requests");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    std::cerr << "cannot start " << script << "\n";
    return nullptr;
  }
  s->pid_ = pid;

  std::string line;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  close(fds[0]);
  if (std::sscanf(line.c_str(), "PORT %d SILENT %d PLAIN %d", &s->port_, &s->silentPort_,
                  &s->plainPort_) != 3) {
    std::cerr << "the HTTPS test server did not start: " << line << "\n";
    return nullptr;
  }
  return s;
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpsServer::logLines() const {
  std::ifstream in(dir_ + "/log.jsonl");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

int HttpsServer::connections() const {
  int n = 0;
  for (const auto& l : logLines()) n += l.find("\"event\": \"connect\"") != std::string::npos;
  return n;
}

std::vector<std::optional<std::string>> HttpsServer::serverNames() const {
  std::vector<std::optional<std::string>> out;
  const std::string key = "\"event\": \"sni\", \"name\": ";
  for (const auto& l : logLines()) {
    const auto at = l.find(key);
    if (at == std::string::npos) continue;
    std::string rest = l.substr(at + key.size());
    if (rest.starts_with("null")) {
      out.push_back(std::nullopt);
    } else {
      const auto end = rest.find('"', 1);
      out.push_back(rest.substr(1, end - 1));
    }
  }
  return out;
}

}  // namespace vexa::testing
