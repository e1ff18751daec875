// Driver of the AS-exchange benchmark (bench/krb5_bench.py): reads a keytab and a krb5.conf,
// then makes whole AS exchanges for one principal, each from a fresh client, and prints the
// time of each in microseconds and their median.
//
//   krb5_as_bench KEYTAB KRB5_CONF PRINCIPAL [ITERATIONS]
//
// With ITERATIONS 1 it is a stand-in for `kinit -k -t` as a whole process (start, read the
// files, one exchange). Errors go to standard error with exit status 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "krb5/client.h"
#include "krb5/config.h"
#include "krb5/keytab.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    return fail("usage: krb5_as_bench KEYTAB KRB5_CONF PRINCIPAL [ITERATIONS]");
  }
  const std::string keytabPath = argv[1];
  const std::string confPath = argv[2];
  const std::string principal = argv[3];
  const int iterations = argc == 5 ? std::atoi(argv[4]) : 1;
  if (iterations < 1 || iterations > 100000) return fail("ITERATIONS must be 1 to 100000");
  const auto at = principal.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == principal.size()) {
    return fail("PRINCIPAL must be name@REALM");
  }
  const std::string user = principal.substr(0, at);
  const std::string realm = principal.substr(at + 1);

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto keytab = vexa::krb5::loadKeytab(keytabPath);
    if (!keytab) return fail(keytab.error().message());
    auto config = vexa::krb5::loadConfig(confPath);
    if (!config) return fail(config.error().message());
    auto client =
        vexa::krb5::Client::withKeytab(user, realm, std::move(*keytab), std::move(*config));
    if (auto st = client->login(); !st) return fail(st.error().message());
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  std::printf("{\"iterations\": %zu, \"median_us\": %.1f, \"min_us\": %.1f, \"max_us\": %.1f}\n", n,
              median, sorted.front(), sorted.back());
  return 0;
}
