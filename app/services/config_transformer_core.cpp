#include "services/config_transformer_core.h"

#include "veltra/bounded/bounded_json.h"

#include <exception>
#include <unordered_set>

namespace veltra {

using Json = nlohmann::ordered_json;

namespace {

char pathSeparator() {
#ifdef _WIN32
  return '\\';
#else
  return '/';
#endif
}

std::string joinPath(const std::string& folder, const std::string& file) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) {
    return folder + file;
  }
  return folder + pathSeparator() + file;
}

// A site entry as a rule sees it: "*." or "+." before a name stands for the name and every name
// under it (the suffix rule of both dialects).
struct SiteRule {
  std::string name;
  bool suffix = false;
};

// Site entries that can stand in a rule; the rest are reported back to the caller.
std::vector<SiteRule> safeSites(const std::vector<std::string>& sites, std::vector<std::string>& refused) {
  std::vector<SiteRule> out;
  out.reserve(sites.size());
  for (const std::string& site : sites) {
    const bool suffix = site.rfind("*.", 0) == 0 || site.rfind("+.", 0) == 0;
    std::string name = suffix ? site.substr(2) : site;
    if (isSafeSiteEntry(name)) {
      out.push_back({std::move(name), suffix});
    } else {
      refused.push_back(site);
    }
  }
  return out;
}

Json ruleSetDefinitions(const std::vector<std::string>& tags, const std::optional<std::string>& folder) {
  Json definitions = Json::array();
  for (const std::string& tag : tags) {
    for (const RuleSetRow& row : builtInRuleSets()) {
      if (tag != row.tag) {
        continue;
      }
      if (!folder) {
        throw std::runtime_error("rule-set folder is not set");
      }
      definitions.push_back(Json{
          {"tag", row.tag}, {"type", "local"}, {"format", "binary"}, {"path", joinPath(*folder, row.path)}});
      break;
    }
  }
  return definitions;
}

// The port setting as the core's local port: a decimal integer, else the default. A setting that
// is not in that form is written back normalised.
std::uint16_t localPort(const TransformInput& input, TransformOutput& output) {
  std::uint16_t port = parsePortSetting(input.proxyPort).value_or(kDefaultProxyPort);
  output.port = port;
  if (input.proxyPort != std::to_string(port)) {
    output.newProxyPort = std::to_string(port);
  }
  return port;
}

// The sing-box inbound that serves the system proxy: the first "mixed" one, else the first "http"
// or "socks" one.
Json* localProxyInbound(Json& document) {
  auto inbounds = document.find("inbounds");
  if (inbounds == document.end() || !inbounds->is_array()) {
    return nullptr;
  }
  Json* fallback = nullptr;
  for (Json& inbound : *inbounds) {
    if (!inbound.is_object()) {
      continue;
    }
    auto type = inbound.find("type");
    if (type == inbound.end() || !type->is_string()) {
      continue;
    }
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "mixed") {
      return &inbound;
    }
    if (fallback == nullptr && (name == "http" || name == "socks")) {
      fallback = &inbound;
    }
  }
  return fallback;
}

