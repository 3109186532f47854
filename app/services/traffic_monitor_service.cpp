/*
 * Drives two things: the live speed feed and the usage reports. Starting monitoring opens a
 * WebSocket on the controller's /traffic path. Each frame updates latestTraffic_ and emits
 * trafficChanged, a keep-alive timer pings a quiet feed, and any failure drops the socket and
 * schedules a reconnect whose delay doubles. The report timer reads the /connections totals and
 * turns their growth since the previous reading into a report, which is queued, stored with the
 * sequence number and flushed oldest first with an HMAC signature and a growing back-off. Every
 * coroutine keeps a copy of the shared alive_ flag and checks it after each await, so none touches
 * a destroyed service.
 */
#include "services/traffic_monitor_service.h"

#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QUuid>
#include <QWebSocket>

#include <QCoro/QCoroNetworkReply>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "common/preference_store.h"
#include "http/app_api.h"
#include "utils/completion.h"
#include "veltra/bounded/bounded_json.h"

namespace veltra {

namespace {

// readTrafficFrame refuses a frame longer than this many UTF-16 units before parsing it.
constexpr int kMaxFrameChars = 64 * 1024;
// Nesting bound handed to the bounded parser for the stored queue text.
constexpr int kMaxQueueDepth = 8;

// Milliseconds since the clock's epoch; used for report timestamps and the prune window.
std::int64_t toMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Integer part of a JSON number that fits in 64 bits; nothing otherwise.
std::optional<std::int64_t> integerPart(const Json& v) {
  // An unsigned integer above INT64_MAX saturates instead of wrapping: 2^64-1 gives INT64_MAX.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return INT64_MAX;
    return v.get<std::int64_t>();
  }
  // A float is truncated toward zero, so -3.7 gives -3. NaN and infinities give nothing, and
  // magnitudes at or beyond 9.2e18 saturate so the cast stays inside the int64 range.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  // Strings, booleans, null, objects and arrays are not numbers here.
  return std::nullopt;
}

// The value of a report member as the signature writes it.
std::string signField(const Json& report, const char* key) {
  const auto it = report.find(key);
  // A missing or null member signs as the text null, so the message keeps one slot for every
  // field.
  if (it == report.end() || it->is_null()) return "null";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  // A float holding a whole number below 9e15 in magnitude is written as integer digits, so 42.0
  // signs as "42", the same as the integer 42. Other floats use their JSON dump.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15)
      return std::to_string(static_cast<std::int64_t>(d));
  }
  return it->dump();
}

// Parses a stored queue text; deeper documents than a queue of flat objects are refused.
Json parseQueueText(const std::string& text) {
  // Throws on malformed or too-deep text; readStoredQueue lets the exception reach
  // _loadTrafficReportState, which empties the queue.
  return veltra::bounded::parseJsonOrThrow<Json>(text, {kMaxQueueDepth});
}

}  // namespace

