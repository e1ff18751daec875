// Debian's dnsmasq as a DNS server of a test: on 127.0.0.1, a free UDP port, no upstream
// servers and no hosts file, serving what its arguments say. A child process, stopped by its id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexa::testing {

class Dnsmasq {
 public:
  static bool installed();

  // Starts dnsmasq with these arguments besides its own (e.g. "--srv-host=...",
  // "--host-record=name,address"); it counts as started once ready(port) is true, which is
  // tried for ten seconds, on another port when dnsmasq exits (its port was taken). Null, with
  // why set, when it did not start.
  static std::unique_ptr<Dnsmasq> start(const std::vector<std::string>& args,
                                        const std::function<bool(std::uint16_t port)>& ready,
                                        std::string* why);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  Dnsmasq() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vexa::testing
