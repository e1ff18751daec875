// Reaching a realm's KDCs over UDP and TCP (RFC 4120 section 7.2).
//
// The KDCs of a realm are its `kdc` relations in krb5.conf, in a random order; when there are
// none and dns_lookup_kdc is true, the SRV records _kerberos._udp.REALM / _kerberos._tcp.REALM
// in RFC 2782 order. udp_preference_limit picks the transport: 1 means TCP only; a request
// longer than the limit goes over TCP first and UDP second; otherwise UDP first and TCP second.
// The second transport is tried when the first fails without an answer, and after UDP also
// when the KDC answers KRB_ERR_RESPONSE_TOO_BIG. Any other KRB-ERROR is an answer like any
// reply and is returned to the caller as bytes.
//
// A KDC written "tcp/host" or "udp/host" is bound to that transport: it is tried only over it,
// also where udp_preference_limit would not use it (a "udp/" KDC after the TCP ones when the
// limit is 1). When every KDC of the realm is bound to one transport, only that one is tried.
// A realm whose entry failed to read, or that lists only KDC proxies, fails with that error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "http/resolver.h"
#include "krb5/config.h"

namespace vexa::krb5 {

enum class KdcProtocol { kUdp, kTcp };

struct TransportSettings {
  std::chrono::milliseconds connectTimeout{5000};   // per KDC, TCP connect
  std::chrono::milliseconds exchangeTimeout{5000};  // per KDC, the whole send and receive
  std::size_t maxUdpReply = 4096;                   // one datagram of at most this size
  std::size_t maxTcpReply = 1u << 20;               // the largest length prefix accepted
  // The DNS server asked for SRV records instead of the system's (an IPv4 address and port;
  // tests point it at a DNS server of their own). Unset: the resolver's configuration.
  std::optional<KdcAddress> dnsServer;
};

// One exchange with one KDC: the message out, the reply back. Over TCP both are led by the
// 4-byte big-endian length of RFC 4120 section 7.2.2.
Result<Bytes> exchangeUdp(const KdcAddress& kdc, std::span<const std::uint8_t> message,
                          const TransportSettings& settings);
Result<Bytes> exchangeTcp(const KdcAddress& kdc, std::span<const std::uint8_t> message,
                          const TransportSettings& settings);

using SrvRecord = http::SrvRecord;

// RFC 2782 order: ascending priority; within one priority a weighted random pick, records of
// weight 0 first in the running sum. `rng` supplies the randomness.
std::vector<SrvRecord> orderSrvRecords(std::vector<SrvRecord> records, std::mt19937_64& rng);

// The SRV records of a DNS name, unordered, through the build's resolver (http/resolver.h),
// asking `server` when given. A name without records gives an empty list.
Result<std::vector<SrvRecord>> lookupSrv(const std::string& name,
                                         const std::optional<KdcAddress>& server = std::nullopt);

// The KDCs to try for realm over one transport, in the order to try them: its configured ones
// that may use the transport, else with dns_lookup_kdc those of DNS.
// Error: "no KDCs defined in configuration for realm REALM" (" over UDP" when the realm's KDCs
// are all bound to TCP, and the other way round), the realm's entry error, kdcProxyError().
Result<std::vector<KdcAddress>> realmKdcs(const Config& config, std::string_view realm,
                                          KdcProtocol protocol,
                                          const TransportSettings& settings = {});

// Sends one message to the realm's KDCs following the rules above and returns the reply
// (possibly a KRB-ERROR). Errors:
//   "failed to communicate with KDC. Attempts made with UDP (E1) and then TCP (E2)"
//   "failed to communicate with KDC. Attempts made with TCP (E1) and then UDP (E2)"
//   "communication error with KDC via TCP: E"
//   "communication error with KDC via UDP: E" (every KDC of the realm bound to UDP)
// where each E tells why every KDC failed over that transport.
Result<Bytes> sendToKdc(const Config& config, std::string_view realm,
                        std::span<const std::uint8_t> message, const TransportSettings& settings);

}  // namespace vexa::krb5
