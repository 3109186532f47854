#pragma once

// One language's message catalogue: the texts of every message key, and the two-argument
// text under "first0DaysFreeThen1".

#include "generated/intl/catalogue_data.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltra::intl {

// Arguments of a lookup, already in their text form.
using MessageArgs = std::vector<std::string>;

class MessageLookup {
 public:
  explicit MessageLookup(const CatalogueData& data);

  // The catalogue's code ("en"); also its text form.
  const std::string& localeName() const { return localeName_; }
  const std::string& toString() const { return localeName_; }

  bool contains(std::string_view key) const { return messages_.count(key) != 0; }
  std::size_t size() const { return messages_.size(); }
  std::vector<std::string> keys() const;

  // The entry applied to the arguments: a fixed text takes none, the two-argument entry
  // exactly two. None for a missing key or arguments that do not fit the entry.
  std::optional<std::string> lookup(std::string_view key, const MessageArgs& args) const;

  // First piece, a, second piece, b; nothing added in between or after.
  std::string m0(std::string_view a, std::string_view b) const;

 private:
  std::string localeName_;
  std::unordered_map<std::string_view, const CatalogueEntry*> messages_;
  const CatalogueEntry* twoArgument_ = nullptr;
};

}  // namespace veltra::intl
