// The appliance's management API client: TLS trust, the client record with its cookie jar and
// anti-forgery token, the login sequence, and the three rule service calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "config.h"
#include "http/client.h"
#include "http/cookie_jar.h"
#include "http/message.h"
#include "http/tls.h"
#include "json/json.h"
#include "rule.h"

namespace vexa {

namespace krb5 {
class Client;
class SpnegoClient;
}  // namespace krb5

// The TLS client settings for --cacert and --insecure: accept any certificate (insecure wins),
// the system's trust store (no CA path), or exactly the certificates of the CA file.
// Errors: "не удалось прочитать --cacert PATH: <open/read error>",
//         "не удалось разобрать сертификат из PATH".
Result<http::TlsConfig> buildTLSConfig(const std::string& caPath, bool insecure);

// One per run, never copied; it lives until the process ends. The run sequence sees only the
// four operations below; the session state (cookie jar, token, SPNEGO client) is private and
// changes only inside them.
class VexaClient final : public UrlNormalizer {
 public:
  VexaClient(const VexaClient&) = delete;
  VexaClient& operator=(const VexaClient&) = delete;
  ~VexaClient() override;

  // Opens the session: probe get-auth-info, read the token, run the method of authType, read
  // the token again. Errors: "get-auth-info: неожиданный статус N", the method's error, or the
  // HTTP client's `Get "URL": cause`.
  Status Login();

  // GET get-rule-info?rule_id=N: the answer object, or none when the answer was JSON null.
  Result<std::optional<json::Object>> GetRuleInfo(std::int64_t ruleId);
  // POST normalize-url {"url":[value]}: the first element of the answer's data array.
  Result<json::Object> NormalizeURL(std::string_view value) override;
  // POST edit-rule with the rule less its top-level node_type: the answer object, or none. The
  // rule is taken over and released once its body is written, so that a big rule is not held
  // twice while it is sent.
  Result<std::optional<json::Object>> EditRule(json::Object rule);

 private:
  friend Result<std::unique_ptr<VexaClient>> newVexaClientOver(std::string_view, std::string_view,
                                                               AuthParams,
                                                               std::unique_ptr<http::RoundTripper>);
  // The unit tests' view of the state (client_test.cpp).
  friend class VexaClientTestPeer;

  // method must be one of the three (newVexaClientOver checks it).
  VexaClient(std::string_view host, std::string_view method, AuthParams params,
             std::unique_ptr<http::RoundTripper> connection);

  // Reads the cookie VEXA-XSRF-TOKEN that the jar would send to baseURL (path "/") into
  // xsrfToken; the last match wins, and without one the token stays as it was.
  void refreshXsrfToken();
  // Sets "Vexa-Xsrf-Token" to xsrfToken (even when empty) and "Content-Type" to
  // "application/json", replacing any earlier value.
  void authHeaders(http::Request& req) const;
  // Through spnegoCl once the Kerberos login has set it, else through httpClient.
  Result<http::Response> doRequest(const http::Request& req);

  Status loginLocal();
  Status loginNtlm();
  Status loginKerberos();
  // Sets spnegoCl: the SPNEGO client over httpClient with this (logged-in) Kerberos client.
  void startSpnego(std::unique_ptr<krb5::Client> kerberos);

  // A request for baseURL + pathAndQuery; the URL parser's error when it does not parse.
  Result<http::Request> newRequest(std::string_view method, std::string_view pathAndQuery) const;

  // The connection transport, and in NTLM mode the NTLM transport in front of it. Declared
  // first so that they are destroyed after everything that sends through them.
  const std::unique_ptr<http::RoundTripper> connection_;
  const std::unique_ptr<http::RoundTripper> ntlm_;  // exactly when authType is "ntlm"

  const std::string baseURL;   // "https://" + the configured host, unchanged
  const std::string authType;  // "local", "ntlm" or "kerberos"
  // The configuration section named by authType, taken over from the configuration (moved in,
  // so its passwords are held once); its values are Secrets.
  const AuthParams authParams;
  // Declared before httpClient, which is made over it and cannot be given another jar.
  http::CookieJar jar;
  http::Client httpClient;  // over ntlm_ when there is one, else over connection_
  // None until the Kerberos login; then, for good, the SPNEGO client over httpClient.
  std::unique_ptr<krb5::SpnegoClient> spnegoCl;
  Secret xsrfToken;  // written by refreshXsrfToken only
};

// Makes the client over the connection transport (http::Transport) with the given TLS settings.
// The auth parameters are taken over (the run moves the configuration's in).
// Error: "неизвестный тип аутентификации: TYPE" for a method other than the three.
Result<std::unique_ptr<VexaClient>> NewVexaClient(std::string_view host, std::string_view authType,
                                                  AuthParams authParams,
                                                  const http::TlsConfig& tls);

// The same over any connection transport (tests put a scripted one here). In NTLM mode the
// NTLM transport is placed in front of it.
Result<std::unique_ptr<VexaClient>> newVexaClientOver(
    std::string_view host, std::string_view authType, AuthParams authParams,
    std::unique_ptr<http::RoundTripper> connection);

}  // namespace vexa
