// The in-process runner driving the stand-in core over real sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <QCoro/QCoroNetworkReply>

#include <nlohmann/json.hpp>

#include "channel/clash_ffi.h"
#include "channel/clash_ffi_runner.h"
#include "channel/clash_start_result.h"
#include "veltra/test/qt_async.h"
#include "veltra/test/ports.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using veltra::ClashFfiRunner;
using veltra::ClashRunOutcome;
using veltra::ClashStartResult;
using veltra::ClashStartResultKind;
using veltra::VodedovavFfi;
using json = nlohmann::ordered_json;
namespace vt = veltra::test;

namespace {

quint16 freePort() { return veltra::test::freeLoopbackPort(); }

// status stays 0 when the reply has no HTTP status, as when the connection is refused; the later
// check at the /version address relies on that.
struct HttpAnswer {
  int status = 0;
  QByteArray body;
};

QCoro::Task<HttpAnswer> fetch(QNetworkAccessManager* network, QString url) {
  QNetworkRequest request{QUrl(url)};
  // A transfer stalled for 5000 ms is aborted, so a silent controller ends the request instead of
  // hanging the test.
  request.setTransferTimeout(5000);
  // co_await resumes once the reply has finished, and the unique_ptr deletes the reply when the
  // coroutine ends.
  std::unique_ptr<QNetworkReply> reply(co_await network->get(request));
  co_return HttpAnswer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

// A loopback web server that answers every request with one fixed page.
class PageServer : public QTcpServer {
 public:
  explicit PageServer(QByteArray page) : page_(std::move(page)) {
    // Each pending connection gets its own handlers; the loop drains every connection queued at
    // the time of the signal.
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          // Nothing is answered until a read holds the blank line that ends the request headers.
          if (!socket->readAll().contains("\r\n\r\n")) {
            return;
          }
          // Content-Length and "Connection: close" tell the client where the body ends.
          // disconnectFromHost sends the pending bytes before closing, and the disconnected signal
          // then deletes the socket.
          socket->write(
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
              QByteArray::number(page_.size()) + "\r\n\r\n" + page_);
          socket->disconnectFromHost();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    // Port 0 lets the system choose a free loopback port; the tests read it with serverPort().
    listen(QHostAddress::LocalHost, 0);
  }

 private:
  QByteArray page_;
};

class RunnerWithStandin : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory with a log subdirectory and two newly chosen ports
  // for the proxy and the controller.
  void SetUp() override {
    ASSERT_TRUE(work_.isValid());
    QDir(work_.path()).mkpath("log");
    controllerPort_ = freePort();
    mixedPort_ = freePort();
  }

  // Static so it can be handed to the runner as a plain function; tests also call it themselves to
  // get a handle whose shutdown they pass to stop.
  static VodedovavFfi bind() { return VodedovavFfi::loadFrom({STANDIN_CORE_PATH}, "libclash_ffi.so"); }

  std::string config(json controls = json::object()) const {
    json doc = {{"mixed-port", mixedPort_},
                {"external-controller", "127.0.0.1:" + std::to_string(controllerPort_)},
                {"mode", "rule"}};
    if (!controls.empty()) {
      doc["x-standin"] = controls;
    }
    return doc.dump();
  }

  QString logPath() const { return work_.path() + "/log/clash.log"; }
  QString controller(const char* path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(controllerPort_).arg(QLatin1String(path));
  }

  // Polls /version until it answers 200, within a ten-second overall limit.
  bool controllerAnswers() {
    return vt::spinUntil(
        [&] { return vt::runTask(fetch(&network_, controller("/version")), 10s).status == 200; }, 10s);
  }

  std::shared_ptr<veltra::Completion<ClashRunOutcome>> start(ClashFfiRunner& runner,
                                                             const std::string& text) {
    return runner.start(QString::fromStdString(text), work_.path(), logPath());
  }

  QTemporaryDir work_;
  quint16 controllerPort_ = 0;
  quint16 mixedPort_ = 0;
  QNetworkAccessManager network_;
};

TEST_F(RunnerWithStandin, RelaysThroughTheMixedPortCountsBytesAndStops) {
  ClashFfiRunner runner(&RunnerWithStandin::bind);
  auto run = start(runner, config());
  ASSERT_TRUE(controllerAnswers());
  EXPECT_TRUE(runner.hasWorker());

  const QByteArray page(20000, 'v');
  PageServer web(page);
  QProcess curl;
  // curl sends the request through the core's mixed port to the loopback page server. Its
  // ten-second --max-time is below the fifteen-second wait that follows.
  curl.start("/usr/bin/curl",
             {"-sS", "--max-time", "10", "-x", QStringLiteral("http://127.0.0.1:%1").arg(mixedPort_),
              QStringLiteral("http://127.0.0.1:%1/page").arg(web.serverPort())});
  ASSERT_TRUE(vt::spinUntil([&] { return curl.state() == QProcess::NotRunning; }, 15s));
  EXPECT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
  EXPECT_EQ(curl.readAllStandardOutput(), page);

  auto totals = json::parse(vt::runTask(fetch(&network_, controller("/connections"))).body.toStdString());
  // The download total must cover at least the 20000-byte body, since response headers also pass
  // through; the upload total is positive because the request itself went up.
  EXPECT_GE(totals["downloadTotal"].get<long long>(), page.size());
  EXPECT_GT(totals["uploadTotal"].get<long long>(), 0);

  auto ffi = bind();
  // stop takes the shutdown call as a callable and is expected to give back 0.
  EXPECT_EQ(vt::runTask(runner.stop([&] { return ffi.shutdown(); })), 0);
  ASSERT_TRUE(vt::spinUntil([&] { return run->isDone(); }, 5s));
  EXPECT_EQ(ClashStartResult::fromFfiReturn(run->value().result).kind, ClashStartResultKind::success);
  EXPECT_FALSE(runner.hasWorker());
}

TEST_F(RunnerWithStandin, SecondStartWhileRunningIsAStateErrorAndChangesNothing) {
  ClashFfiRunner runner(&RunnerWithStandin::bind);
  auto run = start(runner, config());
  ASSERT_TRUE(controllerAnswers());
  // Records the run number so the refused start can be shown to leave it unchanged.
  const int number = runner.runNumber();
  try {
    start(runner, config());
    FAIL() << "second start accepted";
  } catch (const veltra::ClashStateError& e) {
    EXPECT_STREQ(e.what(), "clash core already running; call stop() first");
  }
  EXPECT_EQ(runner.runNumber(), number);
  EXPECT_TRUE(runner.hasWorker());
  auto ffi = bind();
  vt::runTask(runner.stop([&] { return ffi.shutdown(); }));
  EXPECT_TRUE(vt::spinUntil([&] { return run->isDone(); }, 5s));
}

TEST_F(RunnerWithStandin, CoreThatIgnoresShutdownIsForgottenAndANewStartIsAccepted) {
  // The 300 ms given here bounds how long stop waits for the core. The core in this run is set to
  // delay its shutdown by 2000 ms.
  ClashFfiRunner runner(&RunnerWithStandin::bind, 300ms);
  auto stubborn = start(runner, config({{"shutdown_delay_ms", 2000}}));
  ASSERT_TRUE(controllerAnswers());
  auto ffi = bind();
  QElapsedTimer clock;
  clock.start();
  vt::runTask(runner.stop([&] { return ffi.shutdown(); }));
  // stop gives up after about 300 ms; the bounds allow for timer slack but stay far below the 2000
  // ms delay.
  EXPECT_GE(clock.elapsed(), 280);
  EXPECT_LT(clock.elapsed(), 1500);
  EXPECT_FALSE(runner.hasWorker());

  // Accepted at once; the stand-in itself still holds the old run, which the outcome says.
  auto next = start(runner, config());
  // The comma operator waits for the run to end and then reads its outcome.
  auto outcome = (vt::spinUntil([&] { return next->isDone(); }, 5s), next->value());
  EXPECT_EQ(ClashStartResult::fromFfiReturn(outcome.result).kind, ClashStartResultKind::startFailure);

  // The forgotten run's late end is dropped: its completion never fires.
  vt::spinFor(2500ms);
  EXPECT_FALSE(stubborn->isDone());
}

TEST_F(RunnerWithStandin, AStopReachesARunWhoseWorkerIsStillComingUp) {
  ClashFfiRunner runner(&RunnerWithStandin::bind, 300ms);
  auto ffi = bind();
  int shutdowns = 0;
  // No events are processed between the start and the stop: the worker is not recorded yet.
  auto run = start(runner, config());
  // needsStop is true as soon as start returns, before any worker is recorded, so a stop issued
  // now is not lost.
  EXPECT_TRUE(runner.needsStop());
  vt::runTask(runner.stop([&] {
    ++shutdowns;
    return ffi.shutdown();
  }));
  EXPECT_FALSE(runner.needsStop());
  // 400 ms is past the 300 ms wait, so a late worker would have appeared by now if it were going
  // to.
  vt::spinFor(400ms);
  EXPECT_FALSE(runner.hasWorker());
  EXPECT_FALSE(run->isDone());  // it never reached the core
  // Any answer other than 200 counts, including status 0 for a refused connection.
  EXPECT_NE(vt::runTask(fetch(&network_, controller("/version")), 10s).status, 200);

  // A core that the first shutdown missed (it came too early) is forgotten after the wait; the
  // next stop reaches it again, so the next start finds the core free.
  auto missed = start(runner, config());
  ASSERT_TRUE(controllerAnswers());
  // This callable returns 0 without shutting the core down. The runner forgets the worker after
  // its wait, but needsStop stays true because the core still runs.
  vt::runTask(runner.stop([] { return 0; }));
  EXPECT_FALSE(runner.hasWorker());
  EXPECT_TRUE(runner.needsStop());
  shutdowns = 0;
  vt::runTask(runner.stop([&] {
    ++shutdowns;
    return ffi.shutdown();
  }));
  // The later stop calls shutdown exactly once, which frees the core for the next start.
  EXPECT_EQ(shutdowns, 1);
  EXPECT_FALSE(runner.needsStop());
  auto next = start(runner, config());
  // If the start ended early, its result text, or "<null>" for none, goes into the failure
  // message.
  ASSERT_TRUE(controllerAnswers()) << (next->isDone() ? next->value().result.value_or("<null>").toStdString()
                                                      : std::string("still running"));
  EXPECT_TRUE(runner.hasWorker());
  vt::runTask(runner.stop([&] { return ffi.shutdown(); }));
  ASSERT_TRUE(vt::spinUntil([&] { return next->isDone(); }, 5s));
  // An empty result is the normal end after shutdown.
  EXPECT_EQ(next->value().result, QString());
  EXPECT_FALSE(missed->isDone());  // a forgotten run's end stays dropped
}

TEST_F(RunnerWithStandin, RunsThatEndOnTheirOwnAreClassified) {
  struct Case {
    json controls;
    ClashStartResultKind kind;
    QString message;
  };
  // Each case scripts how the core ends on its own after 50 ms. The padded end text shows that the
  // message is compared trimmed, and a panic is reported with ClashStartResult::kPanicMessage.
  const Case cases[] = {
      {{{"end_after_ms", 50}}, ClashStartResultKind::success, QString()},
      {{{"end_after_ms", 50}, {"end_result", " dial tcp: null pointer dereference "}},
       ClashStartResultKind::configError,
       QStringLiteral("dial tcp: null pointer dereference")},
      {{{"end_after_ms", 50}, {"end_result", "tun device lost"}},
       ClashStartResultKind::startFailure,
       QStringLiteral("tun device lost")},
      {{{"end_after_ms", 50}, {"end_panic", true}},
       ClashStartResultKind::panic,
       ClashStartResult::kPanicMessage},
  };
  // One runner serves every case, so each run must have ended and released its worker before the
  // next start, which the hasWorker check confirms.
  ClashFfiRunner runner(&RunnerWithStandin::bind);
  for (const auto& c : cases) {
    auto run = start(runner, config(c.controls));
    ASSERT_TRUE(vt::spinUntil([&] { return run->isDone(); }, 5s)) << c.controls.dump();
    auto result = ClashStartResult::fromFfiReturn(run->value().result);
    EXPECT_EQ(result.kind, c.kind) << c.controls.dump();
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(runner.hasWorker());
  }
}

TEST_F(RunnerWithStandin, BadInputEndsAsAnErrorText) {
  ClashFfiRunner runner(&RunnerWithStandin::bind);
  // Text that is not JSON and a JSON array in place of an object must both end the run as a start
  // failure.
  const std::string inputs[] = {"{not json", "[1,2,3]"};
  for (const auto& text : inputs) {
    auto run = start(runner, text);
    ASSERT_TRUE(vt::spinUntil([&] { return run->isDone(); }, 5s));
    EXPECT_EQ(ClashStartResult::fromFfiReturn(run->value().result).kind, ClashStartResultKind::startFailure)
        << text;
  }
  // The port is taken by someone else.
  QTcpServer squatter;
  // Holding the controller port with another listener makes the core's start fail.
  ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, controllerPort_));
  auto run = start(runner, config());
  ASSERT_TRUE(vt::spinUntil([&] { return run->isDone(); }, 5s));
  EXPECT_EQ(ClashStartResult::fromFfiReturn(run->value().result).kind, ClashStartResultKind::startFailure);
}

