/*
 * Chooses a working backend address among the configured candidates and moves to another when a
 * request fails at the endpoint level. The resolver functions share one process-wide state, built
 * on first use from the settings; initialize() restores the last good address and starts a sweep.
 * A sweep probes each non-excluded candidate at once and adopts the first healthy one, saving it
 * and calling listeners on a change. Callers of race() share a sweep in flight, and a recent sweep
 * holds off new ones. The failover interceptor excludes the failed origin, races, and replays the
 * request on the chosen address only when replaying is allowed.
 */
#include "services/api_endpoint_resolver.h"

#include "common/error_text.h"
#include "common/operation.h"

#include "common/app_logger.h"
#include "common/app_settings.h"
#include "common/preference_store.h"
#include "http/shared_event.h"
#include "veltra/bounded/bounded_json.h"

#include <QUrl>

#include <memory>
#include <vector>

namespace veltra {

namespace {

// The loader, saver, prober and clock are function objects so the testing setters can swap them;
// their defaults come from makeState().
struct ResolverState {
  QStringList candidates;
  QString current;
  std::vector<ApiEndpointResolver::Listener> listeners;
  std::shared_ptr<SharedEvent> inFlight;
  std::optional<QDateTime> lastSweepEnd;
  ApiEndpointResolver::Loader loadCached;
  ApiEndpointResolver::Saver saveCached;
  ApiEndpointResolver::Prober prober;
  ApiEndpointResolver::Clock clock;
};

ResolverState makeState() {
  ResolverState s;
  s.candidates = AppSettings::current().backendCandidates;
  s.current = s.candidates.value(0);
  s.loadCached = &ApiEndpointResolver::_loadFromPrefs;
  s.saveCached = &ApiEndpointResolver::_saveToPrefs;
  s.prober = &ApiEndpointResolver::_httpProbe;
  s.clock = [] { return QDateTime::currentDateTime(); };
  return s;
}

ResolverState& state() {
  // Built on first use from the settings of that moment; resetForTesting() rebuilds it in place.
  static ResolverState s = makeState();
  return s;
}

// One probe of a sweep; reports into the sweep's shared record.
struct SweepRecord {
  // Completed by the first healthy probe, and again by whichever probe finishes last.
  std::shared_ptr<SharedEvent> decided = std::make_shared<SharedEvent>();
  std::optional<QString> winner;
  int outstanding = 0;
};

QCoro::Task<> runProbe(std::shared_ptr<SweepRecord> record, QString target,
                       ApiEndpointResolver::Prober prober) {
  bool healthy = false;
  try {
    healthy = co_await prober(target, ApiEndpointResolver::kProbeTimeout);
  } catch (...) {
    ApiEndpointResolver::_log(QStringLiteral("probe threw for ") + target + QStringLiteral(": ") +
                              describeException(std::current_exception()));
  }
  // Only the first healthy probe to report wins; later healthy ones leave winner alone.
  if (healthy && !record->winner) {
    record->winner = target;
    record->decided->complete();
  }
  // With three targets all failing, the third decrement reaches 0 and wakes the sweep with no
  // winner.
  if (--record->outstanding == 0) record->decided->complete();
}

QCoro::Task<> runSweep(std::shared_ptr<SharedEvent> done, QSet<QString> exclude) {
  std::optional<QString> result;
  try {
    result = co_await ApiEndpointResolver::_sweep(std::move(exclude));
  } catch (...) {
    ApiEndpointResolver::_log(QStringLiteral("sweep failed: ") + describeException(std::current_exception()),
                              true);
  }
  auto& s = state();
  // Only the sweep still registered clears the slot and stamps the hold-off time, so a sweep left
  // over from before resetForTesting() leaves the new state alone.
  if (s.inFlight == done) {
    s.inFlight.reset();
    s.lastSweepEnd = s.clock();
  }
  // Waiters read the result from here.
  done->setProperty("result", result ? QVariant(*result) : QVariant());
  // Completed only after the property is set, so every woken waiter finds the result; an invalid
  // QVariant means no address.
  done->complete();
}

}  // namespace

QStringList ApiEndpointResolver::candidates() { return state().candidates; }

QString ApiEndpointResolver::current() { return state().current; }

// Listeners stay until resetForTesting(), and each is called with the new address whenever the
// current one changes.
void ApiEndpointResolver::addListener(Listener listener) { state().listeners.push_back(std::move(listener)); }

void ApiEndpointResolver::_log(const QString& message, bool isError) {
  try {
    AppLogger::http(QStringLiteral("[api-endpoint] ") + message,
                    isError ? AppLogLevel::warn : AppLogLevel::info);
  } catch (...) {
  }
}

QCoro::Task<> ApiEndpointResolver::initialize() {
  auto& s = state();
  QString cached;
  try {
    cached = co_await s.loadCached();
  } catch (...) {
    _log(QStringLiteral("failed to read cached API endpoint: ") + describeException(std::current_exception()),
         true);
    cached.clear();
  }
  // A cached address that is no longer among the candidates is ignored, so current stays on the
  // first candidate.
  if (!cached.isEmpty() && s.candidates.contains(cached)) {
    s.current = cached;
    _log(QStringLiteral("restored cached API endpoint: ") + cached);
  }
  startDetached(race(), QStringLiteral("[api-endpoint] sweep failed"), {}, LogModule::http);
}

QCoro::Task<std::optional<QString>> ApiEndpointResolver::race(QSet<QString> exclude, bool force) {
  auto& s = state();
  // A caller arriving during a sweep waits for that sweep's result instead of starting another,
  // ignoring its own exclude set and force flag.
  if (s.inFlight) {
    const auto pending = s.inFlight;
    co_await pending->wait();
    const QVariant result = pending->property("result");
    co_return result.isValid() ? std::optional<QString>(result.toString()) : std::nullopt;
  }
  if (s.lastSweepEnd) {
    // If the last sweep ended 2000 ms ago and the window is 5000 ms, race() returns none without
    // probing; a negative gap, from a clock set back, does not hold off.
    const qint64 sinceMs = s.lastSweepEnd->msecsTo(s.clock());
    const auto holdOff =
        force ? std::chrono::milliseconds(kForcedHoldOff) : std::chrono::milliseconds(kHoldOff);
    if (sinceMs >= 0 && sinceMs < holdOff.count()) co_return std::nullopt;
  }
  auto done = std::make_shared<SharedEvent>();
  // Registered before the sweep starts, so any race() arriving meanwhile joins it.
  s.inFlight = done;
  startDetached(runSweep(done, std::move(exclude)), QStringLiteral("[api-endpoint] sweep failed"), {},
                LogModule::http);
  co_await done->wait();
  const QVariant result = done->property("result");
  co_return result.isValid() ? std::optional<QString>(result.toString()) : std::nullopt;
}

QCoro::Task<std::optional<QString>> ApiEndpointResolver::_sweep(QSet<QString> exclude) {
  auto& s = state();
  QStringList targets;
  for (const QString& candidate : s.candidates) {
    if (!exclude.contains(candidate)) targets.append(candidate);
  }
  if (targets.isEmpty()) co_return std::nullopt;

  auto record = std::make_shared<SweepRecord>();
  record->outstanding = static_cast<int>(targets.size());
  const auto decided = record->decided;
  for (const QString& target : targets) {
    startDetached(runProbe(record, target, s.prober), QStringLiteral("[api-endpoint] probe failed"), {},
                  LogModule::http);
  }
  // Resumes on the first healthy answer; slower probes keep running detached and report into the
  // record afterwards.
  co_await decided->wait();

  if (record->winner) {
    const QString winner = *record->winner;
    // Adopted before returning, so current is already updated when any waiter reads the result.
    co_await _adopt(winner);
    co_return winner;
  }
  _log(QStringLiteral("all %1 API endpoints unreachable, staying on %2").arg(targets.size()).arg(s.current));
  co_return std::nullopt;
}

QCoro::Task<> ApiEndpointResolver::_adopt(QString address) {
  auto& s = state();
  // The address is saved even when unchanged, but listeners hear only of an actual change.
  const bool changed = address != s.current;
  s.current = address;
  try {
    co_await s.saveCached(address);
  } catch (...) {
    _log(QStringLiteral("failed to persist API endpoint ") + address + QStringLiteral(": ") +
             describeException(std::current_exception()),
         true);
  }
  if (!changed) co_return;
  _log(QStringLiteral("switched API endpoint to ") + address);
  // Iterates a copy so a listener that adds another does not disturb the loop; a throwing listener
  // does not stop the rest.
  const auto listeners = s.listeners;
  for (const auto& listener : listeners) {
    try {
      listener(address);
    } catch (...) {
      _log(QStringLiteral("endpoint listener failed: ") + describeException(std::current_exception()), true);
    }
  }
}

QCoro::Task<QString> ApiEndpointResolver::_loadFromPrefs() {
  const auto value = PreferenceStore::shared().value(PreferenceStore::kApiEndpointLastGood);
  co_return value && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

QCoro::Task<> ApiEndpointResolver::_saveToPrefs(QString address) {
  if (!PreferenceStore::shared().setValue(PreferenceStore::kApiEndpointLastGood,
                                          Json(address.toStdString()))) {
    throw std::runtime_error("the preference store did not write the value");
  }
  co_return;
}

bool ApiEndpointResolver::isHealthyProbeBody(const DecodedBody& body) {
  // A probe body of any content type is read with the one bounded parse.
  std::optional<Json> parsed;
  // A JSON body is already parsed in body.json; any other body is parsed from its text, and text
  // that does not parse fails the probe.
  if (!body.isJson()) {
    parsed = veltra::bounded::parseJson<Json>(body.text.toStdString());
    if (!parsed) return false;
  }
  const Json& value = parsed ? *parsed : body.json;
  if (!value.is_object()) return false;
  const auto code = value.find("code");
  // The code must be a JSON number equal to 0, so 0.0 passes but "0" fails.
  if (code == value.end() || !code->is_number() || code->get<double>() != 0) return false;
  const auto data = value.find("data");
  if (data == value.end() || !data->is_object()) return false;
  const auto ip = data->find("ip");
  // An ip of only spaces, as in {"code":0,"data":{"ip":"  "}}, fails the probe.
  return ip != data->end() && ip->is_string() &&
         !QString::fromStdString(ip->get<std::string>()).trimmed().isEmpty();
}

QCoro::Task<bool> ApiEndpointResolver::_httpProbe(QString base, std::chrono::milliseconds timeout) {
  HttpClientConfig config;
  config.baseUrl = base;
  config.connectTimeout = config.sendTimeout = config.receiveTimeout = timeout;
  // Any status comes back as a response rather than a failure, so the status check below decides.
  config.acceptEveryStatus = true;
  // A client of its own: no token, no device header, no failover, no retry. Destroying it at the
  // end drops its connections.
  auto client = std::make_unique<HttpClient>(config);
  bool healthy = false;
  try {
    HttpRequestOptions options = client->newRequest("GET", QStringLiteral("/v1/geoIp"));
    const HttpResponse response = co_await client->fetch(std::move(options));
    healthy = response.status == 200 && isHealthyProbeBody(response.body);
  } catch (...) {
    healthy = false;
  }
  client->closeForcibly();
  co_return healthy;
}

void ApiEndpointResolver::setLoaderForTesting(Loader loader) { state().loadCached = std::move(loader); }
void ApiEndpointResolver::setSaverForTesting(Saver saver) { state().saveCached = std::move(saver); }
void ApiEndpointResolver::setProberForTesting(Prober prober) { state().prober = std::move(prober); }
void ApiEndpointResolver::setClockForTesting(Clock clock) { state().clock = std::move(clock); }
// Replaces the whole state, dropping listeners and any sweep in flight and re-reading the
// settings.
void ApiEndpointResolver::resetForTesting() { state() = makeState(); }

// --- failover stage ---

bool ApiFailoverInterceptor::isEndpointLevelFailure(const HttpFailure& failure) {
  // Transport errors count as the endpoint's fault; a bad status counts only for 451 and 520
  // through 527, so a 500 or 404 is passed back unchanged.
  switch (failure.kind) {
    case HttpFailureKind::connectionTimeout:
    case HttpFailureKind::sendTimeout:
    case HttpFailureKind::receiveTimeout:
    case HttpFailureKind::badCertificate:
    case HttpFailureKind::connectionError:
      return true;
    case HttpFailureKind::badStatus: {
      const int status = failure.status().value_or(0);
      return status == 451 || (status >= 520 && status <= 527);
    }
    case HttpFailureKind::cancelled:
      return false;
    case HttpFailureKind::unknown:
      // An unknown failure counts only when its cause is runtime or format.
      return failure.cause == FailureCause::runtime || failure.cause == FailureCause::format;
  }
  return false;
}

// A non-replayable POST that hit a receive timeout fails every condition here and is returned
// unchanged.
bool ApiFailoverInterceptor::_isReplaySafe(const HttpFailure& failure) {
  // A connection that timed out or failed before any byte of the request left (refused, no
  // such host) never reached the server.
  return failure.request.hasSafeMethod() || failure.request.extra.replayable ||
         failure.kind == HttpFailureKind::connectionTimeout ||
         (failure.kind == HttpFailureKind::connectionError && !failure.requestSent);
}

QString ApiFailoverInterceptor::_originOf(const QString& address) {
  const QUrl url(address);
  if (!url.isValid() || url.host().isEmpty()) return address;
  QString origin = url.scheme() + QStringLiteral("://") + url.host();
  const int port = url.port();
  const bool defaultPort = port == -1 || (url.scheme() == QLatin1String("https") && port == 443) ||
                           (url.scheme() == QLatin1String("http") && port == 80);
  if (!defaultPort) origin += QStringLiteral(":%1").arg(port);
  return origin;
}

QSet<QString> ApiFailoverInterceptor::_candidatesWithOrigin(const QString& origin) {
  QSet<QString> out;
  for (const QString& candidate : ApiEndpointResolver::candidates()) {
    if (_originOf(candidate) == origin) out.insert(candidate);
  }
  return out;
}

QCoro::Task<HttpOutcome> ApiFailoverInterceptor::onError(HttpFailure failure) {
  // A failure of a request that was already replayed is returned as is, so one request fails over
  // at most once.
  if (!isEndpointLevelFailure(failure) || failure.request.extra.replayed) co_return failure;
  const QString failedOrigin = _originOf(failure.request.fullUrl().toString());
  // Every candidate on the failed origin is excluded, not only the exact address, since they share
  // one scheme, host and port.
  QSet<QString> exclude = _candidatesWithOrigin(failedOrigin);
  const auto raced = co_await ApiEndpointResolver::race(std::move(exclude), true);
  const QString target = raced.value_or(ApiEndpointResolver::current());
  // Nothing better than the failed origin was found, so the original failure stands.
  if (_originOf(target) == failedOrigin) co_return failure;
  // The sweep has run either way, so later requests already go to the adopted address.
  if (!_isReplaySafe(failure)) co_return failure;

  HttpRequestOptions replay = failure.request;
  replay.baseUrl = target;
  replay.extra.replayed = true;
  try {
    co_return co_await client_->fetch(std::move(replay));
  } catch (const HttpFailure& next) {
    // A replay that fails returns its own failure; any other exception returns the original one.
    co_return next;
  } catch (...) {
    co_return failure;
  }
}

}  // namespace veltra
