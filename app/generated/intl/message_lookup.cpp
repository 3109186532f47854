/*
 * Indexes one catalogue's entries by key for constant-time lookup, keeping views and pointers into
 * the given data rather than copies, so that data must outlive the object. lookup applies an entry
 * to text arguments, and m0 joins two pieces around the two-argument entry's tail.
 */
#include "generated/intl/message_lookup.h"

#include <algorithm>

namespace veltra::intl {

MessageLookup::MessageLookup(const CatalogueData& data) : localeName_(data.code) {
  messages_.reserve(data.count);
  for (std::size_t i = 0; i < data.count; ++i) {
    const CatalogueEntry& e = data.entries[i];
    // emplace leaves an existing key untouched, so with a repeated key the first entry wins.
    messages_.emplace(e.key, &e);
    if (e.twoArguments) {
      twoArgument_ = &e;
    }
  }
}

std::vector<std::string> MessageLookup::keys() const {
  std::vector<std::string> out;
  out.reserve(messages_.size());
  for (const auto& [key, entry] : messages_) {
    out.emplace_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> MessageLookup::lookup(std::string_view key, const MessageArgs& args) const {
  const auto it = messages_.find(key);
  if (it == messages_.end()) {
    return std::nullopt;
  }
  const CatalogueEntry& e = *it->second;
  if (e.twoArguments) {
    if (args.size() != 2) {
      return std::nullopt;
    }
    std::string out;
    out.reserve(e.text.size() + args[0].size() + e.tail.size() + args[1].size());
    out.append(e.text).append(args[0]).append(e.tail).append(args[1]);
    return out;
  }
  if (!args.empty()) {
    return std::nullopt;
  }
  return std::string(e.text);
}

std::string MessageLookup::m0(std::string_view a, std::string_view b) const {
  if (twoArgument_ == nullptr) {
    return std::string(a).append(b);
  }
  std::string out(twoArgument_->text);
  // With text "A" and tail "B", m0("x", "y") gives "AxBy"; without a two-argument entry it gives
  // plain "xy".
  out.append(a).append(twoArgument_->tail).append(b);
  return out;
}

}  // namespace veltra::intl
