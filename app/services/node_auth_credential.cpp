#include "services/node_auth_credential.h"

#include <QUrl>
#include <QUrlQuery>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "services/config_transformer_core.h"
#include "veltra/bounded/bounded_json.h"

namespace veltra {

namespace {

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
  if (!value.is_object()) {
    return {};
  }
  std::int64_t nodeId = 0;
  if (const Json* id = firstPresent(value, "nodeId", "node_id")) {
    nodeId = readInteger(*id).value_or(0);
  }
  std::optional<NodeAuthCredential::Clock::time_point> expiresAt;
  if (const Json* expiry = firstPresent(value, "expireTime", "expire_time")) {
    // Float expiries beyond the integer range cannot be an instant either.
    if (expiry->is_number() && !readInteger(*expiry) &&
        !(expiry->is_number_float() && expiry->template get<double>() < 1)) {
      throw std::out_of_range("node credential expiry out of range");
    }
    auto ms = readInteger(*expiry);
    if (ms && *ms >= 1) {
      using namespace std::chrono;
      constexpr auto kMaxMs = duration_cast<milliseconds>(NodeAuthCredential::Clock::duration::max()).count();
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

bool NodeAuthCredential::needsRefresh(Clock::time_point now) const {
  if (!expiresAt_) {
    return false;
  }
  return now >= *expiresAt_ - kRefreshMargin;
}

bool configContainsNodeAuthPlaceholder(const QString& config) {
  return config.contains(kNodeAuthPlaceholder, Qt::CaseSensitive);
}

QString _rewriteProxyAuthFields(const QString& config, const std::map<QString, QString>& mapping) {
  std::map<std::string, std::string> bytes;
  for (const auto& [from, to] : mapping) {
    bytes.emplace(from.toStdString(), to.toStdString());
  }
  auto parsed = veltra::bounded::parseJson<nlohmann::ordered_json>(config.toStdString(), nullptr,
                                                                   {static_cast<int>(kMaxConfigDepth)});
  if (!parsed || !parsed->is_object()) {
    return config;
  }
  nlohmann::ordered_json& doc = *parsed;
  auto proxies = doc.find("proxies");
  if (proxies == doc.end() || !proxies->is_array()) {
    return config;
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
      auto hit = bytes.find(value.get_ref<const std::string&>());
      if (hit != bytes.end() && hit->second != hit->first) {
        value = hit->second;
        changed = true;
      }
    }
  }
  if (!changed) {
    return config;
  }
  return QString::fromStdString(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString injectNodeAuthToken(const QString& config, const NodeAuthCredential& credential) {
  if (!credential.isValid() || !configContainsNodeAuthPlaceholder(config)) {
    return config;
  }
  return _rewriteProxyAuthFields(config, {{kNodeAuthPlaceholder, credential.password()}});
}

QString redactNodeAuthForDisk(const QString& config, const std::optional<QString>& injectedPassword) {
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

// Member names that hold a secret, compared in lower case without '-' and '_'.
bool isCredentialKey(const std::string& key) {
  std::string k;
  for (char c : key) {
    if (c == '-' || c == '_') continue;
    k.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  static const char* const kKeys[] = {
      "password",
      "passwd",
      "uuid",
      "privatekey",
      "presharedkey",
      "psk",
      "auth",
      "authstr",
      "authorization",
      "token",
      "secret",
      "obfspassword",
      "externalcontrollersecret",
      "passphrase",
      "privatekeypassphrase",
  };
  for (const char* known : kKeys) {
    if (k == known) return true;
  }
  return false;
}

// The user part and the query of a URL with a scheme; the rest (where it points) stays readable.
bool maskUrl(std::string& text) {
  if (text.find("://") == std::string::npos) return false;
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return false;
  bool changed = false;
  if (!url.userInfo().isEmpty()) {
    url.setUserInfo(kNodeAuthRedacted);
    changed = true;
  }
  if (url.hasQuery()) {
    QUrlQuery query(url);
    QList<std::pair<QString, QString>> items = query.queryItems();
    for (auto& item : items) item.second = kNodeAuthRedacted;
    query.setQueryItems(items);
    url.setQuery(query);
    changed = true;
  }
  if (url.hasFragment()) {
    url.setFragment(kNodeAuthRedacted);
    changed = true;
  }
  if (changed) text = url.toString(QUrl::FullyEncoded).toStdString();
  return changed;
}

void maskTree(nlohmann::ordered_json& node, const std::string& password, bool underCredential) {
  const std::string marker = kNodeAuthRedacted.toStdString();
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      maskTree(value, password, isCredentialKey(key) || key == "authentication");
    }
  } else if (node.is_array()) {
    for (auto& value : node) maskTree(value, password, underCredential);
  } else if (node.is_string()) {
    std::string& text = node.get_ref<std::string&>();
    if (text.empty() || text == marker) return;
    if (underCredential || (!password.empty() && text == password)) {
      text = marker;
    } else {
      maskUrl(text);
    }
  } else if (underCredential && !node.is_null()) {
    node = marker;  // a key or id given as a number
  }
}

}  // namespace

QString maskConfigForDisk(const QString& config, const std::optional<QString>& injectedPassword) {
  const QString redacted = redactNodeAuthForDisk(config, injectedPassword);
  auto parsed = veltra::bounded::parseJson<nlohmann::ordered_json>(redacted.toStdString(), nullptr,
                                                                   {static_cast<int>(kMaxConfigDepth)});
  if (!parsed || !parsed->is_object()) {
    return QStringLiteral("{}");
  }
  const std::string password = injectedPassword ? injectedPassword->toStdString() : std::string();
  maskTree(*parsed, password, false);
  return QString::fromStdString(parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace veltra
