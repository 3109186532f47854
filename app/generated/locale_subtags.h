#pragma once

// Deprecated language subtags and region codes with their preferred values, generated at build
// time from locale_subtags.json (taken from the IANA Language Subtag Registry by
// scripts/convert-language-subtags.py).

#include <span>
#include <string_view>

namespace veltra::intl {

struct SubtagAlias {
  std::string_view from;
  std::string_view to;
};

// Both ascending by "from".
std::span<const SubtagAlias> deprecatedLanguageSubtags();
std::span<const SubtagAlias> deprecatedRegionSubtags();

}  // namespace veltra::intl
