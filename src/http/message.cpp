#include "http/message.h"

#include <algorithm>

#include "crypto/secret_bytes.h"

namespace vexa::http {

void Headers::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

Headers& Headers::operator=(const Headers& other) {
  if (this != &other) {
    wipeValues();
    entries_ = other.entries_;
  }
  return *this;
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) {
    wipeValues();
    entries_ = std::move(other.entries_);
  }
  return *this;
}

Headers::~Headers() {
  wipeValues();
}

void Headers::set(std::string_view name, std::string_view value) {
  // The replacement takes the place of the first value, so the order of the others stays.
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const auto& e) { return equalFold(e.first, name); });
  if (first == entries_.end()) {
    add(name, value);
    return;
  }
  std::string replaced(value);  // a copy first: value may be a view of the value it replaces
  first->second.swap(replaced);
  crypto::wipe(replaced);
  removeFrom(static_cast<std::size_t>(first - entries_.begin()) + 1, name);
}

void Headers::del(std::string_view name) {
  removeFrom(0, name);
}

void Headers::removeFrom(std::size_t first, std::string_view name) {
  const auto named = [&](const auto& e) { return equalFold(e.first, name); };
  const auto from = entries_.begin() + static_cast<std::ptrdiff_t>(first);
  for (auto it = from; it != entries_.end(); ++it) {
    if (named(*it)) crypto::wipe(it->second);
  }
  const auto kept = std::remove_if(from, entries_.end(), named);
  // The entries past the kept ones were moved from, and a short value leaves its characters
  // behind in the string's own buffer.
  for (auto it = kept; it != entries_.end(); ++it) crypto::wipe(it->second);
  entries_.erase(kept, entries_.end());
}

void Headers::wipeValues() noexcept {
  for (auto& e : entries_) crypto::wipe(e.second);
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
