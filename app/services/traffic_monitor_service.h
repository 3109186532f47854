#pragma once

// Live speed from the core's "/traffic" WebSocket, and usage reports: every 180 s the growth of
// the core's totals ("/connections") becomes a signed report, queued persistently and sent to
// the backend one per request, oldest first, with a back-off after failures.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "bean/traffic.h"
#include "common/operation.h"
#include "common/timer_source.h"
#include "di/service_registry.h"
#include "model/json_read.h"
#include "model/vpn_node.h"
#include "services/core_engine.h"

class QWebSocket;
class QNetworkAccessManager;

namespace veltra {

template <typename T>
class Completion;
class PreferenceStore;
struct AppData;

class TrafficMonitorService : public QObject, public ServiceBase {
  Q_OBJECT

 public:
  using Report = Json;  // a usage report: a text-keyed object
  using Clock = std::chrono::system_clock;

  static constexpr std::chrono::seconds kReportInterval{180};
  // A ping goes out after this long without a frame; one unanswered for as long again ends the feed.
  static constexpr std::chrono::seconds kKeepAliveInterval{10};
  static constexpr std::int64_t kPruneBackMs = 82'800'000;  // 23 hours
  static constexpr std::int64_t kPruneAheadMs = 600'000;    // 10 minutes
  static constexpr std::size_t kMaxQueued = 500;
  static constexpr int kFirstBackoffSeconds = 30;
  static constexpr int kMaxBackoffSeconds = 900;
  // Growth of the totals beyond this rate (100 Gbit/s) is no traffic a link carried: refused.
  static constexpr std::int64_t kMaxBytesPerSecond = 12'500'000'000;
  // Kept with each queued report (never sent): the account it was made for.
  static constexpr const char* kQueuedUserIdKey = "userId";

  struct Deps {
    // The running core's controller; required.
    std::shared_ptr<CoreControllerEndpoint> controller;
    // Timers and "now"; the system ones when null.
    TimerSource* timers = nullptr;
    // Posts one signed report; completes when the backend accepted it. AppApi::reportUserTraffic when empty.
    std::function<QCoro::Task<void>(Json)> sendReport;
    // The store of the queue and the sequence; GlobalData::preferences() when null.
    PreferenceStore* preferences = nullptr;
    // The signed-in account; GlobalData::appData() when empty.
    std::function<const AppData&()> appData;
    // Limits against a controller that accepts and never answers.
    std::chrono::milliseconds openTimeout{10000};
    std::chrono::milliseconds totalsTimeout{10000};
    std::int64_t maxTotalsBytes = 16 * 1024 * 1024;
  };

  explicit TrafficMonitorService(Deps deps, QObject* parent = nullptr);
  ~TrafficMonitorService() override;

  void onInit() override;
  void onClose() override;

  // Completes after the first open attempt of the feed, successful or not. Never fails.
  QCoro::Task<> startTrafficMonitoring();
  void stopTrafficMonitoring();
  const Traffic& latestTraffic() const { return latestTraffic_; }

  void startTrafficReport();
  void stopTrafficReport();

  // The node whose id goes into the usage reports: the running connection's, shared with the
  // node list.
  VpnNodePtr currentNode;

  static QString buildTrafficSign(const Report& report, const QString& token, std::int64_t userId);
  // Throws JsonTypeError for a "timestamp" that is present and not a number.
  static std::vector<Report> pruneTrafficQueue(const std::vector<Report>& queue, std::int64_t nowMs);
  static std::chrono::seconds computeReconnectDelay(std::int64_t attempt);
  // One "/traffic" frame as the speed shown; throws (JsonTypeError or a JSON parse error) for a
  // frame that is too large, nested too deep, not an object or without finite "up" and "down".
  static Traffic readTrafficFrame(const QString& text);
  // The upload and download totals of a /connections answer, or nothing when it is not a JSON
  // object within the parse's bounds or a total is negative.
  static std::optional<std::pair<std::int64_t, std::int64_t>> readTrafficTotals(std::string_view body);
  // The stored queue's text as its reports; a damaged entry is dropped alone and counted.
  // Throws for a text that is not JSON within the queue's bound.
  static std::vector<Report> readStoredQueue(const std::string& text, std::size_t* dropped);
  // The most bytes a total may grow by between two readings this far apart.
  static std::int64_t mostBytesIn(std::chrono::seconds since);

  // Read-only views for tests and the status screen.
  const std::vector<Report>& queue() const { return queue_; }
  std::int64_t seq() const { return seq_; }
  int backoffSeconds() const { return backoffSeconds_; }
  std::optional<Clock::time_point> nextFlushAt() const { return nextFlushAt_; }
  bool isMonitoring() const { return monitoring_; }
  bool isSocketOpen() const;
  int reconnectAttempts() const { return reconnectAttempts_; }
  bool reconnectPending() const;
  bool isReporting() const { return reportTimer_ && reportTimer_->isActive(); }

  // One reading now, as the report timer would run it (tests and the benchmark).
  QCoro::Task<> collectNow() { return _collectAndReportTraffic(); }
  QCoro::Task<> flushNow() { return _flushTrafficQueue(); }

 Q_SIGNALS:
  // trafficStream
  void trafficChanged(const veltra::Traffic& sample);
  // The stream from the core's controller ended or could not be opened while it is wanted.
  void streamEnded();

 private:
  QCoro::Task<> _openTrafficSocket();
  void _onTrafficMessage(const QString& text);
  void _onBinaryMessage(const QByteArray& bytes);
  void _scheduleReconnect();
  void _feedHeardFrom();
  void _keepAliveTick();
  QCoro::Task<> _collectAndReportTraffic();
  QCoro::Task<std::optional<std::pair<std::int64_t, std::int64_t>>> _fetchTrafficTotals();
  static std::int64_t _asInt(const Json& value);
  void _enqueueTraffic(std::int64_t upload, std::int64_t download, std::int64_t uptime);
  QCoro::Task<> _flushTrafficQueue();
  void _pruneStaleTraffic();
  void _saveTrafficReportState();
  void _loadTrafficReportState();
  void _dropSocket();

  const AppData& appData() const;
  Clock::time_point now() const { return timers_->now(); }
  std::int64_t nowMs() const;

  Deps deps_;
  TimerSource* timers_;
  PreferenceStore* prefs_;
  QNetworkAccessManager* http_;

  Traffic latestTraffic_;
  bool monitoring_ = false;
  QPointer<QWebSocket> socket_;
  bool socketOpen_ = false;
  bool pongSeen_ = true;
  std::shared_ptr<Completion<bool>> pendingOpen_;  // the handshake under way
  std::unique_ptr<Timer> keepAliveTimer_;
  std::unique_ptr<Timer> reconnectTimer_;
  int reconnectAttempts_ = 0;

  std::unique_ptr<Timer> reportTimer_;
  std::optional<Clock::time_point> reportStartedAt_;
  std::int64_t lastUploadTotal_ = 0;
  std::int64_t lastDownloadTotal_ = 0;
  bool haveBaseline_ = false;
  Clock::time_point baselineAt_;
  // A ticket per reading; one that completes after a newer one has been applied is ignored.
  Generation readings_;

  std::vector<Report> queue_;
  std::int64_t seq_ = 0;
  bool flushing_ = false;
  // The queue in memory differs from the one last written: reports sent, or stale ones pruned.
  bool unsaved_ = false;
  int backoffSeconds_ = 0;
  std::optional<Clock::time_point> nextFlushAt_;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltra
