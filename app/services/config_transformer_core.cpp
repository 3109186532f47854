/*
 * Rewrites a core configuration document for this machine according to its dialect, and reads or
 * edits its controller and TUN settings. transformCoreConfig reads text into a Document, and
 * transformCoreDocument checks that it is a JSON object before calling rewrite. rewrite dispatches
 * to transformClash or transformSingBox, which set the local port through localPort, turn the
 * user's split-tunnelling sites into rules after safeSites filters them, and, for sing-box, add
 * rule-set definitions built from the built-in table. Refused sites and a normalised port setting
 * go back in TransformOutput. The dialect's DialectTable supplies the key paths, so one set of
 * helpers serves both layouts.
 */
#include "services/config_transformer_core.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <span>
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

// A folder that already ends in either separator is joined as it is, so "C:\rules\" plus "a.srs"
// gets no doubled separator. Otherwise the platform separator goes between, so "/data" plus
// "a.srs" gives "/data/a.srs". An empty folder yields the separator followed by the file.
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
    // Only the first two characters are checked. "*.example.com" becomes {"example.com", suffix},
    // while "example.com" stays an exact name. The prefix is stripped before the safety check, so
    // "*." on its own leaves an empty name and is refused.
    const bool suffix = site.rfind("*.", 0) == 0 || site.rfind("+.", 0) == 0;
    std::string name = suffix ? site.substr(2) : site;
    if (isSafeSiteEntry(name)) {
      out.push_back({std::move(name), suffix});
    } else {
      // The entry is reported as the user typed it, prefix included.
      refused.push_back(site);
    }
  }
  return out;
}

// Builds one local binary definition for each tag that matches a built-in row, in the order of the
// tags; unknown tags are skipped without error. The folder is checked only once a tag matches. An
// empty or unknown tag list never throws, but a known tag with no folder throws, and
// transformCoreDocument turns that into a failure.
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
      // Only the first row with the tag is used. A tag repeated in the input still yields a
      // repeated definition.
      break;
    }
  }
  return definitions;
}

// The port setting as the core's local port: a decimal integer, else the default. A setting that
// is not in that form is written back normalised.
std::uint16_t localPort(const TransformInput& input, TransformOutput& output) {
  // For example, " 8080 " parses to 8080, but it differs from the stored text, so newProxyPort
  // becomes "8080". "abc" or "0" falls back to 7892 and is also written back. Exactly "8080"
  // leaves newProxyPort unset.
  std::uint16_t port = parsePortSetting(input.proxyPort).value_or(kDefaultProxyPort);
  output.port = port;
  if (input.proxyPort != std::to_string(port)) {
    output.newProxyPort = std::to_string(port);
  }
  return port;
}

// The inbound that serves the system proxy: the first of the dialect's preferred type, else the
// first of another local type.
Json* localProxyInbound(Json& document, const core_config::DialectTable& table) {
  // A table with no inbound path or no local types means the dialect has no inbound to patch.
  if (table.inbounds == nullptr || table.localInboundTypes.empty()) {
    return nullptr;
  }
  Json* inbounds = core_config::find(document, table.inbounds);
  if (inbounds == nullptr || !inbounds->is_array()) {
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
    // The front of localInboundTypes is the preferred type. A match returns at once, even when an
    // inbound of another local type came earlier in the array.
    if (name == table.localInboundTypes.front()) {
      return &inbound;
    }
    // The search skips the preferred type, which was already compared. Only the first matching
    // inbound is kept as the fallback.
    const bool local = std::find(table.localInboundTypes.begin() + 1, table.localInboundTypes.end(), name) !=
                       table.localInboundTypes.end();
    if (fallback == nullptr && local) {
      fallback = &inbound;
    }
  }
  return fallback;
}

// The user's lists for the split-tunnelling mode; nothing when it is off.
struct SplitChoice {
  const std::vector<std::string>* sites = nullptr;
  const std::vector<std::string>* tags = nullptr;
};

