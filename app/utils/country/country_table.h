#pragma once

// The ISO 3166-1 alpha-2 countries with their English names and their names by language code,
// generated at build time from Debian's iso-codes ("af" carries the Dutch names, as the "af"
// texts of the application are Dutch).

#include <string_view>
#include <utility>
#include <vector>

namespace veltra {

struct CountryRecord {
  std::string_view code;                                             // upper case, "DE"
  std::string_view english;                                          // "Germany"
  std::vector<std::pair<std::string_view, std::string_view>> names;  // language code -> name

  // The name in that language, or an empty view when the table has none.
  std::string_view nameIn(std::string_view language) const {
    for (const auto& [lang, name] : names) {
      if (lang == language) return name;
    }
    return {};
  }
};

class CountryTable {
 public:
  static const std::vector<CountryRecord>& all();
  // The record of an upper-case alpha-2 code; null when the code is not in the table.
  static const CountryRecord* find(std::string_view code);
};

}  // namespace veltra