// Null timers or preferences fall back to the system ones. The network manager is parented to the
// service, so it is destroyed with it.
TrafficMonitorService::TrafficMonitorService(Deps deps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      timers_(deps_.timers != nullptr ? deps_.timers : &TimerSource::system()),
      prefs_(deps_.preferences != nullptr ? deps_.preferences : &GlobalData::preferences()),
      http_(new QNetworkAccessManager(this)) {
  qRegisterMetaType<veltra::Traffic>();
  // Requests to the controller go out directly, never through a configured proxy.
  http_->setProxy(QNetworkProxy::NoProxy);
  // An empty sender falls back to the backend API. The call is awaited, so the task ends only when
  // the post does.
  if (!deps_.sendReport) {
    deps_.sendReport = [](Json body) -> QCoro::Task<void> {
      auto call = AppApi::reportUserTraffic(std::move(body));
      co_await std::move(call);
    };
  }
  // Each timer callback starts its coroutine detached, so a failure is logged under the traffic
  // module and never reaches the timer.
  reconnectTimer_ = timers_->createTimer(
      [this] {
        startDetached(_openTrafficSocket(), QStringLiteral("Failed to reopen the traffic feed"), {},
                      LogModule::traffic);
      },
      false);
  keepAliveTimer_ = timers_->createTimer([this] { _keepAliveTick(); }, true);
  reportTimer_ = timers_->createTimer(
      [this] {
        startDetached(_collectAndReportTraffic(), QStringLiteral("Failed to report traffic"), {},
                      LogModule::traffic);
      },
      true);
}

// alive_ is cleared first, so any coroutine that resumes after this returns without touching
// members.
TrafficMonitorService::~TrafficMonitorService() {
  *alive_ = false;
  if (unsaved_) _saveTrafficReportState();  // reports sent by a flush still under way
  _dropSocket();
}

// The stored queue and sequence are loaded here, not in the constructor.
void TrafficMonitorService::onInit() { _loadTrafficReportState(); }

// Both halves stop; the queue itself stays in memory and in the store.
void TrafficMonitorService::onClose() {
  stopTrafficMonitoring();
  stopTrafficReport();
}

// The injected accessor wins; otherwise the global account data is read each time, so a sign-in
// change is seen at once.
const AppData& TrafficMonitorService::appData() const {
  return deps_.appData ? deps_.appData() : GlobalData::appData();
}

std::int64_t TrafficMonitorService::nowMs() const { return toMs(now()); }

bool TrafficMonitorService::isSocketOpen() const { return socket_ && socketOpen_; }
bool TrafficMonitorService::reconnectPending() const { return reconnectTimer_->isActive(); }

// ---- live feed

QCoro::Task<> TrafficMonitorService::startTrafficMonitoring() {
  // A second start while monitoring does nothing. The attempt count is reset so the first
  // reconnect waits the shortest delay.
  if (monitoring_) co_return;
  monitoring_ = true;
  reconnectAttempts_ = 0;
  co_await _openTrafficSocket();
}

// monitoring_ is cleared first, so an open still awaiting its handshake sees it false when it
// resumes and returns quietly. The shown speed falls back to zero.
void TrafficMonitorService::stopTrafficMonitoring() {
  monitoring_ = false;
  reconnectTimer_->stop();
  reconnectAttempts_ = 0;
  _dropSocket();
  latestTraffic_ = Traffic::zero();
}

// Any pending handshake is completed with false, so the awaiting _openTrafficSocket resumes. The
// socket's signals are disconnected from this before it closes, so its own disconnected or error
// signal cannot schedule a reconnect.
void TrafficMonitorService::_dropSocket() {
  keepAliveTimer_->stop();
  socketOpen_ = false;
  if (pendingOpen_) {
    // pendingOpen_ is emptied before complete runs, so code resumed by the completion finds no
    // handshake still registered.
    auto pending = std::move(pendingOpen_);
    pending->complete(false);
  }
  if (QWebSocket* old = socket_.data()) {
    socket_.clear();
    QObject::disconnect(old, nullptr, this, nullptr);
    // A connected socket gets a close handshake; one still connecting or failed is aborted.
    if (old->state() == QAbstractSocket::ConnectedState) {
      old->close();
    } else {
      old->abort();
    }
    old->deleteLater();  // may be inside one of its own signals now
  }
}

QCoro::Task<> TrafficMonitorService::_openTrafficSocket() {
  if (!monitoring_) co_return;
  // This local copy of the shared flag outlives the service, so it can still be read after a
  // destroying await.
  const auto alive = alive_;
  try {
    QUrl uri = deps_.controller->controllerBaseUri();
    if (!uri.isValid() || uri.host().isEmpty()) {
      throw std::runtime_error("the controller address is not usable");
    }
    uri.setScheme(uri.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    uri.setPath(QStringLiteral("/traffic"));
    // Any earlier socket and handshake are dropped before the new socket is made.
    _dropSocket();

    QNetworkRequest request(uri);
    const auto headers = deps_.controller->controllerHeaders();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }
    // The socket is parented to the service. socket_ is a QPointer and turns null if the socket is
    // deleted.
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setProxy(QNetworkProxy::NoProxy);
    socket_ = socket;
    auto opened = Completion<bool>::create();
    pendingOpen_ = opened;
    // failure holds the reason text that a failed open throws.
    auto failure = std::make_shared<QString>();

    connect(socket, &QWebSocket::connected, this, [opened] { opened->complete(true); });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, socket, opened, failure](QAbstractSocket::SocketError) {
              if (!opened->isDone()) {
                *failure = socket->errorString();
                opened->complete(false);
                return;
              }
              if (socket != socket_ || !socketOpen_) return;
              AppLogger::trafficError(QStringLiteral("Traffic stream error"), socket->errorString());
              _scheduleReconnect();
            });
    // A close during the handshake fails the open, keeping an earlier error's text if one was set.
    connect(socket, &QWebSocket::disconnected, this, [this, socket, opened, failure] {
      if (!opened->isDone()) {
        if (failure->isEmpty()) *failure = QStringLiteral("connection closed during the handshake");
        opened->complete(false);
        return;
      }
      if (socket != socket_ || !socketOpen_) return;
      socketOpen_ = false;
      keepAliveTimer_->stop();
      AppLogger::traffic(QStringLiteral("Traffic stream done"), AppLogLevel::debug);
      _scheduleReconnect();
    });
    // Frames from a replaced socket are ignored; every accepted frame counts as proof that the
    // feed is alive.
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
      if (socket != socket_) return;
      _feedHeardFrom();
      _onTrafficMessage(text);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& bytes) {
      if (socket != socket_) return;
      _feedHeardFrom();
      _onBinaryMessage(bytes);
    });
    connect(socket, &QWebSocket::pong, this, [this, socket](quint64, const QByteArray&) {
      if (socket == socket_) pongSeen_ = true;
    });

    // Fires after openTimeout and fails the open unless something else has already decided it.
    auto openLimit = timers_->createTimer([opened, failure] {
      if (!opened->isDone())
        *failure = QStringLiteral("the controller did not complete the handshake in time");
      opened->complete(false);
    });
    openLimit->start(deps_.openTimeout);
    socket->open(request);
    // Resumes with true only through the connected signal.
    const bool ok = co_await *opened;
    // The service was destroyed during the handshake: nothing here may be touched.
    if (!*alive) co_return;
    if (pendingOpen_ == opened) pendingOpen_.reset();
    if (socket != socket_ || !monitoring_) co_return;  // stopped or superseded meanwhile
    // The failure goes to the catch below, which logs it, drops the socket and schedules a
    // reconnect.
    if (!ok) {
      throw std::runtime_error(failure->toStdString());
    }
    // pongSeen_ starts true, so the first keep-alive tick pings instead of ending the feed. The
    // attempt count resets, so the next drop waits 1 s.
    socketOpen_ = true;
    pongSeen_ = true;
    keepAliveTimer_->start(kKeepAliveInterval);
    reconnectAttempts_ = 0;
  } catch (const std::exception& e) {
    // Any failure (an unusable address, a handshake error or the time limit) ends here, so this
    // task never throws to its caller.
    if (!*alive) co_return;
    AppLogger::trafficError(QStringLiteral("Failed to start traffic monitoring"),
                            describeException(std::current_exception()));
    _dropSocket();
    _scheduleReconnect();
  }
}

