// The core client's in-process path against the stand-in core, and its service path against
// a scripted service.
#include <dlfcn.h>

#include "core_client_fixture.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace veltra::test {
namespace {

using S = ClashCoreStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string recordedConfig() {
  void* handle = ::dlopen(RECORDING_CORE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return {};
  auto last = reinterpret_cast<char* (*)()>(::dlsym(handle, "recording_core_last_config"));
  char* text = last ? last() : nullptr;
  std::string out = text ? text : "";
  std::free(text);
  ::dlclose(handle);
  return out;
}

class InProcess : public CoreClientFixture {};

TEST_F(InProcess, ConnectsWithTheRealPasswordWhileTheDiskCopyIsMasked) {
  makeClient(binderFor(RECORDING_CORE_PATH));
  ClashCoreClient::setInjectedNodeAuthPassword("stale-field-value");
  json proxies = json::array({{{"name", "n1"}, {"type", "ss"}, {"password", "pw-real-123"}},
                              {{"name", "n2"}, {"password", "VELTRA_NODE_AUTH_TOKEN"}}});
  ASSERT_TRUE(startVpn(config({}, proxies), QString("pw-real-123")));
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected));
  EXPECT_THAT(log().toStdString(), HasSubstr("Windows service unavailable for stop (status: "
                                             "WindowsServiceAvailability.notInstalled), use FFI cleanup"));

  const QByteArray disk = readFile(ClashCoreConst::configPath());
  EXPECT_THAT(disk.toStdString(), HasSubstr("VELTRA_NODE_AUTH_REDACTED"));
  EXPECT_THAT(disk.toStdString(), Not(HasSubstr("pw-real-123")));
  EXPECT_THAT(disk.toStdString(), Not(HasSubstr("VELTRA_NODE_AUTH_TOKEN")));
  EXPECT_THAT(recordedConfig(), HasSubstr("\"pw-real-123\""));  // the core got the real one
  EXPECT_THAT(log().toStdString(), Not(HasSubstr("pw-real-123")));

  // The trimmed address and the run's own secret reach every user of the controller.
  EXPECT_EQ(ClashCoreClient::controllerBaseUri().toString(),
            QString("http://127.0.0.1:%1").arg(controllerPort_));
  const QString secret = ClashCoreClient::controllerSecret();
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(secret).hasMatch()) << secret.toStdString();
  EXPECT_EQ(ClashCoreClient::controllerHeaders().value("Authorization"), "Bearer " + secret);
  EXPECT_THAT(recordedConfig(), HasSubstr("\"secret\": \"" + secret.toStdString() + "\""));
  EXPECT_EQ(controllerGet("/version"), 200);
  // The disk copy holds that secret: owner-only.
  const auto perms = QFile::permissions(ClashCoreConst::configPath());
  EXPECT_EQ(perms & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                     QFileDevice::WriteOther | QFileDevice::ExeGroup | QFileDevice::ExeOther),
            QFileDevice::Permissions());

  runTask(ClashCoreClient::stopVPN(), 30s);
  started_ = false;
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected, S::disconnecting, S::disconnected));
  EXPECT_EQ(ClashCoreClient::healthMonitor().state(), CoreHealthState::stopped);
}

TEST_F(InProcess, CoreThatEndsWhileConnectedIsAFault) {
  struct Case {
    json controls;
    const char* fault;
  };
  for (const Case& c :
       {Case{{{"end_after_ms", 800}, {"end_result", ""}}, "core.died"},
        Case{{{"end_after_ms", 800}, {"end_result", "upstream gone"}}, "core.start.failure"}}) {
    makeClient(binderFor(STANDIN_CORE_PATH));
    faults_.clear();
    ASSERT_TRUE(startVpn(config(c.controls)));
    ASSERT_TRUE(spinUntil([&] { return statuses_.size() == 3; }, 10s));
    EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected, S::connectError)) << c.fault;
    EXPECT_THAT(faults_, ElementsAre(QString(c.fault)));
    runTask(ClashCoreClient::stopVPN(), 30s);
    started_ = false;
  }
  EXPECT_THAT(log().toStdString(),
              HasSubstr("Clash core run failed: kind=ClashStartResultKind.startFailure msg=upstream gone"));
}

