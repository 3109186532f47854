#include "config_policy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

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

constexpr const char* kNotLoopback = "is not a loopback address";
constexpr const char* kOutsideWork = "names a file outside the service's work folder";

enum class Kind {
  Loopback,         // absent, null, "" (off) or a loopback address
  ListenerAddress,  // a loopback address: a listener without one listens on every interface
  WorkFile,         // absent, null, "", or a path (or a list of them) inside W
  Absent,           // absent, null or ""
  NoPort,           // absent, null or 0: a port with no address to bind it to
};

struct Rule {
  // Member names from the top; "*" is any member of an object or any element of a list.
  const char* path;
  Kind kind;
  const char* why = nullptr;
  // A listener of this type takes no address (TUN).
  const char* unlessType = nullptr;
};

// Every listener and every file member of both dialects. Both are looked at in every
// document: the core may honour either.
constexpr Rule kRules[] = {
    // Clash (mihomo)
    {"external-controller", Kind::Loopback},
    {"external-controller-tls", Kind::Loopback},
    {"external-controller-unix", Kind::Absent, "names a socket file outside the work folder"},
    {"external-controller-pipe", Kind::Absent, "names a pipe the service does not guard"},
    {"external-ui", Kind::Absent, "would serve a folder"},
    {"external-ui-name", Kind::Absent, "would serve a folder"},
    {"external-ui-url", Kind::Absent, "would fetch a folder to serve"},
    {"dns.listen", Kind::Loopback},
    {"listeners.*.listen", Kind::ListenerAddress, nullptr, "tun"},
    {"listeners.*.certificate", Kind::WorkFile},
    {"listeners.*.private-key", Kind::WorkFile},
    {"listeners.*.masquerade", Kind::Absent, "would serve a folder"},
    {"tuic-server.listen", Kind::Loopback},
    {"tuic-server.certificate", Kind::WorkFile},
    {"tuic-server.private-key", Kind::WorkFile},
    {"ss-config", Kind::Absent, "would listen beside the mixed port"},
    {"vmess-config", Kind::Absent, "would listen beside the mixed port"},
    {"tls.certificate", Kind::WorkFile},
    {"tls.private-key", Kind::WorkFile},
    {"proxy-providers.*.path", Kind::WorkFile},
    {"rule-providers.*.path", Kind::WorkFile},
    {"proxies.*.ca", Kind::WorkFile},
    // sing-box
    {"log.output", Kind::WorkFile},
    {"experimental.cache_file.path", Kind::WorkFile},
    {"experimental.clash_api.external_controller", Kind::Loopback},
    {"experimental.clash_api.external_ui", Kind::Absent, "would serve a folder"},
    {"experimental.clash_api.external_ui_download_url", Kind::Absent, "would serve a folder"},
    {"experimental.v2ray_api.listen", Kind::Loopback},
    {"experimental.debug.listen", Kind::Loopback},
    {"inbounds.*.listen", Kind::ListenerAddress, nullptr, "tun"},
    {"inbounds.*.masquerade", Kind::Absent, "would serve a folder"},
    {"inbounds.*.tls.certificate_path", Kind::WorkFile},
    {"inbounds.*.tls.key_path", Kind::WorkFile},
    {"inbounds.*.tls.client_certificate_path", Kind::WorkFile},
    {"inbounds.*.tls.acme.data_directory", Kind::WorkFile},
    {"inbounds.*.tls.ech.key_path", Kind::WorkFile},
    {"outbounds.*.tls.certificate_path", Kind::WorkFile},
    {"outbounds.*.tls.client_certificate_path", Kind::WorkFile},
    {"outbounds.*.tls.client_key_path", Kind::WorkFile},
    {"outbounds.*.tls.ech.config_path", Kind::WorkFile},
    {"outbounds.*.private_key_path", Kind::WorkFile},
    {"outbounds.*.executable_path", Kind::Absent, "would run a program"},
    {"outbounds.*.data_directory", Kind::WorkFile},
    {"endpoints.*.listen_port", Kind::NoPort},
    {"endpoints.*.state_directory", Kind::WorkFile},
    {"services.*.listen", Kind::ListenerAddress},
    {"services.*.config_path", Kind::WorkFile},
    {"services.*.tls.certificate_path", Kind::WorkFile},
    {"services.*.tls.key_path", Kind::WorkFile},
    {"dns.servers.*.path", Kind::WorkFile},
    {"certificate.certificate_path", Kind::WorkFile},
    {"certificate.certificate_directory_path", Kind::WorkFile},
    {"route.geoip.path", Kind::WorkFile},
    {"route.geosite.path", Kind::WorkFile},
};

