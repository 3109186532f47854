#pragma once

// The catalogue data files as the tests read them, independently of the generated tables.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace veltra::test {

inline std::filesystem::path catalogueFile(const std::string& code) {
  return std::filesystem::path(VELTRA_CATALOGUE_DATA_DIR) / (code + ".json");
}

// The catalogue of a code as its data file holds it, or none when there is no file yet.
inline std::optional<nlohmann::ordered_json> catalogueFromFile(const std::string& code) {
  std::ifstream in(catalogueFile(code));
  if (!in) {
    return std::nullopt;
  }
  return nlohmann::ordered_json::parse(in);
}

}  // namespace veltra::test