TEST_F(InProcess, ControllerThatNeverAnswersEndsTheStart) {
  makeClient(binderFor(STANDIN_CORE_PATH));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(startVpn(config({{"controller_hang", true}})));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connectError));
  EXPECT_THAT(log().toStdString(), HasSubstr("VPN start failed: core did not become ready"));
  EXPECT_FALSE(ClashCoreClient::healthMonitor().state() == CoreHealthState::running);
}

TEST_F(InProcess, AWorkerThatNeverRunsEndsTheStartAndTheLogSaysSo) {
  std::vector<std::function<void()>> neverRun;
  spawner_ = [&neverRun](std::function<void()> body) { neverRun.push_back(std::move(body)); };
  makeClient(binderFor(STANDIN_CORE_PATH));
  EXPECT_FALSE(startVpn(config()));
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connectError));
  EXPECT_THAT(log().toStdString(),
              HasSubstr("VPN start failed: the in-process core's worker thread did not start"));
  EXPECT_EQ(neverRun.size(), 1u);
}

TEST_F(InProcess, BadInputEndsInConnectError) {
  // Not JSON: the controller settings stay, the core refuses at once.
  makeClient(binderFor(STANDIN_CORE_PATH));
  EXPECT_FALSE(startVpnText("this is not json"));
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connectError, S::connectError));
  EXPECT_THAT(log().toStdString(), HasSubstr("Failed to parse controller config, using defaults"));
  EXPECT_THAT(log().toStdString(), HasSubstr("VPN start failed: config is not valid JSON"));
  EXPECT_THAT(log().toStdString(), Not(HasSubstr("this is not json")));
  EXPECT_EQ(ClashCoreClient::controllerAddress(), "127.0.0.1:9090");
  EXPECT_THAT(faults_, ElementsAre(QString("core.start.failure")));

  // No core library anywhere.
  makeClient([]() -> VodedovavFfi {
    return VodedovavFfi::loadFrom({"/nonexistent/libclash_ffi.so"}, "libclash_ffi.so");
  });
  EXPECT_FALSE(startVpn(config()));
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connectError));
  EXPECT_THAT(log().toStdString(), HasSubstr("VPN start error: ClashFfiLoadException: failed to load"));
}

TEST_F(InProcess, AFailedStartSaysWhyWhereTheOperatingSystemTellsIt) {
  // Not a library, and a library without the core's functions: both are a damaged core.
  const QString notALibrary = runtime_.filePath("damaged/libclash_ffi.so");
  QDir().mkpath(QFileInfo(notALibrary).absolutePath());
  {
    QFile f(notALibrary);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, '\x7f'));
  }
  Dl_info self{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dlopen), &self), 0);  // the C library itself
  const std::string otherLibrary = self.dli_fname;

  QTcpServer holder;  // another program's listener on one of the configuration's ports
  enum class Hold { none, mixed, controller };
  const struct {
    const char* what;
    std::function<VodedovavFfi()> binder;
    Hold hold;
    json top;  // members set on the configuration
    CoreStartFailureKind failure;
  } cases[] = {
      {"no library", binderFor("/nonexistent/libclash_ffi.so"), Hold::none, json::object(),
       CoreStartFailureKind::coreLibraryUnavailable},
      {"not a library", binderFor(notALibrary.toStdString()), Hold::none, json::object(),
       CoreStartFailureKind::coreLibraryUnavailable},
      {"no core functions", binderFor(otherLibrary), Hold::none, json::object(),
       CoreStartFailureKind::coreLibraryUnavailable},
      {"mixed port held", binderFor(STANDIN_CORE_PATH), Hold::mixed, json::object(),
       CoreStartFailureKind::portInUse},
      {"controller port held", binderFor(STANDIN_CORE_PATH), Hold::controller, json::object(),
       CoreStartFailureKind::portInUse},
      {"refused for another reason", binderFor(STANDIN_CORE_PATH), Hold::none,
       json{{"tun", {{"enable", true}}}}, CoreStartFailureKind::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    controllerPort_ = freePort();
    mixedPort_ = freePort();
    const quint16 held = c.hold == Hold::mixed        ? mixedPort_
                         : c.hold == Hold::controller ? controllerPort_
                                                      : 0;
    if (held != 0) {
      ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, held));
    }
    makeClient(c.binder);
    json doc = config();
    doc.update(c.top);
    EXPECT_FALSE(startVpn(doc));
    EXPECT_EQ(lastStart_.result, CoreStartResult::failed);
    EXPECT_EQ(toString(lastStart_.failure).toStdString(), toString(c.failure).toStdString());
    EXPECT_EQ(lastStart_.port, held);
    EXPECT_EQ(ClashCoreClient::currentStatus(), S::connectError);
    holder.close();
    started_ = false;
  }

  // A text that is no configuration names no port: one that an earlier configuration named and
  // another program holds now is not the reason.
  makeClient(binderFor(STANDIN_CORE_PATH));
  json refused = config();
  refused["tun"] = {{"enable", true}};
  EXPECT_FALSE(startVpn(refused));
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, controllerPort_));
  EXPECT_FALSE(startVpnText("this is not json"));
  EXPECT_EQ(toString(lastStart_.failure).toStdString(),
            toString(CoreStartFailureKind::unknown).toStdString());
  started_ = false;
}

