#pragma once

// A local backend over real HTTPS, the backend client pointed at it, and time that runs fast.

#include "common/app_logger.h"
#include "common/app_settings.h"
#include "common/global_data.h"
#include "common/preference_store.h"
#include "controller/controller_registry.h"
#include "controller/user_controller.h"
#include "http/app_http.h"
#include "http/http_timers.h"
#include "model/base_resp.h"
#include "services/api_endpoint_resolver.h"
#include "utils/ip_util/ip_utils.h"
#include "veltra/local_backend/local_backend.h"
#include "veltra/local_backend/test_tls.h"
#include "veltra/test/qt_async.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace veltra::test {

using localbackend::LocalBackend;
using localbackend::RouteScript;

// Records every wait asked for; waits take no real time. Time-outs keep their length, so that an
// exchange that must succeed does however slow the machine is; a test that waits for a time-out
// to elapse names its length in `shortened`, which cuts it to a tenth (a fifth under
// AddressSanitizer, where a loopback TLS handshake takes several times longer).
class FastTimers : public HttpTimers {
 public:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr int kTimeoutDivisor = 5;
#else
  static constexpr int kTimeoutDivisor = 10;
#endif

  QCoro::Task<> delay(std::chrono::milliseconds duration) override {
    delays.push_back(duration);
    if (onDelay) onDelay();
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
  }
  std::chrono::milliseconds timeoutDuration(std::chrono::milliseconds duration) override {
    if (const auto it = lasting.find(duration); it != lasting.end()) return it->second;
    if (std::find(shortened.begin(), shortened.end(), duration) == shortened.end()) return duration;
    return std::max(std::chrono::milliseconds(20), duration / kTimeoutDivisor);
  }
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::chrono::milliseconds> shortened;
  // A time-out of the first length lasts the second, for the requests that start from now on.
  std::map<std::chrono::milliseconds, std::chrono::milliseconds> lasting;
  std::function<void()> onDelay;  // runs as each wait begins
};

// Stands in for the account controller: counts the guest sign-ins asked for.
class CountingUserController : public UserController {
 public:
  void loginGuest() override { ++calls; }
  int calls = 0;
};

class BackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tlsDir_ = new QTemporaryDir();
    QString error;
    auto made = localbackend::makeTestTls(tlsDir_->path(), &error);
    ASSERT_TRUE(made.has_value()) << error.toStdString();
    tls_ = new localbackend::TestTls(*made);
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
    delete tlsDir_;
    tlsDir_ = nullptr;
  }

  void SetUp() override {
    initJsonConverters();
    timers_ = std::make_shared<FastTimers>();
    HttpTimers::setShared(timers_);
    PreferenceStore::setSharedDirectory(prefsDir_.path());
    GlobalData::resetForTesting();
    ControllerRegistry::clear();
    routeUnauthorizedToGuestSignIn();
    localbackend::BackendOptions options;
    options.requireAuth = false;
    backend_ = std::make_unique<LocalBackend>(options);
    origin_ = backend_->addHttpsOrigin(tls_->cert, tls_->key).toString();
    ASSERT_FALSE(origin_.isEmpty());
    useCandidates({origin_});
  }

  void TearDown() override {
    AppHttp::resetForTesting();
    IpUtils::resetForTesting();
    ApiEndpointResolver::resetForTesting();
    ControllerRegistry::clear();
    GlobalData::resetForTesting();
    backend_.reset();
    AppSettings::set(AppSettings::defaults());
    HttpTimers::setShared(nullptr);
    AppLogger::resetForTesting();
  }

  // Candidates, trusted test CA, and a backend client and resolver built from them.
  void useCandidates(const QStringList& candidates) {
    AppSettings settings = AppSettings::current();
    settings.backendCandidates = candidates;
    settings.extraCaCertificates = {tls_->ca};
    AppSettings::set(settings);
    AppHttp::resetForTesting();
    ApiEndpointResolver::resetForTesting();
    // No sweep finds a healthy endpoint unless a test says so: a real background probe could
    // move the endpoint under a test and outlive it.
    ApiEndpointResolver::setProberForTesting(
        [](QString, std::chrono::milliseconds) -> QCoro::Task<bool> { co_return false; });
  }

  // An https address on which nothing listens.
  static QString refusingOrigin() {
    LocalBackend closed;
    const QUrl url = closed.addHttpOrigin();
    return QStringLiteral("https://127.0.0.1:%1").arg(url.port());
  }

  void script(const QString& method, const QString& path, int status, const QByteArray& body = {},
              const QByteArray& contentType = "application/json", int times = -1) {
    RouteScript s;
    s.status = status;
    if (!body.isNull()) {
      s.body = body;
      s.contentType = contentType;
    }
    s.times = times;
    backend_->script(method, path, s);
  }
  void scriptAction(const QString& method, const QString& path, RouteScript::Action action, int times = -1) {
    RouteScript s;
    s.action = action;
    s.times = times;
    backend_->script(method, path, s);
  }

  // Runs a call and returns the text it failed with, or nothing when it succeeded.
  template <typename T>
  std::optional<QString> failureOf(QCoro::Task<T> task) {
    try {
      runTask(std::move(task), std::chrono::seconds(20));
      return std::nullopt;
    } catch (const ApiError& e) {
      return e.text();
    } catch (const std::exception& e) {
      return QStringLiteral("[") + QString::fromUtf8(typeid(e).name()) + QStringLiteral("] ") +
             QString::fromUtf8(e.what());
    }
  }

  static inline QTemporaryDir* tlsDir_ = nullptr;
  static inline localbackend::TestTls* tls_ = nullptr;
  QTemporaryDir prefsDir_;
  std::shared_ptr<FastTimers> timers_;
  std::unique_ptr<LocalBackend> backend_;
  QString origin_;
};

}  // namespace veltra::test
