#include "ntlm/transport.h"

#include "base/encoding.h"
#include "base/secret.h"
#include "http/url.h"

namespace vexa::ntlm {

namespace {

constexpr std::string_view kAuthorization = "Authorization";
constexpr std::string_view kWwwAuthenticate = "WWW-Authenticate";
constexpr std::string_view kBasicPrefix = "Basic ";
constexpr int kUnauthorized = 401;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The schemes a 401 offers, by the first bytes of each "WWW-Authenticate" line (case-sensitive):
// "Negotiate, NTLM" on one line counts as Negotiate only.
struct Offer {
  bool negotiate = false;
  bool ntlm = false;
  bool any() const { return negotiate || ntlm; }
  const char* prefix() const { return ntlm ? "NTLM " : "Negotiate "; }
};

Offer offerOf(const http::Headers& headers) {
  Offer o;
  for (const auto& v : headers.views(kWwwAuthenticate)) {
    if (startsWith(v, "Negotiate")) o.negotiate = true;
    if (startsWith(v, "NTLM")) o.ntlm = true;
  }
  return o;
}

// The token of the first "WWW-Authenticate" value naming NTLM, Negotiate or Basic: its second
// blank-separated piece, Base64-decoded. A value without a second piece gives no token, and
// later values are not looked at.
Result<Bytes> challengeToken(const http::Headers& headers) {
  for (const auto& v : headers.views(kWwwAuthenticate)) {
    const std::string_view s(v);
    if (!startsWith(s, "NTLM") && !startsWith(s, "Negotiate") && !startsWith(s, kBasicPrefix)) {
      continue;
    }
    const std::size_t first = s.find(' ');
    if (first == std::string_view::npos) return Bytes{};
    const std::string_view rest = s.substr(first + 1);
    return base64Decode(rest.substr(0, rest.find(' ')));
  }
  return Bytes{};
}

}  // namespace

NtlmTransport::NtlmTransport(http::RoundTripper& next, std::string_view host, Entropy entropy)
    : next_(&next), entropy_(std::move(entropy)) {
  if (auto parsed = http::Url::parse("https://" + std::string(host))) origin_ = std::move(*parsed);
}

bool NtlmTransport::fromOrigin(const std::string& url) const {
  const auto parsed = http::Url::parse(url);
  return origin_ && parsed && http::sameOrigin(*parsed, *origin_);
}

Secret basicAuthorization(std::string_view user, std::string_view password) {
  // The credentials and their encoding are as secret as the password: neither passes through
  // memory that is not wiped.
  Secret credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).append(":").append(password);
  Secret value(kBasicPrefix);
  base64EncodeInto(value, credentials);
  return value;
}

UserDomain splitUserDomain(std::string_view name) {
  if (const auto slash = name.find('\\'); slash != std::string_view::npos) {
    return {std::string(name.substr(slash + 1)), std::string(name.substr(0, slash)), true};
  }
  if (name.find('@') != std::string_view::npos) return {std::string(name), {}, false};
  return {std::string(name), {}, true};
}

Result<http::Response> NtlmTransport::roundTrip(const http::Request& req) {
  // The first Basic value, read in place: the credentials are not copied out of the request.
  std::string_view basic;
  for (const auto& [name, value] : req.headers.entries()) {
    if (http::equalFold(name, kAuthorization) && startsWith(value, kBasicPrefix)) {
      basic = value;
      break;
    }
  }
  if (basic.empty()) return next_->roundTrip(req);

  // Round trip 1: anonymous, in case the server already knows this client.
  http::Request r = req;
  r.headers.del(kAuthorization);
  auto res = next_->roundTrip(r);
  if (!res || res->status != kUnauthorized) return res;
  // Neither the Basic credentials nor an NTLM message (whose response is a password
  // equivalent open to offline guessing) goes out in clear text, nor to any other origin than
  // the configured one (https, its host and port): there the anonymous answer is the result.
  if (!fromOrigin(req.url)) return res;
  Offer offer = offerOf(res->headers);

  // Round trip 2: plain Basic credentials, when the server offers neither NTLM scheme.
  if (!offer.any()) {
    r.headers.set(kAuthorization, basic);
    res = next_->roundTrip(r);
    if (!res || res->status != kUnauthorized) return res;
    offer = offerOf(res->headers);
  }
  if (!offer.any()) return res;

  // The decoded credentials are a Secret; the user name and password below are views into it.
  const auto decoded = base64DecodeSecret(basic.substr(kBasicPrefix.size()));
  if (!decoded) return decoded.error();
  const std::string_view credentials = *decoded;
  const std::size_t colon = credentials.find(':');
  if (colon == std::string_view::npos) return Error("Basic credentials without a colon");
  const UserDomain name = splitUserDomain(credentials.substr(0, colon));
  const std::string_view password = credentials.substr(colon + 1);

  // Round trip 3: NEGOTIATE_MESSAGE; the answer carries the challenge.
  const auto negotiate = negotiateMessage(name.domain);
  if (!negotiate) return negotiate.error();
  r.headers.set(kAuthorization, offer.prefix() + base64Encode(*negotiate));
  res = next_->roundTrip(r);
  if (!res) return res;

  const auto challenge = challengeToken(res->headers);
  if (!challenge) return challenge.error();
  const Offer answer = offerOf(res->headers);
  if (!answer.any() || challenge->empty()) return res;

  // Round trip 4: AUTHENTICATE_MESSAGE; its answer is the result whatever its status.
  const auto authenticate = authenticateMessage(*challenge, name.user, name.domain, password,
                                                name.domainNeeded, entropy_);
  if (!authenticate) return authenticate.error();
  // Its response is a password equivalent open to offline guessing: kept as a Secret.
  Secret value(answer.prefix());
  base64EncodeInto(value, std::string_view(reinterpret_cast<const char*>(authenticate->data()),
                                           authenticate->size()));
  r.headers.set(kAuthorization, value);
  return next_->roundTrip(r);
}

}  // namespace vexa::ntlm