TEST_F(InProcess, StartsAndStopsAreSerialised) {
  makeClient(binderFor(STANDIN_CORE_PATH));
  started_ = true;
  // A start still waiting for its core is superseded by a newer start: it neither publishes
  // nor kills the newer core.
  std::optional<CoreStartResult> first, second;
  json slowControls = json::object();
  slowControls["ready_delay_ms"] = 700;
  const QString slow = QString::fromStdString(config(slowControls).dump());
  const QString quick = QString::fromStdString(config().dump());
  auto a = [&]() -> QCoro::Task<> { first = (co_await ClashCoreClient::startVPN(slow)).result; };
  auto b = [&]() -> QCoro::Task<> { second = (co_await ClashCoreClient::startVPN(quick)).result; };
  auto ta = a();
  spinFor(150ms);
  auto tb = b();
  ASSERT_TRUE(spinUntil([&] { return first && second; }, 20s));
  EXPECT_EQ(*first, CoreStartResult::overtaken);
  EXPECT_EQ(*second, CoreStartResult::ready);
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connecting, S::connected));
  spinFor(300ms);
  EXPECT_EQ(ClashCoreClient::currentStatus(), S::connected);
  EXPECT_EQ(controllerGet("/version"), 200);

  // A stop during a start: the start gives up, the stop's disconnected is the last word.
  statuses_.clear();
  std::optional<CoreStartResult> third;
  bool stopped = false;
  auto c = [&]() -> QCoro::Task<> { third = (co_await ClashCoreClient::startVPN(slow)).result; };
  auto d = [&]() -> QCoro::Task<> {
    co_await ClashCoreClient::stopVPN();
    stopped = true;
  };
  auto tc = c();
  spinFor(150ms);
  auto td = d();
  ASSERT_TRUE(spinUntil([&] { return third && stopped; }, 20s));
  EXPECT_EQ(*third, CoreStartResult::overtaken);
  spinFor(900ms);
  EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::disconnecting, S::disconnected));
  started_ = false;
}

TEST_F(InProcess, OlderCoreStillAnsweringDoesNotMakeAFailedStartConnected) {
  CoreClientTimings timings = shortTimings();
  timings.ffiStopWait = 200ms;  // the first core takes longer to stop, so it is forgotten
  makeClient(binderFor(STANDIN_CORE_PATH), std::nullopt, timings);
  json lingering = json::object();
  lingering["shutdown_delay_ms"] = 1200;
  ASSERT_TRUE(startVpn(config(lingering)));
  statuses_.clear();
  // The newer start finds the old core still inside the library, which also still answers
  // on the controller address; the newer start must not count that as its own.
  startVpn(config());
  spinFor(1500ms);  // the old core ends meanwhile
  ASSERT_FALSE(statuses_.empty());
  EXPECT_EQ(statuses_.back(), S::connectError);
  EXPECT_EQ(ClashCoreClient::currentStatus(), S::connectError);
  EXPECT_THAT(faults_, ::testing::Contains(QString("core.start.failure")));
}

