#include "krb5/kdc_transport.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/cursor.h"
#include "base/fd.h"
#include "base/text.h"
#include "krb5/messages.h"

namespace vexa::krb5 {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes.
Status waitFor(int fd, short events, Clock::time_point deadline, std::string_view what) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error(cat(what, " timed out"));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    if (n == 0) continue;  // re-check the deadline
    return {};
  }
}

struct AddrList {
  addrinfo* head = nullptr;
  AddrList() = default;
  AddrList(const AddrList&) = delete;
  AddrList& operator=(const AddrList&) = delete;
  ~AddrList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

Status resolve(const KdcAddress& kdc, int socktype, AddrList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  const std::string port = std::to_string(kdc.port);
  const int rc = ::getaddrinfo(kdc.host.c_str(), port.c_str(), &hints, &out.head);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Error(cat("lookup ", kdc.host, ": ", errnoText(errno)));
    return Error(cat("lookup ", kdc.host, ": ", ::gai_strerror(rc)));
  }
  return {};
}

// Connects a socket of the given type to one address, within the deadline.
Result<int> connectTo(const addrinfo* ai, Clock::time_point deadline) {
  const int fd =
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return Error(cat("socket: ", errnoText(errno)));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    return Error(cat("connect: ", errnoText(err)));
  }
  if (auto st = waitFor(fd, POLLOUT, deadline, "connect"); !st) {
    ::close(fd);
    return std::move(st).error();
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) {
    ::close(fd);
    return Error(cat("connect: ", errnoText(soErr)));
  }
  return fd;
}

Status sendAll(int fd, std::span<const std::uint8_t> data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(cat("write: ", errnoText(errno)));
    if (auto st = waitFor(fd, POLLOUT, deadline, "write"); !st) return st;
  }
  return {};
}

Status readExact(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Error(cat("connection closed after ", done, " of ", size, " bytes"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(cat("read: ", errnoText(errno)));
    if (auto st = waitFor(fd, POLLIN, deadline, "read"); !st) return st;
  }
  return {};
}

Result<Bytes> udpOnce(const addrinfo* ai, std::span<const std::uint8_t> message,
                      const TransportSettings& settings) {
  const auto deadline = Clock::now() + settings.exchangeTimeout;
  auto fdr = connectTo(ai, deadline);
  if (!fdr) return std::move(fdr).error();
  Fd fd(*fdr);
  for (;;) {
    const ssize_t n = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) != message.size()) return Error("write: short datagram");
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(cat("write: ", errnoText(errno)));
    if (auto st = waitFor(fd.get(), POLLOUT, deadline, "write"); !st) return std::move(st).error();
  }
  Bytes reply(settings.maxUdpReply);
  for (;;) {
    // MSG_TRUNC makes recv return the datagram's real length, so an oversized one is noticed.
    const ssize_t n = ::recv(fd.get(), reply.data(), reply.size(), MSG_TRUNC);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) > reply.size()) {
        return Error(cat("reply of ", n, " bytes is larger than ", reply.size(), " bytes"));
      }
      reply.resize(static_cast<std::size_t>(n));
      return reply;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(cat("read: ", errnoText(errno)));
    if (auto st = waitFor(fd.get(), POLLIN, deadline, "read"); !st) return std::move(st).error();
  }
}

