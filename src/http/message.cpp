#include "http/message.h"

#include <algorithm>

namespace vexa::http {

void Headers::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), Secret(value));
}

void Headers::set(std::string_view name, std::string_view value) {
  // The replacement takes the place of the first value, so the order of the others stays.
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const auto& e) { return equalFold(e.first, name); });
  if (first == entries_.end()) {
    add(name, value);
    return;
  }
  first->second = Secret(value);  // a copy first: value may be a view of the value it replaces
  removeFrom(static_cast<std::size_t>(first - entries_.begin()) + 1, name);
}

void Headers::del(std::string_view name) {
  removeFrom(0, name);
}

void Headers::removeFrom(std::size_t first, std::string_view name) {
  const auto named = [&](const auto& e) { return equalFold(e.first, name); };
  const auto from = entries_.begin() + static_cast<std::ptrdiff_t>(first);
  // Values move over the removed ones (whose assignment wipes them); the entries left at the end
  // were moved from and hold nothing.
  entries_.erase(std::remove_if(from, entries_.end(), named), entries_.end());
}

bool Headers::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return equalFold(e.first, name); });
}

std::string_view Headers::view(std::string_view name) const {
  for (const auto& e : entries_) {
    if (equalFold(e.first, name)) return e.second.view();
  }
  return {};
}

std::vector<std::string_view> Headers::views(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (equalFold(e.first, name)) out.push_back(e.second.view());
  }
  return out;
}

std::string Headers::get(std::string_view name) const {
  return std::string(view(name));
}

std::vector<std::string> Headers::values(std::string_view name) const {
  const auto in = views(name);
  return {in.begin(), in.end()};
}

}  // namespace vexa::http