// A scripted service: what it answers and what it was asked.
struct FakeService {
  WindowsServiceAvailability availability = WindowsServiceAvailability::available;
  std::function<void(const QString&)> onStart = [](const QString&) {};
  std::function<void()> onStop = [] {};
  std::vector<std::string> calls;

  CoreServiceApi api() {
    CoreServiceApi api;
    api.checkAvailability = [this]() -> QCoro::Task<WindowsServiceAvailability> {
      calls.push_back("ping");
      co_return availability;
    };
    api.isAvailable = [this]() -> QCoro::Task<bool> {
      calls.push_back("ping");
      co_return availability == WindowsServiceAvailability::available;
    };
    api.startCore = [this](QString config) -> QCoro::Task<void> {
      calls.push_back("start");
      onStart(config);
      co_return;
    };
    api.stopCore = [this](std::optional<std::chrono::milliseconds> limit) -> QCoro::Task<void> {
      calls.push_back(limit ? "stop " + std::to_string(limit->count()) : std::string("stop"));
      onStop();
      co_return;
    };
    return api;
  }
};

class ServicePath : public CoreClientFixture {};

// A program on the controller port that answers 200 to every request, or only to the given
// Authorization value (one that knows the configuration's secret), and 401 otherwise.
class Squatter : public QObject {
 public:
  explicit Squatter(std::optional<QByteArray> onlyFor, bool closeAfterAnswer = true)
      : onlyFor_(std::move(onlyFor)), closeAfterAnswer_(closeAfterAnswer) {
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        ++open;
        QObject::connect(s, &QTcpSocket::disconnected, this, [this] { --open; });
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          const QByteArray head = s->peek(65536);
          if (!head.contains("\r\n\r\n")) return;
          s->readAll();
          QByteArray auth;
          for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("authorization:")) auth = line.mid(14).trimmed();
          }
          seen.push_back(auth);
          const bool ok = !onlyFor_ || auth == *onlyFor_;
          s->write(ok ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"
                      : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          if (closeAfterAnswer_) s->disconnectFromHost();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  bool listen(quint16 port) { return server_.listen(QHostAddress::LocalHost, port); }
  void acceptOnly(QByteArray authorization) { onlyFor_ = std::move(authorization); }
  std::vector<QByteArray> seen;
  int open = 0;  // connections not yet closed

 private:
  QTcpServer server_;
  std::optional<QByteArray> onlyFor_;
  bool closeAfterAnswer_;
};

// The service starts a core that listens a moment later, as a real core does. The probes find it
// without waiting the probe spacing, and none of their connections stays open after its probe,
// even where the server would keep it.
TEST_F(ServicePath, ACoreListeningAMomentAfterItsStartIsFoundWithoutWaitingTheProbeSpacing) {
  for (bool serverCloses : {true, false}) {
    SCOPED_TRACE(serverCloses);
    controllerPort_ = freePort();
    Squatter core(QByteArray(), serverCloses);
    FakeService service;
    bool listening = false;
    QByteArray authorization;
    service.onStart = [&](const QString& config) {
      // The core answers only to the secret of the configuration it was given.
      authorization = "Bearer " + QByteArray::fromStdString(json::parse(config.toStdString()).at("secret"));
      core.acceptOnly(authorization);
      QTimer::singleShot(60ms, &context_, [&] { listening = core.listen(controllerPort_); });
    };
    CoreClientTimings timings = shortTimings();
    timings.probeSpacing = 10min;  // a start that waited for it would not end within the test
    makeClient(binderFor(STANDIN_CORE_PATH), service.api(), timings);
    ASSERT_TRUE(startVpn(config())) << log().toStdString();
    EXPECT_TRUE(listening);
    EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected));
    EXPECT_EQ(ClashCoreClient::inProcessRunCounter(), 0);
    EXPECT_THAT(core.seen, ElementsAre(authorization, ::testing::Ne(authorization)));
    EXPECT_TRUE(spinUntil([&] { return core.open == 0; }, 10s)) << core.open << " connections left open";
    runTask(ClashCoreClient::stopVPN(), 30s);
    started_ = false;
  }
}

