// The rewrite of a node's core configuration. The first byte picks the settings (split
// tunnelling mode, port setting, rule-set folder, API host); the rest is the document.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "services/config_transformer_core.h"
#include "veltra/bounded/bounded_json.h"

namespace {

// True when the text parses with the bounded parser at a depth limit two levels above
// kMaxConfigDepth.
bool readsAsJson(const std::string& text) {
  return veltra::bounded::parseJson<nlohmann::json>(text, nullptr,
                                                    {static_cast<int>(veltra::kMaxConfigDepth) + 2})
      .has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Bits 0–2 pick one of the eight ports, so the index is always in range. Bits 3–4 give the
  // bypasser type (0–3), bit 5 the rule-set folder and bit 6 the API host. For example, 0x2B gives
  // the port "65536", type (0x2B >> 3) & 3 = 1, the folder set and no host.
  const unsigned flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const char* const kPorts[] = {"7890", "", "0", "65536", " 8080", "abc", "1", "65535"};
  veltra::TransformInput input;
  input.proxyPort = kPorts[flags & 7];
  input.split.bypasserType = (flags >> 3) & 3;
  // The lists hold a comma entry, an entry with a space and an empty one next to plain names;
  // those refused are checked below.
  input.split.bypassSiteList = {"example.com", "bad,entry", "a b"};
  input.split.routeSiteList = {"route.example", ""};
  input.split.bypassSubList = {"geosite-cn"};
  input.split.routeSubList = {"geosite-google", "unknown-set"};
  if (flags & 0x20) input.ruleSetFolder = "/tmp/rules";
  const bool haveHost = (flags & 0x40) != 0;
  input.apiHost = [haveHost]() -> std::optional<std::string> {
    if (!haveHost) return std::nullopt;
    return std::string("api.example.com");
  };

  const veltra::TransformOutput out = veltra::transformCoreConfig(text, input);
  // A rewrite carries no failure and parses within the bound; without one, the document comes back
  // byte for byte.
  if (out.rewritten) {
    FUZZ_CHECK(!out.failure.has_value());
    FUZZ_CHECK(readsAsJson(out.text));
  } else {
    FUZZ_CHECK(out.text == text);
  }
  if (out.newProxyPort) FUZZ_CHECK(veltra::parsePortSetting(*out.newProxyPort).has_value());
  for (const auto& refused : out.refusedSites) FUZZ_CHECK(!veltra::isSafeSiteEntry(refused));

  if (const auto secured = veltra::withControllerSecret(text, "fuzz-secret")) {
    FUZZ_CHECK(readsAsJson(*secured));
    FUZZ_CHECK(secured->find("fuzz-secret") != std::string::npos);
  }
  (void)veltra::parsePortSetting(text);
  return 0;
}
