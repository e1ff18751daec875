// The resolver of the fully static program: c-ares, which needs neither NSS nor libresolv.
//
// It reads the system's files itself: /etc/hosts, /etc/resolv.conf (servers, search list,
// ndots, timeout, attempts) and the order of "files" and "dns" on the "hosts:" line of
// /etc/nsswitch.conf (hosts file first when none says otherwise). Other NSS sources on that
// line (sssd, LDAP, mDNS, myhostname) are not consulted. Each look-up ends by its query's
// deadline, or after 30 seconds when none is given, whatever resolv.conf allows.
#pragma once

#include <memory>
#include <string>

#include "http/resolver.h"

namespace vexa::http {

struct CaresOptions {
  std::string resolvConf;  // path of resolv.conf; empty: /etc/resolv.conf
  // Path of the hosts file; empty: /etc/hosts. c-ares takes it from the environment
  // (CARES_HOSTS), so a resolver given one sets that variable for the whole process.
  std::string hostsFile;
  // The sources and their order: "f" hosts file, "b" DNS, e.g. "fb"; empty: nsswitch.conf's.
  std::string lookups;
  // DNS servers instead of resolv.conf's, "address:port" separated by commas; empty: none.
  std::string servers;
};

std::unique_ptr<Resolver> makeCaresResolver(CaresOptions options);

// The one c-ares resolver of the program, with the system's files.
Resolver& caresResolver();

}  // namespace vexa::http