Error refused(const std::string& member, const char* why) {
  return Error("config refused: \"" + member + "\" " + why);
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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
    std::string_view part =
        std::string_view(lower).substr(start, dot == std::string::npos ? dot : dot - start);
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
  if (text.empty()) {
    return true;
  }
  std::string_view host;
  std::string_view port;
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

bool isAbsolute(std::string_view path) {
  return (!path.empty() && (path.front() == '/' || path.front() == '\\')) ||
         (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':');
}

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
  if (!isAbsolute(path)) {
    return staysBelow(path);
  }
  std::string_view base = workDir;
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.remove_suffix(1);
  if (path.size() <= base.size() + 1 || !sameText(path.substr(0, base.size()), base) ||
      (path[base.size()] != '/' && path[base.size()] != '\\')) {
    return false;
  }
  return staysBelow(path.substr(base.size() + 1));
}

std::string_view baseName(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isOff(const json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A member name as it may appear in an error: plain characters only, and not too long.
std::string shownName(std::string_view name) {
  constexpr std::size_t kShown = 64;
  std::string out;
  for (char c : name.substr(0, kShown)) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    out += plain ? c : '?';
  }
  if (name.size() > kShown) out += "...";
  return out;
}

std::string joinShown(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

// The member of an object under the readers' comparison; with duplicates refused there is at
// most one.
json* findMember(json& object, const std::string& key, std::string* shown) {
  if (!object.is_object()) return nullptr;
  for (auto& [name, value] : object.items()) {
    if (member_key(name) == key) {
      *shown = shownName(name);
      return &value;
    }
  }
  return nullptr;
}

const json* findMember(const json& object, const std::string& key) {
  std::string ignored;
  return findMember(const_cast<json&>(object), key, &ignored);
}

bool hasType(const json& object, const char* type) {
  const json* value = findMember(object, member_key("type"));
  if (value == nullptr || !value->is_string()) return false;
  std::string text = value->get<std::string>();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == type;
}

Status checkValue(const Rule& rule, const json& container, const json& value, const std::string& shown,
                  const std::string& workDir) {
  switch (rule.kind) {
    case Kind::Loopback:
      if (value.is_null()) return {};
      if (!value.is_string() || !isLoopbackAddress(value.get_ref<const std::string&>())) {
        return refused(shown, kNotLoopback);
      }
      return {};
    case Kind::ListenerAddress:
      if (rule.unlessType != nullptr && hasType(container, rule.unlessType)) return {};
      if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
          !isLoopbackAddress(value.get_ref<const std::string&>())) {
        return refused(shown, kNotLoopback);
      }
      return {};
    case Kind::WorkFile: {
      if (isOff(value)) return {};
      auto inside = [&](const json& one) {
        return one.is_string() && insideWorkFolder(one.get_ref<const std::string&>(), workDir);
      };
      const bool ok = value.is_array() ? std::all_of(value.begin(), value.end(), inside) : inside(value);
      return ok ? Status() : Status(refused(shown, kOutsideWork));
    }
    case Kind::Absent:
      return isOff(value) ? Status() : Status(refused(shown, rule.why));
    case Kind::NoPort:
      if (value.is_null() || (value.is_number_integer() && value.get<long long>() == 0)) return {};
      return refused(shown, "would listen on every interface");
  }
  return {};
}

// Walks one rule's path through the document; every place it reaches is checked, also where
// the member is missing and the rule wants it (a listener without an address).
Status applyRule(const Rule& rule, json& node, const std::vector<std::string>& keys, std::size_t at,
                 const std::string& shown, const std::string& workDir) {
  const std::string& key = keys[at];
  const bool last = at + 1 == keys.size();
  if (key == "*") {
    if (!node.is_array() && !node.is_object()) return {};
    for (auto& child : node) {
      if (Status s = applyRule(rule, child, keys, at + 1, joinShown(shown, "*"), workDir); !s) return s;
    }
    return {};
  }
  if (!node.is_object()) return {};
  std::string name = shownName(key);
  json* child = findMember(node, key, &name);
  if (last) {
    if (child == nullptr) {
      // Only a listener is wrong for lacking a member: it then listens on every interface.
      if (rule.kind != Kind::ListenerAddress) return {};
      static const json kMissing;
      const std::string_view path(rule.path);
      return checkValue(rule, node, kMissing, joinShown(shown, std::string(path.substr(path.rfind('.') + 1))),
                        workDir);
    }
    return checkValue(rule, node, *child, joinShown(shown, name), workDir);
  }
  if (child == nullptr || child->is_null()) return {};
  return applyRule(rule, *child, keys, at + 1, joinShown(shown, name), workDir);
}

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

// mihomo's "network,address,target[,proxy]" text, or an object with "address".
Status checkTunnels(const json& doc) {
  const json* tunnels = findMember(doc, member_key("tunnels"));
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
    if (address.empty() || !isLoopbackAddress(address)) {
      return refused("tunnels.*.address", kNotLoopback);
    }
  }
  return {};
}