TEST_F(ServicePath, AProgramSquattingOnTheControllerPortNeverPassesTheReadinessProbe) {
  const struct {
    const char* what;
    std::optional<QByteArray> onlyFor;
  } cases[] = {{"answers everything", std::nullopt},
               {"knows the configured secret", QByteArray("Bearer secret")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    controllerPort_ = freePort();
    Squatter squatter(c.onlyFor);
    ASSERT_TRUE(squatter.listen(controllerPort_));
    FakeService service;  // takes the start; no core of its own answers
    makeClient(binderFor(STANDIN_CORE_PATH), service.api());
    EXPECT_FALSE(startVpn(config()));
    EXPECT_EQ(ClashCoreClient::currentStatus(), S::connectError);
    EXPECT_THAT(log().toStdString(), Not(HasSubstr("VPN started successfully")));
    ASSERT_FALSE(squatter.seen.empty());
    runTask(ClashCoreClient::stopVPN(), 30s);
    started_ = false;
  }
}

TEST_F(ServicePath, FallsBackToInProcessWhenTheServiceCannotRunTheCore) {
  struct Case {
    const char* what;
    bool refuseStart;
    const char* logLine;
  };
  for (const Case& c :
       {Case{"start refused", true,
             "特权 helper（TUN）启核失败，回落 FFI 系统代理模式: Exception: core already running"},
        Case{"core never ready", false, "helper/TUN core 探活未过，回落 FFI 系统代理模式"}}) {
    FakeService service;
    if (c.refuseStart)
      service.onStart = [](const QString&) { throw HelperPipeError("core already running"); };
    makeClient(binderFor(STANDIN_CORE_PATH), service.api());
    ASSERT_TRUE(startVpn(config())) << c.what;
    EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected)) << c.what;
    EXPECT_THAT(log().toStdString(), HasSubstr(c.logLine)) << c.what;
    EXPECT_EQ(ClashCoreClient::inProcessRunCounter(), 1) << c.what;
    EXPECT_EQ(controllerGet("/version"), 200) << c.what;
    if (c.refuseStart) {
      EXPECT_THAT(service.calls, ElementsAre("ping", "stop", "ping", "start", "stop 10000", "ping", "stop"))
          << c.what;
    }
    // Stopping while the service answers: its core and the fallback core both go.
    service.calls.clear();
    runTask(ClashCoreClient::stopVPN(), 30s);
    started_ = false;
    EXPECT_THAT(service.calls, ElementsAre("ping", "stop")) << c.what;
    EXPECT_THAT(statuses_, ElementsAre(S::connecting, S::connected, S::disconnected)) << c.what;
    EXPECT_EQ(controllerGet("/version"), 0) << c.what;  // nothing listens any more
  }
}

TEST_F(ServicePath, StopFailuresOfTheService) {
  FakeService service;
  service.onStop = [] { throw HelperPipeError("service stop failed"); };
  makeClient(binderFor(STANDIN_CORE_PATH), service.api());
  // The stop before a start fails: the start fails with it, the status stays connecting.
  EXPECT_THROW(runTask(ClashCoreClient::startVPN(QString::fromStdString(config().dump())), 30s),
               HelperPipeError);
  EXPECT_THAT(statuses_, ElementsAre(S::connecting));
  // stopVPN fails and publishes nothing.
  EXPECT_THROW(runTask(ClashCoreClient::stopVPN(), 30s), HelperPipeError);
  EXPECT_THAT(statuses_, ElementsAre(S::connecting));
}

}  // namespace
}  // namespace veltra::test
