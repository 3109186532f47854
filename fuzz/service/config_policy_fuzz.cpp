// The service's check of the document a "start" hands the core. Besides not crashing: a
// refusal names a member in plain text; a document the check rewrote (built-in rule sets
// pointed at the service's copies) passes again unchanged; and the verdict does not depend on
// the case of the member names, as the dialects' readers ignore it.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config_policy.h"
#include "fuzz_check.h"
#include "request_protocol.h"

namespace {

using json = nlohmann::ordered_json;

const std::string kWork = "/var/lib/veltra-helper/service";

void upperKeys(json& value) {
  if (value.is_array()) {
    for (auto& item : value) upperKeys(item);
    return;
  }
  if (!value.is_object()) return;
  json out = json::object();
  for (auto& [name, item] : value.items()) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upperKeys(item);
    out[upper] = std::move(item);
  }
  value = std::move(out);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto checked = veltra::service::check_config_policy(text, kWork);
  if (!checked) {
    const std::string message = checked.error().shortForm();
    FUZZ_CHECK(message.rfind("config refused: \"", 0) == 0);
    FUZZ_CHECK(message.size() < 512);
    for (char c : message)
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
  } else if (checked.value().rewritten) {
    const std::string& rewritten = *checked.value().rewritten;
    FUZZ_CHECK(json::parse(rewritten, nullptr, false).is_object());
    const auto again = veltra::service::check_config_policy(rewritten, kWork);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value().rewritten && *again.value().rewritten == rewritten);
    FUZZ_CHECK(again.value().ruleSets == checked.value().ruleSets);
  }

  // Only what reaches the check in the service: one JSON value, nested within the bound.
  if (!veltra::service::check_config_json(text)) return 0;
  if (!checked && checked.error().shortForm().find("\" occurs twice") != std::string::npos) return 0;
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return 0;
  upperKeys(doc);
  const auto upper = veltra::service::check_config_policy(doc.dump(), kWork);
  FUZZ_CHECK(upper.ok() == checked.ok());
  if (!upper) FUZZ_CHECK(lower(upper.error().shortForm()) == lower(checked.error().shortForm()));
  return 0;
}
