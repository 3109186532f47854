/*
 * Turns a decoded configuration document into CoreSettings: the controller address and secret, the
 * mixed proxy port, the TUN switch and the test controls under "x-standin". readSettings is the
 * entry point. It picks the controller section for the document's dialect and narrows addresses to
 * loopback, then reads the mixed port, TUN and the controls in that order. Each step returns false
 * with an error text at its first fault and leaves the fields it already wrote in place.
 * parseConfigText is the earlier, separate step that produces the JSON readSettings expects.
 */
#include "core_settings.h"

#include <algorithm>
#include <cctype>

#include "net.h"
#include "veltra/bounded/bounded_json.h"

namespace veltra::standin {

namespace {

using json = nlohmann::json;

// 24 hours in milliseconds, 86400000, the upper bound readDuration accepts and names in its error.
constexpr std::int64_t kMaxDurationMs = 24LL * 3600 * 1000;

std::string trim(const std::string& text) {
  // For an empty or all-space text the forward scan reaches the end and the reverse scan's base
  // lands at the start, so begin is not before end and an empty string comes back.
  auto begin = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
  auto end =
      std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); }).base();
  return begin < end ? std::string(begin, end) : std::string();
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Only loopback is served: wildcard and unnamed hosts are narrowed to loopback, names
// other than "localhost" are not resolved.
std::optional<std::string> loopbackListenHost(std::string host) {
  // A bracketed IPv6 host such as "[::1]" is unwrapped before the comparisons below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string l = lower(host);
  if (l.empty() || l == "0.0.0.0" || l == "*" || l == "localhost") return std::string("127.0.0.1");
  if (l == "::") return std::string("::1");
  // Any other host is kept, lowercased, only when net::isLoopbackLiteral accepts it; a name such
  // as "example.com" yields nullopt.
  if (net::isLoopbackLiteral(l)) return l;
  return std::nullopt;
}

