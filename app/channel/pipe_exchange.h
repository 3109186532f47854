#pragma once

// One request/answer exchange with the privileged service over its pipe, on the calling
// (worker) thread. Qt-free, so the Windows build of it can be tested on its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/named_failure.h"

namespace veltra::platform {
class PipeClient;
}

namespace veltra {

// The pipe could not be opened; `code` is the Windows error code (2: no service, 5: access
// denied, 231: busy). A server that is not the installed service also reads as 2.
class WindowsPipeException : public std::runtime_error, public NamedFailure {
 public:
  explicit WindowsPipeException(std::int64_t code, std::string detail = {});
  std::int64_t code() const { return code_; }
  // "pipe open failed: <code>"
  const std::string& message() const { return message_; }
  // Why the server was refused, when it was; empty otherwise. Never holds request bytes.
  const std::string& detail() const { return detail_; }
  // "WindowsPipeException(code=<code>, message=<message>)"
  std::string toString() const;
  std::string failureText() const override { return toString(); }

 private:
  std::int64_t code_;
  std::string message_;
  std::string detail_;
};

// A plain failure of the pipe client (write, read, decoding, refusal, time-out).
class HelperPipeError : public std::runtime_error, public NamedFailure {
 public:
  explicit HelperPipeError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  // "Exception: <message>"
  std::string toString() const { return "Exception: " + message(); }
  std::string failureText() const override { return toString(); }
};

// The service refused a "start" or "stop" because its core belongs to another user: nothing of
// this user's runs there.
class HelperNotOwnerError : public HelperPipeError {
 public:
  static constexpr const char* kServiceText = "core belongs to another user";
  HelperNotOwnerError() : HelperPipeError(kServiceText) {}
};

// Which pipe servers may be handed a request.
struct PipeServerTrust {
  // Windows: the server must be the running process of this service.
  std::string serviceName = "veltra-helper";
  // POSIX: the server must run as root, or as this user when one is set.
  std::optional<std::int64_t> trustedUserId;
  // Tests only: the server process they started themselves is accepted too.
  std::optional<std::int64_t> acceptProcessId;
};

struct PipeExchangeSettings {
  std::string pipeName;
  std::chrono::milliseconds busyWait{2000};
  std::size_t maxAnswerBytes = 1 << 20;
  PipeServerTrust trust;
};

// Empty when the server is trusted, else why not.
std::string checkPipeServer(const platform::PipeClient& client, const PipeServerTrust& trust);

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// Connects (one wait for a busy pipe), checks the server, writes the request and one line
// feed, reads the answer up to its first line feed and closes. Every blocking step is bounded
// by `limit`, so a worker left behind by a caller's time-out still ends. Throws
// WindowsPipeException for the open (and for an untrusted server), HelperPipeError otherwise.
std::string runPipeIpcInIsolate(const std::string& request, const PipeExchangeSettings& settings,
                                std::chrono::milliseconds limit);

}  // namespace veltra
