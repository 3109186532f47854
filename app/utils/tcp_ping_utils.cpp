/*
 * Measures how long a host takes to answer, in two ways: a timed TCP connect tried up to kAttempts
 * times, or the system ping tool, whose output is read by the parsers in ping_command. One static
 * PingSettings holds the test overrides: the process runner, the ping program and its output form,
 * and the connect time bound. Each call reads these settings when it runs, and resetForTesting
 * restores the defaults.
 */
#include "utils/tcp_ping_utils.h"

#include <QAbstractSocket>
#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <QElapsedTimer>
#include <QTcpSocket>

#include "utils/ping_command.h"

namespace veltra {

namespace {

#ifdef _WIN32
constexpr bool kWindowsTool = true;
#else
constexpr bool kWindowsTool = false;
#endif

// Empty or missing members mean the defaults: runProcessAsync, the ping found by
// systemProgramPath, and the output form of the build's own platform.
struct PingSettings {
  AsyncProcessRunner runner;
  std::optional<std::string> program;
  std::optional<bool> windowsForm;
  std::chrono::milliseconds connectBound = TcpPingUtils::kConnectBound;
};

PingSettings& settings() {
  static PingSettings s;
  return s;
}

}  // namespace

std::optional<int> TcpPingUtils::parsePingMilliseconds(const std::string& output) {
  return veltra::parsePingMilliseconds(output);
}

// Gives the milliseconds from before the socket is made until after it is torn down, or nothing on
// error or when connectBound runs out.
QCoro::Task<std::optional<int>> TcpPingUtils::_connectOnce(const QString& host, quint16 port) {
  QElapsedTimer clock;
  clock.start();
  auto socket = std::make_shared<QTcpSocket>();
  auto timer = std::make_shared<QTimer>();
  timer->setSingleShot(true);
  // Settles once: connected (then closed), or failed, or out of time.
  auto promise = std::make_shared<QPromise<bool>>();
  QFuture<bool> future = promise->future();
  promise->start();
  // The isFinished check lets the first of connected, disconnected, error or timeout settle the
  // promise; any later call returns without effect.
  auto settle = [promise, t = timer.get()](bool ok) {
    if (promise->future().isFinished()) {
      return;
    }
    t->stop();
    promise->addResult(ok);
    promise->finish();
  };
  QTcpSocket* raw = socket.get();  // the connections live on the socket: no owning captures
  // If disconnectFromHost closes the socket at once, the connection settles here; otherwise the
  // later disconnected signal settles it as a success.
  QObject::connect(raw, &QAbstractSocket::connected, raw, [raw, settle] {
    raw->disconnectFromHost();
    if (raw->state() == QAbstractSocket::UnconnectedState) {
      settle(true);
    }
  });
  QObject::connect(raw, &QAbstractSocket::disconnected, raw, [settle] { settle(true); });
  QObject::connect(raw, &QAbstractSocket::errorOccurred, raw,
                   [settle](QAbstractSocket::SocketError) { settle(false); });
  // The socket is the receiver, so this connection ends with the socket, like the other three.
  QObject::connect(timer.get(), &QTimer::timeout, raw, [settle] { settle(false); });
  timer->start(settings().connectBound);
  socket->connectToHost(host, port);
  bool ok = co_await future;
  // abort() can emit disconnected or errorOccurred, so the signals are cut first to keep a settled
  // promise from being touched again.
  socket->disconnect();  // no signal reaches `settle` from here on
  timer->disconnect();
  socket->abort();
  if (!ok) {
    co_return std::nullopt;
  }
  co_return static_cast<int>(clock.elapsed());
}

QCoro::Task<int> TcpPingUtils::ping(QString host, std::optional<std::int64_t> port) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      // An absent or out-of-range port or an empty host skips every attempt, so the call ends with
      // kFailure without any connection.
      if (!port || *port < 1 || *port > 65535 || host.isEmpty()) {
        continue;
      }
      std::optional<int> ms = co_await _connectOnce(host, static_cast<quint16>(*port));
      if (ms) {
        co_return *ms;
      }
    } catch (...) {
      // the next attempt starts at once
    }
  }
  co_return kFailure;
}

QCoro::Task<int> TcpPingUtils::icmpPing(QString host) { return _systemPing(std::move(host)); }

QCoro::Task<int> TcpPingUtils::_systemPing(QString host) {
  try {
    const PingSettings& s = settings();
    bool windowsForm = s.windowsForm.value_or(kWindowsTool);
    std::optional<std::vector<std::string>> args = pingArguments(host.toStdString(), windowsForm);
    if (!args) {
      co_return kFailure;  // a host the tool could read as an option
    }
    // A test program takes the place of the ping found on the system path.
    std::optional<std::string> program = s.program ? s.program : platform::systemProgramPath("ping");
    if (!program) {
      co_return kFailure;
    }
    // The tool waits 2000 ms for the reply; the bound covers its start and name resolution.
    platform::ProcessOptions options{std::chrono::seconds(15), 64 * 1024};
    platform::ProcessResult r;
    if (s.runner) {
      AsyncProcessRunner runner = s.runner;
      r = co_await runner(*program, *args, options);
    } else {
      r = co_await runProcessAsync(*program, *args, options);
    }
    if (!r.started) {
      co_return kFailure;
    }
    // Standard error follows standard output, and the parser takes the first match anywhere in the
    // combined text.
    std::string output = r.standardOutput + r.standardError;
    std::optional<int> ms =
        windowsForm ? veltra::parsePingMilliseconds(output) : parsePosixPingMilliseconds(output);
    co_return ms.value_or(kFailure);
  } catch (...) {
    co_return kFailure;
  }
}

void TcpPingUtils::setProcessRunnerForTesting(AsyncProcessRunner runner) {
  settings().runner = std::move(runner);
}

void TcpPingUtils::setPingProgramForTesting(std::optional<std::string> program,
                                            std::optional<bool> windowsForm) {
  settings().program = std::move(program);
  settings().windowsForm = windowsForm;
}

void TcpPingUtils::setConnectBoundForTesting(std::chrono::milliseconds bound) {
  settings().connectBound = bound;
}

void TcpPingUtils::resetForTesting() { settings() = PingSettings{}; }

}  // namespace veltra
