// The service's request line: UTF-8 check, trimming, the object and array forms, the
// configuration check and the answer line. A "start" finds no core library in the empty
// program folder, so it ends in the load error after the configuration was checked.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_host.h"
#include "fuzz_check.h"
#include "request_protocol.h"

namespace {

veltra::service::CoreState& coreState() {
  static veltra::service::CoreState* state = [] {
    const auto root = std::filesystem::temp_directory_path() / "veltra-service-fuzz";
    std::filesystem::create_directories(root / "program");
    veltra::service::CoreHostOptions options;
    options.programDir = (root / "program").string();
    options.workDir = (root / "work").string();
    options.machineLockName = (root / "lock" / "core.lock").string();
    options.startWait = std::chrono::milliseconds(10);
    options.stopWait = std::chrono::milliseconds(10);
    return new veltra::service::CoreState(options);
  }();
  return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string redacted = veltra::service::redacted_prefix(text);
  for (char c : redacted)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);

  if (auto decoded = veltra::service::deserialize_request(text); decoded && decoded.value().config) {
    (void)veltra::service::check_config_json(*decoded.value().config);
  }
  (void)veltra::service::check_config_json(text);

  auto answer = veltra::service::handle_request_line(coreState(), text);
  if (answer) {
    const std::string& line = answer.value();
    // One line of JSON: an object ending in the only line feed.
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    FUZZ_CHECK(parsed.is_object());
  }
  return 0;
}