// Mode 1 pairs the bypass lists and mode 2 the route lists. Any other value gives two null
// pointers, which callers read as split tunnelling being off.
SplitChoice choice(const SplitTunnelSettings& split) {
  if (split.bypasserType == 1) return {&split.bypassSiteList, &split.bypassSubList};
  if (split.bypasserType == 2) return {&split.routeSiteList, &split.routeSubList};
  return {};
}

void transformClash(Json& document, const core_config::DialectTable& table, const TransformInput& input,
                    TransformOutput& output) {
  // TUN is patched only when enable is boolean true. A string "true" or a missing key leaves the
  // tun object untouched, and apiHost is never called.
  Json* tun = core_config::find(document, table.tun);
  if (tun != nullptr && tun->is_object()) {
    auto enable = tun->find(table.tunEnable);
    if (enable != tun->end() && enable->is_boolean() && enable->get<bool>()) {
      // apiHost is an optional function; when it is unset, that counts as no host.
      std::optional<std::string> host = input.apiHost ? input.apiHost() : std::nullopt;
      applyWindowsTun(*tun, document, host);
    }
  }

  // localPort runs for every Clash document, so output.port and any normalised setting are always
  // filled for this dialect.
  document[table.localPort] = localPort(input, output);
  // Other port keys listed by the table are erased from the top level.
  for (const char* dropped : table.droppedPorts) {
    document.erase(dropped);
  }

  // A missing or non-array rules value starts as an empty array. An existing array is moved out
  // and written back at the end.
  Json rules = Json::array();
  auto existing = document.find(table.rules);
  if (existing != document.end() && existing->is_array()) {
    rules = std::move(*existing);
  }
  const SplitChoice lists = choice(input.split);
  if (lists.sites != nullptr) {
    // Mode 1 sends matches to DIRECT and mode 2 to PROXY, as the rule's last field.
    const char* target = input.split.bypasserType == 1 ? ",DIRECT" : ",PROXY";
    // Each entry goes to the head in turn, so the user's list ends up reversed in front.
    std::vector<SiteRule> accepted = safeSites(*lists.sites, output.refusedSites);
    Json head = Json::array();
    // For example, in mode 2, accepted [a.com, *.b.com] gives head ["DOMAIN-SUFFIX,b.com,PROXY",
    // "DOMAIN,a.com,PROXY"], and both go before the existing rules.
    for (auto it = accepted.rbegin(); it != accepted.rend(); ++it) {
      head.push_back((it->suffix ? "DOMAIN-SUFFIX," : "DOMAIN,") + it->name + target);
    }
    if (!head.empty()) {
      auto& list = rules.get_ref<Json::array_t&>();
      list.insert(list.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
    }
  }
  // This is written even when nothing was added, so a document without rules gains an empty array
  // at the rules key.
  document[table.rules] = std::move(rules);
}

// The last step of a path ("route.rules" -> "rules").
const char* leaf(const char* path) {
  const char* dot = std::strrchr(path, '.');
  return dot == nullptr ? path : dot + 1;
}

void transformSingBox(Json& document, const core_config::DialectTable& table, const TransformInput& input,
                      TransformOutput& output) {
  Json* rules = core_config::find(document, table.rules);
  const SplitChoice lists = choice(input.split);
  // Split routing needs both a rules array already at the table's path and a chosen mode.
  // Otherwise only the inbound port and the cache file are touched.
  const bool split = rules != nullptr && rules->is_array() && lists.sites != nullptr;
  // The user's entries are sorted and the rule-set definitions made before anything is written,
  // so a rewrite that fails leaves the document as it was.
  Json domains = Json::array();
  Json suffixes = Json::array();
  std::optional<Json> definitions;
  if (split) {
    // Exact names are sorted into domain and suffix names into domain_suffix. Refused entries land
    // in output at once, so they survive a later throw.
    for (SiteRule& site : safeSites(*lists.sites, output.refusedSites)) {
      (site.suffix ? suffixes : domains).push_back(std::move(site.name));
    }
    // lists.tags is non-null here because choice sets it together with lists.sites.
    if (!lists.tags->empty()) {
      definitions = ruleSetDefinitions(*lists.tags, input.ruleSetFolder);
    }
  }

  // The core listens where the system proxy will point: at the port setting, as in the Clash
  // dialect's "mixed-port".
  if (Json* inbound = localProxyInbound(document, table)) {
    (*inbound)[table.inboundPort] = localPort(input, output);
  }
  // The cache-file path is split at its last dot. The parent is looked up and, only if it is an
  // object, its last key becomes {"enabled": false}. A missing parent is not created.
  const std::string_view cache(table.cacheFile);
  if (Json* experimental = core_config::find(document, cache.substr(0, cache.rfind('.')));
      experimental != nullptr && experimental->is_object()) {
    (*experimental)[leaf(table.cacheFile)] = Json{{"enabled", false}};
  }
  if (!split) {
    return;
  }
  // The route object that holds the rules, the rule sets and the catch-all.
  const std::string_view rulesPath(table.rules);
  // This is reached only with split true, that is, with an array found at table.rules, whose
  // parent path is looked up here.
  Json& route = *core_config::find(document, rulesPath.substr(0, rulesPath.rfind('.')));
  // Mode 1 uses the "direct" outbound and mode 2 uses "select".
  const char* outbound = input.split.bypasserType == 1 ? "direct" : "select";
  if (!domains.empty() || !suffixes.empty()) {
    // For example, sites [a.com, *.b.com] in mode 1 give
    // {"domain":["a.com"],"domain_suffix":["b.com"],"outbound":"direct"}, appended after the
    // existing rules. The Clash rewrite, by contrast, puts its rules first.
    Json rule = Json::object();
    if (!domains.empty()) rule["domain"] = std::move(domains);
    if (!suffixes.empty()) rule["domain_suffix"] = std::move(suffixes);
    rule["outbound"] = outbound;
    rules->push_back(std::move(rule));
  }
  if (definitions) {
    // All chosen tags share one rule. The route's rule-set list is replaced by the built
    // definitions, not merged with any existing ones.
    rules->push_back(Json{{"rule_set", *lists.tags}, {"outbound", outbound}});
    route[leaf(table.ruleSets)] = std::move(*definitions);
  }
  // In route mode the catch-all is "direct", so only the listed sites and rule sets go through
  // "select".
  if (input.split.bypasserType == 2) {
    route[leaf(table.finalOutbound)] = "direct";
  }
}

// One rewrite per dialect.
void rewrite(core_config::Document& document, const TransformInput& input, TransformOutput& output) {
  // The document's own dialect picks the rewrite, and each rewrite receives the table that belongs
  // to that dialect.
  switch (document.dialect()) {
    case core_config::Dialect::singBox:
      transformSingBox(document.json(), document.table(), input, output);
      return;
    case core_config::Dialect::clash:
      transformClash(document.json(), document.table(), input, output);
      return;
  }
}

}  // namespace

