// The name resolver: host addresses, a host's canonical name and DNS SRV records, for the
// connection transport, the KDC transport and the SPNEGO service principal.
//
// Two implementations, one chosen at build time as defaultResolver():
//   - the system's (getaddrinfo, res_nquery): NSS decides where names come from (files, DNS,
//     sssd, LDAP, mDNS), as everywhere else on the machine;
//   - c-ares (resolver_cares.h), in the fully static build, where NSS cannot be used: it reads
//     /etc/hosts, /etc/resolv.conf and the "hosts:" line of /etc/nsswitch.conf ("files" and
//     "dns", in that line's order) itself.
// Both report failures as getaddrinfo's codes (EAI_NONAME, EAI_AGAIN, ...), so that every
// caller words them the same way whichever implementation answered.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/text.h"

namespace vexa::http {

using ResolverClock = std::chrono::steady_clock;

// One address to connect to, as connect(2) takes it.
struct SocketAddress {
  int family = AF_UNSPEC;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct HostQuery {
  std::string host;
  std::uint16_t port = 0;
  int socktype = SOCK_STREAM;
  int protocol = 0;
  // The look-up gives up at this time with timedOut set; none: the resolver's own timeouts.
  std::optional<ResolverClock::time_point> deadline;
};

struct HostAnswer {
  std::vector<SocketAddress> addresses;  // in the resolver's order
  int eai = 0;                           // 0 on success, else getaddrinfo's code
  int sysErrno = 0;                      // with EAI_SYSTEM
  bool timedOut = false;                 // the deadline passed first
};

// getaddrinfo's text for an error code ("Name or service not known"); errno's text, lower
// case, for EAI_SYSTEM.
inline std::string lookupErrorText(int eai, int sysErrno) {
  if (eai == EAI_SYSTEM) return errnoText(sysErrno);
  return ::gai_strerror(eai);
}

struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
};

// A DNS server to ask instead of the configured ones: an IPv4 address and a port.
struct DnsServer {
  std::string address;
  std::uint16_t port = 53;
};

class Resolver {
 public:
  virtual ~Resolver() = default;

  virtual HostAnswer lookupHost(const HostQuery& query) = 0;

  // The canonical name of host (getaddrinfo's AI_CANONNAME, the first answer's); empty when
  // the resolver gives none. A numeric address is its own canonical name.
  // Error: "lookup HOST: " and lookupErrorText.
  virtual Result<std::string> canonicalName(const std::string& host) = 0;

  // The SRV records of a DNS name, unordered and at most `limit`, without those whose target
  // is "." (the service is not offered). A name without records gives an empty list.
  // Errors: "lookup NAME: " and why ("malformed DNS answer", the resolver's text); NAME, which
  // may come from a KDC's referral, with its control characters escaped.
  virtual Result<std::vector<SrvRecord>> lookupSrv(const std::string& name,
                                                   const std::optional<DnsServer>& server,
                                                   std::size_t limit) = 0;
};

// The system's resolver (getaddrinfo, res_nquery).
Resolver& systemResolver();

// The resolver of this build: the system's, or c-ares in the fully static build.
Resolver& defaultResolver();

}  // namespace vexa::http
