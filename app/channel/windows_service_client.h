#pragma once

// The application's side of the privileged service's pipe: availability, start and stop.
// Each request is one exchange on a fresh connection, done by a short-lived worker thread
// while the main thread keeps the time-out.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <QCoro/QCoroTask>

#include "channel/pipe_exchange.h"

namespace veltra {

enum class WindowsServiceAvailability { available, notInstalled, accessDenied, error };
// "WindowsServiceAvailability." + name
QString toString(WindowsServiceAvailability availability);

struct HelperRpcResponse {
  std::optional<QString> id;
  bool ok = false;
  std::optional<QString> error;
  nlohmann::ordered_json data;  // null when absent

  static HelperRpcResponse invalid();
  // Never fails: an answer that is not a JSON object gives invalid().
  static HelperRpcResponse fromJsonLine(const std::string& line);
};

// {"id", "action", then the fields in order}; a field named "id" or "action" replaces that value.
nlohmann::ordered_json buildHelperRequestEnvelope(const QString& id, const QString& action,
                                                  const nlohmann::ordered_json& fields);

class WindowsPipeRpcClient {
 public:
  // Runs one exchange on the worker: the request text in, the answer line out.
  using Exchange = std::function<std::string(const std::string& request, std::chrono::milliseconds limit)>;

  static constexpr std::chrono::milliseconds kDefaultTimeout{2000};

  struct Settings {
    PipeExchangeSettings pipe;
    std::chrono::milliseconds defaultTimeout = kDefaultTimeout;
    std::chrono::milliseconds startTimeout{30000};
    // The service waits up to 10 s for its core to stop; its answer needs a little more.
    std::chrono::milliseconds stopTimeout{15000};
    // Replaces the real pipe (tests script the peer with it).
    Exchange exchange;
  };

  // The service's pipe; on POSIX VELTRA_HELPER_SOCKET names another socket, as for the service.
  static Settings defaultSettings();

  explicit WindowsPipeRpcClient(Settings settings = defaultSettings());

  // Fails with WindowsPipeException (open), HelperPipeError (write, read, decoding, time-out).
  QCoro::Task<HelperRpcResponse> request(
      QString action, nlohmann::ordered_json fields = nlohmann::ordered_json::object(),
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

class WindowsServiceClient {
 public:
  // Time limits come from the shared client's settings: ping the default (2 s), start 30 s,
  // stop 15 s unless the caller names one.
  static QCoro::Task<WindowsServiceAvailability> checkAvailability();
  static QCoro::Task<bool> isAvailable();
  // Fail with HelperPipeError (the service's error, or "service start failed"/"service stop
  // failed"; HelperNotOwnerError when the service's core is another user's) or the request's failure.
  static QCoro::Task<void> startCore(QString config);
  static QCoro::Task<void> stopCore(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  static std::shared_ptr<const WindowsPipeRpcClient> rpc();
  static void setRpcForTesting(std::shared_ptr<const WindowsPipeRpcClient> rpc);
};

}  // namespace veltra