Result<Bytes> tcpOnce(const addrinfo* ai, std::span<const std::uint8_t> message,
                      const TransportSettings& settings) {
  if (message.size() > 0x7fffffffu) return Error("message too long");
  auto fdr = connectTo(ai, Clock::now() + settings.connectTimeout);
  if (!fdr) return std::move(fdr).error();
  Fd fd(*fdr);
  const auto deadline = Clock::now() + settings.exchangeTimeout;
  const std::uint32_t len = static_cast<std::uint32_t>(message.size());
  Bytes framed{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  framed.insert(framed.end(), message.begin(), message.end());
  if (auto st = sendAll(fd.get(), framed, deadline); !st) return std::move(st).error();
  std::uint8_t head[4];
  if (auto st = readExact(fd.get(), head, 4, deadline); !st) return std::move(st).error();
  const std::uint32_t size = Cursor(head).u32be();
  if ((size & 0x80000000u) != 0) return Error("reply uses the reserved high bit of the length");
  if (size > settings.maxTcpReply) {
    return Error(cat("reply length ", size, " is larger than ", settings.maxTcpReply, " bytes"));
  }
  if (size == 0) return Error("empty reply");
  Bytes reply(size);
  if (auto st = readExact(fd.get(), reply.data(), size, deadline); !st) {
    return std::move(st).error();
  }
  return reply;
}

template <class Once>
Result<Bytes> exchangeWith(const KdcAddress& kdc, int socktype, Once once) {
  AddrList addrs;
  if (auto st = resolve(kdc, socktype, addrs); !st) return std::move(st).error();
  std::string errors;
  for (const addrinfo* ai = addrs.head; ai != nullptr; ai = ai->ai_next) {
    auto r = once(ai);
    if (r) return r;
    if (!errors.empty()) errors += ", ";
    errors += r.error().message();
  }
  return Error(errors.empty() ? std::string("no address") : errors);
}

// The answer of one transport: a reply, or why no KDC gave one.
Result<Bytes> overTransport(const Config& config, std::string_view realm, KdcProtocol protocol,
                            std::span<const std::uint8_t> message,
                            const TransportSettings& settings) {
  auto kdcs = realmKdcs(config, realm, protocol, settings);
  if (!kdcs) return std::move(kdcs).error();
  std::string errors;
  for (const auto& kdc : *kdcs) {
    auto r = protocol == KdcProtocol::kUdp ? exchangeUdp(kdc, message, settings)
                                           : exchangeTcp(kdc, message, settings);
    if (r) return r;
    if (!errors.empty()) errors += "; ";
    errors += cat(kdc.text(), ": ", r.error().message());
  }
  return Error(cat("error sending to a KDC: ", errors));
}

// A UDP reply that is KRB_ERR_RESPONSE_TOO_BIG counts as a failure of UDP.
Result<Bytes> overUdp(const Config& config, std::string_view realm,
                      std::span<const std::uint8_t> message, const TransportSettings& settings) {
  auto r = overTransport(config, realm, KdcProtocol::kUdp, message, settings);
  if (!r) return r;
  auto type = messageType(*r);
  if (type && *type == kMsgKrbError) {
    auto err = decodeKrbError(*r);
    if (err && err->errorCode == kKrbErrResponseTooBig) return Error(krbErrorText(*err));
  }
  return r;
}

std::string srvName(std::string_view realm, KdcProtocol protocol) {
  return cat("_kerberos.", protocol == KdcProtocol::kUdp ? "_udp." : "_tcp.", realm);
}

// The generator of the KDC order: it spreads the load over equal KDCs and keeps no secret.
// Seeded from the kernel (the clock where that fails) rather than by std::random_device, which
// in a binary with libstdc++ linked in statically needs a newer glibc (2.36, arc4random) than
// the rest of the program.
std::mt19937_64& rng() {
  static std::mt19937_64 gen{[] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    }
    return seed;
  }()};
  return gen;
}

}  // namespace

Result<Bytes> exchangeUdp(const KdcAddress& kdc, std::span<const std::uint8_t> message,
                          const TransportSettings& settings) {
  return exchangeWith(kdc, SOCK_DGRAM,
                      [&](const addrinfo* ai) { return udpOnce(ai, message, settings); });
}

Result<Bytes> exchangeTcp(const KdcAddress& kdc, std::span<const std::uint8_t> message,
                          const TransportSettings& settings) {
  return exchangeWith(kdc, SOCK_STREAM,
                      [&](const addrinfo* ai) { return tcpOnce(ai, message, settings); });
}

std::vector<SrvRecord> orderSrvRecords(std::vector<SrvRecord> records, std::mt19937_64& gen) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
  std::vector<SrvRecord> out;
  out.reserve(records.size());
  auto group = records.begin();
  while (group != records.end()) {
    auto groupEnd = std::find_if(group, records.end(),
                                 [&](const SrvRecord& r) { return r.priority != group->priority; });
    std::vector<SrvRecord> left(group, groupEnd);
    // Records of weight 0 go to the front of the running sum (RFC 2782, "Usage rules").
    std::stable_partition(left.begin(), left.end(),
                          [](const SrvRecord& r) { return r.weight == 0; });
    while (!left.empty()) {
      std::uint64_t sum = 0;
      for (const auto& r : left) sum += r.weight;
      const std::uint64_t pick = std::uniform_int_distribution<std::uint64_t>(0, sum)(gen);
      std::uint64_t running = 0;
      std::size_t chosen = left.size() - 1;
      for (std::size_t i = 0; i < left.size(); ++i) {
        running += left[i].weight;
        if (running >= pick) {
          chosen = i;
          break;
        }
      }
      out.push_back(std::move(left[chosen]));
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(chosen));
    }
    group = groupEnd;
  }
  return out;
}

