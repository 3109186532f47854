/*
 * Checks a configuration document before the privileged core is handed it, and points built-in
 * rule sets at the service's own copies. The text is read once with duplicate names detected. Then
 * every dialect table's policy rules are walked through the JSON by applyRule and judged by
 * checkValue. Tunnels, LAN ports and rule-set paths are checked after that, in that order. The
 * first failing check returns an error naming the member. Only checkRuleSets changes the tree, and
 * the tree is serialised back only when it did.
 */
#include "config_policy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "veltra/core_config/document.h"

#include "service_log.h"
#include "work_folder.h"

namespace veltra::service {

namespace {

using json = nlohmann::ordered_json;

// The rule-set files the client copies into its own folder and names in sing-box documents;
// the service ships the same files and hands the core its own copies.
constexpr std::array<std::string_view, 15> kBuiltInRuleSets = {
    "microsoft-cn.srs", "apple-cn.srs", "google.srs",   "games-cn.srs",   "proxy.srs",
    "netflix.srs",      "disney.srs",   "max.srs",      "primevideo.srs", "appletv.srs",
    "youtube.srs",      "tiktok.srs",   "bilibili.srs", "ai.srs",         "telegramip.srs"};

// Tails for refused. For example, refused("listen", kNotLoopback) reads: config refused: "listen"
// is not a loopback address.
constexpr const char* kNotLoopback = "is not a loopback address";
constexpr const char* kOutsideWork = "names a file outside the service's work folder";

using core_config::PolicyKind;
using core_config::PolicyRule;

Error refused(const std::string& member, const char* why) {
  return Error("config refused: \"" + member + "\" " + why);
}

// Only ASCII digits, with no sign. An empty part is not a number, so "127..0.1" and a trailing dot
// both fail.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts localhost or ::1 after lowercasing, or an IPv4 dotted quad whose first part is 127. Any
// other IPv6 spelling or host name is refused.
bool isLoopbackHost(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost" || lower == "::1") {
    return true;
  }
  // 127.0.0.0/8 in dotted-quad form only.
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = lower.find('.', start);
    // With no further dot, the length npos takes the rest of the text.
    std::string_view part =
        std::string_view(lower).substr(start, dot == std::string::npos ? dot : dot - start);
    // The size test comes before stoi, so stoi sees at most three digits and cannot overflow.
    // "256" fails here.
    if (!isDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (parts == 0 && part != "127") {
      return false;
    }
    ++parts;
    if (dot == std::string::npos) {
      break;
    }
    start = dot + 1;
  }
  return parts == 4;
}

// "host:port", "[v6]:port", a bare host or a bare IPv6 address; an empty text is "off".
// A missing host (":9090") means every interface.
bool isLoopbackAddress(std::string_view text) {
  // Read trimmed, as the client and the core read it.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Text that is empty or all blanks is an unset address, which listens nowhere.
  if (text.empty()) {
    return true;
  }
  std::string_view host;
  std::string_view port;
  // "[::1]:9090" gives host ::1 and port 9090. After the bracket, only nothing or a colon with
  // digits may follow, so "[::1]:" and "[::1" fail.
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!isDigits(port)) return false;
    }
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    host = text;
  } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!isDigits(port)) return false;
  } else {
    host = text;
  }
  return isLoopbackHost(host);
}

// A leading slash or backslash, or a drive letter and colon, counts as absolute. "C:x" therefore
// counts as absolute and must start with W.
bool isAbsolute(std::string_view path) {
  return (!path.empty() && (path.front() == '/' || path.front() == '\\')) ||
         (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':');
}

// On Windows, letters compare without regard to ASCII case; elsewhere the bytes must match
// exactly.
bool sameText(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
#else
  return a == b;
#endif
}