void transformClash(Json& document, const TransformInput& input, TransformOutput& output) {
  auto tun = document.find("tun");
  if (tun != document.end() && tun->is_object()) {
    auto enable = tun->find("enable");
    if (enable != tun->end() && enable->is_boolean() && enable->get<bool>()) {
      std::optional<std::string> host = input.apiHost ? input.apiHost() : std::nullopt;
      applyWindowsTun(*tun, document, host);
    }
  }

  document["mixed-port"] = localPort(input, output);
  document.erase("port");
  document.erase("socks-port");

  Json rules = Json::array();
  auto existing = document.find("rules");
  if (existing != document.end() && existing->is_array()) {
    rules = std::move(*existing);
  }
  const SplitTunnelSettings& split = input.split;
  const std::vector<std::string>* sites = nullptr;
  const char* target = nullptr;
  if (split.bypasserType == 1) {
    sites = &split.bypassSiteList;
    target = ",DIRECT";
  } else if (split.bypasserType == 2) {
    sites = &split.routeSiteList;
    target = ",PROXY";
  }
  if (sites != nullptr) {
    // Each entry goes to the head in turn, so the user's list ends up reversed in front.
    std::vector<SiteRule> accepted = safeSites(*sites, output.refusedSites);
    Json head = Json::array();
    for (auto it = accepted.rbegin(); it != accepted.rend(); ++it) {
      head.push_back((it->suffix ? "DOMAIN-SUFFIX," : "DOMAIN,") + it->name + target);
    }
    if (!head.empty()) {
      auto& list = rules.get_ref<Json::array_t&>();
      list.insert(list.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
    }
  }
  document["rules"] = std::move(rules);
}

void transformSingBox(Json& document, const TransformInput& input, TransformOutput& output) {
  // The core listens where the system proxy will point: at the port setting, as in the Clash
  // dialect's "mixed-port".
  if (Json* inbound = localProxyInbound(document)) {
    (*inbound)["listen_port"] = localPort(input, output);
  }
  auto experimental = document.find("experimental");
  if (experimental != document.end() && experimental->is_object()) {
    (*experimental)["cache_file"] = Json{{"enabled", false}};
  }
  auto route = document.find("route");
  if (route == document.end() || !route->is_object()) {
    return;
  }
  auto rules = route->find("rules");
  if (rules == route->end() || !rules->is_array()) {
    return;
  }
  const SplitTunnelSettings& split = input.split;
  const std::vector<std::string>* sites = nullptr;
  const std::vector<std::string>* tags = nullptr;
  const char* outbound = nullptr;
  if (split.bypasserType == 1) {
    sites = &split.bypassSiteList;
    tags = &split.bypassSubList;
    outbound = "direct";
  } else if (split.bypasserType == 2) {
    sites = &split.routeSiteList;
    tags = &split.routeSubList;
    outbound = "select";
  } else {
    return;
  }
  Json domains = Json::array();
  Json suffixes = Json::array();
  for (SiteRule& site : safeSites(*sites, output.refusedSites)) {
    (site.suffix ? suffixes : domains).push_back(std::move(site.name));
  }
  if (!domains.empty() || !suffixes.empty()) {
    Json rule = Json::object();
    if (!domains.empty()) rule["domain"] = std::move(domains);
    if (!suffixes.empty()) rule["domain_suffix"] = std::move(suffixes);
    rule["outbound"] = outbound;
    rules->push_back(std::move(rule));
  }
  if (!tags->empty()) {
    rules->push_back(Json{{"rule_set", *tags}, {"outbound", outbound}});
    (*route)["rule_set"] = ruleSetDefinitions(*tags, input.ruleSetFolder);
  }
  if (split.bypasserType == 2) {
    (*route)["final"] = "direct";
  }
}

}  // namespace

const std::vector<RuleSetRow>& builtInRuleSets() {
  static const std::vector<RuleSetRow> rows = {
      {"microsoft.png", "Microsoft", "microsoft", "microsoft-cn.srs"},
      {"Apple.png", "Apple", "apple", "apple-cn.srs"},
      {"google.png", "Google", "google", "google.srs"},
      {"Games.png", "Games", "games", "games-cn.srs"},
      {"gf.png", "GFW", "gfw", "proxy.srs"},
      {"netflix.png", "Netflix", "netflix", "netflix.srs"},
      {"Disney.png", "Disney", "disney", "disney.srs"},
      {"maxcdn.png", "Max", "max", "max.srs"},
      {"prime_video.png", "PrimeVideo", "primeVideo", "primevideo.srs"},
      {"appletv.png", "Apple Tv", "appletv", "appletv.srs"},
      {"youtube.png", "Youtube", "youtube", "youtube.srs"},
      {"tiktok.png", "TikTok", "TikTok", "tiktok.srs"},
      {"bilibili.png", "BiliBili", "bilibili", "bilibili.srs"},
      {"AI.png", "AI", "ai", "ai.srs"},
      {"tg.png", "Telegram", "telegramip", "telegramip.srs"},
  };
  return rows;
}

Json rawRuleSetJson() {
  Json list = Json::array();
  for (const RuleSetRow& row : builtInRuleSets()) {
    list.push_back(
        Json{{"icon", row.icon},
             {"name", row.name},
             {"data", Json{{"tag", row.tag}, {"type", "local"}, {"format", "binary"}, {"path", row.path}}}});
  }
  return list;
}

