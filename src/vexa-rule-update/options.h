// The command line: the five options' values, the one table that defines the options (names,
// value types and usage texts), and the checks of the values once they are parsed.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "flags/flags.h"

namespace vexa {

// The values of the five command-line options (defaults: empty, 0, false).
struct Options {
  std::string config;     // --config: path of the configuration file
  std::int64_t id = 0;    // --id: number of the rule to change
  std::string value;      // --value: URL, domain name or IP address to add
  std::string cacert;     // --cacert: certificate file to trust for the appliance
  bool insecure = false;  // --insecure: do not verify the appliance's certificate
};

// The option set of the program, each option bound to its field of `options`, which must
// outlive the set. Its usage() is the program's usage text.
flags::FlagSet optionFlags(Options& options);

// The checks of parsed values, in this order: "--config обязателен", "--id обязателен",
// "--value обязателен", "--cacert и --insecure взаимоисключающие".
Status checkOptions(const Options& options);

}  // namespace vexa
