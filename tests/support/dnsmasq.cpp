#include "support/dnsmasq.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "support/ports.h"

namespace vexa::testing {

namespace {
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
}

bool Dnsmasq::installed() {
  return ::access(kDnsmasq, X_OK) == 0;
}

std::unique_ptr<Dnsmasq> Dnsmasq::start(const std::vector<std::string>& extra,
                                        const std::function<bool(std::uint16_t)>& ready,
                                        std::string* why) {
  // The free port is chosen before dnsmasq binds it, so another process may take it first:
  // dnsmasq then exits, and it is started again on another port. On a loaded machine it may
  // take a while to answer, so each start is given ten seconds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto d = std::unique_ptr<Dnsmasq>(new Dnsmasq());
    d->port_ = unusedLoopbackPort(SOCK_DGRAM);
    std::vector<std::string> args = {kDnsmasq,
                                     "--no-daemon",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--user=root",
                                     "--group=root",
                                     "--pid-file=",
                                     cat("--port=", d->port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    d->pid_ = ::fork();
    if (d->pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    bool exited = false;
    for (int i = 0; i < 1000 && !exited; ++i) {
      if (ready(d->port_)) return d;
      if (::waitpid(d->pid_, nullptr, WNOHANG) == d->pid_) {
        d->pid_ = -1;  // reaped: nothing for the destructor to stop
        exited = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!exited) break;
  }
  *why = "dnsmasq did not answer";
  return nullptr;
}

Dnsmasq::~Dnsmasq() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace vexa::testing