void TrafficMonitorService::_feedHeardFrom() {
  pongSeen_ = true;
  // A frame shows the feed alive as a pong would: the ping waits for a quiet interval, so a
  // feed that sends every second costs no ping, no pong and no timer of its own.
  if (socketOpen_) keepAliveTimer_->start(kKeepAliveInterval);
}

// Each tick that finds pongSeen_ set clears it and pings. A later tick finds it still clear only
// if neither a pong nor a frame arrived for a whole interval, so a silent peer is dropped after
// about two intervals, 20 s.
void TrafficMonitorService::_keepAliveTick() {
  if (!socket_ || !socketOpen_) return;
  if (!pongSeen_) {
    // Nothing came back since the last ping: the peer is gone without a close.
    AppLogger::trafficError(QStringLiteral("Traffic stream error"),
                            QStringLiteral("keep-alive ping unanswered"));
    _dropSocket();
    _scheduleReconnect();
    return;
  }
  pongSeen_ = false;
  socket_->ping();
}

void TrafficMonitorService::_scheduleReconnect() {
  // Skipped when monitoring has stopped or a reconnect is already pending, so several failure
  // signals from one socket schedule only one reconnect. streamEnded fires once for each reconnect
  // that is scheduled.
  if (!monitoring_ || reconnectTimer_->isActive()) return;
  const auto delay = computeReconnectDelay(reconnectAttempts_);
  reconnectAttempts_ += 1;
  AppLogger::traffic(QStringLiteral("Traffic stream reconnect scheduled in %1s (attempt %2)")
                         .arg(delay.count())
                         .arg(reconnectAttempts_),
                     AppLogLevel::debug);
  reconnectTimer_->start(delay);
  Q_EMIT streamEnded();
}

