#pragma once

// The application's version text and the version stamps of configuration requests.

#include <nlohmann/json.hpp>

#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace veltra {

class AppVersion {
 public:
  // Reads the product version of the running program (absent when there is none).
  using Reader = std::function<std::optional<std::string>()>;

  // The product version up to its first "+", trimmed; "0.0.0" when it is empty or cannot be read.
  // Cached for the process after the first call.
  static QString current();

  // The reader used by current(); by default the application's version as Qt reports it
  // (on Windows taken from the program's version resource).
  static void setReaderForTesting(Reader reader);
  static void resetForTesting();
};

// A copy of the body with "clientVersion", "configVersion" 5 and "version" 5 set; keys already
// present keep their place, missing ones are appended in that order.
nlohmann::ordered_json withConfigVersionParams(const nlohmann::ordered_json& body,
                                               const std::string& clientVersion);

}  // namespace veltra
