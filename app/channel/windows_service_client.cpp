/*
 * Client side of the helper service. It builds one-line JSON requests, runs each exchange on a
 * detached thread, and sets the awaited completion through a queued call on the application
 * object. It then parses the answer leniently into a HelperRpcResponse. A process-wide client held
 * under a mutex is made on first use and can be swapped in tests. Availability, start and stop are
 * thin requests on that client; start and stop turn a refusal into HelperNotOwnerError or
 * HelperPipeError.
 */
#include "channel/windows_service_client.h"

#include "common/error_text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>

#include <mutex>
#include <thread>

#include "channel/clash_ffi.h"
#include "common/app_logger.h"
#include "utils/completion.h"
#include "veltra/bounded/bounded_json.h"
#include "veltra/platform/env.h"
#include "veltra/platform/pipe_client.h"

namespace veltra {

QString toString(WindowsServiceAvailability availability) {
  switch (availability) {
    case WindowsServiceAvailability::available:
      return QStringLiteral("WindowsServiceAvailability.available");
    case WindowsServiceAvailability::notInstalled:
      return QStringLiteral("WindowsServiceAvailability.notInstalled");
    case WindowsServiceAvailability::accessDenied:
      return QStringLiteral("WindowsServiceAvailability.accessDenied");
    case WindowsServiceAvailability::error:
      return QStringLiteral("WindowsServiceAvailability.error");
  }
  return QStringLiteral("WindowsServiceAvailability.error");
}

namespace {

// Missing or null keys give nullopt. Strings are taken as they are, and any other JSON value is
// returned as its compact dump, so an id of 42 reads as "42".
std::optional<QString> textOf(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  if (it->is_string()) {
    return QString::fromStdString(it->get<std::string>());
  }
  return QString::fromStdString(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

HelperRpcResponse HelperRpcResponse::invalid() {
  return HelperRpcResponse{std::nullopt, false, QStringLiteral("invalid helper response"), nullptr};
}

HelperRpcResponse HelperRpcResponse::fromJsonLine(const std::string& line) {
  std::string problem;
  // The bounded parse's message names a position, never the answer's own bytes.
  auto parsed = veltra::bounded::parseJson<nlohmann::ordered_json>(line, &problem);
  if (!parsed) {
    AppLogger::logModuleError(LogModule::core, QStringLiteral("Failed to parse helper response"),
                              QString::fromStdString(problem));
    return invalid();
  }
  nlohmann::ordered_json value = std::move(*parsed);
  if (!value.is_object()) {
    return invalid();
  }
  HelperRpcResponse response;
  response.id = textOf(value, "id");
  auto ok = value.find("ok");
  // Only a literal boolean true counts; a missing ok, the string "true" or the number 1 all read
  // as false.
  response.ok = ok != value.end() && ok->is_boolean() && ok->get<bool>();
  response.error = textOf(value, "error");
  auto data = value.find("data");
  // A missing data key becomes JSON null, so callers need not tell absence apart from an explicit
  // null.
  response.data = data != value.end() ? *data : nlohmann::ordered_json(nullptr);
  return response;
}

nlohmann::ordered_json buildHelperRequestEnvelope(const QString& id, const QString& action,
                                                  const nlohmann::ordered_json& fields) {
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["id"] = id.toStdString();
  envelope["action"] = action.toStdString();
  // Fields are copied after id and action, so a field named id or action overwrites them; a fields
  // value that is not an object adds nothing.
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      envelope[key] = value;
    }
  }
  return envelope;
}

WindowsPipeRpcClient::Settings WindowsPipeRpcClient::defaultSettings() {
  Settings settings;
  settings.pipe.pipeName = platform::defaultServicePipeName();
#ifndef _WIN32
  // Outside Windows a non-empty VELTRA_HELPER_SOCKET replaces the platform default; an empty value
  // is ignored.
  if (auto socket = platform::getEnv("VELTRA_HELPER_SOCKET"); socket && !socket->empty()) {
    settings.pipe.pipeName = *socket;
  }
#endif
  return settings;
}

WindowsPipeRpcClient::WindowsPipeRpcClient(Settings settings) : settings_(std::move(settings)) {
  if (!settings_.exchange) {
    // Installed only when no exchange was supplied, so tests can replace the real pipe. It
    // captures the pipe settings by value.
    settings_.exchange = [pipe = settings_.pipe](const std::string& request,
                                                 std::chrono::milliseconds limit) {
      return runPipeIpcInIsolate(request, pipe, limit);
    };
  }
}

QCoro::Task<HelperRpcResponse> WindowsPipeRpcClient::request(
    QString action, nlohmann::ordered_json fields, std::optional<std::chrono::milliseconds> timeout) const {
  const auto limit = timeout.value_or(settings_.defaultTimeout);
  // The millisecond clock times 1000, e.g. 5 ms gives the id "5000".
  const QString id = QString::number(QDateTime::currentMSecsSinceEpoch() * 1000);
  // Compact; line breaks inside texts become escapes, so the request stays one line.
  const std::string text = buildHelperRequestEnvelope(id, action, fields)
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto completion = Completion<std::string>::create();
  Exchange exchange = settings_.exchange;
  try {
    // The worker gets its own copies and hands back only the answer or the failure.
    std::thread([text, exchange, limit, completion]() mutable {
      std::string line;
      std::exception_ptr failure;
      try {
        // A little past the caller's limit, so the caller's time-out is what it sees.
        line = exchange(text, limit + std::chrono::milliseconds(1000));
      } catch (...) {
        failure = std::current_exception();
      }
      // Without an application object there is no thread to deliver to, so the completion is never
      // set.
      QCoreApplication* app = QCoreApplication::instance();
      if (app == nullptr) {
        return;
      }
      // Queued to the application object, so the completion is set on that object's thread, not on
      // the worker.
      QMetaObject::invokeMethod(
          app,
          [completion, line = std::move(line), failure]() mutable {
            if (failure) {
              completion->fail(failure);
            } else {
              completion->complete(std::move(line));
            }
          },
          Qt::QueuedConnection);
    }).detach();
  } catch (const std::system_error&) {
    throw HelperPipeError("pipe worker could not be started");
  }
  // If the limit passes first this throws. A later answer from the worker only reaches the
  // completion, which nothing awaits any more.
  const bool inTime = co_await completion->waitFor(limit);
  if (!inTime) {
    throw HelperPipeError("helper request \"" + action.toStdString() + "\" timed out after " +
                          std::to_string(limit.count()) + " ms");
  }
  std::string line = co_await *completion;
  co_return HelperRpcResponse::fromJsonLine(line);
}

namespace {
std::mutex g_rpcMutex;
std::shared_ptr<const WindowsPipeRpcClient>& rpcSlot() {
  static std::shared_ptr<const WindowsPipeRpcClient> slot;
  return slot;
}
}  // namespace

// Makes the shared default client on first use, under the lock. Every later caller gets that same
// instance until setRpcForTesting replaces it; passing null makes the next call build a fresh
// default.
std::shared_ptr<const WindowsPipeRpcClient> WindowsServiceClient::rpc() {
  std::lock_guard lock(g_rpcMutex);
  auto& slot = rpcSlot();
  if (!slot) {
    slot = std::make_shared<const WindowsPipeRpcClient>();
  }
  return slot;
}

void WindowsServiceClient::setRpcForTesting(std::shared_ptr<const WindowsPipeRpcClient> rpc) {
  std::lock_guard lock(g_rpcMutex);
  rpcSlot() = std::move(rpc);
}

QCoro::Task<WindowsServiceAvailability> WindowsServiceClient::checkAvailability() {
  // Holds its own reference, so a test swap during the await does not destroy the client in use.
  auto client = rpc();
  try {
    HelperRpcResponse response = co_await client->request(QStringLiteral("ping"));
    // A reply with ok false still means the service answered, so it maps to error, not
    // notInstalled.
    co_return response.ok ? WindowsServiceAvailability::available : WindowsServiceAvailability::error;
  } catch (const WindowsPipeException& e) {
    if (!e.detail().empty()) {
      AppLogger::core(QStringLiteral("Pipe server refused: ") + QString::fromStdString(e.detail()),
                      AppLogLevel::warn);
    }
    // A server refused by the trust check also arrives as code 2, so after its reason is logged it
    // is reported as not installed; 3 is treated the same as 2.
    switch (e.code()) {
      case 2:
      case 3:
        co_return WindowsServiceAvailability::notInstalled;
      case 5:
        co_return WindowsServiceAvailability::accessDenied;
      default:
        co_return WindowsServiceAvailability::error;
    }
  } catch (...) {
    AppLogger::coreError(QStringLiteral("Windows service availability check failed"),
                         describeException(std::current_exception()));
    co_return WindowsServiceAvailability::error;
  }
}

QCoro::Task<bool> WindowsServiceClient::isAvailable() {
  const auto availability = co_await checkAvailability();
  co_return availability == WindowsServiceAvailability::available;
}

namespace {

[[noreturn]] void throwRefusal(const HelperRpcResponse& response, const char* fallback) {
  // Only an exact match of the service's not-owner text becomes HelperNotOwnerError. Any other
  // error text is passed through, and a missing one uses the fallback.
  if (response.error && *response.error == QLatin1String(HelperNotOwnerError::kServiceText)) {
    throw HelperNotOwnerError();
  }
  throw HelperPipeError(response.error ? response.error->toStdString() : std::string(fallback));
}

}  // namespace

QCoro::Task<void> WindowsServiceClient::startCore(QString config) {
  auto client = rpc();
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["config"] = config.toStdString();
  // Start always uses the settings' startTimeout, while stop lets its caller override stopTimeout.
  HelperRpcResponse response =
      co_await client->request(QStringLiteral("start"), std::move(fields), client->settings().startTimeout);
  if (!response.ok) {
    throwRefusal(response, "service start failed");
  }
}

QCoro::Task<void> WindowsServiceClient::stopCore(std::optional<std::chrono::milliseconds> timeout) {
  auto client = rpc();
  HelperRpcResponse response =
      co_await client->request(QStringLiteral("stop"), nlohmann::ordered_json::object(),
                               timeout.value_or(client->settings().stopTimeout));
  if (!response.ok) {
    throwRefusal(response, "service stop failed");
  }
}

}  // namespace veltra
