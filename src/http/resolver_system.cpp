// The system's resolver: getaddrinfo for addresses and canonical names, libresolv's res_nquery
// for SRV records. Not built into the fully static program, where NSS cannot load its modules.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/cursor.h"
#include "base/text.h"
#include "http/resolver.h"

namespace vexa::http {

namespace {

// Builds a HostAnswer from one blocking getaddrinfo call. AF_UNSPEC asks for both IPv4 and IPv6,
// and the port goes in as a decimal service string, so each returned sockaddr already carries it.
// Addresses keep getaddrinfo's order.
HostAnswer getaddrinfoAnswer(const HostQuery& q) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = q.socktype;
  hints.ai_protocol = q.protocol;
  const std::string port = std::to_string(q.port);
  addrinfo* list = nullptr;
  HostAnswer out;
  const int rc = ::getaddrinfo(q.host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    out.eai = rc;
    // errno is read right after the failed call, before anything else can overwrite it; it is only
    // meaningful for EAI_SYSTEM.
    out.sysErrno = rc == EAI_SYSTEM ? errno : 0;
    return out;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // An entry longer than sockaddr_storage would overflow the copy below, so it is skipped rather
    // than cut short.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.addresses.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

class SystemResolver final : public Resolver {
 public:
  HostAnswer lookupHost(const HostQuery& query) override {
    // With no deadline the call blocks this thread for as long as getaddrinfo takes.
    if (!query.deadline) return getaddrinfoAnswer(query);
    // getaddrinfo cannot be interrupted: it runs on a thread of its own, and a look-up that
    // outlives the deadline is left to finish there, its answer dropped.
    struct Shared {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<HostAnswer> answer;
    };
    // The detached thread holds its own shared_ptr and its own copy of the query, so both stay
    // alive after this call has returned on a timeout.
    auto shared = std::make_shared<Shared>();
    try {
      std::thread([shared, query] {
        HostAnswer a = getaddrinfoAnswer(query);
        const std::lock_guard lock(shared->mutex);
        shared->answer = std::move(a);
        shared->done.notify_one();
      }).detach();
    } catch (const std::system_error&) {
      return getaddrinfoAnswer(query);  // no thread to be had: wait for the answer here
    }
    std::unique_lock lock(shared->mutex);
    // The predicate covers spurious wake-ups and an answer stored before the wait begins;
    // wait_until returns false only when the deadline passes with no answer.
    if (!shared->done.wait_until(lock, *query.deadline,
                                 [&] { return shared->answer.has_value(); })) {
      // Only timedOut is set; the late answer, if it ever comes, goes into Shared and is dropped
      // with it.
      HostAnswer late;
      late.timedOut = true;
      return late;
    }
    return std::move(*shared->answer);
  }

  // AI_CANONNAME with no service; the canonical name is taken from the first entry only. It is an
  // empty string when getaddrinfo gives none.
  Result<std::string> canonicalName(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      return Error(cat("lookup ", host, ": ", lookupErrorText(rc, rc == EAI_SYSTEM ? errno : 0)));
    }
    std::string name;
    if (list != nullptr && list->ai_canonname != nullptr) name = list->ai_canonname;
    ::freeaddrinfo(list);
    return name;
  }

  Result<std::vector<SrvRecord>> lookupSrv(const std::string& name,
                                           const std::optional<DnsServer>& server,
                                           std::size_t limit) override {
    // Each call initialises a zeroed res_state of its own, so calls share no resolver state; every
    // path after res_ninit closes it.
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (::res_ninit(&state) != 0) return Error("resolver initialisation failed");
    if (server) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(server->port);
      if (::inet_pton(AF_INET, server->address.c_str(), &addr.sin_addr) != 1) {
        ::res_nclose(&state);
        return Error(
            cat("DNS server ", server->address, ":", server->port, " is not an IPv4 address"));
      }
      // The given server replaces every server from resolv.conf; only IPv4 fits nsaddr_list, so an
      // IPv6 server is an error.
      state.nsaddr_list[0] = addr;
      state.nscount = 1;
    }
    // Room for the largest DNS message, whose length is a 16-bit field.
    std::vector<std::uint8_t> answer(65535);
    const int len = ::res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                                 static_cast<int>(answer.size()));
    // h_errno is copied before res_nclose tears the state down.
    const int herr = state.res_h_errno;
    ::res_nclose(&state);
    std::vector<SrvRecord> out;
    if (len < 0) {
      // A name that does not exist, or has no SRV records, gives an empty list; any other failure,
      // such as a refusal, is an error.
      if (herr == HOST_NOT_FOUND || herr == NO_DATA) return out;
      return Error(cat("lookup ", printable(name), ": ", ::hstrerror(herr)));
    }
    ns_msg msg;
    if (::ns_initparse(answer.data(), len, &msg) != 0) {
      return Error(cat("lookup ", printable(name), ": malformed DNS answer"));
    }
    const int count = ns_msg_count(msg, ns_s_an);
    // Records keep the answer's order up to limit; nothing here sorts them by priority or weight.
    for (int i = 0; i < count && out.size() < limit; ++i) {
      ns_rr rr;
      if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0) {
        return Error(cat("lookup ", printable(name), ": malformed DNS answer"));
      }
      // The answer section may also hold other types, such as CNAMEs, which are passed over.
      if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
      const std::uint8_t* rdata = ns_rr_rdata(rr);
      const std::size_t rdlen = ns_rr_rdlen(rr);
      // Priority, weight and port take 2 bytes each, and the target needs at least one byte (the
      // root label), so 6 + 1 = 7 is the least.
      if (rdlen < 7) return Error(cat("lookup ", printable(name), ": malformed SRV record"));
      SrvRecord rec;
      Cursor fields(std::span(rdata, rdlen));
      rec.priority = fields.u16be();
      rec.weight = fields.u16be();
      rec.port = fields.u16be();
      char target[NS_MAXDNAME];
      // The target may be a compression pointer into earlier parts of the message, so it is
      // expanded against the whole message, not just the rdata.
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
};

}  // namespace

// A function-local static is built once, on first use, with thread-safe initialisation, and every
// caller shares it.
Resolver& systemResolver() {
  static SystemResolver resolver;
  return resolver;
}

}  // namespace vexa::http
