#include "options.h"

namespace vexa {

flags::FlagSet optionFlags(Options& options) {
  flags::FlagSet flags;
  flags.stringVar(options.config, "config", "Путь до файла конфигурации (права 600, обязателен)");
  flags.int64Var(options.id, "id", "ID правила (обязателен)");
  flags.stringVar(options.value, "value", "URL, домен или IP (обязателен)");
  flags.stringVar(options.cacert, "cacert", "Путь до CA/self-signed сертификата для проверки");
  flags.boolVar(options.insecure, "insecure", "Не проверять сертификат (только для отладки)");
  return flags;
}

Status checkOptions(const Options& options) {
  if (options.config.empty()) return Error("--config обязателен");
  if (options.id == 0) return Error("--id обязателен");
  if (options.value.empty()) return Error("--value обязателен");
  if (!options.cacert.empty() && options.insecure) {
    return Error("--cacert и --insecure взаимоисключающие");
  }
  return {};
}

}  // namespace vexa