TEST_F(RunnerWithStandin, StartWhileTheEarlierWorkerIsComingUpSupersedesIt) {
  ClashFfiRunner runner(&RunnerWithStandin::bind);
  // No events are processed between the two starts, so the first worker is still at its gate.
  auto first = start(runner, config({{"end_after_ms", 100}, {"end_result", "first ran"}}));
  auto second = start(runner, config());
  // Each start raises the run number, so two starts give 2 even though the first never reached the
  // core.
  EXPECT_EQ(runner.runNumber(), 2);
  ASSERT_TRUE(controllerAnswers()) << (second->isDone()
                                           ? second->value().result.value_or("<null>").toStdString()
                                           : std::string("still running"));
  EXPECT_TRUE(runner.hasWorker());
  // 300 ms outlasts the first configuration's 100 ms scripted end. Neither completion may fire,
  // which shows the second run was not given the first one's configuration.
  vt::spinFor(300ms);
  EXPECT_FALSE(first->isDone());   // it never reached the core
  EXPECT_FALSE(second->isDone());  // the first one's scripted end did not happen
  auto ffi = bind();
  vt::runTask(runner.stop([&] { return ffi.shutdown(); }));
  ASSERT_TRUE(vt::spinUntil([&] { return second->isDone(); }, 5s));
  // Stopping the surviving run ends it normally, with an empty result.
  EXPECT_EQ(second->value().result, QString());
}

}  // namespace
