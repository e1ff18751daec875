#include "http/message.h"

#include <algorithm>

namespace vexa::http {

void Headers::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::set(std::string_view name, std::string_view value) {
  // The replacement takes the place of the first value, so the order of the others stays.
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const auto& e) { return equalFold(e.first, name); });
  if (first == entries_.end()) {
    add(name, value);
    return;
  }
  first->second = std::string(value);
  const auto firstIndex = static_cast<std::size_t>(first - entries_.begin());
  std::size_t out = firstIndex + 1;
  for (std::size_t i = firstIndex + 1; i < entries_.size(); ++i) {
    if (equalFold(entries_[i].first, name)) continue;
    if (out != i) entries_[out] = std::move(entries_[i]);
    ++out;
  }
  entries_.resize(out);
}

void Headers::del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return equalFold(e.first, name); });
}

bool Headers::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return equalFold(e.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (equalFold(e.first, name)) return e.second;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (equalFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

}  // namespace vexa::http
