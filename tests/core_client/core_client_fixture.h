/*
 * Provides the shared harness for the core client tests. Each test gets a temporary runtime
 * folder, which becomes the app support path and the log location, plus two fresh loopback ports
 * for the controller and mixed listeners. makeClient resets the client with the given binder, the
 * spawner, the timings and an optional service, and hooks up the status and fault recorders, so it
 * must run before startVpn or controllerGet. startVpn marks the run as started so that TearDown
 * stops it. PrintTo lets gtest print statuses and start results by name.
 */
#pragma once

// Shared set-up of the core client tests: a runtime folder of their own, the log, short
// waits, a status recorder and configurations for the stand-in core.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>

#include <QCoro/QCoroNetworkReply>
#include <nlohmann/json.hpp>

#include "channel/clash_core_client.h"
#include "common/app_logger.h"
#include "common/runtime_paths.h"
#include "veltra/test/qt_async.h"
#include "veltra/test/ports.h"

namespace veltra::test {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

inline quint16 freePort() { return veltra::test::freeLoopbackPort(); }

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  // A file that cannot be opened reads as an empty array, so a missing log gives empty text
  // instead of an error.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Shrinks the waits so that failing starts end within seconds; readinessLimit of 8s stays well
// under the 60s that startVpnText allows runTask.
inline CoreClientTimings shortTimings() {
  CoreClientTimings t;
  t.preStartPause = 10ms;
  t.probeSpacing = 50ms;
  t.readinessLimit = 8s;
  t.earlyGiveUpAfter = 400ms;
  t.earlyGiveUpProbes = 3;
  t.probeConnectTimeout = 300ms;
  t.probeAnswerLimit = 300ms;
  t.ffiStopWait = 3s;
  t.reliableStopTimeout = 10s;
  return t;
}

inline std::function<VodedovavFfi()> binderFor(const std::string& path) {
  // The path is captured by value, and the library is loaded only when the client calls the
  // binder.
  return [path] { return VodedovavFfi::loadFrom({path}, CLASH_FFI_LIBRARY_NAME); };
}

class CoreClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.isValid());
    // Resetting before setting the path keeps settings from an earlier test out of this one.
    ClashCoreConst::resetForTesting();
    ClashCoreConst::setAppSupportPath(runtime_.path());
    AppLogger::resetForTesting();
    AppLogger::initAt(runtime_.filePath("log"));
    // config reads these members when it is called, so a test that picks new ports must do so
    // before building its configuration.
    controllerPort_ = freePort();
    mixedPort_ = freePort();
  }

  void TearDown() override {
    // Leave no core running for the next test.
    vt_stop();
    // Drops the RPC client set by makeClient, so the next test cannot reach this test's socket
    // path.
    WindowsServiceClient::setRpcForTesting(nullptr);
    ClashCoreConst::resetForTesting();
    AppLogger::resetForTesting();
  }

  void vt_stop() {
    if (started_) {
      try {
        // Errors from the stop are swallowed so that TearDown still goes on to reset the RPC
        // client and the logger.
        runTask(ClashCoreClient::stopVPN(), 30s);
      } catch (...) {
      }
      started_ = false;
    }
  }

  // A client whose service is reached over a socket path of this test (absent unless a test
  // puts a service there).
  void makeClient(std::function<VodedovavFfi()> binder, std::optional<CoreServiceApi> service = std::nullopt,
                  CoreClientTimings timings = shortTimings()) {
    WindowsPipeRpcClient::Settings rpc = WindowsPipeRpcClient::defaultSettings();
    rpc.pipe.pipeName = socketPath();
    rpc.pipe.busyWait = 200ms;
    WindowsServiceClient::setRpcForTesting(std::make_shared<const WindowsPipeRpcClient>(rpc));
    CoreClientDeps deps;
    deps.binder = std::move(binder);
    deps.spawner = spawner_;
    deps.timings = timings;
    if (service) deps.service = *service;
    ClashCoreClient::resetForTesting(std::move(deps));
    // Only statuses_ is cleared here; faults_ keeps accumulating across makeClient calls unless a
    // test clears it.
    statuses_.clear();
    // Using context_ as the receiver ends the connection when the fixture is destroyed.
    QObject::connect(ClashCoreClient::onStateChanged(), &ClashCoreStatusStream::statusChanged, &context_,
                     [this](ClashCoreStatus s) { statuses_.push_back(s); });
    ClashCoreClient::setCoreFaultHandler(
        [this](const CoreObservabilityEvent& e) { faults_.push_back(e.code()); });
  }

  // How the in-process runs' workers start (empty: threads of their own).
  ClashFfiRunner::Spawner spawner_;

  std::string socketPath() const { return runtime_.filePath("helper.sock").toStdString(); }

  json config(json controls = json::object(), json proxies = json::array()) const {
    json doc = {{"mixed-port", mixedPort_},
                {"external-controller", " 127.0.0.1:" + std::to_string(controllerPort_) + " "},
                {"secret", "secret"},
                {"mode", "rule"},
                {"proxies", proxies}};
    if (!controls.empty()) doc["x-standin"] = controls;
    return doc;
  }

  bool startVpn(const json& doc, std::optional<QString> password = std::nullopt) {
    return startVpnText(QString::fromStdString(doc.dump(2)), password);
  }
  bool startVpnText(const QString& text, std::optional<QString> password = std::nullopt) {
    // Set before awaiting, so a start that throws or times out is still stopped in TearDown.
    started_ = true;
    lastStart_ = runTask(ClashCoreClient::startVPN(text, password), 60s);
    return lastStart_.result == CoreStartResult::ready;
  }

  // GET on the controller with the client's own headers.
  int controllerGet(const char* path, QByteArray* body = nullptr) {
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QUrl url = ClashCoreClient::controllerBaseUri();
    url.setPath(QString::fromLatin1(path));
    QNetworkRequest request(url);
    request.setTransferTimeout(5000);
    const auto headers = ClashCoreClient::controllerHeaders();
    for (auto it = headers.begin(); it != headers.end(); ++it)
      request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    // Captures network and request by reference, so runTask must finish before they leave scope; a
    // refused connection has no HTTP status and yields 0.
    auto fetch = [&]() -> QCoro::Task<int> {
      std::unique_ptr<QNetworkReply> reply(co_await network.get(request));
      if (body) *body = reply->readAll();
      co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    return runTask(fetch(), 10s);
  }

  QString log() const {
    // Flushing first makes lines written just before visible in the file.
    AppLogger::flush();
    return QString::fromUtf8(readFile(runtime_.filePath("log/app.log")));
  }

  QTemporaryDir runtime_;
  quint16 controllerPort_ = 0;
  quint16 mixedPort_ = 0;
  QObject context_;
  std::vector<ClashCoreStatus> statuses_;
  std::vector<QString> faults_;
  bool started_ = false;
  CoreStartOutcome lastStart_;
};

}  // namespace veltra::test

namespace veltra {
inline void PrintTo(ClashCoreStatus s, std::ostream* os) { *os << toString(s).toStdString(); }
inline void PrintTo(CoreStartResult r, std::ostream* os) { *os << toString(r).toStdString(); }
}  // namespace veltra
