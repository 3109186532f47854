#include "config_policy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace veltra::service {

namespace {

using json = nlohmann::json;

// The rule-set files the client copies into its own folder and names in sing-box documents.
constexpr std::array<std::string_view, 15> kBuiltInRuleSets = {
    "microsoft-cn.srs", "apple-cn.srs", "google.srs",   "games-cn.srs",   "proxy.srs",
    "netflix.srs",      "disney.srs",   "max.srs",      "primevideo.srs", "appletv.srs",
    "youtube.srs",      "tiktok.srs",   "bilibili.srs", "ai.srs",         "telegramip.srs"};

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

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A listening address member: absent, null, an empty text or a loopback address.
Status loopbackMember(const json& object, const char* name, const std::string& shown) {
  const json* value = member(object, name);
  if (value == nullptr) return {};
  if (!value->is_string() || !isLoopbackAddress(value->get_ref<const std::string&>())) {
    return refused(shown, "is not a loopback address");
  }
  return {};
}

// A member that names a file the core writes: absent, null, empty, or inside W.
Status workFileMember(const json& object, const char* name, const std::string& shown,
                      const std::string& workDir) {
  const json* value = member(object, name);
  if (value == nullptr) return {};
  if (!value->is_string() || !insideWorkFolder(value->get_ref<const std::string&>(), workDir)) {
    return refused(shown, "names a file outside the service's work folder");
  }
  return {};
}

// A member that would serve a folder or fetch one into place.
Status absentMember(const json& object, const char* name, const char* why) {
  const json* value = member(object, name);
  if (value == nullptr || (value->is_string() && value->get_ref<const std::string&>().empty())) return {};
  return refused(name, why);
}

#define VELTRA_CHECK(expr)               \
  do {                                   \
    if (Status s = (expr); !s) return s; \
  } while (false)

Status checkClash(const json& doc, const std::string& workDir) {
  for (const char* name :
       {"external-controller", "external_controller", "externalController", "external-controller-tls"}) {
    VELTRA_CHECK(loopbackMember(doc, name, name));
  }
  VELTRA_CHECK(absentMember(doc, "external-controller-unix", "names a socket file outside the work folder"));
  VELTRA_CHECK(absentMember(doc, "external-controller-pipe", "names a pipe the service does not guard"));
  VELTRA_CHECK(absentMember(doc, "external-ui", "would serve a folder"));
  VELTRA_CHECK(absentMember(doc, "external-ui-url", "would fetch a folder to serve"));
  if (const json* dns = member(doc, "dns")) {
    VELTRA_CHECK(loopbackMember(*dns, "listen", "dns.listen"));
  }
  for (const char* providers : {"proxy-providers", "rule-providers"}) {
    const json* list = member(doc, providers);
    if (list == nullptr || !list->is_object()) continue;
    for (const auto& entry : list->items()) {
      VELTRA_CHECK(workFileMember(entry.value(), "path", std::string(providers) + ".*.path", workDir));
    }
  }
  // mihomo's listeners listen on every interface unless told otherwise.
  if (const json* listeners = member(doc, "listeners"); listeners != nullptr && listeners->is_array()) {
    for (const auto& entry : *listeners) {
      const json* listen = member(entry, "listen");
      if (listen == nullptr || !listen->is_string() || listen->get_ref<const std::string&>().empty() ||
          !isLoopbackAddress(listen->get_ref<const std::string&>())) {
        return refused("listeners.*.listen", "is not a loopback address");
      }
    }
  }
  if (const json* tunnels = member(doc, "tunnels"); tunnels != nullptr && tunnels->is_array()) {
    for (const auto& entry : *tunnels) {
      std::string address;
      if (entry.is_string()) {
        // "network,address,target[,proxy]"
        const std::string& text = entry.get_ref<const std::string&>();
        std::size_t first = text.find(',');
        std::size_t second = first == std::string::npos ? first : text.find(',', first + 1);
        if (first != std::string::npos)
          address = text.substr(first + 1, second == std::string::npos ? second : second - first - 1);
      } else if (const json* a = member(entry, "address"); a != nullptr && a->is_string()) {
        address = a->get<std::string>();
      }
      if (address.empty() || !isLoopbackAddress(address)) {
        return refused("tunnels.*.address", "is not a loopback address");
      }
    }
  }
  // With "allow-lan" the mixed port serves other devices; no other inbound port may then
  // open on the LAN (the client removes "port" and "socks-port" itself).
  if (const json* lan = member(doc, "allow-lan"); lan != nullptr && lan->is_boolean() && lan->get<bool>()) {
    for (const char* port : {"port", "socks-port", "redir-port", "tproxy-port"}) {
      const json* value = member(doc, port);
      if (value != nullptr && !(value->is_number_integer() && value->get<long long>() == 0)) {
        return refused(port, "would serve the LAN beside the mixed port");
      }
    }
  }
  return {};
}

Status checkSingBox(const json& doc, const std::string& workDir) {
  if (const json* log = member(doc, "log")) {
    VELTRA_CHECK(workFileMember(*log, "output", "log.output", workDir));
  }
  if (const json* experimental = member(doc, "experimental")) {
    if (const json* cache = member(*experimental, "cache_file")) {
      VELTRA_CHECK(workFileMember(*cache, "path", "experimental.cache_file.path", workDir));
    }
    if (const json* api = member(*experimental, "clash_api")) {
      VELTRA_CHECK(loopbackMember(*api, "external_controller", "experimental.clash_api.external_controller"));
      for (const char* name : {"external_ui", "external_ui_download_url"}) {
        const json* value = member(*api, name);
        if (value != nullptr && !(value->is_string() && value->get_ref<const std::string&>().empty())) {
          return refused(std::string("experimental.clash_api.") + name, "would serve a folder");
        }
      }
    }
    if (const json* v2ray = member(*experimental, "v2ray_api")) {
      VELTRA_CHECK(loopbackMember(*v2ray, "listen", "experimental.v2ray_api.listen"));
    }
  }
  if (const json* inbounds = member(doc, "inbounds"); inbounds != nullptr && inbounds->is_array()) {
    for (const auto& inbound : *inbounds) {
      const json* type = member(inbound, "type");
      if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "tun") continue;
      const json* listen = member(inbound, "listen");
      if (listen == nullptr || !listen->is_string() || listen->get_ref<const std::string&>().empty() ||
          !isLoopbackAddress(listen->get_ref<const std::string&>())) {
        return refused("inbounds.*.listen", "is not a loopback address");
      }
    }
  }
  if (const json* route = member(doc, "route")) {
    if (const json* sets = member(*route, "rule_set"); sets != nullptr && sets->is_array()) {
      for (const auto& set : *sets) {
        const json* path = member(set, "path");
        if (path == nullptr) continue;
        const json* type = member(set, "type");
        const bool local =
            type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "local";
        // The client's own copies are read where it put them; anything else stays in W.
        if (local && path->is_string() && isAbsolute(path->get_ref<const std::string&>()) &&
            std::find(kBuiltInRuleSets.begin(), kBuiltInRuleSets.end(),
                      baseName(path->get_ref<const std::string&>())) != kBuiltInRuleSets.end()) {
          continue;
        }
        VELTRA_CHECK(workFileMember(set, "path", "route.rule_set.*.path", workDir));
      }
    }
    for (const char* db : {"geoip", "geosite"}) {
      if (const json* entry = member(*route, db)) {
        VELTRA_CHECK(workFileMember(*entry, "path", std::string("route.") + db + ".path", workDir));
      }
    }
  }
  return {};
}

#undef VELTRA_CHECK

}  // namespace

Status check_config_policy(const std::string& config, const std::string& workDir) {
  json doc = json::parse(config, nullptr, false);
  if (!doc.is_object()) {
    return {};
  }
  // Both dialects' members are looked at in every document: the core may honour either.
  if (Status clash = checkClash(doc, workDir); !clash) {
    return clash;
  }
  return checkSingBox(doc, workDir);
}

}  // namespace veltra::service