Result<std::vector<SrvRecord>> lookupSrv(const std::string& name,
                                         const std::optional<KdcAddress>& server) {
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (::res_ninit(&state) != 0) return Error("resolver initialisation failed");
  if (server) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port);
    if (::inet_pton(AF_INET, server->host.c_str(), &addr.sin_addr) != 1) {
      ::res_nclose(&state);
      return Error(cat("DNS server ", server->text(), " is not an IPv4 address"));
    }
    state.nsaddr_list[0] = addr;
    state.nscount = 1;
  }
  std::vector<std::uint8_t> answer(65535);
  const int len = ::res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                               static_cast<int>(answer.size()));
  const int herr = state.res_h_errno;
  ::res_nclose(&state);
  std::vector<SrvRecord> out;
  if (len < 0) {
    if (herr == HOST_NOT_FOUND || herr == NO_DATA) return out;
    return Error(cat("lookup ", printable(name), ": ", ::hstrerror(herr)));
  }
  ns_msg msg;
  if (::ns_initparse(answer.data(), len, &msg) != 0) {
    return Error(cat("lookup ", printable(name), ": malformed DNS answer"));
  }
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count && out.size() < kConfigMaxKdcsPerRealm; ++i) {
    ns_rr rr;
    if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0) {
      return Error(cat("lookup ", printable(name), ": malformed DNS answer"));
    }
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
    const std::uint8_t* rdata = ns_rr_rdata(rr);
    const std::size_t rdlen = ns_rr_rdlen(rr);
    if (rdlen < 7) return Error(cat("lookup ", printable(name), ": malformed SRV record"));
    SrvRecord rec;
    Cursor fields(std::span(rdata, rdlen));
    rec.priority = fields.u16be();
    rec.weight = fields.u16be();
    rec.port = fields.u16be();
    char target[NS_MAXDNAME];
    if (::dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 6, target, sizeof target) < 0) {
      return Error(cat("lookup ", printable(name), ": malformed SRV target"));
    }
    rec.target = target;
    // "." (an empty name) says the service is not offered at this name.
    if (rec.target.empty() || rec.target == ".") continue;
    out.push_back(std::move(rec));
  }
  return out;
}

Result<std::vector<KdcAddress>> realmKdcs(const Config& config, std::string_view realm,
                                          KdcProtocol protocol, const TransportSettings& settings) {
  std::vector<KdcAddress> out;
  if (const RealmConfig* r = config.findRealm(realm); r != nullptr) out = r->kdcs;
  if (!out.empty()) {
    std::shuffle(out.begin(), out.end(), rng());
    return out;
  }
  if (config.libdefaults.dnsLookupKdc) {
    auto records = lookupSrv(srvName(realm, protocol), settings.dnsServer);
    if (records) {
      for (auto& rec : orderSrvRecords(std::move(*records), rng())) {
        std::string host = std::move(rec.target);
        if (!host.empty() && host.back() == '.') host.pop_back();
        out.push_back(KdcAddress{std::move(host), rec.port});
      }
    }
  }
  if (out.empty()) {
    // The realm may come from a KDC's referral: its control characters are escaped.
    return Error(cat("no KDCs defined in configuration for realm ", printable(realm)));
  }
  return out;
}

Result<Bytes> sendToKdc(const Config& config, std::string_view realm,
                        std::span<const std::uint8_t> message, const TransportSettings& settings) {
  const std::uint32_t limit = config.libdefaults.udpPreferenceLimit;
  if (limit == 1) {
    auto r = overTransport(config, realm, KdcProtocol::kTcp, message, settings);
    if (!r) return Error(cat("communication error with KDC via TCP: ", r.error().message()));
    return r;
  }
  if (message.size() <= limit) {
    auto udp = overUdp(config, realm, message, settings);
    if (udp) return udp;
    auto tcp = overTransport(config, realm, KdcProtocol::kTcp, message, settings);
    if (tcp) return tcp;
    return Error(cat("failed to communicate with KDC. Attempts made with UDP (",
                     udp.error().message(), ") and then TCP (", tcp.error().message(), ")"));
  }
  auto tcp = overTransport(config, realm, KdcProtocol::kTcp, message, settings);
  if (tcp) return tcp;
  auto udp = overUdp(config, realm, message, settings);
  if (udp) return udp;
  return Error(cat("failed to communicate with KDC. Attempts made with TCP (",
                   tcp.error().message(), ") and then UDP (", udp.error().message(), ")"));
}

}  // namespace vexa::krb5
