#pragma once

// Which backend base address the application uses, and the HTTP stage that moves a request to
// another address when the current one fails at the endpoint level.

#include "http/http_client.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace veltra {

class ApiEndpointResolver {
 public:
  using Loader = std::function<QCoro::Task<QString>()>;
  using Saver = std::function<QCoro::Task<>(QString)>;
  using Prober = std::function<QCoro::Task<bool>(QString base, std::chrono::milliseconds timeout)>;
  using Clock = std::function<QDateTime()>;
  using Listener = std::function<void(const QString&)>;

  static constexpr std::chrono::milliseconds kProbeTimeout{6000};
  static constexpr std::chrono::seconds kHoldOff{60};
  static constexpr std::chrono::seconds kForcedHoldOff{5};

  // Restores the cached address when it is a candidate, then starts a sweep in the background.
  static QCoro::Task<> initialize();
  // The address a sweep adopted; nothing when no sweep ran or none was healthy. Callers during a
  // sweep share its result; after a sweep ends further ones wait 60 s (5 s when forced).
  static QCoro::Task<std::optional<QString>> race(QSet<QString> exclude = {}, bool force = false);

  static QStringList candidates();
  static QString current();
  static void addListener(Listener listener);

  // A 200 answer to GET /v1/geoIp is healthy when it is {"code": 0, "data": {"ip": non-blank text}}.
  static bool isHealthyProbeBody(const DecodedBody& body);
  static QCoro::Task<bool> _httpProbe(QString base, std::chrono::milliseconds timeout);

  static QCoro::Task<std::optional<QString>> _sweep(QSet<QString> exclude);
  static QCoro::Task<> _adopt(QString address);
  static QCoro::Task<QString> _loadFromPrefs();
  static QCoro::Task<> _saveToPrefs(QString address);
  static void _log(const QString& message, bool isError = false);

  // Test hooks. reset re-reads the candidates from the settings and forgets every sweep,
  // listener and hook.
  static void setLoaderForTesting(Loader loader);
  static void setSaverForTesting(Saver saver);
  static void setProberForTesting(Prober prober);
  static void setClockForTesting(Clock clock);
  static void resetForTesting();
};

// The failover stage of the backend client.
class ApiFailoverInterceptor : public HttpStage {
 public:
  explicit ApiFailoverInterceptor(HttpClient* client) : client_(client) {}

  QCoro::Task<HttpOutcome> onError(HttpFailure failure) override;

  static bool isEndpointLevelFailure(const HttpFailure& failure);
  static bool _isReplaySafe(const HttpFailure& failure);
  static QString _originOf(const QString& address);
  static QSet<QString> _candidatesWithOrigin(const QString& origin);

 private:
  HttpClient* client_;
};

}  // namespace veltra