const std::vector<RuleSetRow>& builtInRuleSets() {
  // The function-local static is built once, on the first call. The returned reference stays valid
  // for the rest of the program.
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

// Unlike ruleSetDefinitions, "path" here is the bare file name with no folder joined.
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

// Spaces and tabs are trimmed at both ends, and one leading '+' is allowed, so " +8080 " gives
// 8080 and "0080" gives 80. Any other character, an empty text, "0" and values above 65535 give
// nothing. The bound is checked after every digit, so a long run of digits cannot overflow value.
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

// Rejects comma (the field separator of the Clash rules built above), space, ASCII control
// characters and DEL, then the listed multi-byte spaces. Other non-ASCII bytes pass.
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

// When nothing was collected, any route-exclude-address already in the tun object is left as it
// was.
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

// The rewrite works on a separate output. On success that output is returned with rewritten set.
// On an exception, only the message and the sites refused so far are kept, so any port or
// newProxyPort set before the throw is dropped.
TransformOutput transformCoreDocument(core_config::Document& document, const TransformInput& input) {
  TransformOutput output;
  if (document.form() == core_config::Document::Form::notJson) {
    output.failure = document.problem();
    return output;
  }
  if (!document.isObject()) {
    return output;
  }
  TransformOutput work;
  try {
    rewrite(document, input, work);
  } catch (const std::exception& e) {
    output.failure = e.what();
    output.refusedSites = std::move(work.refusedSites);
    return output;
  }
  work.rewritten = true;
  return work;
}

// Two steps can fail: the rewrite and the serialisation of the rewritten document. In both cases
// the result carries the original text, with rewritten false.
TransformOutput transformCoreConfig(const std::string& text, const TransformInput& input) {
  // What goes back unchanged carries the input's text (only then is it copied).
  core_config::Document document = core_config::Document::read(text);
  TransformOutput output = transformCoreDocument(document, input);
  if (output.rewritten) {
    try {
      output.text = document.text();
      return output;
    } catch (const std::exception& e) {
      TransformOutput failed;
      failed.failure = e.what();
      failed.refusedSites = std::move(output.refusedSites);
      output = std::move(failed);
    }
  }
  output.text = text;
  return output;
}

namespace {

// An empty section path in the table means the controller keys sit at the document's top level.
template <class Section>
Section* controllerSection(Section& document, const core_config::DialectTable& table) {
  return *table.controllerSection == '\0' ? &document : core_config::find(document, table.controllerSection);
}

// Keys are tried in table order, and missing or null keys are skipped. The first present key
// decides: with keys [k1, k2], k1 null and k2 "x" give "x", but k1 = 5 gives nothing, without
// trying k2.
std::optional<std::string> firstString(const Json& section, std::span<const char* const> keys) {
  for (const char* key : keys) {
    const auto it = section.find(key);
    if (it == section.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  return std::nullopt;
}

ControllerSettings controllerSettingsIn(const Json& document, const core_config::DialectTable& table) {
  ControllerSettings settings;
  const Json* section = controllerSection(document, table);
  if (section == nullptr || !section->is_object()) return settings;
  settings.address = firstString(*section, table.controllerAddress);
  settings.secret = firstString(*section, table.controllerSecret);
  return settings;
}

}  // namespace

bool setControllerSecret(core_config::Document& document, const std::string& secret) {
  if (!document.isObject()) {
    return false;
  }
  const core_config::DialectTable& table = document.table();
  // The section and every object on the way to it are made where missing or of another kind.
  Json* section = &document.json();
  std::string_view path(table.controllerSection);
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    section = &(*section)[std::string(path.substr(0, dot))];
    if (!section->is_object()) *section = Json::object();
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  (*section)[table.controllerSecret.front()] = secret;
  return true;
}

std::optional<std::string> withControllerSecret(const std::string& text, const std::string& secret) {
  core_config::Document document = core_config::Document::read(text);
  if (!setControllerSecret(document, secret)) {
    return std::nullopt;
  }
  return document.text();
}

ControllerSettings controllerSettingsOf(const core_config::Document& document) {
  if (!document.isObject()) return {};
  return controllerSettingsIn(document.json(), document.table());
}

// A bare JSON value has no recorded dialect, so it is detected from the content.
ControllerSettings controllerSettingsOf(const Json& document) {
  if (!document.is_object()) return {};
  return controllerSettingsIn(document, core_config::tableOf(core_config::dialectOf(document)));
}

bool tunRequested(const core_config::Document& document) {
  if (!document.isObject()) return false;
  const core_config::DialectTable& table = document.table();
  const Json* tun = core_config::find(document.json(), table.tun);
  if (tun == nullptr || !tun->is_object()) return false;
  const auto enable = tun->find(table.tunEnable);
  return enable != tun->end() && enable->is_boolean() && enable->get<bool>();
}

// Writes enable = false even when the key was missing or already false. The result says only that
// a tun object exists.
bool disableTun(core_config::Document& document) {
  if (!document.isObject()) return false;
  const core_config::DialectTable& table = document.table();
  Json* tun = core_config::find(document.json(), table.tun);
  if (tun == nullptr || !tun->is_object()) return false;
  (*tun)[table.tunEnable] = false;
  return true;
}

}  // namespace veltra