// With "allow-lan" the mixed port serves other devices; no other inbound port may then open
// on the LAN (the client removes "port" and "socks-port" itself).
Status checkLanPorts(json& doc) {
  const json* lan = findMember(doc, member_key("allow-lan"));
  if (lan == nullptr || !lan->is_boolean() || !lan->get<bool>()) return {};
  for (const char* port : {"port", "socks-port", "redir-port", "tproxy-port"}) {
    std::string shown;
    const json* value = findMember(doc, member_key(port), &shown);
    if (value != nullptr && !value->is_null() &&
        !(value->is_number_integer() && value->get<long long>() == 0)) {
      return refused(shown, "would serve the LAN beside the mixed port");
    }
  }
  return {};
}

// sing-box's rule sets: a local one named like a built-in file is read from the service's own
// copy, wherever the document says it lies; any other path stays inside W.
Status checkRuleSets(json& doc, const std::string& workDir, CheckedConfig* out, bool* rewritten) {
  std::string ignored;
  json* route = findMember(doc, member_key("route"), &ignored);
  if (route == nullptr) return {};
  json* sets = findMember(*route, member_key("rule_set"), &ignored);
  if (sets == nullptr || !sets->is_array()) return {};
  for (auto& set : *sets) {
    std::string name;
    json* path = findMember(set, member_key("path"), &name);
    if (path == nullptr || isOff(*path)) continue;
    const std::string shown = "route.rule_set.*." + name;
    if (!hasType(set, "remote") && path->is_string()) {
      const std::string_view file = baseName(path->get_ref<const std::string&>());
      auto builtIn = std::find_if(kBuiltInRuleSets.begin(), kBuiltInRuleSets.end(), [&](std::string_view b) {
        return file.size() == b.size() && std::equal(file.begin(), file.end(), b.begin(), [](char x, char y) {
                 return std::tolower(static_cast<unsigned char>(x)) == y;
               });
      });
      if (builtIn != kBuiltInRuleSets.end()) {
        const std::string canonical(*builtIn);
        *path = join_path(join_path(workDir, kRuleSetFolder), canonical);
        if (std::find(out->ruleSets.begin(), out->ruleSets.end(), canonical) == out->ruleSets.end()) {
          out->ruleSets.push_back(canonical);
        }
        *rewritten = true;
        continue;
      }
    }
    if (!path->is_string() || !insideWorkFolder(path->get_ref<const std::string&>(), workDir)) {
      return refused(shown, kOutsideWork);
    }
  }
  return {};
}

// Reads the document once, refusing a name that occurs twice in one object under the readers'
// comparison (a reader that keeps the first would see what this check did not).
class DuplicateWatch {
 public:
  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        frames_.push_back({true, {}, {}});
        break;
      case json::parse_event_t::array_start:
        frames_.push_back({false, {}, "*"});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key:
        if (!frames_.empty() && parsed.is_string()) {
          Frame& top = frames_.back();
          top.shown = shownName(parsed.get_ref<const std::string&>());
          if (!top.keys.insert(member_key(parsed.get_ref<const std::string&>())).second && !duplicate) {
            std::string path;
            for (const Frame& frame : frames_) path = joinShown(path, frame.shown);
            duplicate = refused(path, "occurs twice");
          }
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  }

  std::optional<Error> duplicate;

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string shown;
  };
  std::vector<Frame> frames_;
};

}  // namespace

std::string member_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '-' || c == '_') continue;
    // The readers fold the long s (U+017F) to "s" and the Kelvin sign (U+212A) to "k".
    if (c == 0xC5 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      out += 's';
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x84 &&
        static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
      continue;
    }
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

Result<CheckedConfig> check_config_policy(const std::string& config, const std::string& workDir) {
  DuplicateWatch watch;
  json doc = json::parse(config, std::ref(watch), false);
  if (watch.duplicate) {
    return *watch.duplicate;
  }
  if (!doc.is_object()) {
    return CheckedConfig{};
  }
  for (const Rule& rule : kRules) {
    if (Status s = applyRule(rule, doc, ruleKeys(rule.path), 0, std::string(), workDir); !s) {
      return s.error();
    }
  }
  if (Status s = checkTunnels(doc); !s) return s.error();
  if (Status s = checkLanPorts(doc); !s) return s.error();
  CheckedConfig out;
  bool rewritten = false;
  if (Status s = checkRuleSets(doc, workDir, &out, &rewritten); !s) return s.error();
  if (rewritten) {
    out.rewritten = doc.dump();
  }
  return out;
}

}  // namespace veltra::service
