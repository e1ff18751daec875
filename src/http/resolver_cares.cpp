#include "http/resolver_cares.h"

#include <ares.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/text.h"

namespace vexa::http {

namespace {

// A look-up without a deadline of its own ends after this long (getaddrinfo's worst case with
// resolv.conf's defaults: three servers, two attempts of five seconds).
constexpr std::chrono::seconds kDefaultLookupBound{30};

// c-ares status codes as getaddrinfo's, worded by lookupErrorText like the system resolver's.
// A name that does not exist, or has no address, is EAI_NONAME or EAI_NODATA; no server that
// answered, or only servers that refused or failed, EAI_AGAIN; an answer that cannot be read
// EAI_FAIL.
int eaiOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
      return EAI_NONAME;
    case ARES_ENODATA:
      return EAI_NODATA;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ENOTIMP:
      return EAI_AGAIN;
    case ARES_ENOMEM:
      return EAI_MEMORY;
    case ARES_EBADFAMILY:
      return EAI_FAMILY;
    default:
      return EAI_FAIL;
  }
}

// The same codes as h_errno's, for SRV queries (res_nquery's side).
int herrnoOf(int status) {
  switch (eaiOf(status)) {
    case EAI_NONAME:
      return HOST_NOT_FOUND;
    case EAI_NODATA:
      return NO_DATA;
    case EAI_AGAIN:
      return TRY_AGAIN;
    default:
      return NO_RECOVERY;
  }
}

struct Channel {
  ares_channel ch = nullptr;
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (ch != nullptr) ::ares_destroy(ch);
  }
};

