#pragma once

// The rewrite of a node's core configuration for this machine, free of Qt so that the
// Windows cross build and the benchmark compile the same code. ConfigTransformerService
// wraps it with the saved state, the log and the endpoint resolver.

#include <nlohmann/json.hpp>

#include "veltra/core_config/document.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltra {

// One row of the built-in rule-set table.
struct RuleSetRow {
  const char* icon;
  const char* name;
  const char* tag;
  const char* path;
};

// The fifteen built-in rule sets, in table order.
const std::vector<RuleSetRow>& builtInRuleSets();

// The table as the split-tunnelling screen reads it: [{"icon","name","data":{"tag","type","format","path"}}].
nlohmann::ordered_json rawRuleSetJson();

// The split-tunnelling part of the saved state.
struct SplitTunnelSettings {
  std::int64_t bypasserType = 0;  // 1: bypass lists, 2: route lists, other: off
  std::vector<std::string> bypassSiteList;
  std::vector<std::string> routeSiteList;
  std::vector<std::string> bypassSubList;
  std::vector<std::string> routeSubList;
};

struct TransformInput {
  std::string proxyPort;  // the setting as entered
  SplitTunnelSettings split;
  std::optional<std::string> ruleSetFolder;  // unset until the rule sets were copied
  // Asked only when a Clash document requests TUN: the host of the current API endpoint.
  std::function<std::optional<std::string>()> apiHost;
};

struct TransformOutput {
  std::string text;  // the rewritten document, or the input unchanged
  bool rewritten = false;
  // Set when the input could not be decoded or the rewrite failed (the reason, never the text).
  std::optional<std::string> failure;
  // The normalised port setting, when the rewrite changed it.
  std::optional<std::string> newProxyPort;
  std::uint16_t port = 0;  // the local port written: "mixed-port", or the sing-box inbound's "listen_port"
  // User site entries left out because they would change what a rule says.
  std::vector<std::string> refusedSites;
};

constexpr std::uint16_t kDefaultProxyPort = 7892;
// Deeper documents are not decoded: the encoder recurses once per level.
constexpr std::size_t kMaxConfigDepth = core_config::kMaxDepth;

// Rewrites the document in place, by its dialect. `text` stays empty: the document is handed on.
// A document that is no JSON object is left alone (`failure` says why when it is no JSON); a
// rewrite that fails changes nothing.
TransformOutput transformCoreDocument(core_config::Document& document, const TransformInput& input);
// The same for a text: the rewritten text, or the input unchanged.
TransformOutput transformCoreConfig(const std::string& text, const TransformInput& input);

// A core document names its controller (address and secret) where its dialect's table says:
// at its top level when it is a Clash one, under experimental.clash_api when it is a sing-box one
// (which refuses unknown top-level keys). Both the writer of the secret and the reader of the
// two go by that.

// Sets the controller secret; false when the document is no JSON object.
bool setControllerSecret(core_config::Document& document, const std::string& secret);
// The document with its controller secret set. Nothing when the text is not a JSON object
// within the nesting bound.
std::optional<std::string> withControllerSecret(const std::string& text, const std::string& secret);

struct ControllerSettings {
  std::optional<std::string> address;  // as written, untrimmed
  std::optional<std::string> secret;
};

// The first set spelling of each key, when it is a string.
ControllerSettings controllerSettingsOf(const core_config::Document& document);
ControllerSettings controllerSettingsOf(const nlohmann::ordered_json& document);

// TUN is asked for: the dialect's "tun" object has "enable" exactly true.
bool tunRequested(const core_config::Document& document);
// Switches TUN off where it was asked for; true when the document has a "tun" object.
bool disableTun(core_config::Document& document);

// The proxy port setting as a port: a decimal integer from 1 to 65535, else nothing.
std::optional<std::uint16_t> parsePortSetting(const std::string& setting);

// A domain entry that can stand in a rule: not empty, no comma, no white space, no control character.
bool isSafeSiteEntry(const std::string& entry);

bool isIpv4(const std::string& text);

// Patches a Clash "tun" object for the Windows adapter.
void applyWindowsTun(nlohmann::ordered_json& tun, const nlohmann::ordered_json& document,
                     const std::optional<std::string>& apiHost);

// The IPv4 addresses that must stay outside the tunnel, as "a.b.c.d/32", first occurrence first.
std::vector<std::string> collectTunRouteExcludes(const nlohmann::ordered_json& document,
                                                 const std::optional<std::string>& apiHost);

inline constexpr const char* kTunDeviceId = "dev://Veltra-TUN?guid=a3f8c2e1-5b9d-4e7a-8c1f-2d6b9e4a7c30";

}  // namespace veltra
