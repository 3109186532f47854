#pragma once

// The retry stage of the backend client: re-sends requests that failed in a passing way, up to
// three times, waiting 1, 2 and 3 s.

#include "http/http_client.h"

#include <memory>

namespace veltra {

class RetryInterceptor : public HttpStage {
 public:
  static constexpr int kMaxAttempts = 3;

  explicit RetryInterceptor(HttpClient* client) : client_(client) {}

  QCoro::Task<HttpOutcome> onError(HttpFailure failure) override;

  // The failure is of a kind and status worth another send.
  static bool isRetryable(const HttpFailure& failure);
  // Sending the request again cannot repeat an action the server may already have taken: the
  // method is safe, the caller marked the request replayable, the request never left this
  // machine, or the server said that it did not process it (408, 429, 503).
  static bool mayResend(const HttpFailure& failure);

 private:
  HttpClient* client_;
};

}  // namespace veltra
