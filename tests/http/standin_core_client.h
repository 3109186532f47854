#pragma once

// The core client over the stand-in core loaded in process, with the privileged service absent
// (every service call fails as it does on a machine without it) and readiness timings short
// enough for tests.

#include "channel/clash_core_client.h"
#include "veltra/test/qt_async.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

#include <QCoro/QCoroNetworkReply>

#include <chrono>
#include <memory>

namespace veltra::test {

inline void useStandinCoreWithoutService(const char* standinPath, std::chrono::milliseconds preStartPause) {
  using namespace std::chrono_literals;
  CoreServiceApi absent;
  absent.checkAvailability = []() -> QCoro::Task<WindowsServiceAvailability> {
    co_return WindowsServiceAvailability::notInstalled;
  };
  absent.isAvailable = []() -> QCoro::Task<bool> { co_return false; };
  absent.startCore = [](QString) -> QCoro::Task<void> {
    throw HelperPipeError("no service");
    co_return;
  };
  absent.stopCore = [](std::optional<std::chrono::milliseconds>) -> QCoro::Task<void> {
    throw HelperPipeError("no service");
    co_return;
  };
  CoreClientDeps deps;
  deps.binder = [path = std::string(standinPath)] {
    return VodedovavFfi::loadFrom({path}, CLASH_FFI_LIBRARY_NAME);
  };
  deps.service = absent;
  deps.timings.preStartPause = preStartPause;
  deps.timings.probeSpacing = 50ms;
  deps.timings.readinessLimit = 8s;
  deps.timings.earlyGiveUpAfter = 400ms;
  deps.timings.earlyGiveUpProbes = 3;
  ClashCoreClient::resetForTesting(std::move(deps));
}

// Whether a core answers /version on this loopback controller port, with the core client's
// current secret (each run has one of its own).
inline bool coreControllerAnswers(quint16 port) {
  using namespace std::chrono_literals;
  auto probe = [](quint16 p) -> QCoro::Task<bool> {
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/version").arg(p)));
    request.setRawHeader("Authorization", ("Bearer " + ClashCoreClient::controllerSecret()).toUtf8());
    request.setTransferTimeout(2000);
    std::unique_ptr<QNetworkReply> reply(co_await network.get(request));
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
  };
  return runTask(probe(port), 10s);
}

}  // namespace veltra::test
