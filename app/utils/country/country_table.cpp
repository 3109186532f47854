/*
 * Finds country records by alpha-2 code through a map built once, on the first call. The map holds
 * pointers into the vector that all() returns.
 */
#include "utils/country/country_table.h"

#include <string>
#include <unordered_map>

namespace veltra {

const CountryRecord* CountryTable::find(std::string_view code) {
  static const std::unordered_map<std::string, const CountryRecord*> index = [] {
    std::unordered_map<std::string, const CountryRecord*> map;
    for (const CountryRecord& record : all()) map.emplace(std::string(record.code), &record);
    return map;
  }();
  const auto it = index.find(std::string(code));
  return it == index.end() ? nullptr : it->second;
}

}  // namespace veltra