// The delay is 2^attempt seconds, capped at 60. Attempts 0 to 5 give 1, 2, 4, 8, 16 and 32 s;
// attempt 6 and above give 60 s. A negative attempt counts as 0, and n >= 63 avoids a shift into
// the sign bit.
std::chrono::seconds TrafficMonitorService::computeReconnectDelay(std::int64_t attempt) {
  const std::int64_t n = attempt < 0 ? 0 : attempt;
  const std::int64_t seconds = n >= 63 ? 0 : (std::int64_t{1} << n);
  return std::chrono::seconds(seconds < 1 || seconds > 60 ? 60 : seconds);
}

void TrafficMonitorService::_onBinaryMessage(const QByteArray& bytes) {
  // A binary frame is decoded as strict UTF-8; invalid bytes are logged and the frame is dropped.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(bytes);
  if (decoder.hasError()) {
    AppLogger::error(QStringLiteral("Uncaught error"),
                     QStringLiteral("FormatException: a traffic frame is not valid UTF-8"));
    return;
  }
  _onTrafficMessage(text);
}

Traffic TrafficMonitorService::readTrafficFrame(const QString& text) {
  // The size is checked before parsing, so an oversized frame costs no parse.
  if (text.size() > kMaxFrameChars) throw JsonTypeError("traffic frame too large");
  const Json sample = veltra::bounded::parseJsonOrThrow<Json>(text.toStdString());
  if (!sample.is_object()) throw JsonTypeError("traffic frame is not an object");
  const auto number = [&](const char* key) {
    const auto it = sample.find(key);
    if (it == sample.end() || !it->is_number()) {
      throw JsonTypeError(std::string("traffic frame: \"") + key + "\" is not a number");
    }
    // The core reports bytes per second, once a second.
    const double v = it->get<double>();
    if (!std::isfinite(v)) throw JsonTypeError(std::string("traffic frame: \"") + key + "\" is out of range");
    return v;
  };
  const double a = number("up");
  const double b = number("down");
  Traffic t;
  // Bytes per second divided by 1000 gives the value in the default unit; above 1000 it is divided
  // again and marked mb/s. Example: up = 2,500,000 gives 2500, then 2.5 mb/s; 800,000 stays 800 in
  // the default unit.
  t.upload = a / 1000;
  if (t.upload > 1000) {
    t.upload /= 1000;
    t.uploadUnit = QStringLiteral("mb/s");
  }
  t.download = b / 1000;
  if (t.download > 1000) {
    t.download /= 1000;
    t.downloadUnit = QStringLiteral("mb/s");
  }
  return t;
}

void TrafficMonitorService::_onTrafficMessage(const QString& text) {
  // An empty frame is ignored. A frame that fails to parse is logged and leaves the last speed and
  // the signal unchanged.
  if (text.isEmpty()) return;
  try {
    latestTraffic_ = readTrafficFrame(text);
    Q_EMIT trafficChanged(latestTraffic_);
  } catch (const std::exception& e) {
    AppLogger::trafficError(QStringLiteral("Traffic parse error"),
                            describeException(std::current_exception()));
  }
}

// ---- usage reports

