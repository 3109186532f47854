#pragma once

// The two latency probes: a timed TCP connection and one ICMP echo through the system ping tool.

#include <QString>
#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/async_process.h"

namespace veltra {

class TcpPingUtils {
 public:
  static constexpr int kFailure = 10000;
  static constexpr int kAttempts = 2;
  // The probe sets no time-out of its own; this bound stands for the system's connect time-out
  // (about 21 s on Windows) so that no probe can wait for ever.
  static constexpr std::chrono::milliseconds kConnectBound{21000};

  // Elapsed whole milliseconds of a connect and close, two attempts; 10000 on failure.
  static QCoro::Task<int> ping(QString host, std::optional<std::int64_t> port);
  // One echo through the system tool; 10000 on failure.
  static QCoro::Task<int> icmpPing(QString host);
  static std::optional<int> parsePingMilliseconds(const std::string& output);

  // Tests: the runner, the tool's path (nullopt: the system's own) and the output form it speaks.
  static void setProcessRunnerForTesting(AsyncProcessRunner runner);
  static void setPingProgramForTesting(std::optional<std::string> program, std::optional<bool> windowsForm);
  static void setConnectBoundForTesting(std::chrono::milliseconds bound);
  static void resetForTesting();

 private:
  static QCoro::Task<int> _systemPing(QString host);
  static QCoro::Task<std::optional<int>> _connectOnce(const QString& host, quint16 port);
};

}  // namespace veltra
