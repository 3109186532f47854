/*
 * Reads node credentials from the backend's JSON, puts the password into a node configuration in
 * place of the placeholder, and masks secrets before a configuration goes to disk. Injection and
 * placeholder redaction touch only whole text members of the objects in the proxies list, found
 * through the document's dialect table. maskConfigForDisk does that rewrite and then walks the
 * whole copied tree. It masks values under secret member names, the injected password wherever it
 * is a whole text, the private parts of addresses, and secret name=value pairs.
 */
#include "services/node_auth_credential.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/app_logger.h"
#include "services/config_transformer_core.h"

namespace veltra {

namespace {

// An optional '+' is dropped. An empty rest, trailing characters or a value outside int64 give
// nothing, so "+42" is 42 and "42s" is nothing.
std::optional<std::int64_t> readDecimal(const std::string& text) {
  std::int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
  }
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) {
    return std::nullopt;
  }
  return value;
}

// Integer, other number truncated toward zero, or decimal text. nullopt: not a reading.
template <typename Json>
std::optional<std::int64_t> readInteger(const Json& v) {
  if (v.is_number_integer()) {
    // Unsigned values above the int64 maximum give nothing rather than wrapping.
    if (v.is_number_unsigned()) {
      auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    return v.template get<std::int64_t>();
  }
  if (v.is_number_float()) {
    // Truncated toward zero, so 1.9 gives 1 and -1.9 gives -1.
    double d = std::trunc(v.template get<double>());
    // 2^63 is the first double past the range.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    return readDecimal(v.template get<std::string>());
  }
  return std::nullopt;
}

template <typename Json>
const Json* firstPresent(const Json& object, const char* a, const char* b) {
  auto it = object.find(a);
  if (it != object.end() && !it->is_null()) {
    return &*it;
  }
  it = object.find(b);
  if (it != object.end() && !it->is_null()) {
    return &*it;
  }
  return nullptr;
}

template <typename Json>
QString readText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) {
    return QString::fromStdString(it->template get<std::string>());
  }
  return {};
}

template <typename Json>
NodeAuthCredential credentialFrom(const Json& value) {
  // Anything but an object gives a default credential.
  if (!value.is_object()) {
    return {};
  }
  std::int64_t nodeId = 0;
  if (const Json* id = firstPresent(value, "nodeId", "node_id")) {
    // An id that cannot be read as an integer becomes 0.
    nodeId = readInteger(*id).value_or(0);
  }
  std::optional<NodeAuthCredential::Clock::time_point> expiresAt;
  // The expiry is read as milliseconds since the epoch of the credential's clock.
  if (const Json* expiry = firstPresent(value, "expireTime", "expire_time")) {
    // Float expiries beyond the integer range cannot be an instant either.
    if (expiry->is_number() && !readInteger(*expiry) &&
        !(expiry->is_number_float() && expiry->template get<double>() < 1)) {
      // A number outside int64 throws, except a float below 1, which falls through to the
      // no-expiry case. So 1e20 throws and -1e20 does not. Text that is no decimal is not a number
      // and never throws.
      throw std::out_of_range("node credential expiry out of range");
    }
    auto ms = readInteger(*expiry);
    // Zero, negative readings and unreadable text leave the credential without an expiry.
    if (ms && *ms >= 1) {
      using namespace std::chrono;
      constexpr auto kMaxMs = duration_cast<milliseconds>(NodeAuthCredential::Clock::duration::max()).count();
      // A reading the clock's duration cannot hold also throws, instead of overflowing in the
      // conversion.
      if (*ms > kMaxMs) {
        throw std::out_of_range("node credential expiry out of range");
      }
      expiresAt = NodeAuthCredential::Clock::time_point(
          duration_cast<NodeAuthCredential::Clock::duration>(milliseconds(*ms)));
    }
  }
  return NodeAuthCredential(nodeId, readText(value, "password"), readText(value, "username"), expiresAt);
}

}  // namespace

NodeAuthCredential NodeAuthCredential::fromJson(const nlohmann::json& value) { return credentialFrom(value); }
NodeAuthCredential NodeAuthCredential::fromJson(const nlohmann::ordered_json& value) {
  return credentialFrom(value);
}

// Without an expiry no refresh is ever needed. Otherwise a refresh is needed from kRefreshMargin
// before the expiry onward, the expiry itself included.
bool NodeAuthCredential::needsRefresh(Clock::time_point now) const {
  if (!expiresAt_) {
    return false;
  }
  return now >= *expiresAt_ - kRefreshMargin;
}