void TrafficMonitorService::startTrafficReport() {
  // Does nothing while the timer already runs. Otherwise the baseline and back-off are reset, the
  // first reading is taken at once (it only sets a baseline), and reports left from earlier are
  // flushed.
  if (reportTimer_->isActive()) return;
  reportStartedAt_ = now();
  lastUploadTotal_ = 0;
  lastDownloadTotal_ = 0;
  haveBaseline_ = false;
  readings_.supersede();  // readings of an earlier run no longer count
  backoffSeconds_ = 0;
  nextFlushAt_.reset();
  reportTimer_->start(kReportInterval);
  startDetached(_collectAndReportTraffic(), QStringLiteral("Failed to report traffic"), {},
                LogModule::traffic);
  startDetached(_flushTrafficQueue(), QStringLiteral("Failed to flush traffic queue"), {},
                LogModule::traffic);
}

// Clears the reading and back-off state; queued reports stay in the queue for the next run.
void TrafficMonitorService::stopTrafficReport() {
  reportTimer_->stop();
  reportStartedAt_.reset();
  lastUploadTotal_ = 0;
  lastDownloadTotal_ = 0;
  haveBaseline_ = false;
  readings_.supersede();
  backoffSeconds_ = 0;
  nextFlushAt_.reset();
}

std::optional<std::pair<std::int64_t, std::int64_t>> TrafficMonitorService::readTrafficTotals(
    std::string_view body) {
  // A missing or unreadable total becomes 0 through _asInt. Nothing is returned only for a
  // non-object or a negative total.
  const std::optional<Json> parsed = veltra::bounded::parseJson<Json>(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& doc = *parsed;
  const auto field = [&](const char* key) {
    const auto it = doc.find(key);
    return _asInt(it == doc.end() ? Json() : *it);
  };
  const std::int64_t upload = field("uploadTotal");
  const std::int64_t download = field("downloadTotal");
  if (upload < 0 || download < 0) return std::nullopt;  // not a count of bytes
  return std::make_pair(upload, download);
}

// Example: readings 180 s apart allow 180 × 12.5e9 = 2.25e12 bytes. The guard returns INT64_MAX
// once the product would overflow, from about 737,869,762 s upward.
std::int64_t TrafficMonitorService::mostBytesIn(std::chrono::seconds since) {
  // A clock set back gives no time at all; the readings are at least this far apart.
  const std::int64_t seconds = std::max<std::int64_t>(since.count(), kReportInterval.count());
  if (seconds >= std::numeric_limits<std::int64_t>::max() / kMaxBytesPerSecond)
    return std::numeric_limits<std::int64_t>::max();
  return seconds * kMaxBytesPerSecond;
}

// Numbers go through integerPart, and a non-finite number gives 0. Strings are trimmed and parsed
// as base-10 integers, so " 42 " gives 42 and "4.2" gives 0. Other values are dumped and parsed,
// which for true gives 0.
std::int64_t TrafficMonitorService::_asInt(const Json& value) {
  if (const auto n = integerPart(value)) return *n;
  if (value.is_number()) return 0;
  const std::string text =
      value.is_string() ? value.get<std::string>() : (value.is_null() ? std::string() : value.dump());
  bool ok = false;
  const qlonglong parsed = QString::fromStdString(text).trimmed().toLongLong(&ok);
  return ok ? parsed : 0;
}

QCoro::Task<std::optional<std::pair<std::int64_t, std::int64_t>>>
TrafficMonitorService::_fetchTrafficTotals() {
  using Result = std::optional<std::pair<std::int64_t, std::int64_t>>;
  const auto alive = alive_;
  try {
    // GET /connections with the controller's headers. The transfer timeout ends a reply that
    // stalls.
    QUrl uri = deps_.controller->controllerBaseUri();
    uri.setPath(QStringLiteral("/connections"));
    QNetworkRequest request(uri);
    const auto headers = deps_.controller->controllerHeaders();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }
    request.setTransferTimeout(static_cast<int>(deps_.totalsTimeout.count()));
    QNetworkReply* reply = http_->get(request);
    const std::int64_t limit = deps_.maxTotalsBytes;
    // The reply is aborted once more than maxTotalsBytes has arrived.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, limit](qint64 received, qint64) {
      if (received > limit) reply->abort();
    });
    co_await qCoro(reply).waitForFinished();
    reply->deleteLater();
    if (!*alive) co_return Result();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A transport failure with no HTTP status throws and is logged; a reply with a non-200 status
    // returns nothing without a log.
    if (reply->error() != QNetworkReply::NoError && status == 0) {
      throw std::runtime_error(reply->errorString().toStdString());
    }
    if (status != 200) co_return Result();
    const QByteArray body = reply->readAll();
    // Checked again on the whole body, because the progress signal may not have aborted the reply
    // before it finished.
    if (body.size() > limit) throw std::runtime_error("the /connections answer is too large");
    const Result totals =
        readTrafficTotals(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    co_return totals;
  } catch (const std::exception& e) {
    // Errors are logged only while the service exists; either way the result is empty.
    if (*alive)
      AppLogger::trafficError(QStringLiteral("Failed to fetch traffic totals"),
                              describeException(std::current_exception()));
  }
  co_return Result();
}