bool parsePort(const std::string& text, std::uint16_t* port) {
  // At most five digits, so std::stol cannot overflow; "99999" passes here and fails the 65535
  // check, while "0" is accepted as port 0.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  long value = std::stol(text);
  if (value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// "127.0.0.1:9090", "http://localhost:9090", "[::1]:9090", ":9090". Errors do not quote the
// text: an address may carry user information.
bool parseControllerAddress(const std::string& raw, ListenAddress* out, std::string* error) {
  std::string text = raw;
  auto scheme = text.find("://");
  if (scheme != std::string::npos) text = text.substr(scheme + 3);
  auto slash = text.find('/');
  if (slash != std::string::npos) text = text.substr(0, slash);
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // A bracketed host must be followed directly by ":", so "[::1]" alone or "[::1]9090" is
    // reported as having no port.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "controller address has no port";
      return false;
    }
    host = text.substr(0, close + 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // Without brackets exactly one colon is allowed, so "::1:9090" is refused rather than split at
    // its last colon; ":9090" gives an empty host, which becomes 127.0.0.1.
    if (colon == std::string::npos || text.find(':') != colon) {
      *error = "controller address has no port";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!parsePort(port, &out->port)) {
    *error = "controller address has an invalid port";
    return false;
  }
  // The host may still carry brackets here; loopbackListenHost strips them and the bare literal is
  // stored.
  auto listenHost = loopbackListenHost(host);
  if (!listenHost) {
    *error = "controller address is not a loopback address";
    return false;
  }
  out->host = *listenHost;
  return true;
}

// The first of the keys that is present and not null, as the core's callers read it.
const json* firstPresent(const json& doc, std::initializer_list<const char*> keys) {
  // Keys are tried in the order given, so an earlier spelling wins; a null value counts as absent
  // and lets the next spelling through.
  for (const char* key : keys) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

bool readPortValue(const json& value, std::uint16_t* port) {
  // Floats, strings, booleans and integers outside 0..65535 are refused; 0 is allowed and each
  // caller decides what it means.
  if (!value.is_number_integer()) return false;
  auto v = value.get<std::int64_t>();
  if (v < 0 || v > 65535) return false;
  *port = static_cast<std::uint16_t>(v);
  return true;
}

bool readMixed(const json& doc, CoreSettings* out, std::string* error) {
  auto route = doc.find("route");
  // A non-null "route" marks a sing-box document, whose mixed port is an inbound; otherwise the
  // Clash "mixed-port" key is read.
  const bool singBox = route != doc.end() && !route->is_null();
  if (!singBox) {
    auto it = doc.find("mixed-port");
    if (it == doc.end() || it->is_null()) return true;
    std::uint16_t port = 0;
    if (!readPortValue(*it, &port)) {
      *error = "mixed-port must be an integer from 0 to 65535";
      return false;
    }
    // Port 0 leaves mixed unset, so no mixed port is configured; a Clash port always listens on
    // 127.0.0.1.
    if (port != 0) out->mixed = ListenAddress{"127.0.0.1", port};
    return true;
  }
  auto inbounds = doc.find("inbounds");
  if (inbounds == doc.end() || !inbounds->is_array()) return true;
  // Only the first inbound of type "mixed" is used; non-object entries and other types are
  // skipped, and later mixed inbounds are never read.
  for (const auto& inbound : *inbounds) {
    if (!inbound.is_object()) continue;
    auto type = inbound.find("type");
    if (type == inbound.end() || !type->is_string() || type->get<std::string>() != "mixed") continue;
    ListenAddress address{"127.0.0.1", 0};
    auto port = inbound.find("listen_port");
    // Unlike the Clash key, port 0 is an error here, as is a missing or non-integer listen_port.
    if (port == inbound.end() || !readPortValue(*port, &address.port) || address.port == 0) {
      *error = "mixed inbound needs a listen_port from 1 to 65535";
      return false;
    }
    auto listen = inbound.find("listen");
    if (listen != inbound.end() && !listen->is_null()) {
      auto host = listen->is_string() ? loopbackListenHost(trim(listen->get<std::string>())) : std::nullopt;
      if (!host) {
        *error = "mixed inbound listen address is not a loopback address";
        return false;
      }
      address.host = *host;
    }
    out->mixed = address;
    return true;
  }
  return true;
}

bool readDuration(const json& controls, const char* key, std::int64_t* out, std::string* error) {
  auto it = controls.find(key);
  if (it == controls.end() || it->is_null()) return true;
  // Absent or null keeps the field's current value; otherwise an integer in 0..86400000 is
  // required, so 90000000 fails.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > kMaxDurationMs) {
    *error = std::string("x-standin: ") + key + " must be an integer from 0 to 86400000";
    return false;
  }
  *out = it->get<std::int64_t>();
  return true;
}

bool readFlag(const json& controls, const char* key, bool* out, std::string* error) {
  auto it = controls.find(key);
  if (it == controls.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    *error = std::string("x-standin: ") + key + " must be true or false";
    return false;
  }
  *out = it->get<bool>();
  return true;
}

bool readCount(const json& object, const char* key, std::uint64_t* out, std::string* error) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // Negative integers are refused by the signed check before the value is read as unsigned.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
    *error = std::string("x-standin: traffic.") + key + " must be a non-negative integer";
    return false;
  }
  *out = it->get<std::uint64_t>();
  return true;
}

