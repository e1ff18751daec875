/*
 * Sends one Kerberos request to a realm's KDCs and returns the first reply, using UDP, TCP or both
 * in turn. sendToKdc picks the transport order from udp_preference_limit and the realm's bound
 * KDCs. overTransport then asks kdcsOver for the KDC list (configured KDCs shuffled, or DNS SRV
 * records in RFC 2782 order) and tries each KDC through exchangeUdp or exchangeTcp. Those resolve
 * the host and try each address with udpOnce or tcpOnce, whose nonblocking sockets are waited on
 * with poll against a deadline. Failures are gathered as text at each level, so the final error
 * names every KDC and address tried.
 */
#include "krb5/kdc_transport.h"

#include <netinet/in.h>
#include <poll.h>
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
#include "http/resolver.h"
#include "krb5/messages.h"

namespace vexa::krb5 {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes.
Status waitFor(int fd, short events, Clock::time_point deadline, std::string_view what) {
  // Each pass recomputes the time left from the fixed deadline, so waking on a signal or an early
  // timeout never extends it.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error(cat(what, " timed out"));
    pollfd p{fd, events, 0};
    // The wait is clamped to 2^30 ms so it fits poll's int timeout. Any revents, error or hangup
    // included, counts as ready; the caller's next send, recv or SO_ERROR check reports the
    // failure.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    // A zero return means the timeout ran out; looping back lets the deadline check above produce
    // the timeout error.
    if (n == 0) continue;  // re-check the deadline
    return {};
  }
}

// A nonzero eai becomes an error naming the host, with text built from that code and the saved
// errno.
Result<std::vector<http::SocketAddress>> resolve(const KdcAddress& kdc, int socktype) {
  http::HostQuery query;
  query.host = kdc.host;
  query.port = kdc.port;
  query.socktype = socktype;
  http::HostAnswer found = http::defaultResolver().lookupHost(query);
  if (found.eai != 0) {
    return Error(cat("lookup ", kdc.host, ": ", http::lookupErrorText(found.eai, found.sysErrno)));
  }
  return std::move(found.addresses);
}

// Connects a socket of the given type to one address, within the deadline.
Result<int> connectTo(const http::SocketAddress& ai, Clock::time_point deadline) {
  // The socket is nonblocking so connect and later I/O can be bounded by a deadline, and
  // close-on-exec so child processes do not inherit it.
  const int fd = ::socket(ai.family, ai.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.protocol);
  if (fd < 0) return Error(cat("socket: ", errnoText(errno)));
  if (::connect(fd, ai.addr(), ai.length) == 0) return fd;
  if (errno != EINPROGRESS) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return Error(cat("connect: ", errnoText(err)));
  }
  if (auto st = waitFor(fd, POLLOUT, deadline, "connect"); !st) {
    ::close(fd);
    return std::move(st).error();
  }
  // Writability alone does not mean the connect succeeded; SO_ERROR holds its outcome, and a
  // failing getsockopt is reported with its own errno.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) {
    ::close(fd);
    return Error(cat("connect: ", errnoText(soErr)));
  }
  // On success the caller owns the descriptor; every failure path above has closed it.
  return fd;
}

// Resumes after partial sends until the whole span is written. MSG_NOSIGNAL makes a peer that has
// closed give an EPIPE error instead of SIGPIPE.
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

// Fills exactly size bytes or fails; an orderly close before then reports how many arrived, e.g.
// "connection closed after 2 of 4 bytes".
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