QCoro::Task<> TrafficMonitorService::_collectAndReportTraffic() {
  const auto alive = alive_;
  // The ticket is taken before the fetch, so readings claim in the order they started.
  Generation::Ticket reading = readings_.next();
  const auto totals = co_await _fetchTrafficTotals();
  if (!*alive || !totals) co_return;
  // A reading that comes back after a newer one (or after the run ended) must not move the
  // baseline back.
  if (!reading.claim()) co_return;
  const auto [upload, download] = *totals;
  const Clock::time_point readAt = now();
  // The first reading of a run only sets the baseline; growth is measured from the next one.
  if (!haveBaseline_) {
    haveBaseline_ = true;
    lastUploadTotal_ = upload;
    lastDownloadTotal_ = download;
    baselineAt_ = readAt;
    co_return;
  }
  // Both totals are counts (never negative), so neither difference can overflow.
  const std::int64_t dUp = upload - lastUploadTotal_;
  const std::int64_t dDown = download - lastDownloadTotal_;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(readAt - baselineAt_);
  lastUploadTotal_ = upload;
  lastDownloadTotal_ = download;
  baselineAt_ = readAt;
  if (dUp < 0 || dDown < 0) co_return;  // the core was restarted
  // The baseline has already moved, so growth refused here is never reported. Example: 3e12 bytes
  // in 180 s exceeds the 2.25e12 limit.
  const std::int64_t most = mostBytesIn(since);
  if (dUp > most || dDown > most) {
    AppLogger::traffic(QStringLiteral("Traffic totals grew more than a link can carry; not reported"),
                       AppLogLevel::warn);
    co_return;
  }
  if (dUp == 0 && dDown == 0) co_return;
  // Seconds since startTrafficReport, or 0 when no run has started.
  std::int64_t uptime = 0;
  if (reportStartedAt_) {
    uptime = std::chrono::duration_cast<std::chrono::seconds>(now() - *reportStartedAt_).count();
  }
  _enqueueTraffic(dUp, dDown, uptime);
  co_await _flushTrafficQueue();
}

void TrafficMonitorService::_enqueueTraffic(std::int64_t upload, std::int64_t download, std::int64_t uptime) {
  // A report is made only with a positive node id, a positive user id and a non-empty token;
  // otherwise the growth is discarded. seq_ grows only when a report is made.
  const std::int64_t nodeId = currentNode && currentNode->id ? *currentNode->id : 0;
  const AppData& data = appData();
  const std::int64_t userId = data.userData.id.value_or(0);
  const bool signedIn = data.token && !data.token->empty();
  if (nodeId <= 0 || userId <= 0 || !signedIn) return;
  seq_ += 1;
  Json report = Json::object();
  report["nodeId"] = nodeId;
  report["upload"] = upload;
  report["download"] = download;
  report["uptime"] = uptime;
  report["timestamp"] = nowMs();
  // Each report gets a random lowercase UUID nonce. The flush uses it to find the report again
  // after sending.
  report["nonce"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
  report["seq"] = seq_;
  report[kQueuedUserIdKey] = userId;
  queue_.push_back(std::move(report));
  // Saved at once, so the queue and the sequence that counted this report are written together.
  _saveTrafficReportState();
}

std::vector<TrafficMonitorService::Report> TrafficMonitorService::pruneTrafficQueue(
    const std::vector<Report>& queue, std::int64_t nowMs) {
  // A report is kept if its timestamp lies within [now - 23 h, now + 10 min]. A missing or null
  // timestamp counts as 0 and is dropped. Example: at now = 100,000,000 the window is 17,200,000
  // to 100,600,000.
  const std::int64_t from = nowMs - kPruneBackMs;
  const std::int64_t to = nowMs + kPruneAheadMs;
  std::vector<Report> kept;
  for (const auto& report : queue) {
    std::int64_t stamp = 0;
    const auto it = report.find("timestamp");
    if (it != report.end() && !it->is_null()) {
      const auto n = integerPart(*it);
      if (!n) throw JsonTypeError("a queued report's timestamp is not a number");
      stamp = *n;
    }
    if (stamp >= from && stamp <= to) kept.push_back(report);
  }
  // Past 500 entries only the last 500 are kept, so the oldest entries by position go first.
  if (kept.size() > kMaxQueued) {
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kMaxQueued));
  }
  return kept;
}

