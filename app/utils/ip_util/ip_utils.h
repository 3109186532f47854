#pragma once

// Finds the device's public address and where it is: three public geo-IP services in a fixed
// order (the first twice), then the backend's own lookup. Never fails.

#include "http/http_client.h"
#include "utils/ip_util/ip_models.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace veltra {

class IpUtils {
 public:
  using BackendLookup = std::function<QCoro::Task<HttpResponse>()>;

  static constexpr std::chrono::milliseconds kTimeout{1000};

  // The single instance.
  static IpUtils& instance();
  // Destroys the shared lookup (at the application's end, before the QApplication).
  static void release();

  QCoro::Task<IpModel> getIpInfo();

  // Tests: the backend step (AppHttp::rawGet by default), and a fresh instance.
  static void setBackendLookupForTesting(BackendLookup lookup);
  static void resetForTesting();
  // Tests that are not about the time limit give loopback TLS room on a loaded machine.
  static void setTimeoutForTesting(std::chrono::milliseconds timeout);

 private:
  IpUtils();  // _internal

  QCoro::Task<std::optional<Json>> _fetchObject(QString url);

  std::unique_ptr<HttpClient> client_;
};

}  // namespace veltra
