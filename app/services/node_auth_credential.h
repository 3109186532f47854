#pragma once

// Short-lived node credentials: the record, and the text operations that put the password
// where the configuration holds the placeholder and mask it again for the disk copy.

#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "veltra/core_config/document.h"

namespace veltra {

inline const QString kNodeAuthPlaceholder = QStringLiteral("VELTRA_NODE_AUTH_TOKEN");
inline const QString kNodeAuthRedacted = QStringLiteral("VELTRA_NODE_AUTH_REDACTED");

class NodeAuthCredential {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kRefreshMargin{300};

  NodeAuthCredential() = default;
  NodeAuthCredential(std::int64_t nodeId, QString password, QString username,
                     std::optional<Clock::time_point> expiresAt)
      : nodeId_(nodeId),
        password_(std::move(password)),
        username_(std::move(username)),
        expiresAt_(expiresAt) {}

  // A value that is not an object gives the empty credential. Throws std::out_of_range for an
  // expiry that no instant can hold.
  static NodeAuthCredential fromJson(const nlohmann::json& value);
  static NodeAuthCredential fromJson(const nlohmann::ordered_json& value);

  std::int64_t nodeId() const { return nodeId_; }
  const QString& password() const { return password_; }
  const QString& username() const { return username_; }
  const std::optional<Clock::time_point>& expiresAt() const { return expiresAt_; }

  bool isValid() const { return !password_.isEmpty(); }
  bool needsRefresh(Clock::time_point now = Clock::now()) const;

 private:
  std::int64_t nodeId_ = 0;
  QString password_;
  QString username_;
  std::optional<Clock::time_point> expiresAt_;
};

bool configContainsNodeAuthPlaceholder(const QString& config);
// The placeholder anywhere in the document, as a text search of it would find it.
bool configContainsNodeAuthPlaceholder(const core_config::Document& config);
QString injectNodeAuthToken(const QString& config, const NodeAuthCredential& credential);
// In place: the proxies' texts that are the placeholder become the password.
void injectNodeAuthToken(core_config::Document& config, const NodeAuthCredential& credential);
// The disk form: the placeholder, and the injected password when one is given, become the marker.
QString redactNodeAuthForDisk(const QString& config, const std::optional<QString>& injectedPassword);
// The copy of a core configuration that goes to disk, in either dialect: what redactNodeAuthForDisk
// masks, and besides every credential member (passwords, uuids, keys, auth strings, the
// controller secret) wherever it stands, the user part and the query of every URL, and any
// text equal to the injected password become the marker. A text that is not a JSON object
// gives an empty object: it cannot be checked for credentials.
QString maskConfigForDisk(const QString& config, const std::optional<QString>& injectedPassword);
QString maskConfigForDisk(const core_config::Document& config,
                          const std::optional<QString>& injectedPassword);
// Rewrites whole text members of the objects in the top-level "proxies" list; the text comes
// back unchanged when it is not such a document or nothing changed.
QString _rewriteProxyAuthFields(const QString& config, const std::map<QString, QString>& mapping);

}  // namespace veltra