// Marks the queue unsaved but does not write it; the callers save afterwards.
void TrafficMonitorService::_pruneStaleTraffic() {
  auto pruned = pruneTrafficQueue(queue_, nowMs());
  const std::size_t removed = queue_.size() - pruned.size();
  queue_ = std::move(pruned);
  if (removed > 0) {
    AppLogger::traffic(QStringLiteral("Pruned %1 stale/excess traffic report(s) from the queue").arg(removed),
                       AppLogLevel::warn);
    unsaved_ = true;
  }
}

QString TrafficMonitorService::buildTrafficSign(const Report& report, const QString& token,
                                                std::int64_t userId) {
  // The message is userId|nodeId|upload|download|uptime|timestamp|nonce|seq, for example
  // "7|12|100|200|180|5000|abc|3". It is signed with HMAC-SHA256 keyed by the token's UTF-8 bytes
  // and returned as 64 lowercase hex characters.
  std::string message = std::to_string(userId);
  for (const char* key : {"nodeId", "upload", "download", "uptime", "timestamp", "nonce", "seq"}) {
    message += '|';
    message += signField(report, key);
  }
  const QByteArray mac = QMessageAuthenticationCode::hash(QByteArray::fromStdString(message), token.toUtf8(),
                                                          QCryptographicHash::Sha256);
  return QString::fromLatin1(mac.toHex());
}

QCoro::Task<> TrafficMonitorService::_flushTrafficQueue() {
  // A flush already under way makes this call return, so the timer and startTrafficReport never
  // send the same report twice.
  if (flushing_) co_return;
  flushing_ = true;
  const auto alive = alive_;
  const AppData& data = appData();
  const QString token = data.token ? QString::fromStdString(*data.token) : QString();
  const std::int64_t userId = data.userData.id.value_or(0);
  // Without a token or a valid user, nothing is sent and the queue waits.
  if (token.isEmpty() || userId < 1) {
    flushing_ = false;
    co_return;
  }
  try {
    _pruneStaleTraffic();
    std::size_t index = 0;
    while (index < queue_.size()) {
      // During back-off the loop stops and leaves the remaining reports queued.
      if (nextFlushAt_ && now() < *nextFlushAt_) break;
      // Signed in as someone else now: the rest waits for its own account.
      if (appData().userData.id.value_or(0) != userId) break;
      // Only a copy loses the stored userId, so the queued entry keeps its owner. A report with no
      // owner counts as the current user's; an owner that is not a number reads as 0 and never
      // matches.
      Report copy = queue_[index];
      const auto owner = copy.find(kQueuedUserIdKey);
      const std::int64_t ownerId = owner == copy.end() ? userId : integerPart(*owner).value_or(0);
      if (ownerId != userId) {
        ++index;  // another account's report: kept until that account signs in again
        continue;
      }
      if (owner != copy.end()) copy.erase(owner);
      copy["sign"] = buildTrafficSign(copy, token, userId).toStdString();
      const Json nonce = copy.value("nonce", Json());
      // A send that throws skips to the catch, so the report stays queued for the next try.
      auto send = deps_.sendReport(std::move(copy));
      co_await std::move(send);
      if (!*alive) co_return;
      // Only appends and this loop change the queue, but find the report by its nonce all the same.
      auto sent = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(index, queue_.size()));
      if (sent == queue_.end() || sent->value("nonce", Json()) != nonce) {
        sent = std::find_if(queue_.begin(), queue_.end(),
                            [&](const Report& r) { return r.value("nonce", Json()) == nonce; });
      }
      if (sent != queue_.end()) queue_.erase(sent);
      // A success clears the back-off.
      backoffSeconds_ = 0;
      nextFlushAt_.reset();
      // Written once the flush ends: a crash before that sends these again, with their nonces.
      unsaved_ = true;
    }
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    AppLogger::trafficError(QStringLiteral("Failed to flush traffic queue"),
                            describeException(std::current_exception()));
    // The back-off goes 30, 60, 120, 240, 480 and then 900 s; 960 is capped at 900.
    backoffSeconds_ =
        backoffSeconds_ == 0 ? kFirstBackoffSeconds : std::min(backoffSeconds_ * 2, kMaxBackoffSeconds);
    nextFlushAt_ = now() + std::chrono::seconds(backoffSeconds_);
  }
  // The queue is written once per flush, not after every send.
  if (unsaved_) _saveTrafficReportState();
  flushing_ = false;
}