// No "..", and nothing that could name another drive or stream.
bool staysBelow(std::string_view relative) {
  // Splits on both separators, and empty parts from "a//b" or a trailing slash are allowed. For
  // example, "a/../b" and "x:y" are refused, while "a/b" passes.
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    std::string_view part = relative.substr(start, end == std::string_view::npos ? end : end - start);
    if (part == ".." || part.find(':') != std::string_view::npos) {
      return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// A path relative to W (the core's working folder) or absolute below W.
bool insideWorkFolder(std::string_view path, std::string_view workDir) {
  // A relative path is resolved against W by the core, so it only has to stay below it.
  if (!isAbsolute(path)) {
    return staysBelow(path);
  }
  // Trailing separators are dropped from W, but at least one character is kept.
  std::string_view base = workDir;
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.remove_suffix(1);
  // For example, W "C:\W\" becomes "C:\W". Then "C:\W\a.srs" passes with rest "a.srs", "C:\Work\a"
  // fails the separator test, and "C:\W\" alone is too short.
  if (path.size() <= base.size() + 1 || !sameText(path.substr(0, base.size()), base) ||
      (path[base.size()] != '/' && path[base.size()] != '\\')) {
    return false;
  }
  return staysBelow(path.substr(base.size() + 1));
}

// Returns the text after the last slash or backslash, or all of it when there is none.
std::string_view baseName(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// null or an empty string means the member is present but unset.
bool isOff(const json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A member name as it may appear in an error: plain characters only, and not too long.
std::string shownName(std::string_view name) {
  // Names come from the document, so only letters, digits, '-' and '_' survive, others become '?',
  // and at most 64 are kept. For example, "a:b" is shown as "a?b".
  constexpr std::size_t kShown = 64;
  std::string out;
  for (char c : name.substr(0, kShown)) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    out += plain ? c : '?';
  }
  if (name.size() > kShown) out += "...";
  return out;
}

// Builds the dotted path shown in errors: "" with "dns" gives "dns", and "dns" with "listen" gives
// "dns.listen".
std::string joinShown(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

// The member of an object under the readers' comparison; with duplicates refused there is at
// most one.
json* findMember(json& object, const std::string& key, std::string* shown) {
  // key must already be in member_key form. The first matching name wins, and *shown gets that
  // name's shown form as written.
  if (!object.is_object()) return nullptr;
  for (auto& [name, value] : object.items()) {
    if (member_key(name) == key) {
      *shown = shownName(name);
      return &value;
    }
  }
  return nullptr;
}

// Reuses the mutable overload; nothing is written through the pointer, and the shown name is
// dropped.
const json* findMember(const json& object, const std::string& key) {
  std::string ignored;
  return findMember(const_cast<json&>(object), key, &ignored);
}

// The type value is lowercased and compared exactly, so type must be passed in lowercase. A
// missing or non-string type is no match.
bool hasType(const json& object, const char* type) {
  const json* value = findMember(object, member_key("type"));
  if (value == nullptr || !value->is_string()) return false;
  std::string text = value->get<std::string>();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == type;
}

Status checkValue(const PolicyRule& rule, const json& container, const json& value, const std::string& shown,
                  const std::string& workDir) {
  switch (rule.kind) {
    case PolicyKind::loopback:
      // An unset member passes; an empty string passes too, through isLoopbackAddress.
      if (value.is_null()) return {};
      if (!value.is_string() || !isLoopbackAddress(value.get_ref<const std::string&>())) {
        return refused(shown, kNotLoopback);
      }
      return {};
    case PolicyKind::listenerAddress:
      // A container whose type is unlessType is exempt. A missing member arrives here as null and,
      // like an empty string, is refused.
      if (rule.unlessType != nullptr && hasType(container, rule.unlessType)) return {};
      if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
          !isLoopbackAddress(value.get_ref<const std::string&>())) {
        return refused(shown, kNotLoopback);
      }
      return {};
    case PolicyKind::workFile: {
      // An array passes when every element is a string inside W, so an empty array passes. Any
      // non-string, such as a number, is refused.
      if (isOff(value)) return {};
      auto inside = [&](const json& one) {
        return one.is_string() && insideWorkFolder(one.get_ref<const std::string&>(), workDir);
      };
      const bool ok = value.is_array() ? std::all_of(value.begin(), value.end(), inside) : inside(value);
      return ok ? Status() : Status(refused(shown, kOutsideWork));
    }
    case PolicyKind::absent:
      // Any value but null or an empty string is refused, with the rule's own reason.
      return isOff(value) ? Status() : Status(refused(shown, rule.why));
    case PolicyKind::noPort:
      // Only null or the integer 0 pass; 0.0 or "0" are refused.
      if (value.is_null() || (value.is_number_integer() && value.get<long long>() == 0)) return {};
      return refused(shown, "would listen on every interface");
  }
  // Reached only for a kind outside the enum.
  return {};
}

// Walks one rule's path through the document; every place it reaches is checked, also where
// the member is missing and the rule wants it (a listener without an address).
Status applyRule(const PolicyRule& rule, json& node, const std::vector<std::string>& keys, std::size_t at,
                 const std::string& shown, const std::string& workDir) {
  // Precondition: at < keys.size(). ruleKeys never yields an empty list.
  const std::string& key = keys[at];
  const bool last = at + 1 == keys.size();
  // "*" visits every array element or object value and shows as "*" in the path. A scalar ends the
  // walk without complaint.
  if (key == "*") {
    if (!node.is_array() && !node.is_object()) return {};
    for (auto& child : node) {
      if (Status s = applyRule(rule, child, keys, at + 1, joinShown(shown, "*"), workDir); !s) return s;
    }
    return {};
  }
  // A rule whose path meets a non-object does not apply here.
  if (!node.is_object()) return {};
  // Preset for the missing case; findMember overwrites it with the name as written when the member
  // is found.
  std::string name = shownName(key);
  json* child = findMember(node, key, &name);
  if (last) {
    if (child == nullptr) {
      // Only a listener is wrong for lacking a member: it then listens on every interface.
      if (rule.kind != PolicyKind::listenerAddress) return {};
      // A null stands in for the missing member. The shown name is the last segment of rule.path,
      // or the whole path when it has no dot, since npos + 1 is 0.
      static const json kMissing;
      const std::string_view path(rule.path);
      return checkValue(rule, node, kMissing, joinShown(shown, std::string(path.substr(path.rfind('.') + 1))),
                        workDir);
    }
    return checkValue(rule, node, *child, joinShown(shown, name), workDir);
  }
  // A missing or null step means nothing below it is set.
  if (child == nullptr || child->is_null()) return {};
  return applyRule(rule, *child, keys, at + 1, joinShown(shown, name), workDir);
}

// For example, "inbounds.*.listen" gives three keys: the middle one kept as "*", the others in
// member_key form, ready for findMember.
std::vector<std::string> ruleKeys(const char* path) {
  std::vector<std::string> keys;
  std::string_view rest(path);
  for (;;) {
    std::size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    keys.push_back(part == "*" ? std::string("*") : member_key(part));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return keys;
}

// The member at a dot-separated path, each step compared as the readers compare names.
json* findPath(json& doc, std::string_view path) {
  json* at = &doc;
  std::string ignored;
  for (;;) {
    const std::size_t dot = path.find('.');
    at = findMember(*at, member_key(path.substr(0, dot)), &ignored);
    if (at == nullptr || dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

// mihomo's "network,address,target[,proxy]" text, or an object with "address".
Status checkTunnels(json& doc, const char* member) {
  // An absent or non-array member leaves nothing to check.
  const json* tunnels = findPath(doc, member);
  if (tunnels == nullptr || !tunnels->is_array()) return {};
  for (const auto& entry : *tunnels) {
    std::string address;
    if (entry.is_string()) {
      const std::string& text = entry.get_ref<const std::string&>();
      std::size_t first = text.find(',');
      std::size_t second = first == std::string::npos ? first : text.find(',', first + 1);
      if (first != std::string::npos)
        address = text.substr(first + 1, second == std::string::npos ? second : second - first - 1);
    } else if (const json* a = findMember(entry, member_key("address")); a != nullptr && a->is_string()) {
      address = a->get<std::string>();
    }
    // An empty address is refused here, though isLoopbackAddress would take it as off, so entries
    // of any other shape are refused too.
    if (address.empty() || !isLoopbackAddress(address)) {
      return refused(std::string(member) + ".*.address", kNotLoopback);
    }
  }
  return {};
}

// With the LAN switch on, the mixed port serves other devices; no other inbound port may then
// open on the LAN (the client removes "port" and "socks-port" itself).
Status checkLanPorts(json& doc, const core_config::DialectTable& table) {
  // Only a boolean true switch counts. The ports are then looked up at the top level of the
  // document.
  const json* lan = findPath(doc, table.lanSwitch);
  if (lan == nullptr || !lan->is_boolean() || !lan->get<bool>()) return {};
  for (const char* port : table.lanPorts) {
    std::string shown;
    const json* value = findMember(doc, member_key(port), &shown);
    // Absent, null or the integer 0 mean the port stays closed.
    if (value != nullptr && !value->is_null() &&
        !(value->is_number_integer() && value->get<long long>() == 0)) {
      return refused(shown, "would serve the LAN beside the mixed port");
    }
  }
  return {};
}

// sing-box's rule sets: a local one named like a built-in file is read from the service's own
// copy, wherever the document says it lies; any other path stays inside W.
Status checkRuleSets(json& doc, const char* member, const std::string& workDir, CheckedConfig* out,
                     bool* rewritten) {
  json* sets = findPath(doc, member);
  if (sets == nullptr || !sets->is_array()) return {};
  for (auto& set : *sets) {
    std::string name;
    json* path = findMember(set, member_key("path"), &name);
    // Entries without a path, or with the path unset, are skipped.
    if (path == nullptr || isOff(*path)) continue;
    const std::string shown = std::string(member) + ".*." + name;
    // Only non-remote entries with a string path may name a built-in file. Remote entries still
    // fall to the inside-W test below.
    if (!hasType(set, "remote") && path->is_string()) {
      const std::string_view file = baseName(path->get_ref<const std::string&>());
      auto builtIn = std::find_if(kBuiltInRuleSets.begin(), kBuiltInRuleSets.end(), [&](std::string_view b) {
        // The built-in names are lowercase, so lowering only the document's side makes the match
        // case-blind: "Proxy.SRS" finds proxy.srs.
        return file.size() == b.size() && std::equal(file.begin(), file.end(), b.begin(), [](char x, char y) {
                 return std::tolower(static_cast<unsigned char>(x)) == y;
               });
      });
      if (builtIn != kBuiltInRuleSets.end()) {
        // The path is replaced whatever folder it named, and the canonical spelling is recorded
        // once. The inside-W test is skipped because the new path is the service's own.
        const std::string canonical(*builtIn);
        *path = join_path(join_path(workDir, kRuleSetFolder), canonical);
        if (std::find(out->ruleSets.begin(), out->ruleSets.end(), canonical) == out->ruleSets.end()) {
          out->ruleSets.push_back(canonical);
        }
        *rewritten = true;
        continue;
      }
    }
    // A non-string path, such as a number, is refused.
    if (!path->is_string() || !insideWorkFolder(path->get_ref<const std::string&>(), workDir)) {
      return refused(shown, kOutsideWork);
    }
  }
  return {};
}

}  // namespace

std::string member_key(std::string_view name) { return core_config::memberKey(name); }

Result<CheckedConfig> check_config_policy(const std::string& config, const std::string& workDir) {
  // Reading with findDuplicates makes duplicate() report the path of any name that occurs twice in
  // one object.
  core_config::Document read = core_config::Document::read(config, {.findDuplicates = true});
  if (const auto& twice = read.duplicate()) {
    std::string path;
    // A step without a name is shown as "*".
    for (const core_config::PathStep& step : *twice) path = joinShown(path, step ? shownName(*step) : "*");
    return refused(path, "occurs twice");
  }
  // A non-object document is passed on untouched, with no rewrite and no rule sets.
  if (!read.isObject()) {
    return CheckedConfig{};
  }
  // Every dialect's members are looked at in every document: the core may honour either.
  json& doc = read.json();
  // All policy rules of all dialects run before any tunnel, LAN or rule-set check. The rule-set
  // pass runs last because it alone changes the tree; an error from it drops the partly rewritten
  // tree.
  const auto dialects = core_config::dialects();
  for (const core_config::DialectTable* table : dialects) {
    for (const PolicyRule& rule : table->policy) {
      if (Status s = applyRule(rule, doc, ruleKeys(rule.path), 0, std::string(), workDir); !s) {
        return s.error();
      }
    }
  }
  for (const core_config::DialectTable* table : dialects) {
    if (table->tunnels == nullptr) continue;
    if (Status s = checkTunnels(doc, table->tunnels); !s) return s.error();
  }
  for (const core_config::DialectTable* table : dialects) {
    if (table->lanSwitch == nullptr) continue;
    if (Status s = checkLanPorts(doc, *table); !s) return s.error();
  }
  CheckedConfig out;
  bool rewritten = false;
  for (const core_config::DialectTable* table : dialects) {
    if (table->ruleSets == nullptr) continue;
    if (Status s = checkRuleSets(doc, table->ruleSets, workDir, &out, &rewritten); !s) return s.error();
  }
  if (rewritten) {
    // ordered_json keeps members in their read order when dumped.
    out.rewritten = doc.dump();
  }
  return out;
}

}  // namespace veltra::service
