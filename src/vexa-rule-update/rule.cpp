#include "rule.h"

#include <string>
#include <type_traits>
#include <utility>

namespace vexa {

const std::map<std::string_view, std::string_view> stripeToggle = {
    {"disabled", "disabled even"},
    {"disabled even", "disabled"},
};

namespace {

// The member `name` of `o` when it holds a value of kind T, else nullptr.
template <class T>
T* member(json::Object& o, std::string_view name) {
  const auto it = o.find(name);
  if (it == o.end()) return nullptr;
  if constexpr (std::is_same_v<T, json::Object>) {
    return it->second.asObject();
  } else {
    return it->second.asArray();
  }
}

template <class Answer, class Data>
Result<Data*> ruleBody(Answer& answer) {
  if (answer) {
    const auto it = answer->find("data");
    if (it != answer->end()) {
      if (Data* data = it->second.asObject()) return data;
    }
  }
  return Error("неожиданный формат ответа get-rule-info: нет .data");
}

}  // namespace

Status addDestination(json::Object& rule, std::string_view value, UrlNormalizer& normalizer) {
  json::Object* general = member<json::Object>(rule, "rule_general");
  if (general == nullptr) return Error("в правиле нет rule_general");
  json::Object* ruleDestinations = member<json::Object>(*general, "rule_destinations");
  if (ruleDestinations == nullptr) return Error("в правиле нет rule_general.rule_destinations");
  json::Array* destinations = member<json::Array>(*ruleDestinations, "destinations");
  if (destinations == nullptr || destinations->empty()) {
    return Error("rule_destinations.destinations пуст или отсутствует");
  }
  json::Object* first = destinations->front().asObject();
  if (first == nullptr) return Error("destinations[0] имеет неожиданный формат");
  json::Array* values = member<json::Array>(*first, "values");
  if (values == nullptr || values->empty()) {
    return Error("destinations[0].values пуст - не с чего скопировать шаблон элемента");
  }
  const json::Object* tmpl = values->back().asObject();
  if (tmpl == nullptr) return Error("последний элемент values имеет неожиданный формат");

  auto normalized = normalizer.NormalizeURL(value);
  if (!normalized) return std::move(normalized).error();

  // Built before the append: growing the list may move the template.
  json::Object entry = buildDestinationEntry(*tmpl, *normalized, value);
  values->push_back(std::move(entry));
  return {};
}

json::Object buildDestinationEntry(const json::Object& tmpl, const json::Object& normalized,
                                   std::string_view value) {
  json::Object entry = tmpl;

  for (const std::string_view key : counterKeys) {
    const auto it = entry.find(key);
    if (it == entry.end()) continue;
    if (const auto n = it->second.asNumber()) it->second = n->plusOne();
  }

  if (const auto css = entry.find("cssClass"); css != entry.end()) {
    if (const auto style = css->second.asString()) {
      if (const auto next = stripeToggle.find(*style); next != stripeToggle.end()) {
        css->second = std::string(next->second);
      }
    }
  }

  for (const std::string_view part : {"host", "path", "port", "scheme"}) {
    const auto it = normalized.find(part);
    entry.insert_or_assign(std::string(part), it != normalized.end() ? it->second : json::Value());
  }
  entry.insert_or_assign("url", std::string(value));
  return entry;
}

Result<json::Object*> getRuleBody(std::optional<json::Object>& answer) {
  return ruleBody<std::optional<json::Object>, json::Object>(answer);
}

Result<const json::Object*> getRuleBody(const std::optional<json::Object>& answer) {
  return ruleBody<const std::optional<json::Object>, const json::Object>(answer);
}

}  // namespace vexa