Result<Bytes> udpOnce(const http::SocketAddress& ai, std::span<const std::uint8_t> message,
                      const TransportSettings& settings) {
  // One deadline covers connect, send and receive, so a KDC that never answers costs at most
  // exchangeTimeout.
  const auto deadline = Clock::now() + settings.exchangeTimeout;
  auto fdr = connectTo(ai, deadline);
  if (!fdr) return std::move(fdr).error();
  Fd fd(*fdr);
  for (;;) {
    const ssize_t n = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A datagram is sent whole or not at all, so a short count is a failure rather than
      // something to resend in parts.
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
      // With MSG_TRUNC a 5000-byte datagram into a 4096-byte buffer returns 5000, which fails here
      // instead of passing on a cut-off reply.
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

Result<Bytes> tcpOnce(const http::SocketAddress& ai, std::span<const std::uint8_t> message,
                      const TransportSettings& settings) {
  // The length prefix must leave its high bit clear, so requests of 2^31 bytes or more cannot be
  // framed.
  if (message.size() > 0x7fffffffu) return Error("message too long");
  auto fdr = connectTo(ai, Clock::now() + settings.connectTimeout);
  if (!fdr) return std::move(fdr).error();
  Fd fd(*fdr);
  // The exchange deadline starts only after the connect, which has its own connectTimeout, so a
  // slow connect does not shorten the send and receive.
  const auto deadline = Clock::now() + settings.exchangeTimeout;
  const std::uint32_t len = static_cast<std::uint32_t>(message.size());
  // Big-endian length first: a 300-byte message gets the prefix 00 00 01 2C, and prefix and
  // message go out together through sendAll.
  Bytes framed{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  framed.insert(framed.end(), message.begin(), message.end());
  if (auto st = sendAll(fd.get(), framed, deadline); !st) return std::move(st).error();
  std::uint8_t head[4];
  if (auto st = readExact(fd.get(), head, 4, deadline); !st) return std::move(st).error();
  const std::uint32_t size = Cursor(head).u32be();
  // The top bit of the length is reserved, so a reply using it is rejected before the size limit
  // is checked.
  if ((size & 0x80000000u) != 0) return Error("reply uses the reserved high bit of the length");
  if (size > settings.maxTcpReply) {
    return Error(cat("reply length ", size, " is larger than ", settings.maxTcpReply, " bytes"));
  }
  // A zero length passes the limits but carries no message, so it fails rather than returning
  // empty bytes.
  if (size == 0) return Error("empty reply");
  Bytes reply(size);
  if (auto st = readExact(fd.get(), reply.data(), size, deadline); !st) {
    return std::move(st).error();
  }
  return reply;
}

// Tries each resolved address of one KDC in resolver order and returns the first success; failures
// are joined with ", ", and an empty address list gives "no address".
template <class Once>
Result<Bytes> exchangeWith(const KdcAddress& kdc, int socktype, Once once) {
  auto addrs = resolve(kdc, socktype);
  if (!addrs) return std::move(addrs).error();
  std::string errors;
  for (const http::SocketAddress& ai : *addrs) {
    auto r = once(ai);
    if (r) return r;
    if (!errors.empty()) errors += ", ";
    errors += r.error().message();
  }
  return Error(errors.empty() ? std::string("no address") : errors);
}

// The KDCs of the realm to try over one transport; boundOnly: only those whose prefix binds
// them to it.
Result<std::vector<KdcAddress>> kdcsOver(const Config& config, std::string_view realm,
                                         KdcProtocol protocol, const TransportSettings& settings,
                                         bool boundOnly);

// The answer of one transport: a reply, or why no KDC gave one.
Result<Bytes> overTransport(const Config& config, std::string_view realm, KdcProtocol protocol,
                            std::span<const std::uint8_t> message,
                            const TransportSettings& settings, bool boundOnly = false) {
  // An error building the KDC list, such as a realm entry error, is returned as it is, without the
  // per-KDC prefix below.
  auto kdcs = kdcsOver(config, realm, protocol, settings, boundOnly);
  if (!kdcs) return std::move(kdcs).error();
  std::string errors;
  // KDCs are tried one at a time in list order; each failure is recorded as the KDC's text and its
  // reason, joined by "; ".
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
                      std::span<const std::uint8_t> message, const TransportSettings& settings,
                      bool boundOnly = false) {
  auto r = overTransport(config, realm, KdcProtocol::kUdp, message, settings, boundOnly);
  if (!r) return r;
  // Only a reply that decodes as a KRB-ERROR with RESPONSE_TOO_BIG becomes an error, so sendToKdc
  // moves on to TCP; any other reply, other KRB-ERRORs included, is returned as the answer.
  auto type = messageType(*r);
  if (type && *type == kMsgKrbError) {
    auto err = decodeKrbError(*r);
    if (err && err->errorCode == kKrbErrResponseTooBig) return Error(krbErrorText(*err));
  }
  return r;
}

std::string srvName(std::string_view realm, KdcProtocol protocol) {
  // For realm EXAMPLE.COM over UDP this gives "_kerberos._udp.EXAMPLE.COM".
  return cat("_kerberos.", protocol == KdcProtocol::kUdp ? "_udp." : "_tcp.", realm);
}

// The generator of the KDC order: it spreads the load over equal KDCs and keeps no secret.
// Seeded from the kernel (the clock where that fails) rather than by std::random_device, which
// in a binary with libstdc++ linked in statically needs a newer glibc (2.36, arc4random) than
// the rest of the program.
std::mt19937_64& rng() {
  // The function-local static is seeded once, on first use, and then shared by every later KDC and
  // SRV ordering. getrandom with GRND_NONBLOCK can fail or return fewer bytes, and either case
  // falls back to the clock.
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
  return exchangeWith(kdc, SOCK_DGRAM, [&](const http::SocketAddress& ai) {
    return udpOnce(ai, message, settings);
  });
}

Result<Bytes> exchangeTcp(const KdcAddress& kdc, std::span<const std::uint8_t> message,
                          const TransportSettings& settings) {
  return exchangeWith(kdc, SOCK_STREAM, [&](const http::SocketAddress& ai) {
    return tcpOnce(ai, message, settings);
  });
}

// The sort is stable, so records of equal priority keep their resolver order before the weighted
// picks. Each priority group is then emptied into out one pick at a time.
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
      // The pick spans 0 to sum inclusive, and the first record whose running sum reaches it is
      // taken. With weights 0, 10, 20 (sum 30), pick 0 takes the weight-0 record, 1 to 10 the
      // second and 11 to 30 the third. All-zero weights keep the current order.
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
      // Removing the chosen record makes the next pick weigh only the rest, so each record appears
      // exactly once in the output.
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(chosen));
    }
    group = groupEnd;
  }
  return out;
}

