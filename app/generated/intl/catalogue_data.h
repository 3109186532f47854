#pragma once

// The catalogue texts as constant tables, generated at build time from intl/data/<code>.json.

#include <cstddef>
#include <string_view>

namespace veltra::intl {

struct CatalogueEntry {
  std::string_view key;
  std::string_view text;  // the text, or the first piece of the two-argument entry
  std::string_view tail;  // the second piece of the two-argument entry
  bool twoArguments;
};

struct CatalogueData {
  std::string_view code;
  const CatalogueEntry* entries;  // ascending by key
  std::size_t count;
};

// The table of a catalogue code, or nullptr when no data file exists for it.
const CatalogueData* catalogueData(std::string_view code);

}  // namespace veltra::intl
