/*
 * Decides what happens after a failed send. isRetryable judges the failure's kind and status, and
 * mayResend judges whether a repeat could duplicate a server-side action. onError joins both with
 * an attempt count carried in the request options, waits, then fetches again through the client.
 */
#include "http/retry_interceptor.h"

#include "common/app_logger.h"
#include "http/http_timers.h"

#include <algorithm>
#include <array>

namespace veltra {

namespace {
constexpr std::array kRetryableStatuses = {408, 429, 440, 460, 499, 500, 502, 503, 504,
                                           520, 521, 522, 523, 524, 525, 527, 598, 599};
constexpr std::array kNotProcessedStatuses = {408, 429, 503};
}  // namespace

bool RetryInterceptor::isRetryable(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailureKind::cancelled:
      return false;
    case HttpFailureKind::badStatus: {
      const auto status = failure.status();
      // A bad-status failure that has no status is still retried; one that has a status is retried
      // only if the status is in the list.
      return !status || std::find(kRetryableStatuses.begin(), kRetryableStatuses.end(), *status) !=
                            kRetryableStatuses.end();
    }
    default:
      // Every other kind is retried unless its cause is a format failure.
      return failure.cause != FailureCause::format;
  }
}

bool RetryInterceptor::mayResend(const HttpFailure& failure) {
  if (failure.request.hasSafeMethod() || failure.request.extra.replayable || !failure.requestSent)
    return true;
  const auto status = failure.status();
  return failure.kind == HttpFailureKind::badStatus && status &&
         std::find(kNotProcessedStatuses.begin(), kNotProcessedStatuses.end(), *status) !=
             kNotProcessedStatuses.end();
}

QCoro::Task<HttpOutcome> RetryInterceptor::onError(HttpFailure failure) {
  // A first failure carries attempt 0 and gives 1, so it waits 1 s; options that already say 3
  // give 4, and the failure is returned as it is.
  const int attempt = failure.request.extra.attempt + 1;
  if (attempt > kMaxAttempts || !isRetryable(failure)) co_return failure;
  if (!mayResend(failure)) {
    AppLogger::http(QStringLiteral("not retrying ") + failure.request.fullUrl().path() +
                        QStringLiteral(": it may have reached the server"),
                    AppLogLevel::debug);
    co_return failure;
  }
  HttpRequestOptions again = failure.request;
  again.extra.attempt = attempt;
  AppLogger::http(QStringLiteral("retry %1/%2 of %3 after %4")
                      .arg(attempt)
                      .arg(kMaxAttempts)
                      .arg(failure.request.fullUrl().path(), toString(failure.kind)),
                  AppLogLevel::debug);
  // The wait grows with the attempt: 1 s, then 2 s, then 3 s.
  co_await client_->timers()->delay(std::chrono::seconds(attempt));
  try {
    // A failure of the new send is returned as the outcome instead of being thrown on.
    co_return co_await client_->fetch(std::move(again));
  } catch (const HttpFailure& next) {
    co_return next;
  }
}

}  // namespace veltra