Result<std::vector<SrvRecord>> lookupSrv(const std::string& name,
                                         const std::optional<KdcAddress>& server) {
  std::optional<http::DnsServer> dns;
  // With a server given, its host and port go to the resolver; otherwise the resolver's own
  // configuration is used.
  if (server) dns = http::DnsServer{server->host, server->port};
  return http::defaultResolver().lookupSrv(name, dns, kConfigMaxKdcsPerRealm);
}

Result<std::vector<KdcAddress>> realmKdcs(const Config& config, std::string_view realm,
                                          KdcProtocol protocol, const TransportSettings& settings) {
  return kdcsOver(config, realm, protocol, settings, false);
}

namespace {

Result<std::vector<KdcAddress>> kdcsOver(const Config& config, std::string_view realm,
                                         KdcProtocol protocol, const TransportSettings& settings,
                                         bool boundOnly) {
  std::vector<KdcAddress> out;
  const RealmConfig* r = config.findRealm(realm);
  if (r != nullptr) {
    // A realm entry that failed to read, or that lists only KDC proxies, fails at once without
    // asking DNS.
    if (!r->error.empty()) return Error(r->error);
    if (r->kdcs.empty() && !r->kdcProxies.empty()) return Error(kdcProxyError(*r));
    const KdcTransport bound =
        protocol == KdcProtocol::kUdp ? KdcTransport::kUdp : KdcTransport::kTcp;
    for (const KdcAddress& k : r->kdcs) {
      // KDCs bound to this transport always qualify; unbound ones qualify only when boundOnly is
      // false.
      if (k.transport == bound || (k.transport == KdcTransport::kAny && !boundOnly)) {
        out.push_back(k);
      }
    }
    // When the realm lists any KDCs, DNS is never asked, even if none suit this transport; that
    // case fails with " over UDP" or " over TCP".
    if (!r->kdcs.empty()) {
      if (out.empty()) {
        return Error(cat("no KDCs defined in configuration for realm ", printable(realm), " over ",
                         protocol == KdcProtocol::kUdp ? "UDP" : "TCP"));
      }
      std::shuffle(out.begin(), out.end(), rng());
      return out;
    }
  }
  // Reached when the realm is unknown or lists no KDCs. A failed SRV lookup is not reported: it
  // leaves the list empty and ends in the error below.
  if (config.libdefaults.dnsLookupKdc) {
    auto records = lookupSrv(srvName(realm, protocol), settings.dnsServer);
    if (records) {
      for (auto& rec : orderSrvRecords(std::move(*records), rng())) {
        std::string host = std::move(rec.target);
        // SRV targets end in a root dot, so "kdc.example.com." becomes "kdc.example.com" before it
        // is resolved.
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

}  // namespace

Result<Bytes> sendToKdc(const Config& config, std::string_view realm,
                        std::span<const std::uint8_t> message, const TransportSettings& settings) {
  // With limit 1000, an 800-byte request goes over UDP, then TCP, and a 1200-byte one over TCP,
  // then UDP. Limit 1 means TCP only, apart from KDCs bound to UDP.
  const std::uint32_t limit = config.libdefaults.udpPreferenceLimit;
  // KDCs bound to a transport by their "udp/" or "tcp/" prefix are reached over it whatever
  // udp_preference_limit says; a transport that no KDC of the realm may use is not tried.
  bool any = false;
  bool udpBound = false;
  bool tcpBound = false;
  // These checks repeat kdcsOver's so that a broken realm entry is returned bare, not wrapped in
  // the transport messages below.
  if (const RealmConfig* r = config.findRealm(realm); r != nullptr) {
    if (!r->error.empty()) return Error(r->error);
    if (r->kdcs.empty() && !r->kdcProxies.empty()) return Error(kdcProxyError(*r));
    for (const KdcAddress& k : r->kdcs) {
      // An unknown realm leaves all three flags false, so only the limit rules below decide.
      any = any || k.transport == KdcTransport::kAny;
      udpBound = udpBound || k.transport == KdcTransport::kUdp;
      tcpBound = tcpBound || k.transport == KdcTransport::kTcp;
    }
  }
  const bool bound = udpBound || tcpBound;
  // A single transport is used only when every KDC is bound, all to the same one. UDP still goes
  // through overUdp, so RESPONSE_TOO_BIG counts as a failure.
  if (bound && !any && udpBound != tcpBound) {
    // One transport only.
    const KdcProtocol p = udpBound ? KdcProtocol::kUdp : KdcProtocol::kTcp;
    auto r = p == KdcProtocol::kUdp ? overUdp(config, realm, message, settings)
                                    : overTransport(config, realm, p, message, settings);
    if (!r) {
      return Error(cat("communication error with KDC via ", udpBound ? "UDP" : "TCP", ": ",
                       r.error().message()));
    }
    return r;
  }
  // Limit 1 with no UDP-bound KDC means TCP only, and a TCP failure is final.
  if (limit == 1 && !udpBound) {
    auto r = overTransport(config, realm, KdcProtocol::kTcp, message, settings);
    if (!r) return Error(cat("communication error with KDC via TCP: ", r.error().message()));
    return r;
  }
  // A request no longer than the limit tries UDP first; with limit 0 only an empty request does.
  if (limit != 1 && message.size() <= limit) {
    auto udp = overUdp(config, realm, message, settings);
    if (udp) return udp;
    auto tcp = overTransport(config, realm, KdcProtocol::kTcp, message, settings);
    if (tcp) return tcp;
    return Error(cat("failed to communicate with KDC. Attempts made with UDP (",
                     udp.error().message(), ") and then TCP (", tcp.error().message(), ")"));
  }
  // TCP first; after it, with udp_preference_limit 1, only the KDCs bound to UDP.
  auto tcp = overTransport(config, realm, KdcProtocol::kTcp, message, settings);
  if (tcp) return tcp;
  // With limit 1 this runs only when some KDC is bound to UDP, and boundOnly limits the UDP pass
  // to those: KDCs "udp/a" and "b" give b over TCP, then a over UDP.
  auto udp = overUdp(config, realm, message, settings, limit == 1);
  if (udp) return udp;
  return Error(cat("failed to communicate with KDC. Attempts made with TCP (",
                   tcp.error().message(), ") and then UDP (", udp.error().message(), ")"));
}

}  // namespace vexa::krb5
