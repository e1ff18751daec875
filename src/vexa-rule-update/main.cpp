// vexa-rule-update: adds one destination to a rule of the appliance through its web API.
//
// main parses and checks the options and loads the configuration (the first stage), then hands
// both to runSequence. Only this file writes to standard error and ends the process.
#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "client.h"
#include "config.h"
#include "flags/flags.h"
#include "json/json.h"
#include "options.h"
#include "rule.h"

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends a failed run: the message and a line feed on standard error, exit status 1. Nothing is
// flushed or closed; nothing has been written to standard output by then.
[[noreturn]] void fail(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
  std::_Exit(1);
}

// Allocation failure ends the run like every other failure, wherever it strikes (this program,
// the standard library, Boost): operator new calls this instead of throwing, and it writes a
// line prepared in advance, since nothing can be allocated any more.
[[noreturn]] void outOfMemory() {
  writeAll(STDERR_FILENO, "нехватка памяти\n");
  std::_Exit(1);
}

// The last resort for an exception that nothing catches (a library's exception, or one that
// could not even be allocated): one line and exit status 1, never an abort and a core dump. The
// line is composed in a fixed buffer, without allocating.
[[noreturn]] void uncaught() {
  std::array<char, 512> line{};
  std::size_t used = 0;
  auto append = [&](std::string_view text) {
    for (const char c : text) {
      if (used + 1 >= line.size()) break;
      line[used++] = c == '\n' || c == '\r' ? ' ' : c;
    }
  };
  const std::exception_ptr current = std::current_exception();
  if (!current) {
    // An exception whose own allocation failed ends this way.
    outOfMemory();
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::bad_alloc&) {
    outOfMemory();
  } catch (const std::exception& e) {
    append("внутренняя ошибка: ");
    append(e.what());
  } catch (...) {
    append("внутренняя ошибка");
  }
  line[used++] = '\n';
  writeAll(STDERR_FILENO, std::string_view(line.data(), used));
  std::_Exit(1);
}

// Both handlers are in place before any static object of the program is made (priority 101
// runs first): with memory that short, constructing one can fail before main starts.
[[gnu::constructor(101)]] void installFailureHandlers() {
  std::set_new_handler(outOfMemory);
  std::set_terminate(uncaught);
}

// The portable binary carries its OpenSSL inside it, configured for the machine it was built
// on: it reads no openssl.cnf. Being the first OpenSSL call of the run, the initialisation in
// runSequence settles that for every later one, the TLS context's among them.
#ifdef VEXA_PORTABLE
constexpr std::uint64_t kOpensslInit = OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG;
#else
constexpr std::uint64_t kOpensslInit = OPENSSL_INIT_NO_ATEXIT;
#endif

// The run proper, once the options are checked and the configuration is loaded. Returns the
// exit status of a successful run; every failure ends through fail.
int runSequence(const vexa::Options& options, vexa::Config config) {
  // The process ends with the run, and its memory with it: OpenSSL need not free its tables
  // at exit (a twentieth of a whole run's instructions otherwise).
  OPENSSL_init_crypto(kOpensslInit, nullptr);

  auto tls = vexa::buildTLSConfig(options.cacert, options.insecure);
  if (!tls) fail(vexa::cat("tls: ", tls.error().message()));

  // The client takes the auth parameters over: the passwords are held once.
  auto created =
      vexa::NewVexaClient(config.host, config.authType, std::move(config.authParams), *tls);
  if (!created) fail(vexa::cat("клиент: ", created.error().message()));
  vexa::VexaClient& client = **created;

  if (auto login = client.Login(); !login) fail(vexa::cat("логин: ", login.error().message()));

  auto info = client.GetRuleInfo(options.id);
  if (!info) fail(vexa::cat("get-rule-info: ", info.error().message()));

  // The rule document is the answer's own data object: the append changes it in place.
  auto body = vexa::getRuleBody(*info);
  if (!body) fail(body.error().message());
  vexa::json::Object& rule = **body;

  if (auto added = vexa::addDestination(rule, options.value, client); !added) {
    fail(vexa::cat("изменение правила: ", added.error().message()));
  }

  auto answer = client.EditRule(std::move(rule));
  if (!answer) fail(vexa::cat("edit-rule: ", answer.error().message()));

  std::string line = answer->has_value() ? vexa::json::write(**answer) : std::string("null");
  line.push_back('\n');
  writeAll(STDOUT_FILENO, line);
  return 0;
}

}  // namespace

// Nothing here throws: allocation failure and any exception left uncaught end in fail's way,
// through outOfMemory and uncaught (installed by installFailureHandlers).
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";

  vexa::Options options;
  const vexa::flags::FlagSet flags = vexa::optionFlags(options);
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const vexa::flags::Outcome parsed = flags.parse(args);
  switch (parsed.kind) {
    case vexa::flags::Outcome::Kind::kParsed:
      break;
    case vexa::flags::Outcome::Kind::kHelp:
      writeAll(STDERR_FILENO, flags.usage(program));
      return 0;
    case vexa::flags::Outcome::Kind::kSyntaxError:
      writeAll(STDERR_FILENO, parsed.message + "\n" + flags.usage(program));
      return 2;
  }

  if (auto checked = vexa::checkOptions(options); !checked) fail(checked.error().message());

  auto config = vexa::loadConfig(options.config);
  if (!config) fail(vexa::cat("конфиг: ", config.error().message()));

  return runSequence(options, std::move(*config));
}
