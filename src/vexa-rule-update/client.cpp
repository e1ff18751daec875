#include "client.h"

#include <utility>

#include "base/file.h"
#include "base/secret.h"
#include "base/text.h"
#include "helpers.h"
#include "http/sender.h"
#include "http/transport.h"
#include "krb5/client.h"
#include "krb5/config.h"
#include "krb5/keytab.h"
#include "krb5/spnego_client.h"
#include "ntlm/transport.h"

namespace vexa {

namespace {

constexpr std::string_view kXsrfCookie = "VEXA-XSRF-TOKEN";
constexpr std::string_view kXsrfHeader = "Vexa-Xsrf-Token";
// A CA file is a handful of PEM certificates; a bundle of every public root is under 1 MiB.
constexpr std::size_t kMaxCaFileSize = 16u << 20;

// The value of a key of the auth parameters, read in place; a key that is absent reads as "".
std::string_view param(const AuthParams& params, const std::string& key) {
  const auto it = params.find(key);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

Error statusError(std::string_view service, int status) {
  return Error(cat(service, ": неожиданный статус ", status));
}

}  // namespace

Result<http::TlsConfig> buildTLSConfig(const std::string& caPath, bool insecure) {
  if (insecure) return http::TlsConfig::insecure();
  if (caPath.empty()) return http::TlsConfig::system();
  auto pem = readWholeFile(caPath, kMaxCaFileSize);
  if (!pem) {
    return Error::wrap(cat("не удалось прочитать --cacert ", caPath, ": "), std::move(pem).error());
  }
  auto tls = http::TlsConfig::fromPem(*pem);
  if (!tls) return Error(cat("не удалось разобрать сертификат из ", caPath));
  return tls;
}

namespace {

Status checkAuthType(std::string_view authType) {
  if (authType == "local" || authType == "ntlm" || authType == "kerberos") return {};
  return Error(cat("неизвестный тип аутентификации: ", authType));
}

}  // namespace

VexaClient::VexaClient(std::string_view host, std::string_view method, AuthParams params,
                       std::unique_ptr<http::RoundTripper> connection)
    : connection_(std::move(connection)),
      ntlm_(method == "ntlm" ? std::make_unique<ntlm::NtlmTransport>(*connection_, host) : nullptr),
      baseURL(cat("https://", host)),
      authType(method),
      authParams(std::move(params)),
      httpClient(ntlm_ ? *ntlm_ : *connection_, jar) {}

VexaClient::~VexaClient() = default;

Result<std::unique_ptr<VexaClient>> newVexaClientOver(
    std::string_view host, std::string_view authType, AuthParams authParams,
    std::unique_ptr<http::RoundTripper> connection) {
  if (auto known = checkAuthType(authType); !known) return std::move(known).error();
  return std::unique_ptr<VexaClient>(
      new VexaClient(host, authType, std::move(authParams), std::move(connection)));
}

Result<std::unique_ptr<VexaClient>> NewVexaClient(std::string_view host, std::string_view authType,
                                                  AuthParams authParams,
                                                  const http::TlsConfig& tls) {
  // The method is checked before any connection machinery is made.
  if (auto known = checkAuthType(authType); !known) return std::move(known).error();
  return newVexaClientOver(host, authType, std::move(authParams), http::Transport::create(tls));
}

Result<http::Request> VexaClient::newRequest(std::string_view method,
                                             std::string_view pathAndQuery) const {
  auto url = parseURL(cat(baseURL, pathAndQuery));
  if (!url) return std::move(url).error();
  http::Request req;
  req.method = std::string(method);
  req.url = url->text();
  return req;
}

void VexaClient::refreshXsrfToken() {
  auto url = parseURL(baseURL);
  if (!url) return;
  for (const auto& cookie : jar.cookies(*url)) {
    if (cookie.name == kXsrfCookie) xsrfToken = cookie.value;
  }
}

void VexaClient::authHeaders(http::Request& req) const {
  req.headers.set(kXsrfHeader, xsrfToken);
  req.headers.set("Content-Type", "application/json");
}

Result<http::Response> VexaClient::doRequest(const http::Request& req) {
  http::Sender& sender = spnegoCl ? static_cast<http::Sender&>(*spnegoCl) : httpClient;
  return sender.send(req);
}

Status VexaClient::Login() {
  auto probe = newRequest("GET", "/web/api/get-auth-info?session_autorenew=false");
  if (!probe) return std::move(probe).error();
  // The probe goes out without the token header and the content type.
  auto answer = httpClient.send(*probe);
  if (!answer) return std::move(answer).error();
  if (answer->status != 200) return statusError("get-auth-info", answer->status);

  refreshXsrfToken();
  Status method;
  if (authType == "local") {
    method = loginLocal();
  } else if (authType == "ntlm") {
    method = loginNtlm();
  } else if (authType == "kerberos") {
    method = loginKerberos();
  } else {
    // newVexaClientOver admits only the three methods.
    return checkAuthType(authType);
  }
  if (!method) return method;
  refreshXsrfToken();
  return {};
}

Status VexaClient::loginLocal() {
  // The login object {"password": P, "session_autorenew": false, "username": U}, as the JSON
  // writer writes it (members in byte order of their names, its string escapes), goes straight
  // into a Secret: the password never stands in a tree or a std::string, and the body and every
  // copy of it made on the way to the wire are wiped.
  Secret login;
  login.append(R"({"password":)");
  json::appendString(login, param(authParams, "password"));
  login.append(R"(,"session_autorenew":false,"username":)");
  json::appendString(login, param(authParams, "username"));
  login.push_back('}');
  auto req = newRequest("POST", "/web/api/user-login");
  if (!req) return std::move(req).error();
  req->hasBody = true;
  req->body = std::move(login);
  req->credentialBody = true;  // a redirect takes it to no other origin
  authHeaders(*req);
  auto answer = httpClient.send(*req);
  if (!answer) return std::move(answer).error();
  if (answer->status != 200) return statusError("user-login", answer->status);
  return {};
}

Status VexaClient::loginNtlm() {
  auto req = newRequest("GET", "/web/api/get-session-info");
  if (!req) return std::move(req).error();
  // HTTP Basic credentials (RFC 7617), bytes unchanged; the NTLM transport under httpClient
  // turns them into the NTLM handshake. The value and every copy of it are Secrets.
  const Secret basic =
      ntlm::basicAuthorization(param(authParams, "username"), param(authParams, "password"));
  req->headers.set("Authorization", basic);
  authHeaders(*req);
  auto answer = httpClient.send(*req);
  if (!answer) return std::move(answer).error();
  if (answer->status != 200) return statusError("get-session-info (ntlm)", answer->status);
  return {};
}

// ---- Kerberos login -------------------------------------------------------------------------

void VexaClient::startSpnego(std::unique_ptr<krb5::Client> kerberos) {
  // The SPNEGO client sends through httpClient (and so through jar) and follows redirects itself.
  // It answers challenges of the configured host only, the host of baseURL.
  const std::string_view host =
      std::string_view(baseURL).substr(std::string_view("https://").size());
  spnegoCl =
      std::make_unique<krb5::SpnegoClient>(httpClient, std::move(kerberos), host, std::string());
}

// Keytab, principal, krb5.conf and the AS exchange first: a failure there leaves the record as
// it was. Then spnegoCl is set for good, and get-session-info goes through it (the appliance
// challenges it with "Negotiate"), failing on any final status but 200.
Status VexaClient::loginKerberos() {
  const std::string keytabPath(param(authParams, "keytab"));
  auto keytab = krb5::loadKeytab(keytabPath);
  if (!keytab) {
    return Error::wrap(cat("не удалось загрузить keytab ", keytabPath, ": "),
                       std::move(keytab).error());
  }
  auto principal = splitPrincipal(param(authParams, "principal"));
  if (!principal) return std::move(principal).error();
  // The file is the machine's, shared by every realm it serves: an entry that cannot be read
  // fails the login only when it is the principal's realm (or one the login is led to).
  auto config = krb5::loadConfig(krb5ConfigPath(), principal->realm);
  if (!config) return Error::wrap("не удалось загрузить krb5.conf: ", std::move(config).error());
  krb5::ClientSettings settings;
  settings.disablePaFxFast = true;
  auto kerberos = krb5::Client::withKeytab(principal->user, principal->realm, std::move(*keytab),
                                           std::move(*config), settings);
  if (auto st = kerberos->login(); !st) {
    return Error::wrap("kerberos login не удался: ", std::move(st).error());
  }

  startSpnego(std::move(kerberos));
  auto req = newRequest("GET", "/web/api/get-session-info");
  if (!req) return std::move(req).error();
  authHeaders(*req);
  auto answer = spnegoCl->send(*req);
  if (!answer) return std::move(answer).error();
  if (answer->status != 200) return statusError("get-session-info (kerberos)", answer->status);
  return {};
}
// ---------------------------------------------------------------------------------------------

Result<std::optional<json::Object>> VexaClient::GetRuleInfo(std::int64_t ruleId) {
  auto req = newRequest("GET", cat("/web/api/get-rule-info?rule_id=", ruleId));
  if (!req) return std::move(req).error();
  authHeaders(*req);
  auto answer = doRequest(*req);
  if (!answer) return std::move(answer).error();
  if (answer->status != 200) return statusError("get-rule-info", answer->status);
  return json::readObject(answer->body);
}

Result<json::Object> VexaClient::NormalizeURL(std::string_view value) {
  const json::Object body{{"url", json::Value(json::Array{json::Value(std::string(value))})}};
  auto req = newRequest("POST", "/web/api/normalize-url");
  if (!req) return std::move(req).error();
  req->hasBody = true;
  req->body = json::write(body);
  authHeaders(*req);
  auto answer = doRequest(*req);
  if (!answer) return std::move(answer).error();
  if (answer->status != 200) return statusError("normalize-url", answer->status);
  auto object = json::readObject(answer->body);
  if (!object) return std::move(object).error();

  if (object->has_value()) {
    const auto data = (*object)->find("data");
    if (data != (*object)->end()) {
      if (const json::Array* items = data->second.asArray(); items && !items->empty()) {
        if (const json::Object* first = items->front().asObject()) return *first;
        return Error("normalize-url: неожиданный формат элемента data[0]");
      }
    }
  }
  return Error(cat("normalize-url не вернул результат для ", quote(value)));
}

Result<std::optional<json::Object>> VexaClient::EditRule(json::Object rule) {
  rule.erase("node_type");
  auto req = newRequest("POST", "/web/api/edit-rule");
  if (!req) return std::move(req).error();
  req->hasBody = true;
  req->body = json::writeSecret(rule);
  rule = json::Object();
  authHeaders(*req);
  auto answer = doRequest(*req);
  if (!answer) return std::move(answer).error();
  if (answer->status != 200) {
    // The body is the appliance's text on its way to a terminal: what cannot be printed there
    // (escape sequences above all) is shown escaped, and its lines stay lines.
    return Error(
        cat("edit-rule: неожиданный статус ", answer->status, ": ", printableLines(answer->body)));
  }
  return json::readObject(answer->body);
}

}  // namespace vexa