bool readControls(const json& doc, TestControls* out, std::string* error) {
  auto it = doc.find("x-standin");
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_object()) {
    *error = "x-standin must be an object";
    return false;
  }
  const json& c = *it;
  // -1 means not given: readDuration leaves it untouched when the key is absent or null and never
  // stores a negative, so endAfterMs stays empty unless set.
  std::int64_t endAfter = -1;
  // The readers run in this order and stop at the first failure, whose message is reported; fields
  // read before it are already written to out.
  if (!readDuration(c, "ready_delay_ms", &out->readyDelayMs, error) ||
      !readFlag(c, "controller_hang", &out->controllerHang, error) ||
      !readDuration(c, "end_after_ms", &endAfter, error) ||
      !readFlag(c, "end_panic", &out->endPanic, error) ||
      !readDuration(c, "shutdown_delay_ms", &out->shutdownDelayMs, error) ||
      !readDuration(c, "traffic_interval_ms", &out->trafficIntervalMs, error) ||
      !readFlag(c, "tun_permitted", &out->tunPermitted, error)) {
    return false;
  }
  if (endAfter >= 0) out->endAfterMs = endAfter;
  // Checked after reading, against the TestControls default of 1000 or the document's value; 0
  // passes readDuration but is refused here.
  if (out->trafficIntervalMs == 0) {
    *error = "x-standin: traffic_interval_ms must be at least 1";
    return false;
  }
  auto result = c.find("end_result");
  if (result != c.end() && !result->is_null()) {
    if (!result->is_string()) {
      *error = "x-standin: end_result must be a text";
      return false;
    }
    out->endResult = result->get<std::string>();
  }
  auto traffic = c.find("traffic");
  if (traffic != c.end() && !traffic->is_null()) {
    if (!traffic->is_object()) {
      *error = "x-standin: traffic must be an object";
      return false;
    }
    if (!readCount(*traffic, "up", &out->trafficUp, error) ||
        !readCount(*traffic, "down", &out->trafficDown, error)) {
      return false;
    }
    // Set whenever a traffic object is present, even an empty one, which leaves both counts at
    // their prior values.
    out->scriptedTraffic = true;
  }
  return true;
}

// Where the document names its controller: a sing-box document (told apart by "route") under
// experimental.clash_api, a Clash one at its top level.
const json& controllerSection(const json& doc) {
  auto route = doc.find("route");
  // A Clash-style document keeps its controller keys at the top level; a sing-box one without
  // experimental.clash_api falls back there too.
  if (route == doc.end() || route->is_null()) return doc;
  auto experimental = doc.find("experimental");
  if (experimental == doc.end() || !experimental->is_object()) return doc;
  auto api = experimental->find("clash_api");
  return api != experimental->end() && api->is_object() ? *api : doc;
}

}  // namespace

std::string ListenAddress::text() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<nlohmann::json> parseConfigText(const std::string& text, std::string* error) {
  // The bounded parse's message names a position or the bound, never the input.
  std::string problem;
  // Nesting is capped at kMaxConfigDepth; error is written only when the result is empty.
  auto parsed = veltra::bounded::parseJson<json>(text, &problem, {kMaxConfigDepth});
  if (!parsed) *error = "config is not valid JSON (" + problem + ")";
  return parsed;
}

bool readSettings(const json& doc, CoreSettings* out, std::string* error) {
  if (!doc.is_object()) {
    *error = "config must be a JSON object";
    return false;
  }
  const json& controller = controllerSection(doc);
  if (const json* address =
          firstPresent(controller, {"external-controller", "external_controller", "externalController"})) {
    if (address->is_string() && !trim(address->get<std::string>()).empty()) {
      if (!parseControllerAddress(trim(address->get<std::string>()), &out->controller, error)) return false;
    }
  }
  if (const json* secret =
          firstPresent(controller, {"secret", "external-controller-secret", "external_controller_secret",
                                    "externalControllerSecret"})) {
    // A non-string secret is ignored and the existing secret kept.
    if (secret->is_string()) out->secret = secret->get<std::string>();
  }
  if (!readMixed(doc, out, error)) return false;
  auto tun = doc.find("tun");
  if (tun != doc.end() && tun->is_object()) {
    auto enable = tun->find("enable");
    // With a tun object present, only a boolean true enable turns TUN on and anything else turns
    // it off; without one, tunEnabled keeps its value.
    out->tunEnabled = enable != tun->end() && enable->is_boolean() && enable->get<bool>();
  }
  return readControls(doc, &out->controls, error);
}

}  // namespace veltra::standin
