// The rule edit: appending a destination value to the first destination of a rule document, and
// taking the rule document out of the get-rule-info answer.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace vexa {

// What the append needs from the API client (VexaClient implements it): the appliance's split
// of a value into its parts (an object with host, path, port and scheme).
class UrlNormalizer {
 public:
  virtual ~UrlNormalizer() = default;
  virtual Result<json::Object> NormalizeURL(std::string_view value) = 0;
};

// The members of a destination element that count rows; a new element gets each one plus 1.
inline constexpr std::array<std::string_view, 3> counterKeys = {"$gridIndex", "$gridIndexParent",
                                                                "id"};

// The row style of a new element given the style of the element before it.
extern const std::map<std::string_view, std::string_view> stripeToggle;

// Appends a new element for `value` to rule_general.rule_destinations.destinations[0].values,
// built from the list's last element and the normalized value. The rule's shape is checked
// before the normalizer is asked; on any failure the rule is left as it was. Errors: one of the
// six shape messages ("в правиле нет rule_general", ...) or the normalizer's error unchanged.
Status addDestination(json::Object& rule, std::string_view value, UrlNormalizer& normalizer);

// The new element: the template's members, its counters plus 1, its stripe switched, host, path,
// port and scheme from the normalized object (null where it has none) and url = value.
json::Object buildDestinationEntry(const json::Object& tmpl, const json::Object& normalized,
                                   std::string_view value);

// The `data` object inside the get-rule-info answer itself (not a copy), or the error
// "неожиданный формат ответа get-rule-info: нет .data".
Result<json::Object*> getRuleBody(std::optional<json::Object>& answer);
Result<const json::Object*> getRuleBody(const std::optional<json::Object>& answer);

}  // namespace vexa