bool configContainsNodeAuthPlaceholder(const QString& config) {
  // A case-sensitive search of the raw text, so a placeholder anywhere counts, even inside a
  // longer value or a member name.
  return config.contains(kNodeAuthPlaceholder, Qt::CaseSensitive);
}

namespace {

// Replaces whole text members of the proxies' objects; true when one changed.
bool rewriteProxyTexts(nlohmann::ordered_json& doc, const core_config::DialectTable& table,
                       const std::map<std::string, std::string>& mapping) {
  // Only the list the dialect table names as proxies is searched, and only each proxy's own
  // members, not values nested deeper.
  nlohmann::ordered_json* proxies = core_config::find(doc, table.proxies);
  if (proxies == nullptr || !proxies->is_array()) {
    return false;
  }
  bool changed = false;
  for (auto& proxy : *proxies) {
    if (!proxy.is_object()) {
      continue;
    }
    for (auto& [key, value] : proxy.items()) {
      if (!value.is_string()) {
        continue;
      }
      auto hit = mapping.find(value.get_ref<const std::string&>());
      // A mapping onto itself is not a change, so it never makes the caller re-serialise.
      if (hit != mapping.end() && hit->second != hit->first) {
        value = hit->second;
        changed = true;
      }
    }
  }
  return changed;
}

// The JSON holds UTF-8 std::string values, so the mapping is compared in that form.
std::map<std::string, std::string> bytesOf(const std::map<QString, QString>& mapping) {
  std::map<std::string, std::string> bytes;
  for (const auto& [from, to] : mapping) {
    bytes.emplace(from.toStdString(), to.toStdString());
  }
  return bytes;
}

// The placeholder in a member name or a text, at any depth.
bool holdsText(const nlohmann::ordered_json& node, const std::string& needle) {
  // Numbers, booleans and null never match; a member name holding the placeholder counts as well
  // as a value.
  if (node.is_string()) return node.get_ref<const std::string&>().find(needle) != std::string::npos;
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key.find(needle) != std::string::npos || holdsText(value, needle)) return true;
    }
    return false;
  }
  if (node.is_array()) {
    return std::any_of(node.begin(), node.end(), [&](const auto& item) { return holdsText(item, needle); });
  }
  return false;
}

// The disk form's marker in place of the placeholder, and of the injected password when one is given.
std::map<std::string, std::string> redactions(const std::optional<QString>& injectedPassword) {
  // insert_or_assign lets the password's entry stand even when it equals a key already present.
  std::map<QString, QString> mapping{{kNodeAuthPlaceholder, kNodeAuthRedacted}};
  if (injectedPassword && !injectedPassword->isEmpty()) {
    mapping.insert_or_assign(*injectedPassword, kNodeAuthRedacted);
  }
  return bytesOf(mapping);
}

}  // namespace