std::optional<std::uint16_t> parsePortSetting(const std::string& setting) {
  std::size_t begin = 0;
  std::size_t end = setting.size();
  while (begin < end && (setting[begin] == ' ' || setting[begin] == '\t')) {
    ++begin;
  }
  while (end > begin && (setting[end - 1] == ' ' || setting[end - 1] == '\t')) {
    --end;
  }
  if (begin < end && setting[begin] == '+') {
    ++begin;
  }
  if (begin == end) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    char c = setting[i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  if (value == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool isSafeSiteEntry(const std::string& entry) {
  if (entry.empty()) {
    return false;
  }
  for (unsigned char c : entry) {
    if (c == ',' || c == ' ' || c < 0x20 || c == 0x7f) {
      return false;
    }
  }
  // Non-ASCII white space (no-break space, line and paragraph separators, ideographic space).
  for (const char* space : {"\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE3\x80\x80"}) {
    if (entry.find(space) != std::string::npos) {
      return false;
    }
  }
  for (unsigned char third = 0x80; third <= 0x8B; ++third) {  // U+2000..U+200B
    if (entry.find(std::string("\xE2\x80") + static_cast<char>(third)) != std::string::npos) {
      return false;
    }
  }
  return true;
}

bool isIpv4(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    // One to three digits, at most 255, then a dot or the end.
    std::size_t digits = 0;
    int value = 0;
    while (i < text.size() && text[i] != '.') {
      const char c = text[i];
      if (c < '0' || c > '9' || ++digits > 3) {
        return false;
      }
      value = value * 10 + (c - '0');
      ++i;
    }
    if (digits == 0 || value > 255) {
      return false;
    }
    ++parts;
    if (i == text.size()) {
      break;
    }
    ++i;  // the dot
  }
  return parts == 4;
}

std::vector<std::string> collectTunRouteExcludes(const Json& document,
                                                 const std::optional<std::string>& apiHost) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& address) {
    std::string entry = address + "/32";
    if (seen.insert(entry).second) {
      out.push_back(std::move(entry));
    }
  };
  auto proxies = document.find("proxies");
  if (proxies != document.end() && proxies->is_array()) {
    for (const Json& proxy : *proxies) {
      if (!proxy.is_object()) {
        continue;
      }
      auto server = proxy.find("server");
      if (server != proxy.end() && server->is_string() && isIpv4(server->get_ref<const std::string&>())) {
        add(server->get<std::string>());
      }
    }
  }
  if (apiHost && isIpv4(*apiHost)) {
    add(*apiHost);
  }
  return out;
}

void applyWindowsTun(Json& tun, const Json& document, const std::optional<std::string>& apiHost) {
  std::vector<std::string> excludes = collectTunRouteExcludes(document, apiHost);
  tun["device-id"] = kTunDeviceId;
  tun["route-all"] = true;
  tun.erase("auto-route");
  tun.erase("auto-detect-interface");
  tun.erase("stack");
  if (!excludes.empty()) {
    tun["route-exclude-address"] = std::move(excludes);
  }
}

TransformOutput transformCoreConfig(const std::string& text, const TransformInput& input) {
  // What goes back unchanged carries the input's text (only then is it copied).
  TransformOutput output;
  std::string problem;
  auto parsed = veltra::bounded::parseJson<Json>(text, &problem, {static_cast<int>(kMaxConfigDepth)});
  if (!parsed) {
    output.text = text;
    output.failure = std::move(problem);
    return output;
  }
  Json document = std::move(*parsed);
  if (!document.is_object()) {
    output.text = text;
    return output;
  }
  TransformOutput work;
  try {
    auto route = document.find("route");
    if (route != document.end() && !route->is_null()) {
      transformSingBox(document, input, work);
    } else {
      transformClash(document, input, work);
    }
    work.text = document.dump(2);
  } catch (const std::exception& e) {
    output.text = text;
    output.failure = e.what();
    output.refusedSites = std::move(work.refusedSites);
    return output;
  }
  work.rewritten = true;
  return work;
}

namespace {

// Spellings the cores accept, the one written first.
constexpr const char* kControllerAddressKeys[] = {"external-controller", "external_controller",
                                                  "externalController"};
constexpr const char* kControllerSecretKeys[] = {"secret", "external-controller-secret",
                                                 "external_controller_secret", "externalControllerSecret"};

bool namesControllerUnderClashApi(const Json& document) {
  const auto route = document.find("route");
  const auto experimental = document.find("experimental");
  return (route != document.end() && !route->is_null()) ||
         (experimental != document.end() && experimental->is_object() && experimental->contains("clash_api"));
}

template <std::size_t N>
std::optional<std::string> firstString(const Json& section, const char* const (&keys)[N]) {
  for (const char* key : keys) {
    const auto it = section.find(key);
    if (it == section.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> withControllerSecret(const std::string& text, const std::string& secret) {
  auto parsed = veltra::bounded::parseJson<Json>(text, nullptr, {static_cast<int>(kMaxConfigDepth)});
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  Json& document = *parsed;
  Json* section = &document;
  if (namesControllerUnderClashApi(document)) {
    Json& experimental = document["experimental"];
    if (!experimental.is_object()) experimental = Json::object();
    section = &experimental["clash_api"];
    if (!section->is_object()) *section = Json::object();
  }
  (*section)[kControllerSecretKeys[0]] = secret;
  return document.dump(2);
}

ControllerSettings controllerSettingsOf(const Json& document) {
  ControllerSettings settings;
  if (!document.is_object()) return settings;
  const Json* section = &document;
  if (namesControllerUnderClashApi(document)) {
    const auto experimental = document.find("experimental");
    if (experimental == document.end() || !experimental->is_object()) return settings;
    const auto api = experimental->find("clash_api");
    if (api == experimental->end() || !api->is_object()) return settings;
    section = &*api;
  }
  settings.address = firstString(*section, kControllerAddressKeys);
  settings.secret = firstString(*section, kControllerSecretKeys);
  return settings;
}

}  // namespace veltra