void TrafficMonitorService::_saveTrafficReportState() {
  // unsaved_ stays set here, so a later call still writes the state.
  if (!prefs_->isOpen()) return;  // writes are skipped while the store is not ready
  // A failed write stays in the store's memory and goes out with its next write.
  unsaved_ = false;
  try {
    Json list = Json::array();
    for (const auto& r : queue_) list.push_back(r);
    // One write: a report on the disk always has its sequence number counted there too.
    if (!prefs_->setValues({{PreferenceStore::kTrafficReportQueue, Json(list.dump())},
                            {PreferenceStore::kTrafficReportSeq, Json(seq_)}}))
      throw std::runtime_error("the preference store could not be written");
  } catch (const std::exception& e) {
    AppLogger::trafficError(QStringLiteral("Failed to save traffic report state"),
                            describeException(std::current_exception()));
  }
}

// A text that is not an array gives an empty list and no error. An element that is not an object,
// or whose timestamp is present but not a number, is dropped and counted.
std::vector<TrafficMonitorService::Report> TrafficMonitorService::readStoredQueue(const std::string& text,
                                                                                  std::size_t* dropped) {
  std::vector<Report> reports;
  const Json list = parseQueueText(text);
  if (!list.is_array()) return reports;
  for (const auto& element : list) {
    // A damaged entry is dropped alone, so the good reports around it are not lost.
    const auto stamp = element.is_object() ? element.find("timestamp") : element.end();
    if (!element.is_object() ||
        (stamp != element.end() && !stamp->is_null() && !integerPart(*stamp).has_value())) {
      if (dropped != nullptr) ++*dropped;
      continue;
    }
    reports.push_back(element);
  }
  return reports;
}

// A sequence that is not a number reads as 0, and a negative one is clamped to 0. Stale reports
// are pruned and the result written back only if something was removed. Any exception leaves an
// empty queue and sequence 0.
void TrafficMonitorService::_loadTrafficReportState() {
  try {
    queue_.clear();
    seq_ = 0;
    std::size_t dropped = 0;
    const auto stored = prefs_->value(PreferenceStore::kTrafficReportQueue);
    if (stored && stored->is_string() && !stored->get<std::string>().empty()) {
      queue_ = readStoredQueue(stored->get<std::string>(), &dropped);
    }
    if (const auto s = prefs_->value(PreferenceStore::kTrafficReportSeq)) {
      seq_ = s->is_number() ? std::max<std::int64_t>(0, integerPart(*s).value_or(0)) : 0;
    }
    if (dropped > 0) {
      AppLogger::trafficError(QStringLiteral("Failed to load traffic report state"),
                              QStringLiteral("%1 damaged report(s) dropped").arg(dropped));
    }
    _pruneStaleTraffic();
    if (unsaved_) _saveTrafficReportState();
  } catch (const std::exception& e) {
    AppLogger::trafficError(QStringLiteral("Failed to load traffic report state"),
                            describeException(std::current_exception()));
    queue_.clear();
    seq_ = 0;
  }
}

}  // namespace veltra