QString _rewriteProxyAuthFields(const QString& config, const std::map<QString, QString>& mapping) {
  // When the text is no object or nothing matched, the original text comes back unchanged with its
  // formatting. Otherwise it is re-serialised compactly, with invalid UTF-8 replaced.
  core_config::Document doc = core_config::Document::read(config.toStdString());
  if (!doc.isObject() || !rewriteProxyTexts(doc.json(), doc.table(), bytesOf(mapping))) {
    return config;
  }
  return QString::fromStdString(doc.json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString injectNodeAuthToken(const QString& config, const NodeAuthCredential& credential) {
  // The placeholder test is the loose text search, but only a proxy member whose whole text is the
  // placeholder gets replaced, so an embedded placeholder stays.
  if (!credential.isValid() || !configContainsNodeAuthPlaceholder(config)) {
    return config;
  }
  return _rewriteProxyAuthFields(config, {{kNodeAuthPlaceholder, credential.password()}});
}

bool configContainsNodeAuthPlaceholder(const core_config::Document& config) {
  // A document that did not read as an object is searched as raw text.
  if (!config.isObject()) return configContainsNodeAuthPlaceholder(QString::fromStdString(config.text()));
  return holdsText(config.json(), kNodeAuthPlaceholder.toStdString());
}

void injectNodeAuthToken(core_config::Document& config, const NodeAuthCredential& credential) {
  // Works in place on the parsed tree, so nothing is re-serialised here.
  if (!credential.isValid() || !config.isObject()) {
    return;
  }
  rewriteProxyTexts(config.json(), config.table(), bytesOf({{kNodeAuthPlaceholder, credential.password()}}));
}

QString redactNodeAuthForDisk(const QString& config, const std::optional<QString>& injectedPassword) {
  // With no password and no placeholder the text is returned without parsing.
  const bool hasPassword = injectedPassword && !injectedPassword->isEmpty();
  if (!hasPassword && !configContainsNodeAuthPlaceholder(config)) {
    return config;
  }
  std::map<QString, QString> mapping{{kNodeAuthPlaceholder, kNodeAuthRedacted}};
  if (hasPassword) {
    mapping.insert_or_assign(*injectedPassword, kNodeAuthRedacted);
  }
  return _rewriteProxyAuthFields(config, mapping);
}

namespace {

// Lower case without '-', '_' and '.': the dialects' readers match member names so.
std::string folded(std::string_view key) {
  // Only ASCII letters are lowered, so Proxy-Authorization becomes proxyauthorization.
  std::string k;
  for (char c : key) {
    if (c == '-' || c == '_' || c == '.') continue;
    k.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return k;
}

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Member names (and names in "name=value" texts) that hold a secret: these names, and any that
// ends in one of the secret words (obfs-password, Proxy-Authorization, external-controller-secret).
bool isCredentialKey(std::string_view key) {
  const std::string k = folded(key);
  // Exact names must match whole and tails only at the end. So obfs-password matches by its tail,
  // while auth matches only as the whole name, not inside oauth.
  static constexpr std::string_view kExact[] = {"uuid", "psk", "auth", "authstr"};
  static constexpr std::string_view kTails[] = {
      "password",      "passwd",     "passphrase",   "token",  "secret",
      "authorization", "privatekey", "presharedkey", "cookie",
  };
  for (std::string_view e : kExact) {
    if (k == e) return true;
  }
  for (std::string_view t : kTails) {
    if (endsWith(k, t)) return true;
  }
  return false;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A path segment that is a token, as the log reads them: after a segment that names it, or random.
bool isTokenSegment(const std::string& previous, const std::string& segment) {
  // Which names and segments count is decided by the logger's two tests.
  return AppLogger::namesNextSegment(QString::fromStdString(previous)) ||
         AppLogger::looksLikeToken(QString::fromStdString(segment));
}

// An address: a scheme, ':' and at least one slash (a backslash counts: address readers take it
// for one, and "https:/u:pw@h" is read as "https://u:pw@h"). Its user part, the path segments
// that are tokens, every query value and the fragment become the marker; where it points stays
// readable. Read as text, so that an address no strict reader accepts is masked all the same.
bool maskUrl(std::string& text) {
  const std::string marker = kNodeAuthRedacted.toStdString();
  const std::size_t n = text.size();
  std::size_t i = 0;
  // The scheme must start with a letter and may hold only letters, digits, '+', '-' and '.'.
  if (n == 0 || !isAsciiLetter(text[0])) return false;
  while (i < n && (isAsciiLetter(text[i]) || isAsciiDigit(text[i]) || text[i] == '+' || text[i] == '-' ||
                   text[i] == '.')) {
    ++i;
  }
  if (i >= n || text[i] != ':') return false;
  std::size_t pos = i + 1;
  while (pos < n && (text[pos] == '/' || text[pos] == '\\')) ++pos;
  if (pos == i + 1) return false;  // "host:port", "mailto:": no address of a server
  bool changed = false;
  std::string out = text.substr(0, pos);
  std::size_t authorityEnd = text.find_first_of("/\\?#", pos);
  if (authorityEnd == std::string::npos) authorityEnd = n;
  const std::size_t at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at != std::string::npos && at >= pos && at < authorityEnd) {
    out += marker;
    out += text.substr(at, authorityEnd - at);
    changed = true;
  } else {
    out += text.substr(pos, authorityEnd - pos);
  }
  std::size_t pathEnd = text.find_first_of("?#", authorityEnd);
  if (pathEnd == std::string::npos) pathEnd = n;
  std::string previous;
  // Segments split on either slash, and each is judged together with the segment before it; with
  // no path the loop does not run.
  for (std::size_t k = authorityEnd; k < pathEnd;) {
    out += text[k];  // the slash
    const std::size_t from = k + 1;
    std::size_t to = text.find_first_of("/\\", from);
    if (to == std::string::npos || to > pathEnd) to = pathEnd;
    const std::string segment = text.substr(from, to - from);
    if (!segment.empty() && isTokenSegment(previous, segment)) {
      out += marker;
      changed = true;
    } else {
      out += segment;
    }
    previous = segment;
    k = to;
  }
  pos = pathEnd;
  if (pos < n && text[pos] == '?') {
    std::size_t queryEnd = text.find('#', pos);
    if (queryEnd == std::string::npos) queryEnd = n;
    out += '?';
    std::size_t k = pos + 1;
    while (k <= queryEnd) {
      std::size_t amp = text.find('&', k);
      if (amp == std::string::npos || amp > queryEnd) amp = queryEnd;
      const std::string item = text.substr(k, amp - k);
      const std::size_t eq = item.find('=');
      if (!item.empty()) {
        // An item without '=' is masked whole; empty items, as between the two '&' of a&&b, stay
        // empty and change nothing.
        out += eq == std::string::npos ? marker : item.substr(0, eq + 1) + marker;
        changed = true;
      }
      if (amp < queryEnd) out += '&';
      k = amp + 1;
    }
    pos = queryEnd;
  }
  if (pos < n && text[pos] == '#') {
    out += '#' + marker;
    changed = true;
  }
  // When nothing was masked the text is left alone, and false sends the caller on to name=value
  // masking.
  if (changed) text = out;
  return changed;
}

// name=value pairs in a text, as plugin options write them ("obfs=http;password=..."): the value
// of a secret's name, up to the next unescaped ';', becomes the marker.
bool maskNamedValues(std::string& text) {
  const std::string marker = kNodeAuthRedacted.toStdString();
  bool changed = false;
  std::string out;
  std::size_t done = 0;
  for (std::size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', eq + 1)) {
    std::size_t start = eq;
    // The name is walked back no further than the end of the last masked value, so a masked value
    // cannot become part of a name.
    while (start > done && (isAsciiLetter(text[start - 1]) || isAsciiDigit(text[start - 1]) ||
                            text[start - 1] == '-' || text[start - 1] == '_' || text[start - 1] == '.')) {
      --start;
    }
    if (start == eq || !isCredentialKey(std::string_view(text).substr(start, eq - start))) continue;
    // The name must start the text or follow ';', '&', ',', ' ' or '?', so a:password=x is left
    // alone.
    if (start > 0 && text[start - 1] != ';' && text[start - 1] != '&' && text[start - 1] != ',' &&
        text[start - 1] != ' ' && text[start - 1] != '?') {
      continue;
    }
    // The value ends at the first ';' not escaped by a backslash. A backslash skips the next
    // character, so the end can pass the text's end and is capped. For example,
    // obfs=http;password=abc becomes obfs=http;password= followed by the marker.
    std::size_t end = eq + 1;
    while (end < text.size() && text[end] != ';') end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
    // An empty value is left as it is.
    if (end == eq + 1) continue;
    out += text.substr(done, eq + 1 - done);
    out += marker;
    done = end;
    changed = true;
    // Searching resumes after the masked value, so an '=' inside it is not read as another pair.
    eq = end == 0 ? 0 : end - 1;
  }
  if (changed) {
    out += text.substr(done);
    text = out;
  }
  return changed;
}

void maskTree(nlohmann::ordered_json& node, const std::string& password, bool underCredential) {
  const std::string marker = kNodeAuthRedacted.toStdString();
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      // Each member's flag comes from its own name, not its parent's. Under a secret member, an
      // object's children are judged again by their names, while an array's items inherit the
      // flag.
      maskTree(value, password, isCredentialKey(key) || key == "authentication");
    }
  } else if (node.is_array()) {
    for (auto& value : node) maskTree(value, password, underCredential);
  } else if (node.is_string()) {
    std::string& text = node.get_ref<std::string&>();
    // Empty texts and ones already masked stay, so masking twice gives the same result.
    if (text.empty() || text == marker) return;
    // The injected password is masked wherever it is a whole text. Otherwise an address is tried
    // first, and name=value pairs only when no address part was masked.
    if (underCredential || (!password.empty() && text == password)) {
      text = marker;
    } else if (!maskUrl(text)) {
      maskNamedValues(text);
    }
  } else if (underCredential && !node.is_null()) {
    node = marker;  // a key or id given as a number
  }
}

}  // namespace

QString maskConfigForDisk(const core_config::Document& config,
                          const std::optional<QString>& injectedPassword) {
  if (!config.isObject()) {
    // A document that is no object is written as an empty object, so its raw text is never
    // returned.
    return QStringLiteral("{}");
  }
  // Masking works on a copy; the caller's document keeps the real secrets.
  nlohmann::ordered_json copy = config.json();
  rewriteProxyTexts(copy, config.table(), redactions(injectedPassword));
  // An absent password becomes empty, and an empty one turns off the whole-text comparison in
  // maskTree.
  const std::string password = injectedPassword ? injectedPassword->toStdString() : std::string();
  maskTree(copy, password, false);
  return QString::fromStdString(copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString maskConfigForDisk(const QString& config, const std::optional<QString>& injectedPassword) {
  // The text is parsed first, so text that does not read as an object also gives {}.
  return maskConfigForDisk(core_config::Document::read(config.toStdString()), injectedPassword);
}

}  // namespace veltra