// Runs the channel's queries until `done` or the deadline; at the deadline the queries are
// cancelled (their callbacks run with ARES_ECANCELLED) and false comes back.
bool run(ares_channel ch, const bool& done, ResolverClock::time_point deadline) {
  while (!done) {
    const auto now = ResolverClock::now();
    if (now >= deadline) {
      ::ares_cancel(ch);
      return false;
    }
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    const int bits = ::ares_getsock(ch, socks.data(), ARES_GETSOCK_MAXNUM);
    std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{socks[static_cast<std::size_t>(i)], events, 0};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    timeval maxtv{static_cast<time_t>(left.count() / 1000),
                  static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    timeval tv{};
    const timeval* wait = ::ares_timeout(ch, &maxtv, &tv);
    const int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    const int ready = ::poll(fds.data(), n, ms);
    if (ready < 0 && errno != EINTR) {
      ::ares_cancel(ch);
      return false;
    }
    if (ready <= 0) {
      ::ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const short r = fds[i].revents;
      if (r == 0) continue;
      const bool in = (r & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (r & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ::ares_process_fd(ch, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return true;
}

struct AddrInfoResult {
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* info = nullptr;
  ~AddrInfoResult() {
    if (info != nullptr) ::ares_freeaddrinfo(info);
  }
};

void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* r = static_cast<AddrInfoResult*>(arg);
  r->status = status;
  r->info = result;
  r->done = true;
}

class CaresResolver final : public Resolver {
 public:
  explicit CaresResolver(CaresOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { ::ares_library_init(ARES_LIB_INIT_ALL); });
    // c-ares reads the hosts file named by CARES_HOSTS when asked to (ARES_AI_ENVHOSTS).
    if (!options_.hostsFile.empty()) ::setenv("CARES_HOSTS", options_.hostsFile.c_str(), 1);
  }

  HostAnswer lookupHost(const HostQuery& query) override {
    HostAnswer out;
    AddrInfoResult r;
    const auto deadline = query.deadline.value_or(ResolverClock::now() + kDefaultLookupBound);
    if (!resolve(query.host, query.port, query.socktype, query.protocol, 0, deadline, r, out)) {
      return out;
    }
    for (const ares_addrinfo_node* n = r.info->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
      SocketAddress a;
      a.family = n->ai_family;
      a.socktype = n->ai_socktype != 0 ? n->ai_socktype : query.socktype;
      a.protocol = n->ai_protocol != 0 ? n->ai_protocol : query.protocol;
      std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
      a.length = n->ai_addrlen;
      out.addresses.push_back(a);
    }
    if (out.addresses.empty()) out.eai = EAI_NONAME;
    return out;
  }

  Result<std::string> canonicalName(const std::string& host) override {
    HostAnswer out;
    AddrInfoResult r;
    const auto deadline = ResolverClock::now() + kDefaultLookupBound;
    if (!resolve(host, 0, SOCK_STREAM, 0, ARES_AI_CANONNAME, deadline, r, out)) {
      return Error(cat("lookup ", host, ": ",
                       lookupErrorText(out.timedOut ? EAI_AGAIN : out.eai, out.sysErrno)));
    }
    // The end of the CNAME chain (the hosts file's first name for its line), else the name
    // itself, as getaddrinfo's ai_canonname.
    std::string name = r.info->name != nullptr ? r.info->name : host;
    for (const ares_addrinfo_cname* c = r.info->cnames; c != nullptr; c = c->next) {
      if (c->name != nullptr) name = c->name;
    }
    return name;
  }

  Result<std::vector<SrvRecord>> lookupSrv(const std::string& name,
                                           const std::optional<DnsServer>& server,
                                           std::size_t limit) override {
    Channel channel;
    if (int rc = init(channel); rc != ARES_SUCCESS) {
      return Error(cat("lookup ", printable(name), ": ", ::ares_strerror(rc)));
    }
    if (server) {
      in_addr probe{};
      if (::ares_inet_pton(AF_INET, server->address.c_str(), &probe) != 1) {
        return Error(
            cat("DNS server ", server->address, ":", server->port, " is not an IPv4 address"));
      }
      const std::string csv = cat(server->address, ":", server->port);
      if (int rc = ::ares_set_servers_ports_csv(channel.ch, csv.c_str()); rc != ARES_SUCCESS) {
        return Error(cat("lookup ", printable(name), ": ", ::ares_strerror(rc)));
      }
    }
    struct Answer {
      bool done = false;
      int status = ARES_SUCCESS;
      std::vector<unsigned char> bytes;
    } answer;
    ::ares_query(
        channel.ch, name.c_str(), 1 /* C_IN */, 33 /* T_SRV */,
        [](void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
          auto* a = static_cast<Answer*>(arg);
          a->status = status;
          if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) {
            a->bytes.assign(abuf, abuf + alen);
          }
          a->done = true;
        },
        &answer);
    if (!run(channel.ch, answer.done, ResolverClock::now() + kDefaultLookupBound)) {
      return Error(cat("lookup ", printable(name), ": ", ::hstrerror(TRY_AGAIN)));
    }
    std::vector<SrvRecord> out;
    if (answer.status == ARES_ENOTFOUND || answer.status == ARES_ENODATA) return out;
    if (answer.status != ARES_SUCCESS) {
      return Error(cat("lookup ", printable(name), ": ", ::hstrerror(herrnoOf(answer.status))));
    }
    return parseSrvAnswer(name, answer.bytes, limit);
  }

  static Result<std::vector<SrvRecord>> parseSrvAnswer(const std::string& name,
                                                       const std::vector<unsigned char>& bytes,
                                                       std::size_t limit) {
    ares_srv_reply* replies = nullptr;
    const int rc = ::ares_parse_srv_reply(bytes.data(), static_cast<int>(bytes.size()), &replies);
    std::vector<SrvRecord> out;
    if (rc == ARES_ENODATA) return out;
    if (rc != ARES_SUCCESS) return Error(cat("lookup ", printable(name), ": malformed DNS answer"));
    for (const ares_srv_reply* s = replies; s != nullptr && out.size() < limit; s = s->next) {
      SrvRecord rec;
      rec.priority = s->priority;
      rec.weight = s->weight;
      rec.port = s->port;
      rec.target = s->host != nullptr ? s->host : "";
      // "." (an empty name) says the service is not offered at this name.
      if (rec.target.empty() || rec.target == ".") continue;
      out.push_back(std::move(rec));
    }
    ::ares_free_data(replies);
    return out;
  }

 private:
  int init(Channel& channel) const {
    ares_options opts{};
    int mask = 0;
    std::string resolvConf = options_.resolvConf;
    std::string lookups = options_.lookups;
    if (!resolvConf.empty()) {
      opts.resolvconf_path = resolvConf.data();
      mask |= ARES_OPT_RESOLVCONF;
    }
    if (!lookups.empty()) {
      opts.lookups = lookups.data();
      mask |= ARES_OPT_LOOKUPS;
    }
    int rc = ::ares_init_options(&channel.ch, &opts, mask);
    if (rc == ARES_SUCCESS && !options_.servers.empty()) {
      rc = ::ares_set_servers_ports_csv(channel.ch, options_.servers.c_str());
    }
    return rc;
  }

  // Whether the channel's sources (options or nsswitch.conf) include the DNS.
  static bool asksDns(ares_channel ch) {
    ares_options saved{};
    int mask = 0;
    if (::ares_save_options(ch, &saved, &mask) != ARES_SUCCESS) return true;
    const bool dns = saved.lookups == nullptr || std::strchr(saved.lookups, 'b') != nullptr;
    ::ares_destroy_options(&saved);
    return dns;
  }

  // One ares_getaddrinfo: true with r.info set, else false with out's error fields set.
  bool resolve(const std::string& host, std::uint16_t port, int socktype, int protocol, int flags,
               ResolverClock::time_point deadline, AddrInfoResult& r, HostAnswer& out) const {
    Channel channel;
    if (int rc = init(channel); rc != ARES_SUCCESS) {
      out.eai = eaiOf(rc);
      return false;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    hints.ai_flags =
        flags | ARES_AI_NUMERICSERV | (options_.hostsFile.empty() ? 0 : ARES_AI_ENVHOSTS);
    // Port 0 (the canonical name's look-up) is no service at all: c-ares refuses "0".
    const std::string service = std::to_string(port);
    ::ares_getaddrinfo(channel.ch, host.c_str(), port == 0 ? nullptr : service.c_str(), &hints,
                       onAddrInfo, &r);
    if (!run(channel.ch, r.done, deadline)) {
      out.timedOut = true;
      return false;
    }
    if (r.status != ARES_SUCCESS || r.info == nullptr) {
      out.eai = r.status == ARES_SUCCESS ? EAI_NONAME : eaiOf(r.status);
      // When the hosts file is the only source and lacks the name, c-ares ends with the code
      // it starts from, ARES_ECONNREFUSED; getaddrinfo says the name is not known.
      if (r.status == ARES_ECONNREFUSED && !asksDns(channel.ch)) out.eai = EAI_NONAME;
      return false;
    }
    return true;
  }

  CaresOptions options_;
};

}  // namespace

std::unique_ptr<Resolver> makeCaresResolver(CaresOptions options) {
  return std::make_unique<CaresResolver>(std::move(options));
}

Resolver& caresResolver() {
  static CaresResolver resolver{CaresOptions{}};
  return resolver;
}

}  // namespace vexa::http

#ifdef VEXA_PORTABLE
// The static program must not reach NSS, which would load the system's shared libc into it.
// Code of the libraries linked in that names NSS's look-ups (OpenSSL's BIO_lookup_ex and
// BIO_gethostbyname, which the program never calls; c-ares' service-name look-ups, which
// numeric ports never reach) is linked against these instead (cmake/Portable.cmake: --wrap):
// each fails as the real one fails when it finds nothing.
extern "C" {
int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** res) {
  *res = nullptr;
  return EAI_FAIL;
}
void __wrap_freeaddrinfo(addrinfo*) {}  // the stand-in above never gives a list
int __wrap_getnameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
  return EAI_FAIL;
}
hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}
servent* __wrap_getservbyname(const char*, const char*) {
  return nullptr;
}
int __wrap_getservbyport_r(int, const char*, servent*, char*, size_t, servent** result) {
  *result = nullptr;
  return ENOENT;
}
// Nor may it load locales or iconv's converter modules (libstdc++ names both for named
// locales, which the program never makes): only the C locale exists.
char* __wrap_setlocale(int, const char* name) {
  static char c[] = "C";
  if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) return c;
  return nullptr;
}
iconv_t __wrap_iconv_open(const char*, const char*) {
  errno = EINVAL;
  return reinterpret_cast<iconv_t>(-1);
}
}
#endif
